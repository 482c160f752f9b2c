// The time the UE session spends in its own cryptography: MILENAGE, the key
// derivations, NAS protection and the EAP-TLS handshake. Each such step runs
// inside a Section; the sections' real time is summed process-wide (a
// section inside another counts once), so that the road benchmark can tell
// a registration's crypto from its waiting. Two clock reads per step.
//
//   { cryptotime::Section s; return SecCtxt->Protect(pdu); }
//   auto spent = cryptotime::Total();
#pragma once

#include <chrono>

namespace app::cryptotime {

class Section {
 public:
  Section();
  ~Section();
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;

 private:
  std::chrono::steady_clock::time_point start_;
  bool outer_;
};

// The sum of every finished section so far.
std::chrono::nanoseconds Total();

}  // namespace app::cryptotime
