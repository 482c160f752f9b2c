/*
 * Turns the numeric state of the session into the status texts that clients see, and keeps the
 * last one with its start time, duration and address in the shared currState. Session data comes
 * in through the root's probe; setCurrState stores a change and starts the internet watcher on
 * connect, while GetStatus and GetStatusForTray refresh the state and log the reply built by
 * getStatus. gsLock guards currState, and the helpers that touch it here rely on their caller
 * holding that lock.
 */
#include "talue/service/status.h"

#include <arpa/inet.h>

#include <cstring>
#include <mutex>

#include "common/utils/crash.h"
#include "common/utils/logger/log.h"
#include "talue/common/connectivity.h"
#include "talue/common/events.h"
#include "talue/service/bringup.h"
#include "talue/service/commands.h"
#include "talue/service/lifecycle.h"
#include "talue/service/root.h"
#include "ueapp/common/state.h"

namespace talue {

std::atomic<bool> servicesIsReady{false};

namespace {

// A root without a probe counts as having no session, as does a probe that returns nothing.
std::optional<SessionView> Session() {
  auto root = CurrentRoot();
  if (!root->sessionProbe) return std::nullopt;
  return root->sessionProbe();
}

int64_t NowSec() { return std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count(); }

void MarkStart(ServiceState& s) {
  // A StartTime of 0 means that no connection is being timed. Only the first call after a connect
  // sets it, and later ones leave it alone, so the duration keeps its origin.
  if (s.StartTime == 0) {
    auto ns = base::Now().time_since_epoch().count();
    s.StartTime = NowSec();
    logger::Infof("Setting epoc time sec [{}] , nano [{}]", s.StartTime, ns);
  }
}

// Whether `addr` lies in the CIDR prefix `cidr` (IPv4 or IPv6).
bool InPrefix(const std::string& cidr, const std::string& addr) {
  auto slash = cidr.find('/');
  if (slash == std::string::npos) return false;
  int bits = std::atoi(cidr.c_str() + slash + 1);
  std::string net = cidr.substr(0, slash);
  unsigned char a[16], n[16];
  int len;
  // Both texts must parse in the same family; an IPv4 prefix never matches an IPv6 address, or the
  // reverse.
  if (::inet_pton(AF_INET, net.c_str(), n) == 1 && ::inet_pton(AF_INET, addr.c_str(), a) == 1)
    len = 4;
  else if (::inet_pton(AF_INET6, net.c_str(), n) == 1 && ::inet_pton(AF_INET6, addr.c_str(), a) == 1)
    len = 16;
  else
    return false;
  // The bound of 32 or 128 bits also keeps the byte index below inside the arrays.
  if (bits < 0 || bits > len * 8) return false;
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((a[byte] >> bit) & 1) != ((n[byte] >> bit) & 1)) return false;
  }
  return true;
}

}  // namespace

std::string ConnStatusOf(std::optional<int> s) {
  if (!s) return "SessionDisconnected";
  switch (*s) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5: return "SessionConnecting";
    case 6: return "SessionConnected";
    case 8:
    case 10:
    case 11:
    case 14: return "SessionDisconnecting";
    // Numbers without a case, such as 7 or 9, read as disconnected, just like a missing session.
    default: return "SessionDisconnected";
  }
}

std::string getConnStatusOfSession() {
  auto s = Session();
  if (!s) {
    logger::Debug("DefUeSess is nil");
    return "SessionDisconnected";
  }
  return ConnStatusOf(s->state);
}

void CloseCheckInternetStatus() {
  if (tcommon::CloseInternetStatusCh()) {
    logger::Info("CloseCheckInternetStatus: Seesion Disconnected !! Stopping Check Internet Status routine");
  } else {
    logger::Info("CloseCheckInternetStatus:Internet Status routine is already closed.");
  }
}

void setCurrState(const std::string& state, bool clearAddress) {
  utils::Guarded(true, [&] {
    auto sess = Session();
    bool restartWatcher = false;
    {
      std::lock_guard lk(gsLock);
      if (!currState) currState = std::make_shared<ServiceState>();
      // A repeated "SessionConnected" is no change, so it leaves the running watcher alone.
      restartWatcher = !state.empty() && state != currState->State && state == "SessionConnected";
    }
    if (restartWatcher) {
      // Outside gsLock: the stop and the start never wait on a status query.
      CloseCheckInternetStatus();
      logger::Info("Seesion Connected !! Starting Check Internet Status routine");
      // The old channel is closed before the new one is made, and the task holds its own copy of
      // the one it has to watch.
      auto stop = tcommon::NewInternetStatusCh();
      utils::GoGuarded([stop] { tcommon::InternetStatus(false, stop); });
    }
    std::lock_guard lk(gsLock);
    auto& s = *currState;
    // An empty `state` keeps the stored one and only refreshes the server name and the address.
    if (!state.empty() && state != s.State) s.State = state;
    s.ServerName = sess ? sess->ikeServer : "";
    // This shows only when connected without a session: any other state clears the address below,
    // and a session overwrites it.
    if (clearAddress) s.ServerIp.clear();
    logger::Infof("Setting State [{}]", s.State);
    if (s.State != "SessionConnected") {
      s.TotalTime = 0;
      s.StartTime = 0;
      s.ServerIp.clear();
      return;
    }
    MarkStart(s);
    s.TotalTime = 0;
    if (sess) s.ServerIp = sess->smfUeIpAddr;
  });
}

std::string getUeIp() {
  auto s = Session();
  // State 6 is the one ConnStatusOf calls "SessionConnected"; in others the address is withheld.
  return s && s->state == 6 ? s->smfUeIpAddr : "";
}

