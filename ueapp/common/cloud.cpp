/*
 * Sends test reports and client events to remote servers and works out the machine's public IPv4
 * address. SendReport repeats SendOnce, which picks a raw socket or an HTTP POST from the
 * destination's ConnType. LogEventToRemote makes one attempt on the caller's thread; a failure
 * hands a copy of the event to a clock timer, and the later attempts run as background tasks whose
 * outcome reaches the log but not the caller. LogEventUpdate posts once and hands its outcome
 * back. Server address and CA path are read from shared settings at each HTTP attempt, so a
 * changed setting applies from the next try.
 */
#define ASIO_STANDALONE
#include "ueapp/common/cloud.h"

#include <arpa/inet.h>

#include <asio.hpp>
#include <cmath>
#include <map>
#include <memory>

#include "common/base/gofmt.h"
#include "common/base/pooled.h"
#include "common/base/task.h"
#include "common/utils/crash.h"
#include "common/utils/logger/log.h"
#include "ueapp/common/http.h"
#include "ueapp/common/state.h"

namespace common {

namespace {

constexpr int kMaxReportTry = 5;
// Counts the retries after the first attempt, so a collector that keeps failing sees 11 posts
// spread over at least 100 s of clock time.
constexpr int64_t kMaxEventRetries = 10;
constexpr base::Duration kEventRetryWait = base::Second * 10;
constexpr base::Duration kReportRetryWait = base::Millisecond * 500;

// Splits at the last colon, so "[::1]:443" gives "::1" and "443" once the brackets are taken off.
// Text without a colon comes back whole with an empty port, which SendStream turns into an error.
std::pair<std::string, std::string> SplitHostPort(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return {addr, ""};
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, addr.substr(colon + 1)};
}

// All calls on the io_context are synchronous, so it is never run and the calling thread blocks
// until the data is handed over. Any ConnType other than "tcp" takes the udp path; SendOnce lets
// just those two through.
base::Status SendStream(const RemoteServer& server, const std::string& data) {
  auto [host, port] = SplitHostPort(server.Addr);
  if (port.empty()) return base::Failf("dial {}: address {}: missing port in address", server.ConnType, server.Addr);
  asio::io_context io;
  asio::error_code ec;
  if (server.ConnType == "tcp") {
    asio::ip::tcp::resolver r(io);
    auto eps = r.resolve(host, port, ec);
    if (ec) return base::Failf("dial tcp {}: {}", server.Addr, ec.message());
    asio::ip::tcp::socket s(io);
    // Tries the resolved addresses in turn until one accepts, whereas the udp path below uses the
    // first address alone.
    asio::connect(s, eps, ec);
    if (ec) return base::Failf("dial tcp {}: {}", server.Addr, ec.message());
    asio::write(s, asio::buffer(data), ec);
    if (ec) return base::Failf("write tcp {}: {}", server.Addr, ec.message());
    s.close(ec);
    return base::Ok();
  }
  asio::ip::udp::resolver r(io);
  auto eps = r.resolve(host, port, ec);
  if (ec || eps.empty()) return base::Failf("dial udp {}: {}", server.Addr, ec ? ec.message() : "no address");
  asio::ip::udp::socket s(io);
  // Connecting a udp socket just fixes the peer address and exchanges no packets. Success on this
  // path therefore means the datagram left the socket, not that it was received.
  s.connect(*eps.begin(), ec);
  if (ec) return base::Failf("dial udp {}: {}", server.Addr, ec.message());
  s.send(asio::buffer(data), 0, ec);
  if (ec) return base::Failf("write udp {}: {}", server.Addr, ec.message());
  s.close(ec);
  return base::Ok();
}

// Maps each kind of failure to an error status, so that SendReport can treat a missing
// destination, an unknown type and a network fault alike.
base::Status SendOnce(const RemoteServer* server, const std::string& data) {
  if (!server) return base::Failf("Invalid RemoteServer[{}] details", "<nil>");
  if (server->ConnType == "tcp" || server->ConnType == "udp") return SendStream(*server, data);
  if (server->ConnType == "http" || server->ConnType == "https") {
    auto r = DoHttp("POST", server->Addr, TalClClientCACertPath.Get(), data);
    if (!r) return base::Fail(r.error());
    if (!*r) return base::Failf("Empty response from server");
    // Exactly 200 counts as delivered; a 204, for example, is a failure and leads to another try.
    if ((*r)->StatusCode != 200) return base::Failf("Received response with Status[{}]", (*r)->Status);
    return base::Ok();
  }
  return base::Failf("Connection Type[{}] not supported", server->ConnType);
}

std::string EventTime() { return base::FormatLayout(base::Now(), "%a, %d %b %Y %H:%M:%S %Z"); }

// Declared ahead because a failed attempt schedules a retry and the retry runs another attempt.
base::Status LogEventAttempt(ClientEvent& ev);

void ScheduleRetry(ClientEvent ev, const base::Error& err) {
  // Must come before the event is moved into the timer callback, since it still reads Reason and
  // ProcType.
  logger::Errorf("LogEventToRemote: eventReason[{}] eventType[{}] ERROR: {}.. retrying after {}", ev.Reason,
                 ev.ProcType, err, base::FormatDuration(kEventRetryWait));
  auto clock = base::GetClockPtr();
  clock->Schedule(kEventRetryWait, [ev = std::move(ev)]() mutable {
    // The timer callback just starts a task, so the blocking HTTP request does not hold up the
    // clock. Both lambdas are mutable because the event is moved out of the first and changed by
    // the attempt in the second.
    utils::GoGuarded(
        [ev = std::move(ev)]() mutable {
          base::IgnoreError(LogEventAttempt(ev), "a report to the cloud is best effort");
        },
        true);
  });
}

// One attempt on a completed copy of the event, with the retry on failure.
base::Status LogEventAttempt(ClientEvent& ev) {
  // A return inside the guarded lambda leaves the lambda alone, so the result travels through this
  // variable. It stays Ok unless a step below replaces it.
  base::Status outcome = base::Ok();
  utils::Guarded(true, [&] {
    // Step 1 and 2: complete the identity, tag and additional information.
    if (ev.Info.ClientVersion.empty()) {
      // An empty ClientVersion marks an event without an identity, and the whole Info is then
      // replaced, not merged. The version is set even when the hook supplied its own.
      ev.Info = GetUserInfo();
      ev.Info.ClientVersion = Version.Get();
    }
    if (ev.Tag.empty()) ev.Tag = "LogEvent";
    ev.AddlInfo["clntversion"] = Version.Get();
    // Kept once set: a retry works on a copy of the completed event, so it still reports the time
    // of the first attempt. The client version above is refreshed on each attempt.
    if (!ev.AddlInfo.count("eventTime")) ev.AddlInfo["eventTime"] = EventTime();
    logger::Errorf("LogEventToRemote: event: {}", ev.String());
    // Checked after the identity is filled in, because the hook may supply the Supi. Without one
    // the event is dropped with an Ok outcome and no retry.
    if (ev.Info.Supi.empty()) {
      logger::Error("LogEventToRemote: ERROR: SUPI is not set. User might not be verified yet...ignoring event");
      return;
    }
    std::string body = base::Json(ev).dump();
    auto r = DoHttp("POST", GetLogEventEndpoint(), TalClClientCACertPath.Get(), body);
    if (!r) {
      outcome = base::Fail(r.error());
    } else if (!*r) {
      outcome = base::Failf("LogEventToRemote: Empty response from server");
    } else if ((*r)->StatusCode == 200) {
      logger::Error("LogEventToRemote: event logged");
    } else {
      outcome = base::Failf("LogEventUpdate:Received response with Status[{}]", (*r)->Status);
    }
    if (outcome) return;
    // The first attempt has a count of 0. Attempts with counts 0 to 9 schedule another one, and
    // the attempt with count 10 gives up.
    if (ev.retryCount >= kMaxEventRetries) {
      logger::Errorf("LogEventToRemote: eventReason[{}] eventType[{}] ERROR: {}.. giving up after {} retries",
                     ev.Reason, ev.ProcType, outcome.error(), ev.retryCount);
      return;
    }
    ClientEvent next = ev;
    next.retryCount++;
    ScheduleRetry(std::move(next), outcome.error());
  });
  return outcome;
}

}  // namespace

