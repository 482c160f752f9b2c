// One periodic fetch of the global configuration against the fake cloud over
// HTTPS, with 100 servers whose map pictures exist already (a first fetch
// drew them): the POST, the master list's fetch and store, the fill, the
// visible list, the error table, the polling and reset steps and the cache,
// end to end on the event loop.
//  - milliseconds per fetch, and that as a share of the 10-s polling period;
//  - the longest event-loop stall during the fetches (a 1-ms timer on the loop).
#include <benchmark/benchmark.h>

#include <cstdio>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include "bench/ui/screen_fixture.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/fakecloud/subscriber_api.h"
#include "ui/config/config_service.h"
#include "ui/config/settings.h"
#include "ui/services/tallog.h"
#include "ui/services/tprefs.h"
#include "ui/utils/utils.h"

namespace cs = ui::config_service;

namespace {

constexpr int kServers = 100;
constexpr double kPeriodMs = 10000.0;

base::Json ServerList() {
  base::Json list = base::Json::array();
  for (int i = 0; i < kServers; ++i)
    list.push_back({{"id", i},
                    {"name", "Server " + std::to_string(i)},
                    {"addr", "s" + std::to_string(i) + ".edge.example"},
                    {"status", "up"},
                    {"test", 0},
                    {"ic", "de"},
                    {"x", (i * 37 % 500) / 1000.0 + 0.0005},
                    {"y", (i * 53 % 500) / 1000.0 + 0.0005}});
  return list;
}

base::Json Document() {
  return {{"location_info", {{"country_code", "DE"}}},
          {"servers", ServerList()},
          {"app_version",
           {{"version", "1.0.0"},
            {"release_date", "2026-12-01"},
            {"dl_url", "https://www.corvanta.com/download"},
            {"min_supported", "1.0.0"},
            {"whats_new", base::Json::array()}}},
          {"features", {{"speedtest", 1}, {"pingtest", 1}}},
          {"msg_codes", {{"auth_error_codes", base::Json::object()}}},
          {"global_params", {{"reset_service_countdown_secs", 60}, {"config_poll_interval", 10}}}};
}

// One fetch to its end; the longest gap of a 1-ms timer meanwhile goes to `stall`.
double FetchOnce(bool isInit, double* stall) {
  QEventLoop loop;
  QElapsedTimer tick;
  tick.start();
  double longest = 0;
  QTimer timer;
  timer.setInterval(1);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    longest = std::max(longest, tick.nsecsElapsed() / 1e6);
    tick.restart();
  });
  timer.start();
  QElapsedTimer took;
  took.start();
  cs::getGlobalConfig(nullptr, isInit, [&loop] { QTimer::singleShot(0, &loop, &QEventLoop::quit); });
  loop.exec();
  double ms = took.nsecsElapsed() / 1e6;
  *stall = std::max(*stall, std::max(longest, tick.nsecsElapsed() / 1e6));
  return ms;
}

void BM_PeriodicFetch100Servers(benchmark::State& state) {
  double stall = 0, first = 0;
  (void)FetchOnce(true, &first);  // the pictures are drawn once
  double total = 0;
  for (auto _ : state) total += FetchOnce(false, &stall);
  const double perFetch = total / state.iterations();
  state.counters["ms_per_fetch"] = perFetch;
  state.counters["share_of_10s_period"] = perFetch / kPeriodMs;
  state.counters["longest_stall_ms"] = stall;
}
BENCHMARK(BM_PeriodicFetch100Servers)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  uibench::PictureApp app(argc, argv, UI_ASSETS_DIR);
  if (!app.ok()) return 1;

  fakecloud::TestPki pki = fakecloud::TestPki::Make(app.folder().toStdString() + "/pki");
  fakecloud::FakeCloud cloud(pki);
  fakecloud::SubscriberApi api(cloud);
  api.SetServerList(ServerList());
  const std::string body = Document().dump();
  auto answer = [body](const fakecloud::Request&) { return fakecloud::Reply{200, body, "application/json"}; };
  cloud.Handle("GET", "/config/windows", answer);
  cloud.Handle("POST", "/config/v2/windows", answer);
  cloud.Start();
  ui::settings().extraCaFile = QString::fromStdString(pki.ca_file);
  ui::settings().subscriberApiHost = QString::fromStdString(cloud.Url(""));
  ui::settings().configApiBase = QString::fromStdString(cloud.Url("/"));
  ui::settings().accountDomain = "corvanta.cloud";
  ui::TPrefs::getInstance().setString(cs::kUsernameKey, "alice@acme.corvanta.cloud");

  uibench::RunBenchmarks(argc, argv);
  cloud.Stop();
  return 0;
}
