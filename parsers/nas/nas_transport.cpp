#include "parsers/nas/nas_transport.h"

#include "parsers/nas/body.h"

namespace nas {

namespace {

base::Status EncodePayload(Writer& w, PayloadType type, const ByteBuffer& payload) {
  if (type == 0 || payload.empty()) {
    logger::Error("Mandatory Param Missing");
    return base::Fail(talerrors::ErrMandParamMissing);
  }
  NAS_TRY(w.Put(type & 0x0F));
  return w.Add(payload.Encode(w.Rest(), 0));
}

base::Result<size_t> DecodePayload(Span* span, std::span<const uint8_t> body, const char* name, PayloadType& type,
                                   ByteBuffer& payload) {
  NAS_TRY(NonEmptyBody(body, name));
  type = body[0] & 0x0F;
  logger::Infof("Received PayloadType:{}", type);
  auto r = payload.Decode(body.subspan(1));
  if (!r) {
    logger::Error("Payload:Decode Failed");
    LogEventSpan(span, "Payload:Decode Failed");
    return base::Fail(r.error());
  }
  return 1 + *r;
}

}  // namespace

base::Result<size_t> ULNasTransport::Encode(Span*, std::span<uint8_t> buf) const {
  NAS_TRACE("ULNasTransport", "Encode");
  Writer w(buf);
  NAS_TRY(EncodePayload(w, PayloadType, Payload));
  NAS_TRY(w.Put(0x12));
  NAS_TRY(w.Put(PduSessID));
  if (ReqType != 0) NAS_TRY(w.Put(static_cast<uint8_t>(0x80 | ReqType)));
  if (SNssai) {
    if (auto s = w.Add(SNssai->Encode(w.Rest(), 0x22)); !s) {
      logger::Error("SNssai Encode failed");
      return EncodeFailed();
    }
  }
  if (!DNN.empty()) {
    if (auto s = w.Add(DNN.Encode(w.Rest(), 0x25)); !s) {
      logger::Error("DNN Encode failed");
      return EncodeFailed();
    }
  }
  return w.Size();
}

base::Status ULNasTransport::Decode(Span* span, std::span<const uint8_t> body) {
  NAS_TRACE("ULNasTransport", "Decode");
  auto n = DecodePayload(span, body, "ULNasTransport", PayloadType, Payload);
  if (!n) return base::Fail(n.error());
  return WalkIes(body.subspan(*n), [&](uint8_t iei, std::span<const uint8_t> after) {
    switch (iei) {
      case 0x12: {
        auto r = DecodeOctet(after, PduSessID);
        if (r) logger::Infof("Received PduSessID:{}", PduSessID);
        return Used(r);
      }
      case 0x22: {
        nas::SNssai s;
        auto r = s.Decode(after);
        if (!r) {
          logger::Errorf("SNssai:Decode failed: {}", r.error());
          LogErrorSpan(span, r.error(), "SNssai:Decode failed");
        } else {
          SNssai = s;
        }
        return Used(r);
      }
      case 0x25: {
        auto r = DNN.Decode(after);
        if (!r) {
          logger::Errorf("DNN:Decode failed: {}", r.error());
          LogErrorSpan(span, r.error(), "DNN:Decode failed");
        }
        return Used(r);
      }
      default:
        if ((iei >> 4) == 0x8) {
          ReqType = iei & 0x0F;
          return Used(0);
        }
        return NotMine();
    }
  });
}

base::Result<size_t> DLNasTransport::Encode(Span*, std::span<uint8_t> buf) const {
  NAS_TRACE("DLNasTransport", "Encode");
  Writer w(buf);
  NAS_TRY(EncodePayload(w, PayloadType, Payload));
  NAS_TRY(w.Put(0x12));
  NAS_TRY(w.Put(PduSessID));
  if (MMCause != 0) {
    NAS_TRY(w.Put(0x58));
    NAS_TRY(w.Put(MMCause));
  }
  return w.Size();
}

base::Status DLNasTransport::Decode(Span* span, std::span<const uint8_t> body) {
  NAS_TRACE("DLNasTransport", "Decode");
  auto n = DecodePayload(span, body, "DLNasTransport", PayloadType, Payload);
  if (!n) return base::Fail(n.error());
  return WalkIes(body.subspan(*n), [&](uint8_t iei, std::span<const uint8_t> after) {
    switch (iei) {
      case 0x12: {
        auto r = DecodeOctet(after, PduSessID);
        if (r) logger::Infof("Received PduSessID:{}", PduSessID);
        return Used(r);
      }
      case 0x58: {
        auto r = DecodeOctet(after, MMCause);
        if (r) logger::Infof("Received MMCause:{}", MMCause);
        return Used(r);
      }
      default:
        return NotMine();
    }
  });
}

}  // namespace nas
