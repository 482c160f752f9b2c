// Protect + unprotect of one NAS PDU per algorithm pair, and the raw
// algorithms beneath them. Items are PDUs; bytes are message octets.
#include <benchmark/benchmark.h>

#include <vector>

#include "common/utils/logger/log.h"
#include "talc-common/app-proto/cipint/cipint.pb.h"
#include "talc-common/crypto/aes.h"
#include "talc-common/crypto/nas_security.h"
#include "talc-common/crypto/snow3g/snow3g.h"

namespace {

using talc::common::TalcCipIntMsgType;

cipint::NasEncDecReq request(int ia, int ea) {
  cipint::NasEncDecReq r;
  r.set_sechdrtype(cipint::IntProtAndCiph);
  r.set_count(0x00012345);
  r.set_bearerid(cipint::Bearer3GPP);
  r.set_intalgo(static_cast<cipint::IntAlgo>(ia));
  r.set_encalgo(static_cast<cipint::EncAlgo>(ea));
  r.set_knasint("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
  r.set_knasenc("00112233445566778899aabbccddeeff");
  return r;
}

std::vector<uint8_t> message(std::size_t n) {
  std::vector<uint8_t> m(n);
  for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<uint8_t>(i * 31 + 7);
  return m;
}

// Arguments: integrity algorithm, ciphering algorithm, message octets.
void BM_ProtectUnprotect(benchmark::State& state) {
  logger::SetLevel(logger::ErrorLevel);
  const auto req = request(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const auto msg = message(static_cast<std::size_t>(state.range(2)));
  for (auto _ : state) {
    auto pdu = talc::crypto::NasEncodeDecode(&req, TalcCipIntMsgType::CipIntMsgTypeEncUL, msg);
    auto back = talc::crypto::NasEncodeDecode(&req, TalcCipIntMsgType::CipIntMsgTypeDecUL, *pdu.Bytes);
    if (back.Status != cipint::Ok) state.SkipWithError("round trip failed");
    benchmark::DoNotOptimize(back.Bytes);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(2));
  state.SetLabel(fmt::format("NIA{}/NEA{}", state.range(0), state.range(1)));
}

// Every pair that protects something: NIA0/NEA0 leaves the message as it is.
void pairs(benchmark::internal::Benchmark* b) {
  for (int ia : {0, 1, 2}) {
    for (int ea : {0, 1, 2}) {
      if (ia == 0 && ea == 0) continue;
      for (int n : {100, 1500}) b->Args({ia, ea, n});
    }
  }
}
BENCHMARK(BM_ProtectUnprotect)->Apply(pairs);

void BM_Snow3gF8(benchmark::State& state) {
  const std::vector<uint8_t> key(16, 0x42);
  auto buf = message(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto ok = talc::snow3g::Encrypt(key, 1, 1, 0, buf, static_cast<uint32_t>(buf.size() * 8));
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Snow3gF8)->Arg(100)->Arg(1500)->Arg(16384);

void BM_Snow3gF9(benchmark::State& state) {
  const std::vector<uint8_t> key(16, 0x42);
  const auto buf = message(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto mac = talc::snow3g::CalculateMac(key, 1, 1u << 27, 0, buf, buf.size() * 8);
    benchmark::DoNotOptimize(mac);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Snow3gF9)->Arg(100)->Arg(1500)->Arg(16384);

void BM_AesCtr(benchmark::State& state) {
  const std::vector<uint8_t> key(16, 0x42);
  const std::array<uint8_t, 16> iv{};
  const auto buf = message(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto out = talc::crypto::AesCtr(key, iv, buf);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AesCtr)->Arg(100)->Arg(1500)->Arg(16384);

void BM_AesCmac(benchmark::State& state) {
  const std::vector<uint8_t> key(16, 0x42);
  const auto buf = message(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto tag = talc::crypto::AesCmac(key, {buf});
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AesCmac)->Arg(100)->Arg(1500)->Arg(16384);

}  // namespace
