// Decoding and encoding of a PDU Session Establishment Accept that carries
// QoS rules, a flow description, the PDU address, DNS servers and the DNN.
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/utils/logger/log.h"
#include "parsers/nas/parser.h"
#include "parsers/nas/pdu_session.h"
#include "parsers/nas/sm_ies.h"

namespace {

// The decoders log every ePCO container at info level; the figures are taken
// with the codec's own lines off, as a service running at warning level.
void Quiet() { logger::SetLevel(logger::WarnLevel); }

nas::PduSessionEstAccept MakeAccept(int rules) {
  nas::PduSessionEstAccept a;
  a.PduSessType = nas::PduSessionTypeIPv4;
  a.SscMode = 1;
  for (int i = 0; i < rules; ++i) {
    nas::QosRulesItem r;
    r.RuleID = static_cast<uint8_t>(i + 1);
    r.OpCode = nas::RuleOpCreate;
    r.DQRBit = i == 0 ? 1 : 0;
    r.PFCount = 2;
    r.PFList.push_back(
        nas::PF{.PFDir = 2, .PFId = 1, .PFCont = {0x10, 10, static_cast<uint8_t>(i), 0, 0, 255, 255, 0, 0}});
    r.PFList.push_back(nas::PF{.PFDir = 1, .PFId = 2, .PFCont = {0x50, 0x01, 0xBB}});
    r.Precedence = static_cast<uint8_t>(10 + i);
    r.Qfi = static_cast<uint8_t>(1 + i % 8);
    a.AuthQosRules.QosRules.push_back(std::move(r));
  }
  a.SessionAmbr = {.UnitDownlink = 6, .AmbrDownlink = 1000, .UnitUplink = 6, .AmbrUplink = 500};
  a.PduAddr = nas::PduAddress{.PduSessionType = 1, .Ipv4Addr = "10.45.0.2"};
  a.SNssai = nas::SNssai{.Sst = 1, .IsSdPres = true, .Sd = 1};
  nas::QosDescItem flow;
  flow.Qfi = 1;
  flow.OpCode = nas::QosDescOpCreate;
  flow.Ebit = 1;
  flow.NumParams = 1;
  flow.Params.push_back(nas::QosDescParameters{.ParamID = 1, .ParamContent = {0x09}});
  a.QosDesc = nas::QosDescription{{flow}};
  nas::ExtendedProtocolConfigOptionsNWToMS pco;
  pco.AdditionalParamList.push_back({.ContainerID = nas::ContainerDnsServerIPv4, .ContainerContent = {8, 8, 8, 8}});
  pco.AdditionalParamList.push_back({.ContainerID = nas::ContainerDnsServerIPv4, .ContainerContent = {1, 1, 1, 1}});
  a.ExtPco = pco;
  a.Dnn = nas::DNN{"internet"};
  return a;
}

std::vector<uint8_t> EncodeAccept(int rules) {
  nas::Parser p;
  nas::Message m{nas::Header{nas::kEpd5GSM, 1, 1, nas::NAS_PDU_SESS_EST_ACPT},
                 std::make_unique<nas::PduSessionEstAccept>(MakeAccept(rules))};
  return p.Encode(nullptr, m).value();
}

void BM_DecodeEstablishmentAccept(benchmark::State& state) {
  Quiet();
  const std::vector<uint8_t> wire = EncodeAccept(static_cast<int>(state.range(0)));
  nas::Parser p;
  for (auto _ : state) {
    auto m = p.Decode(nullptr, wire);
    if (!m) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
  state.counters["octets"] = static_cast<double>(wire.size());
}
BENCHMARK(BM_DecodeEstablishmentAccept)->Arg(1)->Arg(4)->Arg(16);

void BM_EncodeEstablishmentAccept(benchmark::State& state) {
  Quiet();
  nas::Parser p;
  nas::Message m{nas::Header{nas::kEpd5GSM, 1, 1, nas::NAS_PDU_SESS_EST_ACPT},
                 std::make_unique<nas::PduSessionEstAccept>(MakeAccept(static_cast<int>(state.range(0))))};
  for (auto _ : state) {
    auto wire = p.Encode(nullptr, m);
    if (!wire) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(wire);
  }
}
BENCHMARK(BM_EncodeEstablishmentAccept)->Arg(1)->Arg(4)->Arg(16);

void BM_DecodeQosRules(benchmark::State& state) {
  Quiet();
  const nas::PduSessionEstAccept a = MakeAccept(static_cast<int>(state.range(0)));
  std::vector<uint8_t> buf(2048);
  const size_t n = a.AuthQosRules.Encode(buf, 0).value();
  buf.resize(n);
  for (auto _ : state) {
    nas::QosRules r;
    auto used = r.Decode(buf);
    if (!used) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DecodeQosRules)->Arg(1)->Arg(16);

// A DNN of digits alone (length octet, then N digits): the decoder must not try
// the many splits of such a value one by one, so the time grows with N alone.
void BM_DecodeAllDigitDnn(benchmark::State& state) {
  Quiet();
  std::vector<uint8_t> in(static_cast<size_t>(state.range(0)) + 1, '1');
  in[0] = static_cast<uint8_t>(state.range(0));
  for (auto _ : state) {
    nas::DNN d;
    auto used = d.Decode(in);
    if (!used) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DecodeAllDigitDnn)->Arg(16)->Arg(64)->Arg(255);

}  // namespace
