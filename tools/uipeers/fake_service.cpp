/*
 * Plays the service's side of the command port. A single thread takes datagrams off the command
 * socket, records each one, picks a Reply (the scripted one for the action, else the default
 * adjusted by the fake's own state), answers the sender and then sends or schedules the event.
 * Tests work from other threads, so mu_ guards the token, the scripts, the record and the session
 * state, and it is released while an answer is sent. A request counts as handled only after its
 * answer and event have been dealt with, and the waiting and reading helpers rely on that.
 */
#include "tools/uipeers/fake_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/base/base64.h"

namespace uipeers {

namespace {

constexpr std::size_t kMaxDatagram = 1024;  // the service reads no more

// Leaves the code at 200 and the status at "OK", which is what lets handleOne go on to send the
// event.
Reply Event(const char* id, base::Json data = base::Json::object(), std::string answer = "") {
  Reply r;
  r.eventID = id;
  r.data = std::move(data);
  r.answerMessage = std::move(answer);
  return r;
}

// Sets no eventID and a status other than "OK", so the requester gets the answer and no event
// follows.
Reply Fail(const char* message) {
  Reply r;
  r.answerStatus = "FAIL";
  r.answerMessage = message;
  return r;
}

// The status stays "OK" but there is no eventID, so sendEvent returns without sending.
Reply Quiet(std::string answer = "") {
  Reply r;
  r.answerMessage = std::move(answer);
  return r;
}

}  // namespace

// Depends on the action's name alone. Whatever depends on the request's fields or on the session
// is adjusted in handleOne afterwards.
Reply FakeService::defaultReply(const std::string& action) {
  if (action == "Init")
    return Event("UeInitSuccess",
                 {{"always_on", false},
                  {"private_cert", false},
                  {"tpm", false},
                  {"enableHROT", false},
                  {"ikeService", false},
                  {"unInstallCode", 0},
                  {"always_connected", false}},
                 "Init in progress");
  if (action == "Config" || action == "LogConfig") return Event("ConfigUpdated", base::Json::object(), "Config Update in progress");
  if (action == "Connect") return Event("SessionConnected", {{"SMFUEIPAddr", "10.45.3.77"}}, "Connect in progress");
  if (action == "Disconnect")
    return Event("SessionDisconnected", base::Json::object(), "Disconnect in progress");
  if (action == "GetStatus")
    return Event("GetStatusSuccess", {{"AutoUploadLogStatus", false},
                                      {"DevPosUrl", ""},
                                      {"Duration", 0},
                                      {"EnableHROT", false},
                                      {"IkeService", false},
                                      {"LocalIP", ""},
                                      {"PublicIp", ""},
                                      {"Server", ""},
                                      {"SmfIp", ""},
                                      {"StartTime", 0},
                                      {"State", "SessionDisconnected"},
                                      {"UnInstallCode", 0},
                                      {"always_connected", false},
                                      {"connected_server_addr", ""},
                                      {"connected_server_name", ""},
                                      {"selected_server_addr", ""},
                                      {"selected_server_name", ""},
                                      {"servicesIsReady", true},
                                      {"supi", ""}});
  if (action == "Cleanup") return Event("CleanupSuccess");
  if (action == "GetUserCertificate") return Event("GetUserCertificateSuccess");
  if (action == "EnableTpm") {  // as on a machine without a TPM
    Reply r = Event("TPMNotSupported");
    // Only the event carries the 400; the answer on the socket still says "OK".
    r.code = 400;
    return r;
  }
  if (action == "SplitTunnel") return Event("SplitTunnelGetSuccess");  // the method decides, see handle()
  if (action == "Logout") return Quiet("Logout in Progress");
  if (action == "EnableUserCerts" || action == "ResetService" || action == "AutoUploadLogStatus") return Quiet();
  return Fail("Invalid Command");  // EnableIPv6, GetKvdmVersion and every unknown action
}

// The socket is bound before the thread starts, so port() is valid and requests can queue as soon
// as the constructor returns. Throws std::runtime_error when the socket cannot be made or bound.
FakeService::FakeService(Options o) : eventPort_(o.eventPort), token_(std::move(o.token)) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(o.commandPort);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // close() may overwrite errno, so it is kept for the message. The destructor does not run for
    // a constructor that throws, hence the close here.
    int e = errno;
    ::close(fd_);
    throw std::runtime_error(std::string("bind: ") + std::strerror(e));
  }
  // With commandPort 0 the kernel picks the port, and only the bound socket can tell which.
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { run(); });
}

// The order matters: once the thread is joined nothing can add to scheduled_ or use fd_, so the
// pending events, whose callbacks hold this object, can be cancelled and the socket closed. The
// join takes up to about 20 ms on an idle socket, the poll timeout in run().
FakeService::~FakeService() {
  stop_ = true;
  thread_.join();
  std::vector<uint64_t> ids;
  {
    std::lock_guard l(mu_);
    ids.swap(scheduled_);
  }
  for (uint64_t id : ids) base::GetClock().Cancel(id);
  ::close(fd_);
}

