// A small service program for the wrapper's tests. Settings by environment:
//   TESTSVC_DIR        folder of the "events" file (one line per step)
//   TESTSVC_START_FAIL Start fails
//   TESTSVC_STOP_FAIL  Stop fails
//   TESTSVC_EXIT_RUNS, TESTSVC_EXIT_CODE
//                      the first EXIT_RUNS starts end the process with
//                      EXIT_CODE right after Start
//   TESTSVC_GRANDCHILD Start leaves a short-lived orphan behind; its pid goes
//                      to the "grandchild" file
//   TESTSVC_ZOMBIE_LEADER
//                      no service: the main thread ends at once and alone,
//                      another thread ends the process once the file named
//                      exists (a zombie that cannot be reaped until then)
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/services/services.h"

namespace svc = platform::services;

namespace {

std::string Env(const char* k) {
  const char* v = std::getenv(k);
  return v ? v : "";
}

void Event(const std::string& line) { std::ofstream(Env("TESTSVC_DIR") + "/events", std::ios::app) << line << "\n"; }

int Runs() {
  std::ifstream in(Env("TESTSVC_DIR") + "/events");
  int n = 0;
  for (std::string l; std::getline(in, l);) n += l == "start";
  return n;
}

class TestService : public svc::Service {
 public:
  base::Status Init(bool is_service) override {
    Event(std::string("init ") + (is_service ? "service" : "console"));
    return base::Ok();
  }
  base::Status Start() override {
    if (!Env("TESTSVC_START_FAIL").empty()) {
      Event("start failed");
      return base::Failf("start failed");
    }
    Event("start");
    if (!Env("TESTSVC_GRANDCHILD").empty()) {
      pid_t mid = ::fork();
      if (mid == 0) {
        pid_t gc = ::fork();
        if (gc == 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          ::_exit(0);
        }
        std::ofstream(Env("TESTSVC_DIR") + "/grandchild") << gc << "\n";
        ::_exit(0);
      }
      ::waitpid(mid, nullptr, 0);
    }
    if (!Env("TESTSVC_EXIT_RUNS").empty() && Runs() <= std::atoi(Env("TESTSVC_EXIT_RUNS").c_str())) {
      Event("exit");
      svc::Exit(std::atoi(Env("TESTSVC_EXIT_CODE").c_str()));
    }
    return base::Ok();
  }
  base::Status Stop() override {
    if (!Env("TESTSVC_STOP_FAIL").empty()) {
      Event("stop failed");
      return base::Failf("stop failed");
    }
    Event("stop");
    return base::Ok();
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (const std::string release = Env("TESTSVC_ZOMBIE_LEADER"); !release.empty()) {
    std::thread([release] {
      while (!std::filesystem::exists(release)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ::_exit(0);
    }).detach();
    // Only this thread ends, without unwinding or running exit handlers.
    ::syscall(SYS_exit, 0);
  }
  TestService s;
  return svc::Run(s, argc, argv, svc::OptionsFromEnvironment(argc, argv));
}
