#include "platform/dynlib.h"

#include <dlfcn.h>
#include <link.h>

#include <cstring>

namespace platform {

base::Result<std::unique_ptr<DynLib>> DynLib::Open(const std::string& name) {
  dlerror();
  void* h = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = dlerror();
    return base::Failf("cannot load {}: {}", name, why ? why : "unknown error");
  }
  return std::unique_ptr<DynLib>(new DynLib(name, h));
}

DynLib::~DynLib() { dlclose(handle_); }

base::Result<void*> DynLib::Symbol(const char* symbol) const {
  dlerror();
  void* p = dlsym(handle_, symbol);
  if (!p) {
    const char* why = dlerror();
    return base::Failf("{} has no {}: {}", name_, symbol, why ? why : "null symbol");
  }
  return p;
}

bool LibraryMapped(const std::string& name) {
  struct Find {
    const std::string* name;
    bool found = false;
  } f{&name};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* ud) {
        auto* f = static_cast<Find*>(ud);
        const char* path = info->dlpi_name ? info->dlpi_name : "";
        const char* base = std::strrchr(path, '/');
        base = base ? base + 1 : path;
        if (*f->name == base) f->found = true;
        return f->found ? 1 : 0;
      },
      &f);
  return f.found;
}

}  // namespace platform