// Takes effect from the next request checked. An empty token authorises no request at all.
void FakeService::setToken(const std::string& token) {
  std::lock_guard l(mu_);
  token_ = token;
}

// A scripted reply also bypasses the state changes in handleOne: a scripted Connect does not mark
// the session as up, and a scripted Cleanup does not silence the fake.
void FakeService::script(const std::string& action, Reply r) {
  std::lock_guard l(mu_);
  script_[action] = std::move(r);
}

void FakeService::clearScript(const std::string& action) {
  std::lock_guard l(mu_);
  script_.erase(action);
}

void FakeService::setConnected(bool up) {
  std::lock_guard l(mu_);
  connected_ = up;
}

// A copy, which may already hold a request whose answer is not out yet; actions() leaves such a
// request out.
std::vector<Received> FakeService::received() {
  std::lock_guard l(mu_);
  return received_;
}

std::vector<std::string> FakeService::actions() {
  std::lock_guard l(mu_);
  // Only the requests whose answer and event are on their way: a test that
  // saw its request here may step the clock at once, and a delayed event
  // must already be on the clock then.
  std::vector<std::string> out;
  // received_ is one ahead while a request is being handled. If clearReceived() runs at that
  // moment, handled_ becomes 1 with received_ empty, and the minimum keeps the index in range.
  const std::size_t done = std::min(handled_, received_.size());
  for (std::size_t i = 0; i < done; ++i)
    if (received_[i].authorized) out.push_back(received_[i].action);
  return out;
}

// Counts since the last clearReceived(), including malformed, oversized and unauthorised
// datagrams. Returns false when the limit passes first.
bool FakeService::waitForCount(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, limit, [&] { return handled_ >= n; });
}

// The second look at reading_ closes a gap: run() may take a datagram between the first look and
// the poll, leaving the queue empty. As run() raises the flag before it reads, that datagram shows
// up here unless it is already handled.
bool FakeService::idle() {
  if (reading_) return false;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0 && !reading_;
}

void FakeService::clearReceived() {
  std::lock_guard l(mu_);
  received_.clear();
  handled_ = 0;
}

std::string FakeService::eventText(const std::string& id, int64_t code, const base::Json& data,
                                   const std::string& userMsg, const std::string& devMsg) {
  base::Json ev = base::Json::object();
  ev["EventID"] = id;
  ev["UserMsg"] = userMsg;
  ev["DevMsg"] = devMsg;
  ev["Code"] = code;
  ev["Data"] = data;
  base::Json args = base::Json::object();
  args["event"] = ev;
  base::Json msg = base::Json::object();
  msg["method"] = "event";
  msg["args"] = args;
  return msg.dump();
}

// Uses a socket of its own per call and reads only eventPort_, which is fixed at construction, so
// the test's thread, the fake's thread and clock callbacks can call it without mu_. Failures are
// dropped silently.
void FakeService::sendToEvents(const std::string& bytes) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(eventPort_);
  (void)::sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::close(s);
}

