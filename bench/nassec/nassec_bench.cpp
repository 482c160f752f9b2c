// Protect + unprotect of one NAS PDU per algorithm pair, and the raw
// algorithms beneath them. Items are PDUs; bytes are message octets. For
// NIA2 + NEA2 the same round trip is also timed beside OpenSSL's EVP calls
// with both keys set once (the least such a round trip can cost), in the
// same iterations: "ours_ns", "evp_ns" and "rate_to_evp" (our rate over its).
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstring>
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

// The round trip of BM_ProtectUnprotect for NIA2 + NEA2 written directly on
// EVP with the keys set once: cipher, MAC over sequence number and ciphertext;
// then check the MAC and decipher.
struct EvpRoundTrip {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  EVP_MAC_CTX* cmac = EVP_MAC_CTX_new(mac);
  uint8_t encKey[16], intKey[16];

  EvpRoundTrip() {
    std::memcpy(encKey, "\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);
    std::memcpy(intKey, "\x0f\x1e\x2d\x3c\x4b\x5a\x69\x78\x87\x96\xa5\xb4\xc3\xd2\xe1\xf0", 16);
    EVP_EncryptInit_ex2(enc, cipher, encKey, nullptr, nullptr);
    char cbc[] = "AES-128-CBC";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cbc, 0), OSSL_PARAM_construct_end()};
    EVP_MAC_init(cmac, intKey, 16, params);
  }
  ~EvpRoundTrip() {
    EVP_MAC_CTX_free(cmac);
    EVP_MAC_free(mac);
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_free(cipher);
  }
  void Ctr(uint32_t count, uint8_t dir, const uint8_t* in, std::size_t n, uint8_t* out) {
    uint8_t iv[16] = {uint8_t(count >> 24), uint8_t(count >> 16), uint8_t(count >> 8), uint8_t(count),
                      uint8_t((1 << 3) | (dir << 2))};
    int len = 0;
    EVP_EncryptInit_ex2(enc, nullptr, nullptr, iv, nullptr);
    EVP_EncryptUpdate(enc, out, &len, in, static_cast<int>(n));
  }
  void Mac(uint32_t count, uint8_t dir, const uint8_t* in, std::size_t n, uint8_t out[16]) {
    const uint8_t head[8] = {uint8_t(count >> 24), uint8_t(count >> 16), uint8_t(count >> 8), uint8_t(count),
                             uint8_t((1 << 3) | (dir << 2))};
    std::size_t len = 0;
    EVP_MAC_init(cmac, nullptr, 0, nullptr);
    EVP_MAC_update(cmac, head, sizeof head);
    EVP_MAC_update(cmac, in, n);
    EVP_MAC_final(cmac, out, &len, 16);
  }
  // Protect uplink, then unprotect it; false when the MAC does not match.
  // Kept out of line so that an instruction count (callgrind) shows it
  // beside NasEncodeDecode.
  __attribute__((noinline)) bool Run(const std::vector<uint8_t>& msg, std::vector<uint8_t>& pdu, std::vector<uint8_t>& back) {
    const uint32_t count = 0x00012345;
    pdu.resize(7 + msg.size());
    pdu[0] = 0x7E;
    pdu[1] = 2;
    pdu[6] = static_cast<uint8_t>(count);
    Ctr(count, 0, msg.data(), msg.size(), pdu.data() + 7);
    uint8_t tag[16];
    Mac(count, 0, pdu.data() + 6, pdu.size() - 6, tag);
    std::memcpy(pdu.data() + 2, tag, 4);
    uint8_t check[16];
    Mac(count, 0, pdu.data() + 6, pdu.size() - 6, check);
    if (std::memcmp(check, pdu.data() + 2, 4) != 0) return false;
    back.resize(pdu.size() - 7);
    Ctr(count, 0, pdu.data() + 7, back.size(), back.data());
    return true;
  }
};

// Argument: message octets. NIA2 + NEA2 through the library beside the
// bare EVP round trip, alternating within each iteration.
void BM_ProtectUnprotectBesideEvp(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  logger::SetLevel(logger::ErrorLevel);
  const auto req = request(2, 2);
  const auto msg = message(static_cast<std::size_t>(state.range(0)));
  EvpRoundTrip evp;
  std::vector<uint8_t> pdu, back;
  Clock::duration ours{}, peer{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto p = talc::crypto::NasEncodeDecode(&req, TalcCipIntMsgType::CipIntMsgTypeEncUL, msg);
    auto b = talc::crypto::NasEncodeDecode(&req, TalcCipIntMsgType::CipIntMsgTypeDecUL, *p.Bytes);
    auto t1 = Clock::now();
    const bool ok = evp.Run(msg, pdu, back);
    auto t2 = Clock::now();
    if (b.Status != cipint::Ok || !ok || *b.Bytes != back || *p.Bytes != pdu) {
      state.SkipWithError("round trips differ or failed");
      return;
    }
    benchmark::DoNotOptimize(b.Bytes);
    ours += t1 - t0;
    peer += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  const double oursNs = std::chrono::duration<double, std::nano>(ours).count() / n;
  const double evpNs = std::chrono::duration<double, std::nano>(peer).count() / n;
  state.counters["ours_ns"] = oursNs;
  state.counters["evp_ns"] = evpNs;
  state.counters["rate_to_evp"] = oursNs > 0 ? evpNs / oursNs : 0;
  state.SetLabel(fmt::format("NIA2/NEA2 {} octets", state.range(0)));
}
BENCHMARK(BM_ProtectUnprotectBesideEvp)->Arg(100)->Arg(1500);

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
