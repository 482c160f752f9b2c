// The service's parts and what each of them reaches of the others, built in
// one place. The program installs Root::Program(), bound to the service's own
// functions, before anything starts; a test builds a root with stand-ins for
// the parts it does not run for real and installs it for its span
// (ScopedRoot). A part that a root leaves empty is skipped where it is used.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/base/error.h"

namespace talue {

struct Root {
  // Session control (sessionctl.cpp) as the commands reach it.
  struct SessionControl {
    // The user and the server a sign-in chose; fails when the record could
    // not be stored.
    std::function<base::Status(const std::string& workspace, const std::string& supi, const std::string& username,
                               const std::string& server)>
        Config;
  } session;

  // The user certificate's enrolment that GetUserCertificate starts, with
  // its transaction id (talue/common/certcmd.cpp).
  std::function<void(const std::string& transId)> EnrolUserCert;

  // The program's root: every part bound to the service's own functions.
  static Root Program();
};

// The root in force (the program's until one is installed).
std::shared_ptr<const Root> CurrentRoot();
void InstallRoot(Root root);

// Installs a root for a scope and puts the former one back at its end.
class ScopedRoot {
 public:
  explicit ScopedRoot(Root root);
  ~ScopedRoot();
  ScopedRoot(const ScopedRoot&) = delete;
  ScopedRoot& operator=(const ScopedRoot&) = delete;

 private:
  std::shared_ptr<const Root> former_;
};

}  // namespace talue
