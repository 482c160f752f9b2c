// The log upload of a 200 MB UI log (with small service and tray logs) to the
// local HTTPS cloud:
//  - peak_rss_growth_mb: the process's peak resident memory above its figure
//    before the upload (the archive is written and sent from disk, so this
//    stays far below the log's size; the limit is 64 MB);
//  - upload_s, zip_s: the whole run, and the packing alone of the same files;
//  - curl_s and rate_ratio: curl posting the same two files to the same
//    cloud in the same run, and the upload's sending rate (run less packing)
//    as a share of curl's (1.0 = as fast as curl).
// The cloud runs in a child process, so its copy of the body is not counted.
// The caller's thread waits with QTest::qWaitFor, which turns its event loop
// only every 10 ms, as a window thread busy painting would.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <random>

#include "common/utils/zip.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/testpeers/procstatus.h"
#include "ui/config/settings.h"
#include "ui/services/tallog.h"
#include "ui/services/tallog_reporter.h"
#include "ui/utils/utils.h"

// Sanitizer builds: freed memory goes back to the allocator at once, so the
// resident figures show what the upload holds, not the quarantine (which
// otherwise grows with how fast the body's pieces come and go).
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }

namespace {

constexpr qint64 kLogBytes = 200LL * 1024 * 1024;

std::string g_dir;
int g_port = 0;
std::string g_ca;

void WriteLog(const QString& path, qint64 bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  f.open(QIODevice::WriteOnly | QIODevice::Truncate);
  std::mt19937 rng(7);
  QByteArray line;
  qint64 n = 0;
  while (n < bytes) {
    line = "2026-01-01 00:00:00.000: [QL][DEBUG] ";
    for (int i = 0; i < 80; ++i) line += char('a' + rng() % 26);
    line += '\n';
    f.write(line);
    n += line.size();
  }
}

void BM_Upload200MB(benchmark::State& state) {
  const QString u = QString::fromStdString(g_dir) + "/ui", s = QString::fromStdString(g_dir) + "/service";
  qputenv("CORVANTA_UI_DATA", u.toUtf8());
  qputenv("TALVO_DATA", s.toUtf8());
  if (auto st = ui::makeAppDocsDir(); !st) {
    state.SkipWithError(st.error().Text().c_str());
    return;
  }
  ui::TalLog::logFilePath = u + "/log/" + ui::TalLog::_logFilename;
  WriteLog(ui::TalLog::logFilePath, kLogBytes);
  WriteLog(s + "/log/talvo.log", 1 << 20);
  WriteLog(s + "/log/corvantaTrayLog.log", 1 << 16);
  ui::settings().configApiBase = QString("https://127.0.0.1:%1/").arg(g_port);
  ui::settings().extraCaFile = QString::fromStdString(g_ca);

  for (auto _ : state) {
    const double before = testpeers::ProcStatus("VmHWM");
    QElapsedTimer t;
    t.start();
    bool done = false, ok = false;
    ui::tallog_reporter::sendLogsToTalClientServer(std::make_shared<ui::LogFileUploadHandler>(), "bench",
                                                   [&](std::optional<ui::HttpAnswer> a) {
                                                     ok = a.has_value();
                                                     done = true;
                                                   });
    (void)QTest::qWaitFor([&] { return done; }, 600000);
    const double uploadS = t.nsecsElapsed() / 1e9;
    const double after = testpeers::ProcStatus("VmHWM");
    if (!ok) state.SkipWithError("the upload failed");

    // The same archive, packed alone and then posted by curl.
    const std::string zip = g_dir + "/curl.zip";
    t.restart();
    auto zipped = utils::ZipFiles(zip, {{ui::TalLog::logFilePath.toStdString(), "corvantauiql.log"},
                                        {(s + "/log/talvo.log").toStdString(), "talvo.log"},
                                        {(s + "/log/corvantaTrayLog.log").toStdString(), "corvantaTrayLog.log"}});
    const double zipS = t.nsecsElapsed() / 1e9;
    if (!zipped) state.SkipWithError("packing failed");
    t.restart();
    int rc = QProcess::execute(
        "curl", {"-s", "-o", "/dev/null", "--cacert", QString::fromStdString(g_ca), "-H", "Content-ID: userInfo", "-F",
                 "userInfo.json=@" + u + "/log/userInfo.json", "-F", "windows.zip=@" + QString::fromStdString(zip),
                 ui::settings().configApiBase + "diag/upload"});
    const double curlS = t.nsecsElapsed() / 1e9;
    if (rc != 0) state.SkipWithError("curl failed");
    const double archiveBytes = double(QFileInfo(QString::fromStdString(zip)).size());
    QFile::remove(QString::fromStdString(zip));

    state.counters["peak_rss_growth_mb"] = (after - before) / 1024.0;
    state.counters["peak_rss_limit_mb"] = 64;
    state.counters["archive_mb"] = archiveBytes / (1024.0 * 1024.0);
    state.counters["upload_s"] = uploadS;
    state.counters["zip_s"] = zipS;
    state.counters["curl_s"] = curlS;
    state.counters["rate_ratio"] = curlS / std::max(1e-6, uploadS - zipS);
  }
}
BENCHMARK(BM_Upload200MB)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir dir;
  g_dir = dir.path().toStdString();
  // The cloud in a child process of its own; its port comes back through a pipe.
  int fds[2];
  if (pipe(fds) != 0) return 1;
  auto pki = fakecloud::TestPki::Make(g_dir + "/pki");
  g_ca = pki.ca_file;
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    fakecloud::FakeCloud cloud(pki);
    cloud.Handle("POST", "/diag/upload", [](const fakecloud::Request&) { return fakecloud::Reply{200, "stored"}; });
    cloud.Start();
    int port = cloud.Port();
    (void)!write(fds[1], &port, sizeof port);
    close(fds[1]);
    pause();
    _exit(0);
  }
  close(fds[1]);
  if (read(fds[0], &g_port, sizeof g_port) != sizeof g_port) return 1;
  close(fds[0]);

  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  return 0;
}
