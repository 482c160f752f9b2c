// Costs of the split-tunnel screen, offscreen, on the manual clock:
//  - a get answer of 1,000 entries, from the event's text handed to the link
//    to the end of the next paint of the window (parse, dispatch, sort, rows
//    brought in line and painted), as a share of a 16.7 ms frame (mean; p99
//    as a counter); each answer holds the entries in another order and with
//    a few entries changed, so the rows are reused, not made again;
//  - rows made, widgets and peak memory before and after 100 get cycles
//    (peak memory says most in a build without sanitizers: ASan's quarantine
//    holds freed blocks).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "common/base/json.h"
#include "quill/widgets/navigator.h"
#include "quill/widgets/testing/ui_clock.h"
#include "tools/testpeers/procstatus.h"
#include "tools/testpeers/testpeers.h"
#include "ui/config/feature.h"
#include "ui/config/msg_codes.h"
#include "ui/config/settings.h"
#include "ui/pages/split_tunnel_page.h"
#include "ui/services/ueapp.h"

namespace {

constexpr double kFrameSeconds = 1.0 / 60.0;

class Blank : public kit::Page {
 protected:
  void onRebuild() override {}
};

// The screen in a 420 x 640 window; its requests go to a loopback port that
// this process holds and never reads.
struct Screen {
  Screen() {
    sink = testpeers::BindUdpOnLoopback(&port);
    ui::settings().commandPort = port;
    window.resize(420, 640);
    nav = kit::Navigator::install(&window);
    nav->setRoot(new Blank);
    page = ui::SplitTunnelPage::open(nav, "include_ips", "Include IPs");
    window.show();
    clock.drain();
    answer(0);  // the opening's get
  }
  ~Screen() {
    delete nav;
    ::close(sink);
  }
  // The service's answer number `n`: 1,000 entries in an order of its own,
  // every tenth of them changed from one answer to the next.
  static std::string answerText(int n) {
    base::Json ips = base::Json::array();
    for (int i = 0; i < 1000; ++i) {
      const int third = i % 10 == n % 10 ? 100 + n % 100 : i / 250;
      ips.push_back("10." + std::to_string(third) + "." + std::to_string(i % 250) + ".0/24");
    }
    std::mt19937 rng(static_cast<unsigned>(n));
    std::shuffle(ips.begin(), ips.end(), rng);
    base::Json ev = {{"method", "event"},
                     {"args",
                      {{"event",
                        {{"EventID", "SplitTunnelGetSuccess"},
                         {"UserMsg", ""},
                         {"DevMsg", ""},
                         {"Code", 200},
                         {"Data", {{"include_ips", ips}, {"exclude_ips", nullptr}}}}}}}};
    return ev.dump();
  }
  // A get pending at the link, then its answer and the paint.
  void answer(int n) {
    page->state().get();
    ui::ueapp::handleIncomingMessage(QString::fromStdString(answerText(n)));
    window.repaint();
  }

  kit::testing::UiClock clock;
  int sink = -1;
  int port = 0;
  QWidget window;
  kit::Navigator* nav = nullptr;
  ui::SplitTunnelPage* page = nullptr;
};

void BM_GetAnswerToPaint(benchmark::State& state) {
  Screen s;
  std::vector<double> samples;
  int n = 1;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string text = Screen::answerText(n++);
    s.page->state().get();
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    ui::ueapp::handleIncomingMessage(QString::fromStdString(text));
    s.window.repaint();
    samples.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(samples.begin(), samples.end());
  double mean = 0;
  for (double x : samples) mean += x;
  mean /= static_cast<double>(samples.size());
  state.counters["frame_share_mean"] = mean / kFrameSeconds;
  state.counters["frame_share_p99"] = samples[samples.size() * 99 / 100] / kFrameSeconds;
  state.counters["rows_shown"] = static_cast<double>(s.page->shownEntries().size());
  state.counters["rows_made"] = s.page->rowsMade();
}
BENCHMARK(BM_GetAnswerToPaint)->Iterations(50)->Unit(benchmark::kMillisecond);

void BM_GetCyclesFlat(benchmark::State& state) {
  Screen s;
  for (auto _ : state) {
    for (int i = 1; i <= 10; ++i) s.answer(i);
    s.clock.drain();
    const double widgetsBefore = static_cast<double>(s.window.findChildren<QWidget*>().size());
    const double rowsBefore = s.page->rowsMade();
    const double rssBefore = testpeers::ProcStatus("VmHWM");
    for (int i = 11; i <= 110; ++i) s.answer(i);
    s.clock.drain();
    state.counters["widgets_before"] = widgetsBefore;
    state.counters["widgets_after"] = static_cast<double>(s.window.findChildren<QWidget*>().size());
    state.counters["rows_made_before"] = rowsBefore;
    state.counters["rows_made_after"] = s.page->rowsMade();
    state.counters["peak_rss_kb_before"] = rssBefore;
    state.counters["peak_rss_kb_after"] = testpeers::ProcStatus("VmHWM");
  }
}
BENCHMARK(BM_GetCyclesFlat)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QTemporaryDir dir;
  qputenv("TALVO_DATA", dir.path().toUtf8());
  qputenv("CORVANTA_UI_DATA", dir.path().toUtf8());
  ui::Feature::init();
  (void)ui::MsgCodes::init();
  // The link's token, so the screen's requests go out.
  const QString token = dir.filePath("cmd.token");
  QFile f(token);
  if (f.open(QIODevice::WriteOnly)) f.write(QByteArray(64, 'c') + "\n");
  f.close();
  ui::settings().commandTokenFile = token;
  ui::settings().eventPort = testpeers::FreePort();
  ui::ueapp::testing::reset();
  ui::ueapp::startReceiving();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ui::ueapp::testing::reset();
  return 0;
}
