// The tunnel as the UE session sees it: exactly the operations the session
// calls on the tunnel of an established PDU session, in the order it calls
// them. The process binds them to the tunnel package (ueapp/tun) by default;
// a test installs its own maker (SetTalVPNMaker) to record the calls.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/base/error.h"

namespace app {

class TalVPN {
 public:
  virtual ~TalVPN() = default;
  // The DNS servers of the PDU session.
  virtual void SetDNS(std::vector<std::string> list) = 0;
  // Makes this tunnel the tunnel package's current one.
  virtual void SetTalVPN() = 0;
  // Brings the tunnel up; `releaseReporter` is called with a text when the
  // tunnel finds its data session gone.
  virtual base::Status Configure(std::function<void(const std::string&)> releaseReporter) = 0;
  virtual void Stop() = 0;
  // Takes the tunnel's routes down (always succeeds; failures are logged).
  virtual base::Status RemoveRoutesSet2() = 0;
  // The tunnel package has no current tunnel any more.
  virtual void UnSetTalVpn() = 0;
  // The data adapter's name ("" when it has none).
  virtual std::string GetInterfaceName() const = 0;
  // Removes the two routes the system adds on its own once the inner address
  // is up; waits on the process clock, so it runs on a task of its own.
  virtual void CleanupRoute(const std::string& innerAddress) = 0;
};

// Makes a tunnel from the UE address, the user-plane address, the inner
// address and the edge host.
using TalVPNMaker = std::function<std::shared_ptr<TalVPN>(const std::string& localIP, const std::string& remoteIP,
                                                          const std::string& privateIP, const std::string& n3iwfHost)>;

// A tunnel from the installed maker (the tunnel package's by default).
std::shared_ptr<TalVPN> NewTalVPN(const std::string& localIP, const std::string& remoteIP, const std::string& privateIP,
                                  const std::string& n3iwfHost);
// Installs a maker; an empty one puts the tunnel package's back.
void SetTalVPNMaker(TalVPNMaker maker);
// The tunnel package's maker.
TalVPNMaker TunTalVPNMaker();

// A new tunnel MTU: kept for the next tunnel, and set on the data adapter
// first while the current session's tunnel is up.
base::Status SetTunMTU(uint32_t mtu);

// The remote host of the first established IKE SA the daemon lists; "" when
// there is none, or the listing's error.
base::Result<std::string> findN3iwfHost();
// findN3iwfHost with a failed listing logged and given as "".
std::string getN3iwfHost();

}  // namespace app
