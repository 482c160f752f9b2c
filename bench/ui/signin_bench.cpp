// The sign-in screen's two figures a user feels, offscreen and in process:
//  - BM_CloseToExitDialog: the window's close request ("WindowClosed" on the
//    helper channel, as the window program sends it) to the exit question's
//    first painted frame, in milliseconds.
//  - BM_SignInCpu: the CPU time of a whole sign-in from the empty screen to the
//    root told of it (a workspace of kind 6, the user name, the one-time code,
//    the private certificate, "Login Successful", the 2-s call), against the
//    fake subscriber API over HTTPS and the fake service. Every wait is on the
//    manual clock, so only work counts: the screen's own thread, and the whole
//    process (the fakes' threads among it).
#include "bench/ui/fake_world.h"  // before Qt's keyword macros

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "quill/engine.h"
#include "quill/method_channel.h"
#include "quill/widgets/navigator.h"
#include "quill/widgets/testing/ui_clock.h"
#include "tools/fakecloud/subscriber_api.h"
#include "tools/testpeers/testpeers.h"
#include "ui/app/my_app.h"
#include "ui/config/settings.h"
#include "ui/pages/login_page.h"
#include "ui/services/tprefs.h"
#include "ui/services/ueapp.h"
#include "ui/utils/assets.h"
#include "ui/utils/utils.h"

