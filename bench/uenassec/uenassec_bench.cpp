// Protect (uplink) + unprotect (downlink) of one NAS message through the UE
// session's security context (hexadecimal keys, COUNT handling and the
// request built per call) against the bare NasEncodeDecode calls on a ready
// request, timed side by side in the same iterations. Counters: ctx_ns and
// bare_ns per round trip, and their ratio (the limit is 1.25).
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "common/utils/logger/log.h"
#include "talc-common/app-proto/cipint/cipint.pb.h"
#include "talc-common/crypto/nas_security.h"
#include "ueapp/app/secctxt.h"

namespace {

using talc::common::TalcCipIntMsgType;
using Clock = std::chrono::steady_clock;

const char* kKamf = "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";

std::vector<uint8_t> Message(std::size_t n) {
  std::vector<uint8_t> m(n);
  m[0] = 0x7E;
  m[1] = 0x00;
  m[2] = 0x67;
  for (std::size_t i = 3; i < n; ++i) m[i] = static_cast<uint8_t>(i * 31 + 7);
  return m;
}

// Arguments: algorithm (1: NEA1/NIA1, 2: NEA2/NIA2), message octets.
void BM_ContextAgainstBare(benchmark::State& state) {
  logger::SetLevel(logger::ErrorLevel);
  const auto alg = static_cast<uint8_t>(state.range(0));
  const auto msg = Message(static_cast<std::size_t>(state.range(1)));
  app::SecCtxt ctx;
  ctx.Kamf = kKamf;
  ctx.SecAlgos = {alg, alg};
  ctx.deriveAlgKey();
  ctx.SecCtxtCreated = true;

  cipint::NasEncDecReq req;
  req.set_sechdrtype(cipint::IntProtAndCiph);
  req.set_count(0);
  req.set_bearerid(cipint::Bearer3GPP);
  req.set_intalgo(static_cast<cipint::IntAlgo>(alg));
  req.set_encalgo(static_cast<cipint::EncAlgo>(alg));
  req.set_knasint(ctx.KnasInt);
  req.set_knasenc(ctx.KnasEnc);
  // A downlink PDU with COUNT 0, as the network protects it.
  const auto dl = talc::crypto::NasEncodeDecode(&req, TalcCipIntMsgType::CipIntMsgTypeEncDL, msg);
  if (!dl.Bytes) {
    state.SkipWithError("no downlink PDU");
    return;
  }

  Clock::duration ctxTime{}, bareTime{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto up = talc::crypto::NasEncodeDecode(&req, TalcCipIntMsgType::CipIntMsgTypeEncUL, msg);
    auto down = talc::crypto::NasEncodeDecode(&req, TalcCipIntMsgType::CipIntMsgTypeDECDL, *dl.Bytes);
    auto t1 = Clock::now();
    // The same downlink PDU each time: the context forgets it was taken.
    ctx.DLNasCount = {};
    ctx.DLCountAccepted = false;
    auto t2 = Clock::now();
    auto cup = ctx.Protect(msg);
    auto cdown = ctx.Unprotect(*dl.Bytes);
    auto t3 = Clock::now();
    if (!up.Bytes || !down.Bytes || !cup || !cdown) {
      state.SkipWithError("round trip failed");
      return;
    }
    benchmark::DoNotOptimize(down.Bytes);
    benchmark::DoNotOptimize(cdown);
    bareTime += t1 - t0;
    ctxTime += t3 - t2;
  }
  const double n = static_cast<double>(state.iterations());
  const double ctxNs = std::chrono::duration<double, std::nano>(ctxTime).count() / n;
  const double bareNs = std::chrono::duration<double, std::nano>(bareTime).count() / n;
  state.counters["ctx_ns"] = ctxNs;
  state.counters["bare_ns"] = bareNs;
  state.counters["ratio"] = bareNs > 0 ? ctxNs / bareNs : 0;
  state.SetLabel(fmt::format("NEA{}/NIA{} {} octets (limit 1.25x)", alg, alg, state.range(1)));
}
BENCHMARK(BM_ContextAgainstBare)->Args({2, 20})->Args({2, 200})->Args({1, 20})->Args({1, 200});

}  // namespace
