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

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "common/base/json.h"
#include "bench/ui/screen_fixture.h"
#include "tools/testpeers/procstatus.h"
#include "ui/pages/split_tunnel_page.h"
#include "ui/services/ueapp.h"

namespace {

// The screen in a 420 x 640 window; its requests go to a loopback port that
// this process holds and never reads.
struct Screen : uibench::ScreenWindow {
  Screen() {
    nav->setRoot(new uibench::BlankPage);
    page = ui::SplitTunnelPage::open(nav, "include_ips", "Include IPs");
    show();
    answer(0);  // the opening's get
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
  uibench::MeanAndP99Shares(state, std::move(samples));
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
  uibench::LinkedApp app(argc, argv);
  return uibench::RunBenchmarks(argc, argv);
}
