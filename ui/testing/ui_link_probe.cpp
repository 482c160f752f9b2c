// The service link's pieces in a process of their own, so a test can run
// them as another user or inside a network namespace of its own:
//   ui_link_probe token PATH
//       reads the command token file as the link does and prints
//       "<state>|<reason>|<group>"
//   ui_link_probe listener PORT SOURCE
//       starts the event listener on 127.0.0.1:PORT, sends one event
//       datagram from SOURCE (an address of this namespace) and one from
//       127.0.0.1, and prints the id of each event the link took in, one a line
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "ui/config/settings.h"
#include "ui/services/command_token.h"
#include "ui/services/ueapp.h"

namespace {

bool SendFrom(const char* source, int port, const std::string& text) {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  if (::inet_pton(AF_INET, source, &from.sin_addr) != 1) return false;
  if (::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    std::perror("bind");
    ::close(s);
    return false;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::sendto(s, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
            static_cast<ssize_t>(text.size());
  if (!ok) std::perror("sendto");
  ::close(s);
  return ok;
}

std::string Event(const char* id) {
  return std::string("{\"method\":\"event\",\"args\":{\"event\":{\"EventID\":\"") + id +
         "\",\"UserMsg\":\"\",\"DevMsg\":\"\",\"Code\":200,\"Data\":{}}}}";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "token") == 0) {
    QCoreApplication app(argc, argv);
    ui::settings().commandTokenFile = QString::fromLocal8Bit(argv[2]);
    ui::CommandToken token;
    token.load();
    const auto& st = token.state();
    std::printf("%s|%s|%s\n", qPrintable(ui::commandTokenStateName(st.state)), qPrintable(st.reason),
                qPrintable(st.group));
    return 0;
  }
  if (argc >= 4 && std::strcmp(argv[1], "listener") == 0) {
    QTemporaryDir dir;
    qputenv("CORVANTA_UI_DATA", dir.path().toUtf8());
    QCoreApplication app(argc, argv);
    const int port = std::atoi(argv[2]);
    ui::settings().eventPort = port;
    ui::ueapp::startReceiving();
    if (!ui::ueapp::eventListenerState().listening) {
      std::fprintf(stderr, "listener: %s\n", qPrintable(ui::ueapp::eventListenerState().error));
      return 1;
    }
    // The outside sender's datagram has been read once the link's line says
    // it was dropped, or once it became an event: either is waited for.
    static QString dropLine;
    static std::atomic<bool> dropped{false};
    dropLine = QString("datagram from %1 dropped").arg(argv[3]);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) {
      if (m.contains(dropLine)) dropped = true;
      std::fprintf(stderr, "%s\n", qPrintable(m));
    });
    if (!SendFrom(argv[3], port, Event("FromOutside"))) return 1;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 10000 && !dropped && ui::ueapp::mostRecentUeappEvent().eventID.isEmpty()) {
      app.processEvents(QEventLoop::AllEvents, 20);
      QThread::msleep(2);
    }
    std::printf("%s\n", qPrintable(ui::ueapp::mostRecentUeappEvent().eventID));
    if (!SendFrom("127.0.0.1", port, Event("FromLoopback"))) return 1;
    t.restart();
    while (t.elapsed() < 10000 && ui::ueapp::mostRecentUeappEvent().eventID != "FromLoopback") {
      app.processEvents(QEventLoop::AllEvents, 20);
      QThread::msleep(2);
    }
    std::printf("%s\n", qPrintable(ui::ueapp::mostRecentUeappEvent().eventID));
    return 0;
  }
  std::fprintf(stderr, "usage: ui_link_probe token PATH | listener PORT SOURCE\n");
  return 2;
}
