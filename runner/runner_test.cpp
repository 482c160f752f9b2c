#include <QApplication>
#include <QLibrary>
#include <QPushButton>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <iostream>
#include <sstream>

#include "runner/quill_window.h"
#include "runner/single_instance.h"
#include "runner/win32_window.h"

namespace {

// A program folder holding a copy of talclient and, when asked, the test UI
// code library as data/app.so.
bool MakeProgramDir(const QString& dir, bool with_app) {
  if (!QFile::copy(TALCLIENT_PATH, dir + "/talclient")) return false;
  QFile::setPermissions(dir + "/talclient", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  if (!with_app) return true;
  QDir().mkpath(dir + "/data");
  return QFile::copy(TEST_APP_PATH, dir + "/data/app.so");
}

QProcessEnvironment Env(const QString& runtime_dir) {
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("XDG_RUNTIME_DIR", runtime_dir);
  return env;
}

// The runtime folder of one test: 0700 as the session's own.
QString RuntimeDir(const QTemporaryDir& t, const QString& name) {
  QString d = t.path() + "/" + name;
  QDir().mkpath(d);
  QFile::setPermissions(d, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  return d;
}

}  // namespace

class RunnerTest : public QObject {
  Q_OBJECT
  QTemporaryDir tmp_;

  quill::EngineProject TestAppProject() {
    return quill::EngineProject::ForProgramDir(QFileInfo(TEST_APP_PATH).absolutePath().toStdString() + "/..");
  }

  void Counts(int* first, int* second) {
    using Fn = void (*)(int*, int*);
    auto fn = reinterpret_cast<Fn>(QLibrary::resolve(TestAppProject().aot_library_path.c_str(), "TestAppCounts"));
    QVERIFY(fn);
    fn(first, second);
  }

 private slots:
  void initTestCase() {
    qputenv("CORVANTA_REGISTRY", (tmp_.path() + "/hive.json").toUtf8());
    QVERIFY(QFileInfo(TEST_APP_PATH).fileName() == "app.so");
  }

  void windowIsFixedAndTitled() {
    runner::EngineLoop loop;
    runner::QuillWindow window(&loop, TestAppProject());
    QVERIFY(window.OpenWindow("Corvanta", QPoint(10, 10), QSize(420, 640)));
    QWidget* w = window.window();
    QCOMPARE(w->windowTitle(), QString("Corvanta"));
    QCOMPARE(w->pos(), QPoint(10, 10));
    QCOMPARE(w->size(), QSize(420, 640));
    QCOMPARE(w->minimumSize(), QSize(420, 640));
    QCOMPARE(w->maximumSize(), QSize(420, 640));
    Qt::WindowFlags f = w->windowFlags();
    QVERIFY(!(f & Qt::WindowMaximizeButtonHint));
    QVERIFY(f & Qt::WindowMinimizeButtonHint);
    QVERIFY(f & Qt::WindowCloseButtonHint);
    // The engine's view fills the client area and the engine is served by the loop.
    QVERIFY(window.child() != nullptr);
    QCOMPARE(window.child()->parentWidget(), w);
    QCOMPARE(window.child()->geometry(), w->rect());
    QCOMPARE(loop.engine_count(), size_t(1));
    // The three plug-ins are registered: the UI's hostlink call is answered.
    using VersionFn = const char* (*)();
    auto version = reinterpret_cast<VersionFn>(
        QLibrary::resolve(TestAppProject().aot_library_path.c_str(), "TestAppPlatformVersion"));
    QVERIFY(version);
    QTRY_COMPARE(QString(version()), QString("Windows 10+"));
    window.Teardown();
    QCOMPARE(loop.engine_count(), size_t(0));
  }

  void closeSendsWindowClosedOnceAndWindowStays() {
    runner::EngineLoop loop;
    runner::QuillWindow window(&loop, TestAppProject());
    QVERIFY(window.OpenWindow("Corvanta", QPoint(10, 10), QSize(420, 640)));
    int first0 = 0, second0 = 0;
    Counts(&first0, &second0);

    std::ostringstream out;
    auto* old = std::cout.rdbuf(out.rdbuf());
    bool closed = window.window()->close();
    std::cout.rdbuf(old);

    QVERIFY(!closed);
    QCOMPARE(QString::fromStdString(out.str()), QString("WM_CLOSE Called:16\nWindowClosed\n"));
    int first = 0, second = 0;
    QTRY_COMPARE((Counts(&first, &second), second), second0 + 1);
    QTest::qWait(50);  // the reply is dropped; nothing else arrives
    Counts(&first, &second);
    QCOMPARE(second, second0 + 1);
    QCOMPARE(first, first0);  // the earlier screen's handler was replaced
    QVERIFY(window.window() != nullptr);
    QVERIFY(window.window()->isVisible());

    // Every close request is one message.
    std::cout.rdbuf(out.rdbuf());
    window.window()->close();
    std::cout.rdbuf(old);
    QTRY_COMPARE((Counts(&first, &second), second), second0 + 2);
  }

  // Destroying the window writes its line; the UI has gone with the engine
  // by then, so nothing is sent.
  void teardownWritesDestroyLineOnly() {
    runner::EngineLoop loop;
    runner::QuillWindow window(&loop, TestAppProject());
    QVERIFY(window.OpenWindow("Corvanta", QPoint(10, 10), QSize(420, 640)));
    int first0 = 0, second0 = 0;
    Counts(&first0, &second0);
    std::ostringstream out;
    auto* old = std::cout.rdbuf(out.rdbuf());
    window.Teardown();
    window.Teardown();  // no window left: no second line
    std::cout.rdbuf(old);
    QCOMPARE(QString::fromStdString(out.str()), QString("WM_DESTROY Called:2\n"));
    QVERIFY(window.window() == nullptr);
    QTest::qWait(50);
    int first = 0, second = 0;
    Counts(&first, &second);
    QCOMPARE(first, first0);
    QCOMPARE(second, second0);
  }

  void missingAppLibraryFailsTheWindow() {
    QTemporaryDir empty;
    runner::EngineLoop loop;
    runner::QuillWindow window(&loop, quill::EngineProject::ForProgramDir(empty.path().toStdString()));
    QVERIFY(!window.OpenWindow("Corvanta", QPoint(10, 10), QSize(420, 640)));
    QVERIFY(!window.start_error().IsNil());
    QCOMPARE(loop.engine_count(), size_t(0));
  }

  void programWithoutAppLibraryExitsOne() {
    QTemporaryDir dir;
    QVERIFY(MakeProgramDir(dir.path(), false));
    QProcess p;
    p.setProcessEnvironment(Env(RuntimeDir(tmp_, "missing")));
    p.start(dir.path() + "/talclient", {});
    QVERIFY(p.waitForFinished(20000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 1);
    // The window made before the engine failed is destroyed on the way out.
    QCOMPARE(QString(p.readAllStandardOutput()), QString("hMutex :0\nWM_DESTROY Called:2\n"));
  }

  // This process plays the first copy; the real program is the second start.
  void secondStartRaisesTheFirstAndExitsZero() {
    QString runtime = RuntimeDir(tmp_, "raise");
    runner::SingleInstance first("Corvanta", runtime);
    QVERIFY(first.TryAcquire());
    QCOMPARE(first.HolderValue(), qint64(0));
    runner::EngineLoop loop;
    runner::QuillWindow window(&loop, TestAppProject());
    QVERIFY(window.OpenWindow("Corvanta", QPoint(10, 10), QSize(420, 640)));
    int raised = 0;
    QVERIFY(first.Listen([&] {
      ++raised;
      window.Raise();
    }));
    window.window()->showMinimized();
    QVERIFY(window.window()->windowState() & Qt::WindowMinimized);

    QTemporaryDir dir;
    QVERIFY(MakeProgramDir(dir.path(), true));
    QProcess second;
    second.setProcessEnvironment(Env(runtime));
    second.start(dir.path() + "/talclient", {});
    QTRY_COMPARE_WITH_TIMEOUT(second.state(), QProcess::NotRunning, 20000);
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(QString(second.readAllStandardOutput()), QString("hMutex :%1\n").arg(QCoreApplication::applicationPid()));
    QTRY_COMPARE(raised, 1);
    QVERIFY(!(window.window()->windowState() & Qt::WindowMinimized));
    QVERIFY(window.window()->isVisible());
  }

  // Two starts at the same moment: exactly one keeps running.
  void simultaneousStartsLeaveOneCopy() {
    QString runtime = RuntimeDir(tmp_, "race");
    QTemporaryDir dir;
    QVERIFY(MakeProgramDir(dir.path(), true));
    for (int round = 0; round < 3; ++round) {
      QProcess a, b;
      a.setProcessEnvironment(Env(runtime));
      b.setProcessEnvironment(Env(runtime));
      a.start(dir.path() + "/talclient", {});
      b.start(dir.path() + "/talclient", {});
      QVERIFY(a.waitForStarted() && b.waitForStarted());
      QTRY_VERIFY_WITH_TIMEOUT(a.state() == QProcess::NotRunning || b.state() == QProcess::NotRunning, 20000);
      QTest::qWait(200);
      QProcess& ended = a.state() == QProcess::NotRunning ? a : b;
      QProcess& running = &ended == &a ? b : a;
      QCOMPARE(running.state(), QProcess::Running);
      QCOMPARE(ended.exitCode(), 0);
      // The loser saw the lock held (a non-zero value: the holder it found).
      QString lost = ended.readAllStandardOutput();
      QVERIFY2(QRegularExpression("^hMutex :(-1|[1-9][0-9]*)\n$").match(lost).hasMatch(), qPrintable(lost));
      // The winner writes its line once it holds the lock, which on a loaded
      // machine can come after the loser has ended.
      QString won;
      QTRY_VERIFY_WITH_TIMEOUT((won += running.readAllStandardOutput()).endsWith('\n'), 20000);
      QCOMPARE(won, QString("hMutex :0\n"));
      running.kill();
      running.waitForFinished();
    }
  }

  // Activating the window gives the view the keyboard focus, but a control
  // inside the view that holds the view's focus keeps it: one focused while
  // the window was inactive (a dialog opened by the window's close request)
  // is where the keys go once the window is active again.
  void activationKeepsTheFocusInsideTheView() {
    runner::Win32Window w;
    QVERIFY(w.OpenWindow("Corvanta", {0, 0}, {300, 200}));
    auto* view = new QWidget;
    view->setFocusPolicy(Qt::StrongFocus);
    auto* first = new QPushButton("first", view);
    auto* second = new QPushButton("second", view);
    second->move(0, 40);
    w.EmbedChildWindow(view);
    w.window()->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w.window()));
    QVERIFY(view->hasFocus());
    QWidget other;
    other.resize(50, 50);
    other.show();
    for (QPushButton* b : {second, first}) {
      other.activateWindow();
      QVERIFY(QTest::qWaitForWindowActive(&other));
      b->setFocus();  // while the window is inactive
      w.window()->activateWindow();
      QVERIFY(QTest::qWaitForWindowActive(w.window()));
      QVERIFY2(b->hasFocus(), qPrintable(b->text()));
    }
    // With nothing focused inside it, the view takes the focus again.
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other));
    first->clearFocus();
    w.window()->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w.window()));
    QVERIFY(view->hasFocus());
  }

  void lockOfAnEndedCopyIsFree() {
    QString runtime = RuntimeDir(tmp_, "stale");
    {
      runner::SingleInstance a("Corvanta", runtime);
      QVERIFY(a.TryAcquire());
      runner::SingleInstance b("Corvanta", runtime);
      QVERIFY(!b.TryAcquire());
      QCOMPARE(b.HolderValue(), QCoreApplication::applicationPid());
      QVERIFY(!b.AskFirstToRaise(200));  // holds the lock but has no window yet
    }
    runner::SingleInstance c("Corvanta", runtime);
    QVERIFY(c.TryAcquire());
  }
};

QTEST_MAIN(RunnerTest)
#include "runner_test.moc"
