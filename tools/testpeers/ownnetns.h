// A test or benchmark program in a network namespace of its own (root only),
// with its data folder (and the folder's "log") and registry hive in a fresh
// temporary folder, so that it changes nothing of the host's.
//
// Make it before any thread starts (a global object, or the first thing a
// benchmark's set-up does): unshare() moves only the calling thread, and the
// threads it starts afterwards inherit the namespace. A program that cannot
// have a namespace ends at once. The temporary folder goes with the object.
#pragma once

#include <sched.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace testpeers {

class OwnNetns {
 public:
  // The temporary folder is /tmp/<prefix>-XXXXXX.
  explicit OwnNetns(std::string_view prefix) {
    if (::unshare(CLONE_NEWNET) != 0) {
      std::perror("unshare(CLONE_NEWNET) (needs root)");
      std::_Exit(1);
    }
    std::string tmpl = "/tmp/" + std::string(prefix) + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::_Exit(1);
    }
    dir_ = tmpl;
    std::filesystem::create_directories(DataDir() + "/log");
    ::setenv("TALVO_DATA", DataDir().c_str(), 1);
    ::setenv("CORVANTA_REGISTRY", (dir_ + "/hive.json").c_str(), 1);
  }
  ~OwnNetns() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  OwnNetns(const OwnNetns&) = delete;
  OwnNetns& operator=(const OwnNetns&) = delete;

  // The temporary folder.
  const std::string& Dir() const { return dir_; }
  // The data folder (TALVO_DATA): Dir() + "/data".
  std::string DataDir() const { return dir_ + "/data"; }

 private:
  std::string dir_;
};

}  // namespace testpeers