std::string getServerName(const std::string& address) {
  for (auto& srv : common::remoteConfig.Get().Servers)
    if (srv.Addr == address) return srv.Name;
  return "";
}

std::pair<std::string, std::string> getServer() {
  std::string addr = GetUserConfig()->GetTalvoServer();
  std::string name;
  std::string smart = common::SmartServerAddr.Get();
  std::string accel = tLeratorAddr();
  // For these two addresses the configuration does not tell which server is in use, so it is found
  // by the subnet that holds the UE's address. Without a match the configured address stays.
  bool special = !addr.empty() && ((!smart.empty() && addr == smart) || (!accel.empty() && addr == accel));
  if (special) {
    std::string ue = getUeIp();
    if (!ue.empty()) {
      for (auto& srv : common::remoteConfig.Get().Servers) {
        bool v4 = ue.find(':') == std::string::npos || ue.rfind("::ffff:", 0) == 0;
        std::string ip = ue.rfind("::ffff:", 0) == 0 ? ue.substr(7) : ue;
        if (InPrefix(v4 ? srv.SMFv4Subnet : srv.SMFv6Subnet, ip)) {
          addr = srv.Addr;
          name = srv.Name;
          logger::Debugf("matched server: {}", srv.Name);
          break;
        }
      }
    }
  }
  if (name.empty()) name = getServerName(addr);
  return {addr, name};
}

base::Result<base::Json> getStatus() {
  auto [addr, name] = getServer();
  auto cfg = GetUserConfig();
  ServiceState s;
  // No lock is taken here; GetStatus and GetStatusForTray call this with gsLock held.
  if (currState) s = *currState;
  base::Json d = base::Json::object();
  cfg->With([&](auto& c) {
    d["AutoUploadLogStatus"] = c.AutoUploadLogStatus;
    d["DevPosUrl"] = c.DevPosUrl;
    d["Duration"] = s.TotalTime;
    d["EnableHROT"] = c.EnableHROT;
    d["IkeService"] = c.EnableIkeExtSvc;
    d["LocalIP"] = "";
    d["PublicIp"] = common::CurrentPublicIp.Get();
    d["Server"] = s.ServerName;
    d["SmfIp"] = s.ServerIp;
    d["StartTime"] = s.StartTime;
    d["State"] = s.State;
    d["UnInstallCode"] = 0;  // the passcode is not relayed
    d["always_connected"] = c.AlwaysConnected;
    // The connected_* members are filled only while connected, whereas the selected_* ones follow
    // the configuration in any state.
    bool up = s.State == "SessionConnected";
    d["connected_server_addr"] = up ? addr : "";
    d["connected_server_name"] = up ? name : "";
    d["selected_server_addr"] = c.DefaultServer;
    d["selected_server_name"] = getServerName(c.DefaultServer);
    d["servicesIsReady"] = servicesIsReady.load();
    d["supi"] = c.Supi;
  });
  // The status event's members are in byte order, like those of its data.
  base::Json ev = base::Json::object();
  ev["Code"] = 200;
  ev["Data"] = std::move(d);
  ev["DevMsg"] = "";
  ev["EventID"] = "GetStatusSuccess";
  ev["UserMsg"] = "";
  return ev;
}

void GetStatus() {
  utils::Guarded(true, [] {
    std::string now = getConnStatus();
    std::lock_guard lk(gsLock);
    if (!currState) currState = std::make_shared<ServiceState>();
    auto& s = *currState;
    if (now != s.State) logger::Infof("GetStatus:CurrState = [{}], [{}]", s.State, now);
    s.State = now;
    if (s.State == "SessionDisconnected" && tcommon::InternetStatusCh()) {
      // Closing never waits on the watcher, so it needs no task of its own.
      CloseCheckInternetStatus();
    }
    if (s.State == "SessionConnected") {
      MarkStart(s);
      // With StartTime 1000 and the clock at 1090 this gives 90 seconds; on the poll that sets
      // StartTime it gives about 0.
      s.TotalTime = NowSec() - s.StartTime;
    }
    if (s.State == "SessionDisconnected") {
      s.StartTime = 0;
      s.TotalTime = 0;
      s.ServerIp.clear();
    }
    // The reply is built from a copy of currState, so the updates above must come first.
    auto st = getStatus();
    if (!st) {
      logger::Errorf("GetStatus: ERROR: {}", st.error());
      return;
    }
    logger::Infof("GetStatus: Response :{}", tcommon::prepareJson(*st));
  });
}

Answer OnGetConnStatus(const base::Json&) {
  logger::Error("GetConnStatus");
  // The answer is the state read now; currState is not updated here.
  return Text(getConnStatus());
}

void GetStatusForTray() {
  utils::Guarded(true, [] {
    std::string now = getConnStatus();
    std::lock_guard lk(gsLock);
    if (!currState) currState = std::make_shared<ServiceState>();
    auto& s = *currState;
    if (now != s.State) logger::Infof("GetStatusForTray:CurrState = [{}], [{}]", s.State, now);
    s.State = now;
    if (s.State == "SessionConnected") {
      MarkStart(s);
      s.TotalTime = NowSec() - s.StartTime;
    }
    auto st = getStatus();
    if (!st) {
      logger::Errorf("GetStatusForTray: ERROR: {}", st.error());
    } else {
      tcommon::prepareJson(*st);
      logger::Infof("GetStatusForTray: Response :{}", tcommon::prepareJsonForTray(*st));
    }
    // Unlike in GetStatus, the reset comes after the reply, so the first tray reply after a
    // disconnect can still carry the last start time, duration and address.
    if (s.State == "SessionDisconnected") {
      s.StartTime = 0;
      s.TotalTime = 0;
      s.ServerIp.clear();
    }
  });
}

}  // namespace talue
