// Costs of the home screen, offscreen, on the manual clock:
//  - one status with a full data map applied, its rebuilds and the repaint of
//    the window, as a share of a 16.7 ms frame (mean; p99 as a counter);
//  - a value stored into the connection button's state until the end of the
//    next paint of the window, per value;
//  - the widget count and peak memory before and after 10,000 statuses (flat);
//  - the UI log's bytes for an hour of statuses every 5 s, at levels 2 and 6.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "quill/widgets/navigator.h"
#include "quill/widgets/testing/ui_clock.h"
#include "tools/testpeers/procstatus.h"
#include "tools/testpeers/testpeers.h"
#include "ui/config/feature.h"
#include "ui/config/msg_codes.h"
#include "ui/config/settings.h"
#include "ui/pages/home_page.h"
#include "ui/services/tallog.h"
#include "ui/services/ueapp.h"

namespace {

constexpr double kFrameSeconds = 1.0 / 60.0;

// One home screen in a 420 x 640 window. Its requests go to a loopback port
// that this process holds and never reads.
struct Home {
  Home() {
    sink = testpeers::BindUdpOnLoopback(&port);
    ui::settings().commandPort = port;
    window.resize(420, 640);
    nav = kit::Navigator::install(&window);
    page = new ui::HomePageNewUIV2({}, nullptr, [] {});
    nav->setRoot(page);
    window.show();
    clock.drain();
  }
  ~Home() {
    delete nav;
    ::close(sink);
  }
  void paint() { window.repaint(); }

  kit::testing::UiClock clock;
  int sink = -1;
  int port = 0;
  QWidget window;
  kit::Navigator* nav = nullptr;
  ui::HomePageNewUIV2* page = nullptr;
};

ui::UeappEvent fullStatus(long long duration) {
  ui::UeappEvent e;
  e.eventID = "GetStatusSuccess";
  e.code = 200;
  e.data = QVariantMap{{"AutoUploadLogStatus", false}, {"DevPosUrl", ""},  {"Duration", duration},
                       {"EnableHROT", false},          {"IkeService", true}, {"LocalIP", "10.45.3.77"},
                       {"PublicIp", ""},               {"Server", "edge1.corvanta.test"},
                       {"SmfIp", "10.45.0.1"},         {"StartTime", 0},     {"State", "SessionConnected"},
                       {"UnInstallCode", 0},           {"always_connected", false},
                       {"servicesIsReady", true},      {"supi", "imsi-001010000000001"}};
  return e;
}

void BM_StatusApplied(benchmark::State& state) {
  Home h;
  std::vector<double> samples;
  long long d = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    h.page->state().onUeappStatus(fullStatus(d += 5));
    h.paint();
    samples.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(samples.begin(), samples.end());
  double mean = 0;
  for (double s : samples) mean += s;
  mean /= static_cast<double>(samples.size());
  state.counters["frame_share_mean"] = mean / kFrameSeconds;
  state.counters["frame_share_p99"] = samples[samples.size() * 99 / 100] / kFrameSeconds;
}
BENCHMARK(BM_StatusApplied)->Iterations(10000)->Unit(benchmark::kMicrosecond);

void BM_ButtonStoreToPaint(benchmark::State& state) {
  Home h;
  auto& v = h.page->state().connectionBtnState;
  const ui::ConnectionBtnState target = static_cast<ui::ConnectionBtnState>(state.range(0));
  const ui::ConnectionBtnState other = target == ui::ConnectionBtnState::Disconnected
                                           ? ui::ConnectionBtnState::Connected
                                           : ui::ConnectionBtnState::Disconnected;
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    v.set(other);
    h.clock.advance(std::chrono::seconds(3));  // past any settle and colour change
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    v.set(target);
    h.paint();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.SetLabel(ui::connectionBtnStateText(target).toStdString());
  state.counters["frame_share"] = total / static_cast<double>(state.iterations()) / kFrameSeconds;
}
BENCHMARK(BM_ButtonStoreToPaint)->DenseRange(0, 7)->Iterations(200)->Unit(benchmark::kMicrosecond);

void BM_StatusesFlat(benchmark::State& state) {
  Home h;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) h.page->state().onUeappStatus(fullStatus(i));
    h.clock.drain();
    auto widgetsBefore = h.window.findChildren<QWidget*>().size();
    double rssBefore = testpeers::ProcStatus("VmHWM");
    for (int i = 0; i < 10000; ++i) {
      h.page->state().onUeappStatus(fullStatus(i));
      if (i % 100 == 0) h.clock.drain();
    }
    h.clock.drain();
    state.counters["widgets_before"] = static_cast<double>(widgetsBefore);
    state.counters["widgets_after"] = static_cast<double>(h.window.findChildren<QWidget*>().size());
    state.counters["peak_rss_kb_before"] = rssBefore;
    state.counters["peak_rss_kb_after"] = testpeers::ProcStatus("VmHWM");
  }
}
BENCHMARK(BM_StatusesFlat)->Iterations(1)->Unit(benchmark::kMillisecond);

// Every UI log line passes the message handler: its bytes and newline are counted.
std::size_t g_logBytes = 0;
void countLine(QtMsgType, const QMessageLogContext&, const QString& msg) { g_logBytes += msg.toUtf8().size() + 1; }

void BM_LogBytesPerHour(benchmark::State& state) {
  Home h;
  const int saved = ui::TalLog::level.load();
  ui::TalLog::level = static_cast<int>(state.range(0));
  for (auto _ : state) {
    g_logBytes = 0;
    QtMessageHandler previous = qInstallMessageHandler(&countLine);
    for (int i = 0; i < 3600 / 5; ++i) {
      h.page->state().onUeappStatus(fullStatus(i * 5LL));
      h.clock.advance(std::chrono::seconds(5));
    }
    qInstallMessageHandler(previous);
  }
  ui::TalLog::level = saved;
  state.SetLabel("level " + std::to_string(state.range(0)));
  state.counters["log_bytes_per_hour"] = static_cast<double>(g_logBytes);
}
BENCHMARK(BM_LogBytesPerHour)->Arg(2)->Arg(6)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir dir;
  qputenv("TALVO_DATA", dir.path().toUtf8());
  qputenv("CORVANTA_UI_DATA", dir.path().toUtf8());
  QApplication app(argc, argv);
  ui::Feature::init();
  (void)ui::MsgCodes::init();
  ui::settings().latencyResolver = "127.0.0.1";
  ui::settings().latencyPort = testpeers::FreePort();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ui::ueapp::testing::reset();
  return 0;
}
