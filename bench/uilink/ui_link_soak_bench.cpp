// One hour of the window's 5-s status polling against the fake service, on
// the manual clock (real sockets, simulated time), at UI log levels 2 and 6.
// Counters:
//   rss_start_kib, rss_end_kib  resident memory before and after the hour
//   timers_start, timers_end    live UI timers (constant when nothing leaks)
//   requests_per_minute         GetStatus requests the fake received per minute (12)
//   log_bytes_per_hour          what the hour added to the UI log
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>

#include "quill/widgets/testing/ui_clock.h"
#include "quill/widgets/ui_timer.h"
#include "tools/testpeers/procstatus.h"
#include "tools/uipeers/fake_service.h"
#include "ui/config/msg_codes.h"
#include "ui/config/settings.h"
#include "ui/services/tallog.h"
#include "ui/services/ueapp.h"
#include "ui/utils/utils.h"

namespace {

uint16_t FreeUdpPort() {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

struct Process {
  QTemporaryDir dir;
  std::unique_ptr<QCoreApplication> app;
  Process() {
    static int argc = 1;
    static char name[] = "ui_link_soak_bench";
    static char* argv[] = {name, nullptr};
    qputenv("CORVANTA_UI_DATA", (dir.path() + "/ui").toUtf8());
    qputenv("TALVO_DATA", dir.path().toUtf8());
    QDir().mkpath(dir.path() + "/ui/log");
    QDir().mkpath(dir.path() + "/conf");
    app = std::make_unique<QCoreApplication>(argc, argv);
    // The log's echo on the debug console would time the terminal.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    ui::setAssetsDir(UI_ASSETS_DIR);
    (void)ui::MsgCodes::init();
    if (auto st = ui::TalLog::init(); !st) std::fprintf(stderr, "UI log: %s\n", st.error().Text().c_str());
  }
};

Process& P() {
  static Process p;
  return p;
}

const std::string kToken(64, 'e');

void BM_StatusPollingHour(benchmark::State& state) {
  Process& p = P();
  ui::TalLog::level = static_cast<int>(state.range(0));
  {
    QFile f(p.dir.path() + "/conf/cmd.token");
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(QByteArray::fromStdString(kToken) + "\n");
  }
  for (auto _ : state) {
    kit::testing::UiClock clock;
    ui::ueapp::testing::reset();
    ui::settings().eventPort = FreeUdpPort();
    uipeers::FakeService fake({0, static_cast<uint16_t>(ui::settings().eventPort), kToken});
    ui::settings().commandPort = fake.port();
    ui::ueapp::startReceiving();
    const double rssStart = testpeers::ProcStatus("VmRSS");
    const int timersStart = kit::UiTimer::liveCount();
    const qint64 logStart = QFileInfo(ui::TalLog::logFilePath).size();

    ui::ueapp::startSyncTimer();
    const int polls = 720;  // an hour of 5-s ticks
    for (int i = 1; i <= polls; ++i) {
      clock.advance(base::Second * 5);
      // The request reaches the fake, its status event comes back and ends the answer wait.
      fake.waitForCount(static_cast<std::size_t>(i), std::chrono::milliseconds(2000));
      for (int k = 0; k < 200 && ui::ueapp::mostRecentUeappEvent().eventID.isEmpty(); ++k) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      QCoreApplication::processEvents();
    }
    clock.advance(base::Second * 2);  // the last answer wait ends
    clock.drain();
    // Live timers with the sync timer still running: the same count as at the first tick.
    state.counters["timers_start"] = timersStart + 1;
    state.counters["timers_end"] = kit::UiTimer::liveCount();
    state.counters["rss_start_kib"] = rssStart;
    state.counters["rss_end_kib"] = testpeers::ProcStatus("VmRSS");
    state.counters["requests_per_minute"] = static_cast<double>(fake.actions().size()) / 60.0;
    state.counters["log_bytes_per_hour"] = static_cast<double>(QFileInfo(ui::TalLog::logFilePath).size() - logStart);
    ui::ueapp::testing::reset();
    clock.drain();
  }
}
BENCHMARK(BM_StatusPollingHour)->Arg(2)->Arg(6)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
