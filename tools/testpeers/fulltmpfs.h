// A small tmpfs that a test can fill to the last byte and free again, to see
// what the code does on a full disk. It is mounted in a mount namespace of
// the calling thread's own (root only), so the host's mounts never see it and
// it goes away with the test process. Make it before the threads that must
// see it start: unshare() moves only the calling thread.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace testpeers {

class FullTmpfs {
 public:
  // Mounts a tmpfs of `bytes` on `dir` (made when missing); empty Error()
  // when that worked.
  FullTmpfs(const std::filesystem::path& dir, std::size_t bytes = 256 * 1024) : dir_(dir) {
    std::filesystem::create_directories(dir);
    if (::unshare(CLONE_NEWNS) != 0) {
      error_ = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
      return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      error_ = std::string("make / private: ") + std::strerror(errno);
      return;
    }
    std::string opts = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
      error_ = std::string("mount tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~FullTmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  FullTmpfs(const FullTmpfs&) = delete;
  FullTmpfs& operator=(const FullTmpfs&) = delete;

  const std::string& Error() const { return error_; }

  // Writes a filler file until the file system refuses another byte.
  void Fill() {
    int fd = ::open((dir_ / ".filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::vector<char> block(4096, 'x');
    for (std::size_t n = block.size(); n > 0;) {
      ssize_t w = ::write(fd, block.data(), n);
      if (w < 0) {
        if (errno != ENOSPC) break;
        n /= 2;  // the last few bytes
        continue;
      }
    }
    ::close(fd);
  }
  // Removes the filler.
  void Free() { std::filesystem::remove(dir_ / ".filler"); }

 private:
  std::filesystem::path dir_;
  std::string error_;
  bool mounted_ = false;
};

}  // namespace testpeers
