// Host commands: ShellCommand runs one program with its arguments through the
// process layer and captures its output. Nothing passes through a shell: a
// command line is split at single spaces into the program and its arguments,
// and callers that handle outside text give the arguments as a vector, so
// such text can never become extra arguments.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/base/error.h"

namespace utils {

// Where a command's output goes.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view data) = 0;
};

// An in-memory buffer (the usual Stdout and Stderr).
class Buffer : public Writer {
 public:
  void Write(std::string_view data) override;
  std::string String() const;
  std::size_t Len() const;

 private:
  mutable std::mutex mu_;
  std::string data_;
};

// Attributes applied to every start of a command.
struct ProcAttr {
  std::map<std::string, std::string> env;  // added to the environment
  std::string workdir;                     // empty: the current folder
};

class ShellCommand {
 public:
  std::string Command;               // the whole command line
  std::shared_ptr<Writer> Stdout;    // as a rule a Buffer
  std::shared_ptr<Writer> Stderr;    // as a rule a Buffer
  std::optional<std::string> Stdin;  // standard input, used by Start only

  ShellCommand() = default;
  ~ShellCommand();
  ShellCommand(const ShellCommand&) = delete;
  ShellCommand& operator=(const ShellCommand&) = delete;

  // Runs the command and waits; "<Error()>..<run error>" on failure.
  base::Status Run();
  // Runs the command and waits; Stdout's text without one trailing CR LF.
  std::string Output();
  // Starts the command with Stdin connected and returns at once.
  base::Status Start();
  // Waits for the started command; "Process not started " when none.
  base::Status Wait();
  // Ends the started process; "Process not running " when none.
  base::Status Kill();
  base::Status Signal(int signal);
  // The started process's id, 0 when none.
  int GetPID() const;
  // Starts the command and waits for it on a task of its own.
  void RunInBackground();
  // Stdout's text; empty when Stdout is not a Buffer.
  std::string GetStdout() const;
  // Fails with "cmd[<line>] ERROR: <stderr>" when Stderr is a Buffer holding
  // text; succeeds otherwise.
  base::Status Error() const;
  ShellCommand& WithProcAttr(const ProcAttr& attr);
  // Signals every process whose command line matches `baseCmd` (pkill -f);
  // the pattern is one argument. Forgets this command's started process.
  base::Status Pkill(const std::string& baseCmd, int signal);

  // The program and arguments this command runs.
  std::vector<std::string> Argv() const;

 private:
  friend std::unique_ptr<ShellCommand> NewShellCommandArgs(const std::string&, const std::vector<std::string>&);
  base::Status RunOnce(const std::optional<std::string>& input, bool started);
  void JoinStarted();

  std::optional<ProcAttr> attr_;
  std::optional<std::vector<std::string>> argv_;  // set: used instead of splitting Command

  struct Started;
  std::shared_ptr<Started> started_;
};

// A command for `line` with two new, empty Buffers as Stdout and Stderr.
std::unique_ptr<ShellCommand> NewShellCommand(const std::string& line);
// The same for a program and its arguments given one by one; Command holds
// them joined by blanks for the logs.
std::unique_ptr<ShellCommand> NewShellCommandArgs(const std::string& program, const std::vector<std::string>& args);

// The pieces of a command line split at every single space (no quoting).
std::vector<std::string> SplitCommandLine(const std::string& line);

}  // namespace utils