// An unset message becomes null, an empty one stays "", and other text is encoded: "Unauthorized"
// goes out as "VW5hdXRob3JpemVk". Sending through fd_ makes the answer come from the command port.
void FakeService::answer(const sockaddr_in& to, const std::string& status, const std::optional<std::string>& message) {
  base::Json j = base::Json::object();
  j["status"] = status;
  j["message"] = message ? base::Json(message->empty() ? "" : base::EncodeBase64(*message)) : base::Json(nullptr);
  std::string text = j.dump();
  (void)::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// Busy wins over the action's own event. The old form has only "id" and "msg"; the combined one
// carries those beside the usual event fields.
void FakeService::sendEvent(const Reply& r) {
  std::string text;
  if (r.busy == Reply::Busy::kOld) {
    text = R"({"method":"event","args":{"event":{"id":"Busy","msg":"System is busy processing previous request."}}})";
  } else if (r.busy == Reply::Busy::kCombined) {
    text = R"({"method":"event","args":{"event":{"EventID":"Busy","UserMsg":"System is busy processing previous request.","DevMsg":"","Code":400,"Data":{},"id":"Busy","msg":"System is busy processing previous request."}}})";
  } else if (r.eventID) {
    text = eventText(*r.eventID, r.code, r.data, r.userMsg, r.devMsg);
  } else {
    return;
  }
  if (r.delay <= base::Duration::zero()) {
    sendToEvents(text);
    return;
  }
  // The text is captured by value because the Reply is gone when the clock fires. The callback
  // takes no lock, so it does not contend with the mu_ held here.
  uint64_t id = base::GetClock().Schedule(r.delay, [this, text] { sendToEvents(text); });
  scheduled_.push_back(id);  // under mu_ (called from handle)
}

void FakeService::run() {
  // Larger than any UDP payload over IPv4, so an oversized datagram arrives whole and handleOne
  // can see its real size.
  char buf[65536];
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The timeout bounds how long a stop request goes unnoticed.
    int n = ::poll(&p, 1, 20);
    if (n <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    reading_ = true;  // before the datagram leaves the socket's queue
    ssize_t got = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (got >= 0) handle(std::string(buf, static_cast<std::size_t>(got)), from);
    reading_ = false;
  }
}

// Counting here covers every early return of handleOne, whose lock is released by the time mu_ is
// taken again.
void FakeService::handle(const std::string& bytes, const sockaddr_in& from) {
  handleOne(bytes, from);
  std::lock_guard l(mu_);
  ++handled_;  // counted once its answer and event are on their way
  cv_.notify_all();
}

// The checks run in the order size, JSON, token, cleaned up, and the datagram is recorded
// whichever of them ends it.
void FakeService::handleOne(const std::string& bytes, const sockaddr_in& from) {
  std::unique_lock l(mu_);
  Received rec;
  rec.raw = bytes;
  if (bytes.size() > kMaxDatagram) {  // the service reads 1024 bytes and drops the rest unanswered
    received_.push_back(std::move(rec));
    return;
  }
  auto parsed = base::ParseJson(bytes);
  if (!parsed || !parsed->is_object()) {
    received_.push_back(std::move(rec));
    l.unlock();
    answer(from, "FAIL", std::string("Parsing Error"));
    return;
  }
  rec.request = *parsed;
  auto tok = parsed->find("token");
  rec.authorized = tok != parsed->end() && tok->is_string() && !token_.empty() && tok->get<std::string>() == token_;
  auto act = parsed->find("action");
  if (act != parsed->end() && act->is_string()) rec.action = act->get<std::string>();
  // Copied out because rec is moved into received_ on the way.
  const bool authorized = rec.authorized;
  const std::string action = rec.action;
  received_.push_back(std::move(rec));
  if (!authorized) {
    l.unlock();
    answer(from, "FAIL", std::string("Unauthorized"));
    return;
  }
  if (cleanedUp_) return;  // after Cleanup the service is gone
  Reply r;
  if (auto it = script_.find(action); it != script_.end()) {
    r = it->second;
  } else {
    r = defaultReply(action);
    if (action == "Config") {
      auto u = parsed->find("username");
      if (u == parsed->end() || !u->is_string() || u->get<std::string>().empty()) r = Fail("Failed to decode username ");
      // While a session is up the answer still goes out, but no ConfigUpdated event follows.
      if (connected_) r.eventID.reset();
    } else if (action == "Connect") {
      if (connected_) r.eventID.reset();
      else connected_ = true;
    } else if (action == "Disconnect") {
      connected_ = false;
    } else if (action == "SplitTunnel") {
      auto m = parsed->find("method");
      std::string method = m != parsed->end() && m->is_string() ? m->get<std::string>() : "";
      auto ips = parsed->find("include_ips");
      if (method == "add" || method == "delete") {
        r.eventID = method == "add" ? "SplitTunnelAddSuccess" : "SplitTunnelDeleteSuccess";
        if (ips != parsed->end() && ips->is_array())
          for (const auto& ip : *ips) {
            if (!ip.is_string()) continue;
            // Erasing first keeps the list free of duplicates and moves a repeated address to the
            // end: with [a, b] stored, adding a gives [b, a].
            std::erase(includeIps_, ip.get<std::string>());
            if (method == "add") includeIps_.push_back(ip.get<std::string>());
          }
      } else {
        r.data = {{"exclude_apps", base::Json::array()},    {"exclude_domains", base::Json::array()},
                  {"exclude_ips", base::Json::array()},     {"include_apps", base::Json::array()},
                  {"include_domains", base::Json::array()}, {"include_ips", includeIps_}};
      }
    } else if (action == "GetStatus") {
      r.data["State"] = connected_ ? "SessionConnected" : "SessionDisconnected";
    } else if (action == "Cleanup") {
      // This request still gets its answer and event, since the check above has already been
      // passed; later ones get neither.
      cleanedUp_ = true;
    } else if (action == "GetUserCertificate") {
      // The service cannot split a subscriber identity without "@": it answers FAIL and sends no event.
      auto s = parsed->find("supi");
      if (s != parsed->end() && s->is_string() && s->get<std::string>().find('@') == std::string::npos)
        r = Fail("Failed to decode supi ");
    }
  }
  // Silent drops only the answer; the event can still be sent.
  if (!r.silent) {
    // The answer goes out first: the service answers at once and reports the outcome as an event.
    l.unlock();
    answer(from, r.answerStatus, r.answerMessage);
    // Locked again because sendEvent appends to scheduled_.
    l.lock();
  }
  // A scripted status other than "OK" suppresses the event even when an eventID is set, but not a
  // busy one.
  if (r.answerStatus == "OK" || r.busy != Reply::Busy::kNone) sendEvent(r);
}

}  // namespace uipeers