const base::Error ErrSupiNotSet = base::Error::New("SUPI is not set. User might not be verified yet ");

void SendReport(const std::string& label, const std::string& data, const RemoteServer* server,
                base::Chan<bool>* notify) {
  utils::Guarded(true, [&] {
    // A null server gets a printable text here, so the log lines below need no check of their own;
    // SendOnce reports the null as an error on each try.
    std::string dest = server ? ToString(*server) : "<nil>";
    logger::Tracef("Sending {} Report[{}] to Remote[{}]", label, data, dest);
    for (int t = 0; t < kMaxReportTry; ++t) {
      auto st = SendOnce(server, data);
      if (st) {
        logger::Errorf("Try[{}] {} Report Successfully Sent to Remote[{}]", t, label, dest);
        if (notify) notify->Send(true);
        return;
      }
      logger::Errorf("Try[{}] Sending {} Report to Remote[{}] Failed.. ERROR: {}", t, label, dest, st.error());
      // The wait follows the fifth failure too, so a false result comes after five waits, 2.5 s of
      // clock time in all.
      base::Sleep(kReportRetryWait);
    }
    logger::Errorf("Giving up Sending {} Report to Remote[{}] after MaxTry[{}]", label, dest, kMaxReportTry);
    if (notify) notify->Send(false);
  });
}

