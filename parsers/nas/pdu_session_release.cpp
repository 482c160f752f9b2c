#include "common/utils/logger/log.h"
#include "parsers/nas/codec.h"
#include "parsers/nas/pdu_session.h"
#include "parsers/nas/sm_body.h"

namespace nas {

using smbody::DecodeOctetInto;
using smbody::DecodeUePco;
using smbody::NonEmpty;
using smbody::PutOptional;
using smbody::SkipElement;

namespace {

// Release request and release complete: an optional cause; the UE's options
// are read but never written.
base::Result<size_t> EncodeOptionalCause(std::span<uint8_t> buf, const std::optional<SmCause>& cause) {
  if (!cause) return 0;
  return EncodeSmCause(buf, *cause, IeiSmCause);
}

base::Status DecodeUeBody(Span* span, std::span<const uint8_t> body, std::optional<SmCause>& cause,
                          std::optional<ExtendedProtocolConfigOptionsMSToNW>& pco) {
  return WalkIes(body, [&](uint8_t iei, std::span<const uint8_t> after) {
    if (iei == IeiSmCause) {
      auto r = DecodeOctetInto(after, cause);
      if (r) logger::Infof("Received SmCause:{}", static_cast<unsigned>(*cause));
      return Used(r);
    }
    if (iei == IeiExtPco) return Used(DecodeUePco(span, body.size(), after, pco));
    return SkipElement(iei, after);
  });
}

// Release reject and release command: the cause and the network's options.
base::Result<size_t> EncodeNetworkBody(std::span<uint8_t> buf, SmCause cause,
                                       const std::optional<ExtendedProtocolConfigOptionsNWToMS>& pco) {
  Writer w(buf);
  NAS_TRY(w.Add(EncodeSmCause(w.Rest(), cause, 0)));
  NAS_TRY(PutOptional(w, pco, [](const ExtendedProtocolConfigOptionsNWToMS& v, auto b) { return v.Encode(b); }));
  return w.Size();
}

}  // namespace

base::Result<size_t> PduSessionRelReq::Encode(Span*, std::span<uint8_t> buf) const {
  NAS_TRACE("PduSessionRelReq", "Encode");
  return EncodeOptionalCause(buf, X5GSMCause);
}

base::Status PduSessionRelReq::Decode(Span* span, std::span<const uint8_t> body) {
  NAS_TRACE("PduSessionRelReq", "Decode");
  return DecodeUeBody(span, body, X5GSMCause, ExtPco);
}

base::Result<size_t> PduSessionRelCmpl::Encode(Span*, std::span<uint8_t> buf) const {
  NAS_TRACE("PduSessionRelCmpl", "Encode");
  return EncodeOptionalCause(buf, X5GSMCause);
}

base::Status PduSessionRelCmpl::Decode(Span* span, std::span<const uint8_t> body) {
  NAS_TRACE("PduSessionRelCmpl", "Decode");
  return DecodeUeBody(span, body, X5GSMCause, ExtPco);
}

base::Result<size_t> PduSessionRelRej::Encode(Span*, std::span<uint8_t> buf) const {
  NAS_TRACE("PduSessionRelRej", "Encode");
  return EncodeNetworkBody(buf, X5GSMCause, ExtPco);
}

base::Status PduSessionRelRej::Decode(Span*, std::span<const uint8_t> body) {
  NAS_TRACE("PduSessionRelRej", "Decode");
  NAS_TRY(NonEmpty(body, "PduSessionRelRej"));
  X5GSMCause = SmCause(body[0]);
  return {};
}

base::Result<size_t> PduSessionRelCmd::Encode(Span*, std::span<uint8_t> buf) const {
  NAS_TRACE("PduSessionRelCmd", "Encode");
  return EncodeNetworkBody(buf, X5GSMCause, ExtPco);
}

base::Status PduSessionRelCmd::Decode(Span*, std::span<const uint8_t> body) {
  NAS_TRACE("PduSessionRelCmd", "Decode");
  logger::Tracef("Entering PduSessionRelCmd:Decode len {}", body.size());
  NAS_TRY(NonEmpty(body, "PduSessionRelCmd"));
  X5GSMCause = SmCause(body[0]);
  return {};
}

}  // namespace nas
