// The configuration record's write (encode, temporary file, fsync, rename)
// beside a plain write, fsync and rename of the same bytes in the same run;
// the report's "ratio" counter is the record write's time over the plain one.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "common/utils/logger/log.h"
#include "talue/common/userconfig.h"

namespace fs = std::filesystem;

namespace {

struct Folder {
  fs::path root;
  Folder() {
    char tmpl[] = "/tmp/corvanta-bench-conf-XXXXXX";
    root = ::mkdtemp(tmpl);
    fs::create_directories(root / "conf");
  }
  ~Folder() { fs::remove_all(root); }
};

double PlainWrite(const fs::path& path, const std::string& bytes) {
  auto t0 = std::chrono::steady_clock::now();
  std::string tmp = path.string() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  (void)!::write(fd, bytes.data(), bytes.size());
  ::fsync(fd);
  ::close(fd);
  std::rename(tmp.c_str(), path.c_str());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_UpdateConfig(benchmark::State& state) {
  logger::SetLevel(logger::ErrorLevel);
  Folder f;
  tcommon::UserConfig uc((f.root / "conf/talclient.conf").string());
  (void)uc.ReadConfig();
  uc.With([](auto& c) {
    c.Workspace = "acme";
    c.UserName = "bob@acme.corvanta.cloud";
    c.DefaultServer = "edge-1.acme.corvanta.cloud";
    c.Supi = "imsi-001010000000001";
    c.DevPosUrl = "https://posture.acme.example/check";
  });
  const std::string bytes = uc.Encode();
  double record = 0, plain = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(uc.updateConfig());
    record += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    plain += PlainWrite(f.root / "conf/plain.conf", bytes);
  }
  state.counters["ratio"] = plain > 0 ? record / plain : 0;
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_UpdateConfig)->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace
