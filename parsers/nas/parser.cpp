#include "parsers/nas/parser.h"

#include "common/utils/logger/log.h"
#include "parsers/nas/codec.h"
#include "parsers/nas/sm_dispatch.h"

namespace nas {

const base::Error ErrProtectedPdu = base::Error::New("security protected NAS message");

namespace {

base::Result<nas::Message> DecodeBody(Span* span, nas::Message msg, std::span<const uint8_t> body,
                                      std::unique_ptr<MessageBase> fresh, const char* family) {
  if (!fresh) {
    logger::Errorf("NasMsg: Unknown {} message received:{}", family, static_cast<unsigned>(msg.Header.MsgType));
    return base::Fail(talerrors::ErrUnknownMsg);
  }
  if (auto s = fresh->Decode(span, body); !s) {
    logger::Errorf("NasMsg:Decode failed:{}", s.error());
    return base::Fail(s.error());
  }
  msg.Message = std::move(fresh);
  return msg;
}

}  // namespace

base::Result<std::vector<uint8_t>> Parser::Encode(Span* span, const nas::Message& msg) const {
  NAS_TRACE("Parser", "Encode");
  std::vector<uint8_t> buf(kMaxNasMessage);
  auto n = msg.Header.Encode(buf);
  if (!n) {
    logger::Errorf("Header:Encode Failed:{}", n.error());
    LogErrorSpan(span, n.error(), "Header:Encode Failed");
    LogAndRaiseAlarm(msg.Header.MsgType, "Encoding", n.error());
    return base::Fail(n.error());
  }
  base::Result<size_t> m = 0;
  if (msg.Message) {
    m = msg.Message->Encode(span, std::span<uint8_t>(buf).subspan(*n));
  } else {
    m = base::Fail(talerrors::ErrMandParamMissing);  // a message without a body
  }
  if (!m) {
    logger::Errorf("NasMsg:Encode Failed:{}", m.error());
    LogErrorSpan(span, m.error(), "NasMsg:Encode Failed");
    LogAndRaiseAlarm(msg.Header.MsgType, "Encoding", m.error());
    return base::Fail(m.error());
  }
  buf.resize(*n + *m);
  return buf;
}

base::Result<nas::Message> Parser::Decode(Span* span, std::span<const uint8_t> data) const {
  NAS_TRACE("Parser", "Decode");
  nas::Message msg;
  auto n = msg.Header.Decode(data);
  if (!n) {
    logger::Errorf("Header:Decode Failed:{}", n.error());
    LogErrorSpan(span, n.error(), "Header:Decode Failed");
    LogAndRaiseAlarm(MsgType(0), "Decoding", n.error());
    return base::Fail(n.error());
  }
  if (msg.Header.ExtProtoDesc == kEpd5GMM && msg.Header.SecHdrType != 0) {
    // Octet 3 onwards is the MAC and sequence number, not a message type.
    auto err = base::Error::Wrap(fmt::format("{} (security header type {}): only a plain message (type 0) is decoded",
                                             ErrProtectedPdu.Text(), static_cast<unsigned>(msg.Header.SecHdrType)),
                                 ErrProtectedPdu);
    logger::Errorf("NasMsg:Decode refused:{}", err);
    LogErrorSpan(span, err, "NasMsg:Decode refused");
    LogAndRaiseAlarm(MsgType(0), "Decoding", err);
    return base::Fail(err);
  }
  const MsgType type = msg.Header.MsgType;
  auto body = data.subspan(*n);
  base::Result<nas::Message> r = base::Fail(talerrors::ErrUnknownMsg);
  switch (msg.Header.ExtProtoDesc) {
    case kEpd5GMM: r = DecodeBody(span, std::move(msg), body, NewMmMessageBody(type), "MM"); break;
    case kEpd5GSM: r = DecodeBody(span, std::move(msg), body, NewSmMessageBody(type), "SM"); break;
    default: logger::Errorf("Unknown ExtProtoDesc:{}", static_cast<unsigned>(msg.Header.ExtProtoDesc)); break;
  }
  if (!r) LogAndRaiseAlarm(type, "Decoding", r.error());
  return r;
}

void Parser::LogAndRaiseAlarm(MsgType t, std::string_view op, const base::Error& err) const {
  NAS_TRACE_ENTER("Parser", "LogAndRaiseAlarm");
  std::shared_ptr<AlarmPoster> poster = InstalledAlarmPoster();
  if (!poster) return;
  const std::string name = S(t);
  logger::WithField("alarmcat", "PARSER")
      .WithField("alarmtype", "NasParser")
      .WithField("severity", "Major")
      .WithField("reason", err.Text())
      .WithField("type", op)
      .WithField("appmsgtype", name)
      .Error("NAS.PARSER");
  poster->PostCodecAlarm(CodecAlarm{std::string(op), name, err.Text()});
}

}  // namespace nas
