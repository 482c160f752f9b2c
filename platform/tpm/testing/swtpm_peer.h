// A software TPM for tests and benchmarks: swtpm on two free, consecutive
// ports of 127.0.0.1 (commands and control), with its state in a fresh
// folder. Stopped (by its process id) when the object goes.
#pragma once

#include <string>

namespace platform::tpm {

class SwtpmPeer {
 public:
  SwtpmPeer();  // starts it; Ok() tells whether it runs
  ~SwtpmPeer();
  SwtpmPeer(const SwtpmPeer&) = delete;
  SwtpmPeer& operator=(const SwtpmPeer&) = delete;

  bool Ok() const { return pid_ > 0; }
  const std::string& Error() const { return error_; }
  // "swtpm:host=127.0.0.1,port=<port>" for SetTcti / TPM2TOOLS_TCTI.
  std::string Tcti() const;
  int Port() const { return port_; }
  void Stop();

 private:
  int pid_ = -1;
  int port_ = 0;
  std::string dir_;
  std::string error_;
};

}  // namespace platform::tpm
