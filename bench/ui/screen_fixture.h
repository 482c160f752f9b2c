// What the screen benchmarks share:
//  - the process as they run it (offscreen, a temporary folder for the
//    service's and the UI's files, the link to the service with a token so a
//    screen's requests go out), and the process that only draws from the
//    built-in pictures into a UI folder of its own;
//  - a screen in a 420 x 640 window whose requests go to a loopback port this
//    process holds and never reads, on the manual clock;
//  - timed samples as shares of a 16.7 ms frame, and the longest stall of
//    the event loop.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "quill/widgets/navigator.h"
#include "quill/widgets/page.h"
#include "quill/widgets/testing/ui_clock.h"
#include "tools/testpeers/testpeers.h"
#include "ui/config/feature.h"
#include "ui/config/msg_codes.h"
#include "ui/config/settings.h"
#include "ui/services/tallog.h"
#include "ui/services/ueapp.h"
#include "ui/utils/utils.h"

namespace uibench {

constexpr double kFrameSeconds = 1.0 / 60.0;

inline double Mean(const std::vector<double>& v) {
  double t = 0;
  for (double x : v) t += x;
  return v.empty() ? 0.0 : t / static_cast<double>(v.size());
}

// The sample at n * 99 / 100 of sorted samples; 0 for none.
inline double P99(const std::vector<double>& sorted) {
  return sorted.empty() ? 0.0 : sorted[sorted.size() * 99 / 100];
}

// Samples in seconds as the counters "frame_share_mean" and "frame_share_p99".
inline void MeanAndP99Shares(benchmark::State& state, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  state.counters["frame_share_mean"] = Mean(samples) / kFrameSeconds;
  state.counters["frame_share_p99"] = P99(samples) / kFrameSeconds;
}

// Samples in seconds as the counters "frame_share_median" and "frame_share_p99"; none for no samples.
inline void MedianAndP99Shares(benchmark::State& state, std::vector<double> samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["frame_share_median"] = samples[samples.size() / 2] / kFrameSeconds;
  state.counters["frame_share_p99"] = P99(samples) / kFrameSeconds;
}

// The longest gap between the ticks of a 1-ms timer on the event loop, in
// milliseconds, from the probe's making to stop().
class StallProbe {
 public:
  StallProbe() {
    since_.start();
    tick_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick_, &QTimer::timeout, [this] { mark(); });
    tick_.start(1);
  }
  // A tick by hand: the time since the last one counts as a gap (work done
  // without returning to the loop).
  void mark() {
    longest_ = std::max(longest_, since_.elapsed() - last_);
    last_ = since_.elapsed();
  }
  void stop() { tick_.stop(); }
  qint64 longestMs() const { return longest_; }
  qint64 elapsedMs() const { return since_.elapsed(); }

 private:
  QElapsedTimer since_;
  qint64 last_ = 0, longest_ = 0;
  QTimer tick_;
};

// Runs the benchmarks the command line names.
inline int RunBenchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// The process of the screen benchmarks: offscreen, TALVO_DATA and
// CORVANTA_UI_DATA in a temporary folder, the feature flags and message
// codes, the latency probe aimed at a free loopback port, and the link with a
// token in place (a screen's requests go where settings().commandPort says).
class LinkedApp {
 public:
  LinkedApp(int& argc, char** argv) : app_(argc, argv) {
    ui::Feature::init();
    (void)ui::MsgCodes::init();
    ui::settings().latencyResolver = "127.0.0.1";
    ui::settings().latencyPort = testpeers::FreePort();
    const QString token = dir_.filePath("cmd.token");
    QFile f(token);
    if (f.open(QIODevice::WriteOnly)) f.write(QByteArray(64, 'c') + "\n");
    f.close();
    ui::settings().commandTokenFile = token;
    ui::settings().eventPort = testpeers::FreePort();
    ui::ueapp::testing::reset();
    ui::ueapp::startReceiving();
  }
  ~LinkedApp() { ui::ueapp::testing::reset(); }
  LinkedApp(const LinkedApp&) = delete;
  LinkedApp& operator=(const LinkedApp&) = delete;

 private:
  bool setEnvironment() {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("TALVO_DATA", dir_.path().toUtf8());
    qputenv("CORVANTA_UI_DATA", dir_.path().toUtf8());
    return true;
  }
  QTemporaryDir dir_;
  bool environment_ = setEnvironment();  // before the application reads it
  QApplication app_;
};

// The process of the benchmarks that draw from the built-in pictures:
// offscreen, the UI folder made under a temporary folder, the assets from
// `assets`, log level 2. ok() is false (the reason printed) when the folder
// cannot be made.
class PictureApp {
 public:
  PictureApp(int& argc, char** argv, const char* assets) : app_(argc, argv) {
    if (auto st = ui::makeAppDocsDir(); !st) {
      std::fprintf(stderr, "%s\n", st.error().Text().c_str());
      ok_ = false;
      return;
    }
    ui::setAssetsDir(assets);
    ui::TalLog::level = 2;
  }
  bool ok() const { return ok_; }
  QString folder() const { return dir_.path(); }
  PictureApp(const PictureApp&) = delete;
  PictureApp& operator=(const PictureApp&) = delete;

 private:
  bool setEnvironment() {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("CORVANTA_UI_DATA", (dir_.path() + "/ui").toUtf8());
    return true;
  }
  QTemporaryDir dir_;
  bool environment_ = setEnvironment();  // before the application reads it
  QApplication app_;
  bool ok_ = true;
};

// A page that shows nothing: the root under a screen opened on top, or
// between two screens.
class BlankPage : public kit::Page {
 protected:
  void onRebuild() override {}
};

// A screen in a 420 x 640 window, its requests to a loopback port this
// process holds and never reads. The caller sets the navigator's root and
// shows it.
struct ScreenWindow {
  ScreenWindow() {
    sink = testpeers::BindUdpOnLoopback(&port);
    ui::settings().commandPort = port;
    window.resize(420, 640);
    nav = kit::Navigator::install(&window);
  }
  ~ScreenWindow() {
    delete nav;
    ::close(sink);
  }
  ScreenWindow(const ScreenWindow&) = delete;
  ScreenWindow& operator=(const ScreenWindow&) = delete;
  void show() {
    window.show();
    clock.drain();
  }

  kit::testing::UiClock clock;
  int sink = -1;
  int port = 0;
  QWidget window;
  kit::Navigator* nav = nullptr;
};

}  // namespace uibench
