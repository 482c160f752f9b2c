// The command runner of the VICI client: the command and event numbers with
// their wire names, which commands stream their results as events, and
// Commander, which runs one command on a session of its own and waits for
// the answer at most the command time limit (20 s unless set otherwise).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/base/clock.h"
#include "common/base/error.h"
#include "nwu-vici/app/message.h"

namespace vici {

enum ViciCommand : uint8_t {
  CmdVersion = 0,
  CmdStats = 1,
  CmdReloadSettings = 2,
  CmdInitiate = 3,
  CmdTerminate = 4,
  CmdRekey = 5,
  CmdRedirect = 6,
  CmdInstall = 7,
  CmdUninstall = 8,
  CmdListSas = 9,
  CmdListPolicies = 10,
  CmdListConns = 11,
  CmdGetConns = 12,
  CmdListCerts = 13,
  CmdListAuthorities = 14,
  CmdGetAuthorities = 15,
  CmdLoadConn = 16,
  CmdUnloadConn = 17,
  CmdLoadCert = 18,
  CmdLoadKey = 19,
  CmdUnloadKey = 20,
  CmdGetKeys = 21,
  CmdLoadToken = 22,
  CmdLoadShared = 23,
  CmdUnloadShared = 24,
  CmdGetShared = 25,
  CmdFlushCerts = 26,
  CmdClearCreds = 27,
  CmdLoadAuthority = 28,
  CmdUnloadAuthority = 29,
  CmdLoadPool = 30,
  CmdUnloadPool = 31,
  CmdGetPools = 32,
  CmdGetAlgorithms = 33,
  CmdGetCounters = 34,
  CmdResetCounters = 35,
};

enum ViciEventType : uint8_t {
  EventIkeUpDown = 0,
  EventChildUpDown = 1,
  EventIkeRekey = 2,
  EventChildRekey = 3,
  EventListConn = 4,
  EventControlLog = 5,
  EventListSa = 6,
  EventListPolicy = 7,
  EventListCert = 8,
  EventListAuthority = 9,
};

// The wire names; "" outside the tables.
std::string String(ViciCommand c);
std::string String(ViciEventType t);

// Commands whose results arrive as events of the given type.
const std::map<ViciCommand, ViciEventType>& StreamedCmds();
bool isStreamedCmd(ViciCommand c);

// Name tables of the VICI session server (not used by the client).
const std::map<uint8_t, std::string>& ProcTypeNames();
const std::map<uint8_t, std::string>& SessionStateNames();
const std::map<std::string, uint8_t>& SessionStateValues();

// What the daemon returned: one reply message, or for a streamed command the
// events followed by the reply.
using ViciAnswer = std::variant<Message, std::vector<Message>>;

class ViciCommandRequest {
 public:
  virtual ~ViciCommandRequest() = default;
  virtual base::Result<Message> getViciMessage() const = 0;
};

class ViciCommandResponse {
 public:
  virtual ~ViciCommandResponse() = default;
  virtual void setViciResponse(const ViciAnswer& answer) = 0;
};

// The time a command may take once its session is open (20 s by default).
base::Duration CommandTimeout();
void SetCommandTimeout(base::Duration d);

struct Commander {
  ViciCommand cmd = CmdVersion;
  std::shared_ptr<ViciCommandRequest> request;    // may be absent
  std::shared_ptr<ViciCommandResponse> response;  // absent for commands without a reply record

  // Runs the command; succeeds when the answer was handed to the reply
  // record.
  base::Status Do();

  template <typename T>
  T* Response() const {
    return dynamic_cast<T*>(response.get());
  }
};

// A Commander with a fresh reply record chosen by the command.
Commander NewViciCommand(ViciCommand cmd, std::shared_ptr<ViciCommandRequest> request = nullptr);

}  // namespace vici

template <>
struct fmt::formatter<vici::ViciCommand> : fmt::formatter<std::string> {
  auto format(vici::ViciCommand c, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(vici::String(c), ctx);
  }
};
template <>
struct fmt::formatter<vici::ViciEventType> : fmt::formatter<std::string> {
  auto format(vici::ViciEventType t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(vici::String(t), ctx);
  }
};
