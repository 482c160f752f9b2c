/*
 * Runs external programs through the platform's process functions and gathers what they print. Run
 * and Output make one blocking call through RunOnce, while Start launches a process that Wait,
 * Signal and Kill then act on. The process sits in a record held by shared pointer, so a
 * background task can keep it after the command object is gone. Output collects in lock-guarded
 * buffers, which GetStdout and Error read back.
 */
#include "common/utils/shell.h"

#include <fmt/format.h>

#include <iterator>
#include <mutex>

#include "common/utils/crash.h"
#include "platform/process.h"

namespace utils {

// The lock is needed because a started program's output can arrive while another thread reads the
// buffer.
void Buffer::Write(std::string_view data) {
  std::lock_guard l(mu_);
  data_.append(data);
}

std::string Buffer::String() const {
  std::lock_guard l(mu_);
  // Copied while the lock is held, so later writes do not affect the caller's text.
  return data_;
}

std::size_t Buffer::Len() const {
  std::lock_guard l(mu_);
  return data_.size();
}

// Splits at each single space and knows no quotes: two spaces in a row yield an empty word, and an
// empty line yields one empty word, so the result has at least one element.
std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t sp = line.find(' ', start);
    if (sp == std::string::npos) {
      out.push_back(line.substr(start));
      break;
    }
    out.push_back(line.substr(start, sp - start));
    start = sp + 1;
  }
  return out;
}

std::unique_ptr<ShellCommand> NewShellCommand(const std::string& line) {
  auto c = std::make_unique<ShellCommand>();
  c->Command = line;
  c->Stdout = std::make_shared<Buffer>();
  c->Stderr = std::make_shared<Buffer>();
  return c;
}

std::unique_ptr<ShellCommand> NewShellCommandArgs(const std::string& program, const std::vector<std::string>& args) {
  std::string line = program;
  // The joined line is for display and error text; argv_ keeps the real arguments, so one that
  // contains a space stays whole.
  for (const auto& a : args) line += " " + a;
  auto c = NewShellCommand(line);
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  c->argv_ = std::move(argv);
  return c;
}

// A command started by Start: the running process and its result.
struct ShellCommand::Started {
  // Wait and the tasks that reap the process hold mu while they use this handle.
  std::unique_ptr<platform::Process> proc;
  bool waited = false;
  std::mutex mu;
};

ShellCommand::~ShellCommand() { JoinStarted(); }

void ShellCommand::JoinStarted() {
  // Forgets the started process without waiting for its end: a task of its
  // own reaps it (the handle's destructor waits for the program). A command
  // run in the background is left to the task that already waits for it.
  if (started_ && !started_->waited) {
    started_->waited = true;
    // The task's own reference keeps the record alive after started_ is dropped below.
    auto s = started_;
    GoGuarded(
        [s] {
          std::lock_guard l(s->mu);
          s->proc.reset();
        },
        true);
  }
  started_.reset();
}

// An explicit argument list takes precedence; changing Command afterwards alters only the text
// shown.
std::vector<std::string> ShellCommand::Argv() const { return argv_ ? *argv_ : SplitCommandLine(Command); }

namespace {
// A signal's name as the run error shows it ("signal: killed").
std::string SignalName(int sig) {
  // Indexed by signal number, so the order matters: 9 is "killed" and 15 "terminated". Numbers
  // outside 1 to 15 are printed as digits.
  static const char* const kNames[] = {"",
                                       "hangup",
                                       "interrupt",
                                       "quit",
                                       "illegal instruction",
                                       "trace/breakpoint trap",
                                       "aborted",
                                       "bus error",
                                       "floating point exception",
                                       "killed",
                                       "user defined signal 1",
                                       "segmentation fault",
                                       "user defined signal 2",
                                       "broken pipe",
                                       "alarm clock",
                                       "terminated"};
  if (sig > 0 && sig < static_cast<int>(std::size(kNames))) return kNames[sig];
  return fmt::format("signal {}", sig);
}

base::Status ExitError(int exit_code) {
  // Follows the shell's convention of 128 plus the signal number: 137 gives signal 9, "signal:
  // killed", while 3 gives "exit status 3".
  if (exit_code > 128) return base::Failf("signal: {}", SignalName(exit_code - 128));
  if (exit_code != 0) return base::Failf("exit status {}", exit_code);
  return base::Ok();
}
}  // namespace

