// Fuzzes the EAP-TLS packet decoder and the reassembly of fragments. The
// input is a fragment size followed by packets, each as a 16-bit length and
// that many octets. Every decoded packet must encode again to the same
// fields, every reassembled message must respect its announced length and
// the 65,535-octet bound, and framing it again must reassemble to the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "common/utils/logger/log.h"
#include "talc-common/eaptls/packet.h"

using namespace eaptls;

namespace {

// Names the property that broke, so a crash report says which one.
#define Check(cond)                                                                        \
  do {                                                                                     \
    if (!(cond)) {                                                                         \
      std::fprintf(stderr, "eaptls_fuzz: check failed at line %d: %s\n", __LINE__, #cond); \
      std::abort();                                                                        \
    }                                                                                      \
  } while (0)

void Reframe(const Bytes& msg) {
  fragBuffer out;
  Check(static_cast<bool>(out.hold(msg)));
  fragBuffer in;
  for (int guard = 0; guard < 70000; ++guard) {
    Packet p = nextDataPacket(out, Code::Request, 1);
    auto wire = p.Encode();
    Check(static_cast<bool>(wire));
    Packet q;
    Check(static_cast<bool>(q.Decode(*wire)));
    auto st = reassemble(in, q);
    Check(static_cast<bool>(st));
    if (st->kind == ReassemblyStep::Message) {
      Check(st->message == msg);
      Check(out.empty());
      return;
    }
  }
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static bool init = [] {
    logger::SetLevel(logger::PanicLevel);
    return true;
  }();
  (void)init;
  if (size < 1) return 0;
  setMaxFragSize(static_cast<uint16_t>(1 + data[0] * 8));
  std::size_t off = 1;
  fragBuffer fb;
  while (off + 2 <= size) {
    std::size_t n = (std::size_t{data[off]} << 8) | data[off + 1];
    off += 2;
    if (n > size - off) n = size - off;
    const uint8_t* pkt = data + off;
    off += n;

    Packet p;
    if (!p.Decode(pkt, n)) continue;
    Check(p.Length <= n);
    auto enc = p.Encode();
    if (p.Code == Code::Request || p.Code == Code::Response || p.Code == Code::Success || p.Code == Code::Failure) {
      if (p.isSuccessFailure() && !p.Payload.empty()) {
        Check(!enc);
      } else {
        Check(static_cast<bool>(enc));
        Packet q;
        Check(static_cast<bool>(q.Decode(*enc)));
        Check(q.Code == p.Code && q.ID == p.ID && q.Payload == p.Payload);
      }
    } else {
      Check(!enc);
    }
    if (p.isSuccessFailure() || p.Flags.Has(Flags::S)) continue;

    if (!p.Flags.Has(Flags::M) && p.Length <= kHeaderLen) {
      if (fb.sending()) {
        Packet out = nextDataPacket(fb, Code::Response, p.ID);
        Check(out.Payload.size() <= kTLSLengthLen + maxFragSize());
        Check(static_cast<bool>(out.Encode()));
      }
      continue;
    }
    auto st = reassemble(fb, p);
    if (!st) {
      Check(fb.empty());
      continue;
    }
    if (st->kind == ReassemblyStep::Message) {
      Check(fb.empty());
      Check(st->message.size() <= kMaxTLSMessage);
      if (p.Flags.Has(Flags::L) || st->last) Check(st->total == 0 || st->message.size() == st->total);
      if (!st->message.empty()) Reframe(st->message);
      // Half the time, start sending the message back out (acknowledged later).
      if (!st->message.empty() && (p.ID & 1)) Check(static_cast<bool>(fb.hold(st->message)));
    } else {
      Check(!fb.empty() && fb.woff() <= fb.size());
    }
  }
  return 0;
}
