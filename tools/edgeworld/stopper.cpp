/*
 * Runs a poll loop over the caller's descriptors and the read end of a pipe, which Stop makes
 * readable for good by writing one byte.
 */
#include "tools/edgeworld/stopper.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace edgeworld {

Stopper::Stopper() {
  // poll skips negative descriptors, so without a pipe Stop could not end Serve; check Ok first.
  if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
}

Stopper::~Stopper() {
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

void Stopper::Stop() {
  // Nobody reads the byte: the pipe stays readable for every loop.
  char c = 0;
  if (fds_[1] >= 0) (void)!::write(fds_[1], &c, 1);
}

void Stopper::Serve(const std::vector<int>& fds, const std::function<void(std::size_t)>& ready, int timeout_ms,
                    const std::function<void()>& idle) const {
  std::vector<pollfd> p;
  for (int fd : fds) p.push_back({fd, POLLIN, 0});
  p.push_back({fds_[0], POLLIN, 0});
  for (;;) {
    for (auto& f : p) f.revents = 0;
    int n = ::poll(p.data(), p.size(), timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Comes before the callbacks, so none starts once a stop was seen.
    if (p.back().revents) return;
    if (n == 0) {
      if (idle) idle();
      continue;
    }
    for (std::size_t i = 0; i + 1 < p.size(); ++i) {
      if (p[i].revents & (POLLIN | POLLERR | POLLHUP)) ready(i);
    }
  }
}

}  // namespace edgeworld
