#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "common/base/eventually.h"
#include "common/utils/shell.h"

namespace {

TEST(ShellCommand, SplitsAtEverySingleSpaceWithoutQuoting) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
  } cases[] = {
      {"echo a b", {"echo", "a", "b"}},
      {"echo a  b", {"echo", "a", "", "b"}},     // two spaces: an empty argument
      {"echo \"a b\"", {"echo", "\"a", "b\""}},  // quotes stay part of the pieces
      {"echo", {"echo"}},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::SplitCommandLine(c.line), c.want) << c.line;
}

TEST(ShellCommand, RunCapturesOutputAndPassesEmptyArgument) {
  // printf prints each argument in brackets, so an empty one shows as [].
  auto c = utils::NewShellCommand("printf [%s] a  b");
  ASSERT_TRUE(c->Run());
  EXPECT_EQ(c->GetStdout(), "[a][][b]");
  EXPECT_TRUE(c->Error());
}

TEST(ShellCommand, RunFailureCombinesStderrAndExitStatus) {
  auto c = utils::NewShellCommand("ls /no/such/folder");
  auto st = c->Run();
  ASSERT_FALSE(st);
  const std::string& t = st.error().Text();
  EXPECT_EQ(t.rfind("cmd[ls /no/such/folder] ERROR: ", 0), 0u) << t;
  EXPECT_NE(t.find("..exit status 2"), std::string::npos) << t;

  // Nothing on stderr: the first half is "<nil>".
  auto f = utils::NewShellCommand("false");
  st = f->Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "<nil>..exit status 1");

  auto missing = utils::NewShellCommand("no-such-program-here x");
  st = missing->Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("<nil>..exec: ", 0), 0u) << st.error().Text();
}

TEST(ShellCommand, OutputDropsOneTrailingCRLF) {
  struct Case {
    std::string fmt;
    std::string want;
  } cases[] = {
      {"x\\r\\n", "x"},
      {"x\\r\\n\\r\\n", "x\r\n"},
      {"x\\n", "x\n"},
  };
  for (const auto& c : cases) {
    auto cmd = utils::NewShellCommand("printf " + c.fmt);
    EXPECT_EQ(cmd->Output(), c.want) << c.fmt;
  }
  // Not an in-memory buffer: empty text.
  struct Null : utils::Writer {
    void Write(std::string_view) override {}
  };
  auto cmd = utils::NewShellCommand("echo hi");
  cmd->Stdout = std::make_shared<Null>();
  EXPECT_EQ(cmd->Output(), "");
  EXPECT_EQ(cmd->GetStdout(), "");
}

TEST(ShellCommand, StartFeedsStdinAndWaitReportsTheEnd) {
  auto c = utils::NewShellCommand("cat");
  c->Stdin = "line one\nline two\n";
  ASSERT_TRUE(c->Start());
  ASSERT_TRUE(c->Wait());
  EXPECT_EQ(c->GetStdout(), "line one\nline two\n");

  auto f = utils::NewShellCommand("sh -c exit\t3");  // one argument "-c", one "exit\t3"
  ASSERT_TRUE(f->Start());
  EXPECT_FALSE(f->Wait());
}

TEST(ShellCommand, OperationsOnANeverStartedCommand) {
  auto c = utils::NewShellCommand("true");
  EXPECT_EQ(c->Wait().error().Text(), "Process not started ");
  EXPECT_EQ(c->Kill().error().Text(), "Process not running ");
  EXPECT_EQ(c->Signal(15).error().Text(), "Process not running ");
  EXPECT_EQ(c->GetPID(), 0);
  auto bad = utils::NewShellCommand("no-such-program-here");
  EXPECT_FALSE(bad->Start());
}

