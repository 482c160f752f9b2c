// Runs programs and captures their output. A program and each of its
// arguments are separate elements: nothing passes through a shell, so text
// from outside can never become extra arguments or commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace platform {

struct RunOptions {
  std::optional<std::chrono::milliseconds> timeout;  // killed (SIGKILL) when it runs longer
  std::string stdin_data;                            // written to the program's input
  std::map<std::string, std::string> env;            // added to the environment
  std::string workdir;                               // empty: the current folder
  bool merge_stderr = false;                         // stderr into out
  std::string output_path;                           // Spawn: stdout and stderr appended here, not /dev/null
};

struct RunResult {
  int exit_code = -1;  // the exit status; 128+N when ended by signal N
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs `program` (looked up on PATH when it has no slash) with `args`.
// Fails only when the program cannot be started; a non-zero exit is a result.
base::Result<RunResult> Run(const std::string& program, const std::vector<std::string>& args,
                            const RunOptions& opts = {});

// A program started in the background whose output arrives through
// callbacks (called from the process's own reader thread).
class Process {
 public:
  using Sink = std::function<void(std::string_view)>;
  static base::Result<std::unique_ptr<Process>> Start(const std::string& program, const std::vector<std::string>& args,
                                                      const RunOptions& opts, Sink on_out, Sink on_err);
  ~Process();  // waits for the program to end
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int Pid() const { return pid_; }
  // Sends a signal; fails once the program has ended and been reaped.
  base::Status Signal(int sig);
  // Waits for the end of the program and of its output; exit code as Run.
  RunResult Wait();

 private:
  Process() = default;
  struct State;
  std::shared_ptr<State> st_;
  int pid_ = -1;
};

// Starts `program` in the background; returns its process id.
base::Result<int> Spawn(const std::string& program, const std::vector<std::string>& args, const RunOptions& opts = {});

// Whether a program of that name is on PATH.
bool HaveProgram(const std::string& program);

// What /proc/<pid>/stat tells of a process.
struct ProcStat {
  char state = 0;           // 'R', 'S', 'D', 'Z', ...
  int ppid = 0;
  uint64_t utime = 0;       // clock ticks in user mode
  uint64_t stime = 0;       // clock ticks in kernel mode
  uint64_t start_time = 0;  // clock ticks since boot
};
// Nothing when there is no such process.
std::optional<ProcStat> ReadProcStat(int pid);

}  // namespace platform