UserInfo GetUserInfo() {
  // Fetched once, so the hook that is tested is also the one that is called. Its record is
  // returned unchanged, including its ClientVersion.
  auto fn = userInfoFunc.Get();
  if (fn) return fn();
  UserInfo u;
  u.ClientVersion = Version.Get();
  return u;
}

std::string GetLogEventEndpoint() { return TalClServer.Get() + "/diag/event"; }
std::string GetGeoLatServerListEndpoint() { return TalClServer.Get() + "/ptserver?test=geo"; }
std::string GetAppLatServerListEndpoint() { return TalClServer.Get() + "/ptserver?test=app"; }
std::string GetGeoLatTestReportEndpoint() { return TalClServer.Get() + "/ptreport?test=geo"; }
std::string GetAppLatTestReportEndpoint() { return TalClServer.Get() + "/ptreport?test=app"; }
std::string GetSpeedTestReportEndpoint() { return TalClServer.Get() + "/streport"; }

RemoteServer GetDefaultRemoteServer(const std::string& addr) {
  const std::string base = TalClServer.Get();
  return RemoteServer{base.substr(0, base.find(':')), addr};
}

double TruncatedFloat64(double x) { return std::trunc(x * 100) / 100; }
// A megabit is 2^20 bits here: 10000000 bits per second gives 9.5367, cut to 9.53.
double ToMbpsFloat64(double bitsPerSecond) { return TruncatedFloat64(bitsPerSecond / 1048576); }

base::Status LogEventToRemote(ClientEvent event) { return LogEventAttempt(event); }

