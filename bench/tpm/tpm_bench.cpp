// Seal and unseal latency of the secret store's key on a software TPM
// (swtpm started here on free ports).
#include <benchmark/benchmark.h>

#include "common/utils/logger/log.h"
#include "platform/tpm/testing/swtpm_peer.h"
#include "platform/tpm/tpm.h"
#include "ueapp/common/tpm/tpm.h"

namespace {

platform::tpm::SwtpmPeer& Peer() {
  logger::SetLevel(logger::WarnLevel);  // the operations' info records would dominate
  static platform::tpm::SwtpmPeer peer;
  return peer;
}

const tpm::Bytes kKeyHex(64, 'a');  // the size the secret store seals

void BM_SealV2(benchmark::State& state) {
  if (!Peer().Ok()) {
    state.SkipWithError(Peer().Error().c_str());
    return;
  }
  platform::tpm::SetTcti(Peer().Tcti());
  auto& conf = tpm::GetTpmConf(true);
  for (auto _ : state) {
    auto st = conf.SealV2("passcode", kKeyHex);
    if (!st) {
      state.SkipWithError(st.error().Text().c_str());
      break;
    }
  }
}
BENCHMARK(BM_SealV2)->Unit(benchmark::kMillisecond);

void BM_UnsealV2(benchmark::State& state) {
  if (!Peer().Ok()) {
    state.SkipWithError(Peer().Error().c_str());
    return;
  }
  platform::tpm::SetTcti(Peer().Tcti());
  auto& conf = tpm::GetTpmConf(true);
  if (!conf.SealV2("passcode", kKeyHex)) {
    state.SkipWithError("seal failed");
    return;
  }
  for (auto _ : state) {
    auto r = conf.UnsealV2("passcode");
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->data());
  }
}
BENCHMARK(BM_UnsealV2)->Unit(benchmark::kMillisecond);

}  // namespace
