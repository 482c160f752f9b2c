// The start every adapter benchmark shares: a network namespace of its own
// (root only), a fresh data folder and registry, and the loopback up.
#pragma once

#include <sched.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/process.h"

inline void EnterBenchNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare(CLONE_NEWNET) (run as root)");
    std::exit(1);
  }
  char tmpl[] = "/tmp/talvo-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::filesystem::create_directories(dir + "/log");
  ::setenv("TALVO_DATA", dir.c_str(), 1);
  ::setenv("CORVANTA_REGISTRY", (dir + "/hive.json").c_str(), 1);
  platform::Run("ip", {"link", "set", "lo", "up"});
}
