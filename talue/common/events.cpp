/*
 * Builds event messages as JSON text and sends each as one UDP datagram over loopback. The
 * prepareJson pair, and through it sendReply and sendBusy, goes by way of PostEvent, which wraps
 * the event, logs a redacted copy and hands the text to SendTo. The sendMessage pair calls SendTo
 * directly with text that is already complete. SendTo asks ReceiverAllowed before it opens a
 * socket; that check keeps its verdicts and log times in function statics behind one mutex, so all
 * sending threads share them.
 */
#include "talue/common/events.h"

#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "common/utils/crash.h"
#include "common/utils/logger/log.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/net.h"

namespace tcommon {

namespace {

// Masks in place, so the caller passes a copy. A matching key loses its whole value, even an
// object or array; keys are compared exactly, case included. A scalar under another key ends the
// recursion unchanged.
void Redact(base::Json& j) {
  if (j.is_object()) {
    for (auto& [k, v] : j.items()) {
      if (k == "unInstallCode" || k == "UnInstallCode" || k == "uninstallcode" || k == "token")
        v = "***";
      else
        Redact(v);
    }
  } else if (j.is_array()) {
    for (auto& v : j) Redact(v);
  }
}

}  // namespace

void SendTo(int port, const std::string& msg, SendLines lines) {
  utils::Guarded(true, [&] {
    if (!ReceiverAllowed(port)) return;
    const std::string target = fmt::format("127.0.0.1:{}", port);
    // Generic because the reason is a platform error in one call and a C string in the other.
    auto failed = [&](const auto& why) {
      if (lines == SendLines::kReplies)
        logger::Errorf("Failed to Send Message to remote address[{}] ERROR: {}", target, why);
      else
        logger::Errorf("Error:{}", why);
    };
    uint16_t localPort = 0;
    auto fd = platform::ConnectLoopbackUdp(static_cast<uint16_t>(port), &localPort);
    if (!fd) {
      failed(fd.error());
      return;
    }
    if (lines == SendLines::kReplies) {
      logger::Errorf("Sending msg to [{}]..LocalAddress[127.0.0.1:{}], RemoteAddress[{}]", target, localPort, target);
    } else {
      logger::Infof("Established connection to {} \n", target);
      logger::Infof("Remote UDP address : {} \n", target);
      logger::Infof("Local UDP client address : 127.0.0.1:{} \n", localPort);
    }
    // There is no address argument because the socket is already connected. A failure is only
    // logged, so the close below runs either way.
    if (::send(*fd, msg.data(), msg.size(), 0) < 0) failed(std::strerror(errno));
    ::close(*fd);
  });
}

std::string PostEvent(const base::Json& event, int port, SendLines lines) {
  std::string text = EventMessage(event);
  // Parses the finished text back, so the log shows what is sent, with the secrets masked; the
  // text itself stays unmasked.
  logger::Infof("msg = {}", RedactForLog(base::Json::parse(text)));
  SendTo(port, text, lines);
  // The answer is fixed: a refused or failed send returns the same text.
  return "Message Sent";
}

bool ReceiverAllowed(int port) {
  static std::mutex mu;
  static std::map<uint64_t, bool> verdicts;  // by socket inode: holders do not change
  static std::map<int, std::chrono::steady_clock::time_point> lastLogged;
  const in_addr loopback{htonl(INADDR_LOOPBACK)};
  auto owners = platform::UdpSocketOwners(loopback, static_cast<uint16_t>(port));
  std::string why;
  // A failed lookup refuses the port, while an empty owner list leaves `why` empty and the port
  // allowed.
  if (!owners) {
    why = owners.error().Text();
  } else {
    std::string group = platform::EnvVar("CORVANTA_UI_GROUP").value_or("");
    if (group.empty()) group = "corvanta";
    for (const auto& o : *owners) {
      // Root's sockets need no group check. Every other owner must pass, since the first refused
      // one ends the loop.
      if (o.uid == 0) continue;
      std::optional<bool> allowed;
      {
        // Held for the map lookup only, so the process scan below does not block other senders.
        // Two threads may work out the same inode at once; the later one simply stores its verdict
        // again.
        std::lock_guard l(mu);
        if (auto it = verdicts.find(o.inode); it != verdicts.end()) allowed = it->second;
      }
      if (!allowed) {
        bool member = false;
        // A group name that does not resolve leaves `member` false, which refuses the socket.
        if (auto gid = platform::GroupId(group)) {
          for (pid_t pid : platform::ProcessesHoldingSocket(o.inode))
            member = member || platform::ProcessHasGroup(pid, *gid);
        }
        std::lock_guard l(mu);
        // Bounds the cache: with 65 entries held, all are dropped before the next is stored, and
        // later calls work them out again.
        if (verdicts.size() > 64) verdicts.clear();
        verdicts[o.inode] = member;
        allowed = member;
      }
      if (!*allowed) {
        why = fmt::format("the socket is uid {}'s and no process holding it has the group {}", o.uid, group);
        break;
      }
    }
  }
  if (why.empty()) return true;
  auto now = std::chrono::steady_clock::now();
  std::lock_guard l(mu);
  auto it = lastLogged.find(port);
  // For one port, a refusal at 0 s is logged, one at 30 s is silent, and one at 60 s is logged and
  // starts a new minute.
  if (it == lastLogged.end() || now - it->second >= std::chrono::minutes(1)) {
    lastLogged[port] = now;
    logger::Errorf("Messages to 127.0.0.1:{} dropped: {}", port, why);
  }
  return false;
}

int EventPort() { return platform::EnvPort("CORVANTA_EVENT_PORT", kDefaultEventPort); }
int TrayPort() { return platform::EnvPort("CORVANTA_TRAY_PORT", kDefaultTrayPort); }

base::Json EventObject(const std::string& id, const std::string& userMsg, const std::string& devMsg, int64_t code,
                       const base::Json& data) {
  base::Json e = base::Json::object();
  e["EventID"] = id;
  e["UserMsg"] = userMsg;
  e["DevMsg"] = devMsg;
  e["Code"] = code;
  if (data.is_object()) {
    e["Data"] = data;
  } else {
    logger::Errorf("event {}: data is not a JSON object, sent as {{}}", id);
    e["Data"] = base::Json::object();
  }
  return e;
}

std::string EventMessage(const base::Json& event) {
  base::Json args = base::Json::object();
  args["event"] = event;
  base::Json msg = base::Json::object();
  msg["method"] = "event";
  msg["args"] = args;
  return msg.dump();
}

std::string RedactForLog(const base::Json& msg) {
  base::Json copy = msg;
  Redact(copy);
  return copy.dump();
}

std::string prepareJson(const base::Json& event) { return PostEvent(event, EventPort(), SendLines::kService); }
std::string prepareJsonForTray(const base::Json& event) { return PostEvent(event, TrayPort(), SendLines::kService); }

void sendReply(const std::string& id, int64_t code) {
  auto res = prepareJson(EventObject(id, "", "", code));
  logger::Infof("Response :{}", res);
}

void sendBusy() {
  logger::Error("Ueapp is Busy");
  base::Json e = EventObject("Busy", "System is busy processing previous request.", "", 400);
  // These two keys repeat EventID and UserMsg inside the event object itself, not in the envelope.
  e["id"] = "Busy";
  e["msg"] = "System is busy processing previous request.";
  auto res = prepareJson(e);
  logger::Infof("Response: {}, Error:{}", res, "<nil>");
}

void sendMessage(const std::string& msg) { SendTo(EventPort(), msg, SendLines::kService); }
void sendMessageToTray(const std::string& msg) { SendTo(TrayPort(), msg, SendLines::kService); }

}  // namespace tcommon