base::Status LogEventUpdate(const std::string& procType, const std::string& result, const std::string& reason,
                            const std::string& talEdge, const std::string& details, const std::string& ip_before,
                            const std::string& ip_after) {
  base::Status out = base::Ok();
  utils::Guarded(true, [&] {
    logger::Errorf("LogEventUpdate {} , {} , {}, {}", procType, result, reason, talEdge);
    // Reads the stored Info and not the hook behind GetUserInfo, so a registered hook alone does
    // not satisfy the check below.
    UserInfo info = Info.Get();
    if (info.Supi.empty()) {
      out = base::Fail(
          base::Error::Wrap("LogEventUpdate:SUPI is not set. User might not be verified yet ", ErrSupiNotSet));
      return;
    }
    ClientEvent ev;
    ev.Info = info;
    ev.ProcType = procType;
    ev.Result = result;
    ev.Reason = reason;
    ev.TaledgeName = talEdge;
    ev.AddlInfo = {
        {"details", details}, {"ip_before", ip_before}, {"ip_after", ip_after}, {"clntversion", Version.Get()}};
    logger::Errorf("clientEvent = {}", ev.String());
    std::string body = base::Json(ev).dump();
    // Posted to the configured collector, like every other event.
    auto r = DoHttp("POST", GetLogEventEndpoint(), TalClClientCACertPath.Get(), body);
    if (!r) {
      logger::Errorf("LogEventUpdate: DoHttp :err = {}", r.error());
      out = base::Fail(r.error());
      return;
    }
    if (!*r) {
      logger::Errorf("LogEventUpdate:Empty response from server err = {}", "<nil>");
      out = base::Failf("LogEventUpdate:Empty response from server");
      return;
    }
    if ((*r)->StatusCode == 200) {
      if ((*r)->Body.empty()) {
        // A 200 with an empty body is an error here, while LogEventAttempt accepts any 200 without
        // looking at the body.
        out = base::Failf("unexpected end of JSON input");
        return;
      }
      // Decoded just to check that the answer is a readable event; the decoded value is dropped.
      auto decoded = Decode<ClientEvent>((*r)->Body);
      if (!decoded) out = base::Fail(decoded.error());
      return;
    }
    auto err = base::Errorf("LogEventUpdate:Received response with Status[{}]", (*r)->Status);
    logger::Errorf("LogEventUpdate:Received response with Status err = {}", err);
    out = base::Fail(err);
  });
  return out;
}

base::Result<std::string> ExternalIPConsensus() {
  auto services = IpEchoServices.Get();
  if (services.empty()) return base::Failf("no IP-echo services configured");
  std::string ca = IpEchoCACertPath.Get();
  base::Duration timeout = IpEchoTimeout.Get();
  struct Answer {
    std::string ip;
    int weight = 0;
  };
  // One slot per service lets a worker leave its answer without waiting for the reader. Each task
  // shares ownership of the channel and holds its own copies of the settings.
  auto answers = std::make_shared<base::Chan<Answer>>(services.size());
  // One short task per service, on the shared workers: the check asks them
  // again and again during a session.
  for (const auto& s : services) {
    base::GoPooled(
        [s, ca, timeout, answers] {
          Answer a{"", s.weight};
          auto r = DoHttpV2("GET", s.url, ca, "", timeout);
          if (r && *r && (*r)->StatusCode == 200) {
            std::string ip = (*r)->Body;
            while (!ip.empty() && (ip.back() == '\n' || ip.back() == '\r' || ip.back() == ' ')) ip.pop_back();
            while (!ip.empty() && ip.front() == ' ') ip.erase(0, 1);
            in_addr addr;
            if (inet_pton(AF_INET, ip.c_str(), &addr) == 1) a.ip = ip;
          }
          // A blank answer is sent as well, since the loop below waits for as many answers as
          // there are services.
          answers->Send(a);
        },
        utils::HandleCrash(true));
  }
  std::map<std::string, int> votes;
  for (std::size_t i = 0; i < services.size(); ++i) {
    auto a = answers->Recv();
    if (a && !a->ip.empty()) votes[a->ip] += a->weight;
  }
  if (votes.empty()) return base::Failf("no IP address could be found");
  std::string best;
  // Starts below zero so that an address whose weights add up to 0 can still be chosen.
  int bestVotes = -1;
  bool tie = false;
  for (const auto& [ip, v] : votes) {
    if (v > bestVotes) {
      best = ip;
      bestVotes = v;
      // A higher total cancels an earlier tie: totals of 2, 2 and 3 set the flag at the second and
      // clear it at the third. A tie below the winner does not matter.
      tie = false;
    } else if (v == bestVotes) {
      tie = true;
    }
  }
  if (tie) return base::Failf("no consensus on the public IP address");
  return best;
}

// Folds each kind of failure into an empty string and logs the reason; callers that need the
// reason use ExternalIPConsensus.
std::string GetExternalIP() {
  auto r = ExternalIPConsensus();
  if (!r) {
    logger::Errorf("GetExternalIP = err [{}]", r.error());
    return "";
  }
  return *r;
}

std::string GetOS() { return "Windows Desktop"; }

std::string GetTimestamp() { return base::FormatLayout(base::Now(), "%a %b %d %H:%M:%S %Z %Y"); }

}  // namespace common