base::Status ShellCommand::RunOnce(const std::optional<std::string>& input, bool /*started*/) {
  std::vector<std::string> argv = Argv();
  // Splitting an empty command gives one empty word, so the first word is tested as well as the
  // list.
  if (argv.empty() || argv[0].empty()) return base::Failf("exec: no command");
  platform::RunOptions opts;
  if (input) opts.stdin_data = *input;
  if (attr_) {
    opts.env = attr_->env;
    opts.workdir = attr_->workdir;
  }
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  auto r = platform::Run(argv[0], args, opts);
  if (!r) return base::Fail(r.error());
  // Output is handed over before the exit code is judged, so a failing program's text is kept too.
  if (Stdout && !r->out.empty()) Stdout->Write(r->out);
  if (Stderr && !r->err.empty()) Stderr->Write(r->err);
  return ExitError(r->exit_code);
}

base::Status ShellCommand::Run() {
  auto st = RunOnce(std::nullopt, false);
  if (st) return st;
  // Puts what the program wrote to standard error before the exit status.
  return base::Failf("{}..{}", base::ErrOf(Error()).Text(), st.error().Text());
}

std::string ShellCommand::Output() {
  base::IgnoreError(RunOnce(std::nullopt, false), "the output is what the command wrote, whether or not it succeeded");
  std::string out = GetStdout();
  // Drops one trailing CR LF pair at most; a lone line feed at the end stays.
  if (out.size() >= 2 && out.compare(out.size() - 2, 2, "\r\n") == 0) out.resize(out.size() - 2);
  return out;
}

base::Status ShellCommand::Start() {
  JoinStarted();
  std::vector<std::string> argv = Argv();
  if (argv.empty() || argv[0].empty()) return base::Failf("exec: no command");
  // A bare name is looked up first to give a clear error; a name with a slash is taken as a path
  // and skips the lookup.
  if (argv[0].find('/') == std::string::npos && !platform::HaveProgram(argv[0]))
    return base::Failf("exec: \"{}\": executable file not found in $PATH", argv[0]);
  platform::RunOptions opts;
  if (Stdin) opts.stdin_data = *Stdin;
  if (attr_) {
    opts.env = attr_->env;
    opts.workdir = attr_->workdir;
  }
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  // The callbacks hold their own references to the writers, because the program may outlive this
  // command.
  auto out = Stdout;
  auto err = Stderr;
  auto proc = platform::Process::Start(
      argv[0], args, opts,
      [out](std::string_view d) {
        if (out) out->Write(d);
      },
      [err](std::string_view d) {
        if (err) err->Write(d);
      });
  if (!proc) return base::Fail(proc.error());
  auto s = std::make_shared<Started>();
  s->proc = std::move(*proc);
  started_ = s;
  return base::Ok();
}

// Gives a result once per Start. A second call, or a call after RunInBackground, finds waited set
// and returns an error.
base::Status ShellCommand::Wait() {
  if (!started_) return base::Failf("Process not started ");
  std::lock_guard l(started_->mu);
  if (started_->waited || !started_->proc) return base::Failf("exec: Wait was already called");
  auto r = started_->proc->Wait();
  started_->waited = true;
  return ExitError(r.exit_code);
}

base::Status ShellCommand::Kill() { return Signal(9); }

base::Status ShellCommand::Signal(int signal) {
  if (!started_ || !started_->proc) return base::Failf("Process not running ");
  return started_->proc->Signal(signal);
}

int ShellCommand::GetPID() const { return started_ && started_->proc ? started_->proc->Pid() : 0; }

void ShellCommand::RunInBackground() {
  if (!Start()) return;
  // The task shares the record, so destroying this command neither ends the wait nor frees the
  // process under it.
  auto s = started_;
  // The waiting task owns the result; this command no longer waits for it.
  s->waited = true;
  GoGuarded(
      [s] {
        std::lock_guard l(s->mu);
        if (s->proc) (void)s->proc->Wait();
      },
      true);
}

std::string ShellCommand::GetStdout() const {
  // Text can be read back only from a Buffer; another kind of writer, or none, gives an empty
  // string.
  auto* b = dynamic_cast<Buffer*>(Stdout.get());
  return b ? b->String() : std::string();
}

// Judged by standard error alone, not by the exit code: a warning from a successful program counts
// as an error, and a silent failure gives Ok.
base::Status ShellCommand::Error() const {
  auto* b = dynamic_cast<Buffer*>(Stderr.get());
  if (!b || b->Len() == 0) return base::Ok();
  return base::Failf("cmd[{}] ERROR: {}", Command, b->String());
}

ShellCommand& ShellCommand::WithProcAttr(const ProcAttr& attr) {
  attr_ = attr;
  return *this;
}

base::Status ShellCommand::Pkill(const std::string& baseCmd, int signal) {
  // With -f, pkill compares the pattern with whole command lines. It exits with 1 when nothing
  // matched, which Run reports as a failure.
  auto c = NewShellCommandArgs("pkill", {fmt::format("-{}", signal), "-f", baseCmd});
  auto st = c->Run();
  JoinStarted();
  return st;
}

}  // namespace utils
