// What a benchmark makes outside its own process (a named network namespace,
// a temporary folder) goes on every exit path: a normal end, an exception, a
// signal (SIGPIPE, Ctrl-C, SIGTERM), a crash or SIGKILL.
//
// A helper process forked at the first use waits on a pipe whose write end
// only the benchmark holds; the benchmark sends it each thing to remove as it
// makes it. The pipe closes when the benchmark's process ends, however it
// ends, and the helper then removes what it was told of (what is gone already
// is skipped) and exits. The helper ignores the terminal's signals so that a
// Ctrl-C to the process group does not end it before its work.
//
// Make the first use before any thread starts (the fork copies only the
// calling thread): EnterBenchNamespace() does.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace benchjanitor {

class ExitJanitor {
 public:
  static ExitJanitor& Get() {
    static ExitJanitor j;
    return j;
  }

  // A namespace made by `ip netns add name`.
  void RemoveNetnsAtExit(std::string_view name) { Send('N', name); }
  // A folder, removed with all it holds.
  void RemoveFolderAtExit(std::string_view path) { Send('D', path); }

 private:
  ExitJanitor() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      std::perror("exit janitor: pipe");
      return;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
      std::perror("exit janitor: fork");
      ::close(p[0]);
      ::close(p[1]);
      return;
    }
    if (pid == 0) {
      ::close(p[1]);
      Serve(p[0]);
      ::_exit(0);
    }
    ::close(p[0]);
    fd_ = p[1];
  }
  // The pipe's write end stays open to the process's end on purpose.

  void Send(char kind, std::string_view what) {
    if (fd_ < 0 || what.empty()) return;
    std::string rec(1, kind);
    rec.append(what);
    rec.push_back('\n');
    (void)!::write(fd_, rec.data(), rec.size());  // one record is far below PIPE_BUF
  }

  [[noreturn]] static void Serve(int fd) {
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(s, SIG_IGN);
    // Alone in a session of its own, out of the terminal's process group.
    ::setsid();
    const int keep = fd;
    if (keep > 3) ::close_range(3, static_cast<unsigned>(keep) - 1, 0);
    ::close_range(static_cast<unsigned>(keep) + 1, ~0U, 0);
    std::string all;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        all.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;  // the benchmark's process ended
    }
    std::vector<std::string> netns, folders;
    for (std::size_t at = 0; at < all.size();) {
      std::size_t end = all.find('\n', at);
      if (end == std::string::npos) break;
      std::string rec = all.substr(at, end - at);
      at = end + 1;
      if (rec.size() < 2) continue;
      (rec[0] == 'N' ? netns : folders).push_back(rec.substr(1));
    }
    // What `ip netns del` does: the namespace's bind mount goes, then its file.
    for (const auto& name : netns) {
      const std::string path = "/run/netns/" + name;
      ::umount2(path.c_str(), MNT_DETACH);
      ::unlink(path.c_str());
    }
    for (const auto& dir : folders) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
    ::_exit(0);
  }

  int fd_ = -1;
};

}  // namespace benchjanitor