namespace {

const std::string kToken(64, 'b');

double cpuSeconds(clockid_t which) {
  timespec ts;
  clock_gettime(which, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Notes the first paint of a widget of the given object name.
class PaintWatch : public QObject {
 public:
  explicit PaintWatch(const char* name) : name_(name) { qApp->installEventFilter(this); }
  ~PaintWatch() override { qApp->removeEventFilter(this); }
  bool painted = false;
  std::chrono::steady_clock::time_point at;

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (!painted && e->type() == QEvent::Paint && o->objectName() == name_) {
      painted = true;
      at = std::chrono::steady_clock::now();
    }
    return false;
  }

 private:
  QString name_;
};

// The process-wide set-up: the folders, the fakes and the links to them.
uibench::FakeWorld& world() {
  static auto* w = new uibench::FakeWorld(kToken, [](uibench::FakeWorld& peers) {
    qputenv("CORVANTA_UI_DATA", (peers.dir.path() + "/ui").toUtf8());
    // Under a fresh temporary folder; a folder that cannot be made fails the
    // first write the screen makes there, which the run reports.
    base::IgnoreError(ui::makeAppDocsDir(), "a failure shows at the screen's first write");
    ui::setAssetsDir(UI_ASSETS_DIR);
    ui::TPrefs::getInstance().setBool("auto_login", false);  // the manual start
    ui::TPrefs::getInstance().setString("supi", "alice@acme.corvanta.cloud");
  });
  return *w;  // lives to the end, as the application's singletons do
}

// A shown 420 x 640 view with the sign-in screen as its navigator's root.
struct Screen {
  std::unique_ptr<QWidget> view;
  ui::LoginPage* page = nullptr;
  bool loggedIn = false;
  Screen() {
    (void)world();  // the fakes and the channel first: the screen takes the channel when it is built
    view = std::make_unique<QWidget>();
    view->resize(420, 640);
    kit::Navigator* nav = kit::Navigator::install(view.get());
    page = new ui::LoginPage(ui::appSettings(), [this] { loggedIn = true; }, [] {});
    nav->setRoot(page);
    view->show();
    world().clock.drain();
    world().clock.advance(base::Second * 3);  // the start-up decision's end
  }
};

// Steps the manual clock 50 ms at a time, letting answers arrive, until `done`.
template <class F>
bool until(F done) {
  for (int i = 0; i < 4000; ++i) {
    if (done()) return true;
    world().clock.advance(base::Millisecond * 50);
    QTest::qWait(1);
  }
  return done();
}

// Types into the named field as a user does (the screen follows the edits).
void typeInto(QWidget* page, const char* name, const QString& text) {
  auto* f = page->findChild<QLineEdit*>(name);
  f->setFocus();
  f->selectAll();
  QTest::keyClicks(f, text);
  world().clock.drain();
}


void BM_SignInCpu(benchmark::State& state) {
  double thread = 0, process = 0;
  int round = 0;
  for (auto _ : state) {
    // A workspace and user of their own each round: a transaction is signed in once.
    const std::string ws = "acme" + std::to_string(++round);
    world().api->AddWorkspace(ws, {.ssotype = 6, .transid = "t-" + ws});
    world().api->AddUser("alice@" + ws + ".corvanta.cloud", {.status = 2, .supi = "alice@" + ws + ".corvanta.cloud"});
    double t0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID), p0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    Screen s;
    ui::LoginPage* page = s.page;
    typeInto(page, "workspaceField", QString::fromStdString(ws));
    page->findChild<QPushButton*>("nextButton")->click();
    bool ok = until([&] { return page->state().showUsername; });
    typeInto(page, "usernameField", "alice");
    page->findChild<QPushButton*>("nextButton")->click();
    // The code panel once the user check was answered (the check binds the transaction to the user).
    auto checked = [&] {
      for (const auto& r : world().api->Requests())
        if (r.segments.size() > 3 && r.segments[0] == "user" && r.segments[3] == "t-" + ws) return true;
      return false;
    };
    ok = ok && until([&] { return checked() && page->state().currentElementIndex == 1; });
    typeInto(page, "otpField", "123456");
    page->findChild<QPushButton*>("verifyButton")->click();
    ok = ok && until([&] { return s.loggedIn; });
    thread += cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - t0;
    process += cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - p0;
    if (!ok) {
      for (const auto& r : world().api->Requests()) fprintf(stderr, "api %s %s\n", r.method.c_str(), r.rawPath.c_str());
      state.SkipWithError("the sign-in did not end");
      break;
    }
  }
  double n = static_cast<double>(std::max<int64_t>(1, state.iterations()));
  state.counters["ui_thread_cpu_ms"] = thread / n * 1e3;
  state.counters["process_cpu_ms"] = process / n * 1e3;
}
BENCHMARK(BM_SignInCpu)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_CloseToExitDialog(benchmark::State& state) {
  Screen s;
  quill::MethodChannel host(world().engine->messenger(), "quill.native/helper");
  double total = 0;
  for (auto _ : state) {
    PaintWatch watch("LoginCloseDialog");
    auto t0 = std::chrono::steady_clock::now();
    host.InvokeMethod("WindowClosed", {}, std::make_unique<quill::MethodResultFunctions>(nullptr, nullptr, nullptr));
    // The channel's message and the dialog's paint both come through the event loop (the message by way of
    // the clock's due work, which costs no clock time).
    auto limit = t0 + std::chrono::seconds(5);
    while (!watch.painted && std::chrono::steady_clock::now() < limit) {
      world().clock.drain();
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    if (!watch.painted) {
      state.SkipWithError("the exit question was not painted");
      break;
    }
    total += std::chrono::duration<double, std::milli>(watch.at - t0).count();
    state.PauseTiming();
    auto cancels = s.view->findChildren<QPushButton*>("LoginCloseDialogCancel");
    if (cancels.isEmpty()) {
      state.SkipWithError("no exit dialog");
      break;
    }
    cancels.last()->click();
    world().clock.drain();
    QCoreApplication::processEvents();
    state.ResumeTiming();
  }
  state.counters["ms"] = total / static_cast<double>(std::max<int64_t>(1, state.iterations()));
}
BENCHMARK(BM_CloseToExitDialog)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // A temporary folder of its own before anything reads it: no provisioned sign-in files, and the completed
  // sign-ins write there.
  char tmp[] = "/tmp/ui_signin_bench-XXXXXX";
  if (!::mkdtemp(tmp)) return 1;
  qputenv("TMPDIR", tmp);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  QDir(QString::fromUtf8(tmp)).removeRecursively();
  return 0;
}
