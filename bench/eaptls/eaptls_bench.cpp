// Costs of the EAP-TLS peer: framing and reassembly of a 3000-octet flight,
// and whole handshakes through ProcessPacket against the in-process
// OpenSSL authenticator.
#include <benchmark/benchmark.h>

#include "common/utils/logger/log.h"
#include "talc-common/eaptls/testing/authenticator.h"
#include "talc-common/eaptls/eaptls.h"
#include "tools/testpeers/testpki.h"

using namespace eaptls;

static void BM_FrameAndReassemble3000(benchmark::State& state) {
  Bytes msg(3000, 0x16);
  for (auto _ : state) {
    fragBuffer out, in;
    (void)out.hold(msg);
    Bytes result;
    while (!out.empty()) {
      auto wire = nextDataPacket(out, Code::Request, 1).Encode();
      Packet p;
      (void)p.Decode(*wire);
      auto st = reassemble(in, p);
      if (st->kind == ReassemblyStep::Message) result = std::move(st->message);
    }
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_FrameAndReassemble3000);

static void BM_Handshake(benchmark::State& state) {
  logger::SetLevel(logger::ErrorLevel);
  static auto ca = testpki::MakeCA("Operator CA");
  static auto client = testpki::MakeCert(ca, testpki::CertOptions{.cn = "ue", .serial = 2, .clientAuth = true});
  static auto server = testpki::MakeCert(ca, testpki::CertOptions{.cn = "ausf", .serial = 3, .serverAuth = true});
  const bool tls13 = state.range(0) == 13;
  ConfigV2 cfg{.MinVersion = "tls1_2",
               .MaxVersion = tls13 ? "tls1_3" : "tls1_2",
               .KeyBytes = testpki::ToBytes(client.keyPem()),
               .CertBytes = testpki::ToBytes(client.certPem()),
               .CABytes = testpki::ToBytes(ca.certPem()),
               .FragmentSize = 1200};
  for (auto _ : state) {
    auto peer = CreatePeerV2(PackageType::Native, cfg);
    (void)(*peer)->Handshake();
    testauth::Options o;
    o.server = server;
    o.clientCA = ca;
    o.maxVersion = tls13 ? TLS1_3_VERSION : TLS1_2_VERSION;
    testauth::Authenticator auth(o);
    Bytes req = auth.Start(1);
    while (req[0] == 1) req = auth.Next((*peer)->ProcessPacket(req).packet);
    (void)(*peer)->ProcessPacket(req);
    if (!(*peer)->HandshakeComplete()) state.SkipWithError("handshake failed");
    benchmark::DoNotOptimize((*peer)->CalculateEMSK());
  }
}
BENCHMARK(BM_Handshake)->Arg(12)->Arg(13)->Unit(benchmark::kMillisecond);
