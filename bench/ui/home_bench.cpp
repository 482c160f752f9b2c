// Costs of the home screen, offscreen, on the manual clock:
//  - one status with a full data map applied, its rebuilds and the repaint of
//    the window, as a share of a 16.7 ms frame (mean; p99 as a counter);
//  - a value stored into the connection button's state until the end of the
//    next paint of the window, per value;
//  - the widget count and peak memory before and after 10,000 statuses (flat);
//  - each kind of change of the screen to the end of the next paint (median, p99),
//    with widgets and memory over 10,000 changes;
//  - one frame of the button's colour change; a press on START to the Connect
//    datagram at a loopback listener (CPU time); memory over 10,000 press cycles
//    (peak memory says most in a build without sanitizers: ASan's quarantine holds freed blocks).
//  - the UI log's bytes for an hour of statuses every 5 s, at levels 2 and 6.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>

#include <QMouseEvent>
#include <algorithm>
#include <ctime>
#include <string>
#include <chrono>
#include <memory>
#include <vector>

#include "bench/ui/screen_fixture.h"
#include "tools/testpeers/procstatus.h"
#include "ui/config/config_service.h"
#include "ui/pages/home_page.h"
#include "ui/pages/home_polling.h"
#include "ui/pages/loading_view_widget.h"
#include "ui/services/tallog.h"
#include "ui/services/ueapp.h"

