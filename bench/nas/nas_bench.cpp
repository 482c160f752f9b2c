// NAS codec throughput: whole messages through the parser and SUCI conversions.
#include <benchmark/benchmark.h>

#include "bench/nas/messages.h"
#include "common/utils/logger/log.h"
#include "parsers/nas/utils.h"

namespace {

// Times whole-message coding through nas::Parser and, apart from it, the SUCI conversions alone.
// This initialiser runs before main and raises the log threshold to errors, so that lower-level
// lines stay out of the figures. The benchmarks prepare their input ahead of the loop where they
// need any, so only the conversion and the handling of its result are timed.
const bool kQuiet = [] {
  logger::SetLevel(logger::ErrorLevel);
  return true;
}();

using namespace nasbench;

void Encode(benchmark::State& st, nas::Message (*make)()) {
  nas::Parser p;
  auto m = make();
  for (auto _ : st) {
    auto out = p.Encode(nullptr, m);
    benchmark::DoNotOptimize(out);
  }
}

void Decode(benchmark::State& st, nas::Message (*make)()) {
  nas::Parser p;
  // Encoded once, outside the timed loop; the iterations then parse these same octets.
  auto wire = *p.Encode(nullptr, make());
  for (auto _ : st) {
    auto m = p.Decode(nullptr, wire);
    benchmark::DoNotOptimize(m);
  }
}

// The second argument only labels the run, as Decode/RegistrationRequestSuciOnly; the third is the
// builder passed as make.
BENCHMARK_CAPTURE(Decode, RegistrationRequestSuciOnly, RegistrationRequestSuciOnly);
BENCHMARK_CAPTURE(Decode, DeregistrationRequestSuciOnly, DeregistrationRequestSuciOnly);
BENCHMARK_CAPTURE(Encode, RegistrationRequest, RegistrationRequest);
BENCHMARK_CAPTURE(Decode, RegistrationRequest, RegistrationRequest);
BENCHMARK_CAPTURE(Encode, AuthenticationRequest, AuthenticationRequest);
BENCHMARK_CAPTURE(Decode, AuthenticationRequest, AuthenticationRequest);
BENCHMARK_CAPTURE(Encode, SecurityModeCommand, SecurityModeCommand);
BENCHMARK_CAPTURE(Decode, SecurityModeCommand, SecurityModeCommand);

void SuciToNas(benchmark::State& st) {
  nas::MobileID id{1, "suci-0-208-93-0000-0-0-0000000001"};
  std::vector<uint8_t> buf(64);
  for (auto _ : st) {
    auto n = id.Encode(buf, 0);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(SuciToNas);

void SuciFromNas(benchmark::State& st) {
  nas::MobileID id{1, "suci-0-208-93-0000-0-0-0000000001"};
  std::vector<uint8_t> buf(64);
  size_t n = *id.Encode(buf, 0);
  for (auto _ : st) {
    // A new object per iteration keeps one decode's result from reaching the next; its
    // construction and destruction are timed too.
    nas::MobileID back;
    // Only the n octets written are passed, since the rest of the 64-octet buffer is zero filler
    // and not part of the identity.
    auto r = back.Decode(std::span<const uint8_t>(buf).first(n));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(SuciFromNas);

void SuciOpenApiText(benchmark::State& st) {
  for (auto _ : st) {
    auto s = nas::ConvertMobileIdInOpenApiFormat("208f93000000000000000001");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(SuciOpenApiText);

}  // namespace