TEST(ShellCommand, StartedProcessCanBeSignalledAndKilled) {
  auto c = utils::NewShellCommandArgs("sleep", {"30"});
  ASSERT_TRUE(c->Start());
  EXPECT_GT(c->GetPID(), 0);
  ASSERT_TRUE(c->Signal(0));  // still there
  ASSERT_TRUE(c->Kill());
  auto st = c->Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "signal: killed");
  EXPECT_FALSE(c->Signal(15)) << "an ended process is not signalled";
  EXPECT_FALSE(c->Wait());

  auto t = utils::NewShellCommandArgs(
      "sh", {"-c", "trap 'echo term; exit 7' TERM; echo ready; while :; do sleep 0.01; done"});
  ASSERT_TRUE(t->Start());
  // The trap is set once "ready" is out: a signal before that would end sh.
  ASSERT_TRUE(base::Eventually([&] { return t->GetStdout().find("ready") != std::string::npos; }));
  ASSERT_TRUE(t->Signal(15));
  EXPECT_EQ(t->Wait().error().Text(), "exit status 7");

  // A program ended by a signal it does not catch: the signal's name.
  auto u = utils::NewShellCommandArgs("sleep", {"30"});
  ASSERT_TRUE(u->Start());
  ASSERT_TRUE(u->Signal(15));
  EXPECT_EQ(u->Wait().error().Text(), "signal: terminated");
  EXPECT_EQ(t->GetStdout(), "ready\nterm\n");
}

TEST(ShellCommand, RunInBackgroundDoesNotHoldTheCaller) {
  auto c = utils::NewShellCommandArgs("sleep", {"30"});
  c->RunInBackground();
  int pid = c->GetPID();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(c->Kill());
  c.reset();  // returns at once; the background task reaps the process
}

TEST(ShellCommand, ArgumentVectorKeepsOutsideTextInOneArgument) {
  // A value with blanks and shell syntax stays one argument, run by no shell.
  auto c = utils::NewShellCommandArgs("printf", {"[%s]", "a b; echo injected"});
  ASSERT_TRUE(c->Run());
  EXPECT_EQ(c->GetStdout(), "[a b; echo injected]");
  EXPECT_EQ(c->Command, "printf [%s] a b; echo injected");
}

TEST(ShellCommand, WithProcAttrSetsEnvironmentAndFolder) {
  auto cmd = utils::NewShellCommandArgs("sh", {"-c", "pwd; echo $CORV_X"});
  cmd->WithProcAttr({{{"CORV_X", "set"}}, "/tmp"});
  EXPECT_EQ(cmd->Output(), "/tmp\nset\n");
}

TEST(ShellCommand, PkillMatchesTheWholePatternAsOneArgument) {
  // A sleeping process with a distinctive command line (this test process's
  // own, as other copies of the test may run beside it) is ended by pattern.
  const std::string secs = "31." + std::to_string(::getpid());
  auto sleeper = utils::NewShellCommandArgs("sleep", {secs});
  ASSERT_TRUE(sleeper->Start());
  // pkill may run before the sleeper has exec'd: it is tried again until it ends it.
  EXPECT_TRUE(base::Eventually(
      [&] { return static_cast<bool>(utils::NewShellCommand("true")->Pkill("^sleep " + secs + "$", 15)); }));
  EXPECT_FALSE(sleeper->Wait());  // ended by the signal
}

TEST(ShellCommand, PkillAndDestructionForgetAStartedProcessWithoutWaitingForIt) {
  // Pkill whose pattern misses this command's own process returns at once
  // and forgets the process; it is still running afterwards. The pattern is
  // anchored, so it misses the pkill of another copy of this test too.
  auto c = utils::NewShellCommandArgs("sleep", {"5"});
  ASSERT_TRUE(c->Start());
  int pid = c->GetPID();
  ASSERT_GT(pid, 0);
  auto st = c->Pkill("^no-process-has-this-command-line-8c1f$", 15);
  EXPECT_FALSE(st);  // pkill found nothing
  EXPECT_EQ(c->GetPID(), 0);
  EXPECT_EQ(c->Wait().error().Text(), "Process not started ");
  EXPECT_EQ(::kill(pid, 0), 0) << "the forgotten process was waited for";
  ::kill(pid, SIGKILL);

  // Dropping a started command does not wait for its end either.
  auto d = utils::NewShellCommandArgs("sleep", {"5"});
  ASSERT_TRUE(d->Start());
  pid = d->GetPID();
  d.reset();
  EXPECT_EQ(::kill(pid, 0), 0) << "the dropped command's process was waited for";
  ::kill(pid, SIGKILL);
}

}  // namespace
