#include "talue/common/replies.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/utils/crash.h"
#include "common/utils/logger/log.h"
#include "platform/net.h"
#include "talue/common/events.h"

namespace tcommon::replies {

void sendReply(const std::string& id, int64_t code, const std::vector<DataMap>& data) {
  utils::Guarded(true, [&] {
    base::Json d = base::Json::object();
    if (data.size() == 1)
      for (const auto& [k, v] : data[0]) d[k] = v;  // std::map: sorted keys
    auto res = prepareJson(EventObject(id, "", "", code, d));
    logger::Infof("Response :{}", res);
  });
}

std::string prepareJson(const base::Json& event) {
  std::string text = EventMessage(event);
  logger::Infof("msg = {}", RedactForLog(base::Json::parse(text)));
  sendMessage(text);
  return "Message Sent";
}

void sendMessage(const std::string& text) {
  utils::Guarded(true, [&] {
    const int port = EventPort();
    if (!ReceiverAllowed(port)) return;
    const std::string remote = fmt::format("127.0.0.1:{}", port);
    uint16_t localPort = 0;
    auto fd = platform::ConnectLoopbackUdp(static_cast<uint16_t>(port), &localPort);
    if (!fd) {
      logger::Errorf("Failed to Send Message to remote address[{}] ERROR: {}", remote, fd.error());
      return;
    }
    logger::Errorf("Sending msg to [{}]..LocalAddress[127.0.0.1:{}], RemoteAddress[{}]", remote, localPort, remote);
    if (::send(*fd, text.data(), text.size(), 0) < 0)
      logger::Errorf("Failed to Send Message to remote address[{}] ERROR: {}", remote, std::strerror(errno));
    ::close(*fd);
  });
}

}  // namespace tcommon::replies
