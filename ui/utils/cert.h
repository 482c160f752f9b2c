// The built-in certificate files. This build behaves as the Windows one:
// the copy completes at once, asks for no folder and writes nothing, and the
// program carries no certificate table and no private key; the client's
// certificate comes from the service's own enrolment.
#pragma once

namespace ui {

class Cert {
 public:
  static void copyCertToDir();
};

}  // namespace ui