namespace {

using uibench::kFrameSeconds;

// One home screen in a 420 x 640 window. Its requests go to a loopback port
// that this process holds and never reads.
struct Home : uibench::ScreenWindow {
  Home() {
    page = new ui::HomePageNewUIV2({}, nullptr, [] {});
    nav->setRoot(page);
    show();
  }
  void paint() { window.repaint(); }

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
  // The data as the link hands it over, read from the wire.
  e.rawData = base::Json{{"AutoUploadLogStatus", false}, {"DevPosUrl", ""},  {"Duration", duration},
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
  uibench::MeanAndP99Shares(state, std::move(samples));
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


// Each kind of change of the screen, from storing the value to the end of the
// next paint of the window; the widget count and peak memory before and after
// the 10,000 changes.
enum Change { kStateLine, kDuration, kInfoBoxFlip, kOverlay, kLatencyText };
const char* const kChangeNames[] = {"state line", "duration text", "information box flip", "overlay on and off",
                                    "latency text"};

void BM_ChangeToPaint(benchmark::State& state) {
  Home h;
  auto& s = h.page->state();
  h.page->setState([&] {  // the column in view, no start-up overlay over it
    s.ueStatusReceived = true;
    s.servicesReady = true;
  });
  const auto kind = static_cast<Change>(state.range(0));
  if (kind == kLatencyText) h.page->setState([&] { s.infoBoxOption = ui::InfoWidgetOption::latency; });
  h.paint();
  const auto widgetsBefore = h.window.findChildren<QWidget*>().size();
  const double rssBefore = testpeers::ProcStatus("VmHWM");
  std::vector<double> samples;
  samples.reserve(10000);
  long long n = 0;
  for (auto _ : state) {
    ++n;
    auto t0 = std::chrono::steady_clock::now();
    switch (kind) {
      case kStateLine:
        s.connectionBtnState.set(n % 2 ? ui::ConnectionBtnState::Connected : ui::ConnectionBtnState::Disconnected);
        break;
      case kDuration:
        s.updateConnectionDuration(n * 60);
        break;
      case kInfoBoxFlip:
        h.page->setState([&] {
          s.infoBoxOption = n % 2 ? ui::InfoWidgetOption::latency : ui::InfoWidgetOption::timer;
        });
        break;
      case kOverlay:
        h.page->setState([&] { s.logoutInProgress = n % 2; });
        break;
      case kLatencyText:
        h.page->setState([&] { s.latencyText = QString::number(n % 500) + " ms"; });
        break;
    }
    h.paint();
    samples.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    state.PauseTiming();
    if (n % 100 == 0) h.clock.advance(std::chrono::seconds(3));  // colour changes end, timers run
    state.ResumeTiming();
  }
  h.clock.drain();
  state.SetLabel(kChangeNames[kind]);
  uibench::MedianAndP99Shares(state, std::move(samples));
  state.counters["widgets_before"] = static_cast<double>(widgetsBefore);
  state.counters["widgets_after"] = static_cast<double>(h.window.findChildren<QWidget*>().size());
  state.counters["peak_rss_kb_before"] = rssBefore;
  state.counters["peak_rss_kb_after"] = testpeers::ProcStatus("VmHWM");
}
BENCHMARK(BM_ChangeToPaint)->DenseRange(kStateLine, kLatencyText)->Iterations(10000)->Unit(benchmark::kMicrosecond);

// One frame of the button's 0.8-s colour change, painted midway.
void BM_ButtonTransitionFrame(benchmark::State& state) {
  Home h;
  auto& v = h.page->state().connectionBtnState;
  ui::ConnectingButton* b = h.page->elements().button;
  std::vector<double> samples;
  long long n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    v.set(++n % 2 ? ui::ConnectionBtnState::Connecting : ui::ConnectionBtnState::Disconnected);
    h.clock.advance(std::chrono::milliseconds(400));
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    b->repaint();
    samples.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    state.PauseTiming();
    h.clock.advance(std::chrono::milliseconds(500));
    state.ResumeTiming();
  }
  uibench::MedianAndP99Shares(state, std::move(samples));
}
BENCHMARK(BM_ButtonTransitionFrame)->Iterations(1000)->Unit(benchmark::kMicrosecond);

// Whether a Connect request has reached the loopback listener (other requests are read and dropped).
bool connectArrived(int sink) {
  char buf[4096];
  for (;;) {
    ssize_t got = ::recv(sink, buf, sizeof buf, MSG_DONTWAIT);
    if (got <= 0) return false;
    if (std::string(buf, static_cast<size_t>(got)).find("\"Connect\"") != std::string::npos) return true;
  }
}

void drainSink(int sink) {
  char buf[4096];
  while (::recv(sink, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A tap on START, the 120 ms stepped on the clock, until the Connect datagram
// is at the listener; the button is put back to START between presses.
void pressOnce(Home& h) {
  ui::ConnectingButton* b = h.page->elements().button;
  const QPointF at(b->width() / 2.0, b->height() / 2.0);
  QMouseEvent press(QEvent::MouseButtonPress, at, b->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, at, b->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QCoreApplication::sendEvent(b, &press);
  QCoreApplication::sendEvent(b, &release);
  h.clock.advance(std::chrono::milliseconds(120));
  // The request leaves on a later turn of the event loop; the wait for it is spent in poll, not on the CPU.
  for (int turns = 0; turns < 2000; ++turns) {
    QCoreApplication::processEvents();
    if (connectArrived(h.sink)) return;
    pollfd p{h.sink, POLLIN, 0};
    ::poll(&p, 1, 1);
  }
}

void resetToStart(Home& h) {
  auto& s = h.page->state();
  s.connectionBtnState.set(ui::ConnectionBtnState::Disconnected);
  h.page->setState([&] { s.isUeAppReady = true; });
  h.clock.advance(std::chrono::seconds(1));
  drainSink(h.sink);
}

void BM_PressToDatagram(benchmark::State& state) {
  Home h;
  std::vector<double> samples;
  for (auto _ : state) {
    state.PauseTiming();
    resetToStart(h);
    state.ResumeTiming();
    double c0 = cpuSeconds();
    pressOnce(h);
    samples.push_back(cpuSeconds() - c0);
  }
  std::sort(samples.begin(), samples.end());
  state.counters["cpu_us_median"] = samples[samples.size() / 2] * 1e6;
  uibench::MedianAndP99Shares(state, std::move(samples));
}
BENCHMARK(BM_PressToDatagram)->Iterations(500)->Unit(benchmark::kMicrosecond);

// Peak memory and widgets over 10,000 press cycles.
void BM_PressCyclesFlat(benchmark::State& state) {
  Home h;
  for (auto _ : state) {
    for (int i = 0; i < 500; ++i) {
      resetToStart(h);
      pressOnce(h);
    }
    auto widgetsBefore = h.window.findChildren<QWidget*>().size();
    double rssBefore = testpeers::ProcStatus("VmHWM");
    for (int i = 0; i < 10000; ++i) {
      resetToStart(h);
      pressOnce(h);
    }
    h.clock.drain();
    state.counters["widgets_before"] = static_cast<double>(widgetsBefore);
    state.counters["widgets_after"] = static_cast<double>(h.window.findChildren<QWidget*>().size());
    state.counters["peak_rss_kb_before"] = rssBefore;
    state.counters["peak_rss_kb_after"] = testpeers::ProcStatus("VmHWM");
  }
}
BENCHMARK(BM_PressCyclesFlat)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  uibench::LinkedApp app(argc, argv);
  // The configuration polling's fetch: no configuration service here (its own tests cover it).
  ui::home_polling::setFetchForTest([](QWidget*) { return ui::config_service::pollingIntervalSeconds; });
  return uibench::RunBenchmarks(argc, argv);
}
