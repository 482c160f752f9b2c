#include "parsers/nas/nas_transport.h"

#include "parsers/nas/body.h"

namespace nas {

namespace {

// The head both transports share: payload type, payload container, PDU session ID.
base::Status EncodeHead(Writer& w, PayloadType type, const ByteBuffer& payload, uint8_t sessId) {
  if (type == 0 || payload.empty()) {
    logger::Error("Mandatory Param Missing");
    return base::Fail(talerrors::ErrMandParamMissing);
  }
  NAS_TRY(w.Put(type & 0x0F));
  NAS_TRY(w.Add(payload.Encode(w.Rest(), 0)));
  NAS_TRY(w.Put(0x12));
  return w.Put(sessId);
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

// The PDU session ID element (0x12) of the walk.
base::Result<size_t> DecodeSessId(std::span<const uint8_t> after, uint8_t& sessId) {
  auto r = DecodeOctet(after, sessId);
  if (r) logger::Infof("Received PduSessID:{}", sessId);
  return r;
}

}  // namespace

base::Result<size_t> ULNasTransport::Encode(Span*, std::span<uint8_t> buf) const {
  NAS_TRACE("ULNasTransport", "Encode");
  Writer w(buf);
  NAS_TRY(EncodeHead(w, PayloadType, Payload, PduSessID));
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
  return WalkMmIes(NAS_ULNAS_TRANSPORT, body.subspan(*n), [&](uint8_t iei, std::span<const uint8_t> after) {
    switch (iei) {
      case 0x12: return Used(DecodeSessId(after, PduSessID));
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
  NAS_TRY(EncodeHead(w, PayloadType, Payload, PduSessID));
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
  return WalkMmIes(NAS_DLNAS_TRANSPORT, body.subspan(*n), [&](uint8_t iei, std::span<const uint8_t> after) {
    switch (iei) {
      case 0x12: return Used(DecodeSessId(after, PduSessID));
      case 0x58: {
        auto r = DecodeOctet(after, MMCause);
        if (r) logger::Infof("Received MMCause:{}", MMCause);
        return Used(r);
      }
      default: return NotMine();
    }
  });
}

}  // namespace nas
