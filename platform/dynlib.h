// Shared libraries loaded while the program runs: a library that only a
// rarely used part of the service needs is mapped while that part is at
// work, not for the service's whole life.
#pragma once

#include <memory>
#include <string>

#include "common/base/error.h"

namespace platform {

class DynLib {
 public:
  // Loads `name` (a library's file name, looked up as the system's loader
  // looks up a program's libraries) with all its symbols bound now, kept
  // out of the names that later loads see.
  static base::Result<std::unique_ptr<DynLib>> Open(const std::string& name);
  // Releases the library; it leaves the process once no other load holds it.
  ~DynLib();

  DynLib(const DynLib&) = delete;
  DynLib& operator=(const DynLib&) = delete;

  // The address of the exported symbol `symbol`.
  base::Result<void*> Symbol(const char* symbol) const;

  const std::string& Name() const { return name_; }

 private:
  DynLib(std::string name, void* handle) : name_(std::move(name)), handle_(handle) {}

  std::string name_;
  void* handle_;
};

// Whether a library of file name `name` is mapped into this process now.
bool LibraryMapped(const std::string& name);

}  // namespace platform
