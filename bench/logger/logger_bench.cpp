// Cost of the process logger: lines per second at the error level from one
// and eight threads into a file, and the cost of a call that the level
// suppresses (the NAS codec makes such trace calls on every operation).
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "common/utils/logger/log.h"

namespace {

class FileSink : public benchmark::Fixture {
 public:
  void SetUp(const benchmark::State& st) override {
    if (st.thread_index() != 0) return;
    path_ = "/tmp/corvanta-logger-bench.log";
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    old_ = logger::SetOutput(std::make_shared<logger::FdOutput>(fd, true));
    logger::SetLevel(logger::ErrorLevel);
  }
  void TearDown(const benchmark::State& st) override {
    if (st.thread_index() != 0) return;
    logger::SetOutput(old_);
    ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  std::shared_ptr<logger::Output> old_;
};

BENCHMARK_DEFINE_F(FileSink, ErrorLine)(benchmark::State& st) {
  int i = 0;
  for (auto _ : st) logger::Errorf("Sending NAS message type {} on session {}", 65, ++i);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK_REGISTER_F(FileSink, ErrorLine)->Threads(1)->Threads(8)->UseRealTime();

void SuppressedTrace(benchmark::State& st) {
  logger::SetLevel(logger::ErrorLevel);
  int i = 0;
  for (auto _ : st) {
    logger::Tracef("Entering {}:{}", "RegistrationRequest", "Encode");
    benchmark::DoNotOptimize(++i);
  }
}
BENCHMARK(SuppressedTrace);

}  // namespace
