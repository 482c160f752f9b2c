#include "parsers/nas/parser.h"

#include <gtest/gtest.h>

#include "common/utils/logger/testing/log_capture.h"
#include "parsers/nas/authentication.h"
#include "parsers/nas/registration.h"
#include "parsers/nas/testing/test_util.h"
#include "talmw/talerrors/talerrors.h"
#include "tools/nascheck/nascheck.h"
#include "tools/testpeers/require.h"

namespace nas {
namespace {

using testing::H;
using testing::Hex;
using testing::RecordingSpan;

class RecordingPoster : public AlarmPoster {
 public:
  void PostCodecAlarm(const CodecAlarm& a) override { alarms.push_back(a); }
  std::vector<CodecAlarm> alarms;
};

TEST(NasHeader, EncodeAndDecode) {
  std::vector<uint8_t> buf(8);
  EXPECT_EQ(Header({0x2E, 1, 0, NAS_PDU_SESS_REL_REQ}).Encode(buf), 4u);
  EXPECT_EQ(Hex(std::span(buf).first(4)), "2e0100d1");
  EXPECT_EQ(Header({0x7E, 0, 9, NAS_REGISTER_COMPLETE}).Encode(buf), 3u);
  EXPECT_EQ(Hex(std::span(buf).first(3)), "7e0043");
  EXPECT_EQ(Header({0x7E, 0xF2, 0, NAS_REGISTER_COMPLETE}).Encode(buf), 3u);
  EXPECT_EQ(buf[1], 0xF2);  // written as stored

  Header h;
  EXPECT_EQ(h.Decode(H("2E 05 07 D3 09")), 4u);
  EXPECT_EQ(h, (Header{0x2E, 5, 7, NAS_PDU_SESS_REL_CMD}));
  EXPECT_EQ(h.Decode(H("2E 01 81 C2")), 4u);
  EXPECT_EQ(h.Pti, 0x81);  // network-assigned PTIs keep their whole octet
  EXPECT_EQ(h.Decode(H("7E 43 43")), 3u);
  EXPECT_EQ(h.SecHdrType, 3);
  EXPECT_EQ(h.Decode(H("7E 00")).error(), talerrors::ErrTooShortToParse);
  EXPECT_EQ(h.Decode(H("2E 01 00")).error(), talerrors::ErrTooShortToParse);
}

TEST(NasParser, DecodeDispatchesByDiscriminatorAndType) {
  Parser p;
  auto m = p.Decode(nullptr, H("7E 40 43"));  // the spare upper half of octet 2 is dropped
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Header.SecHdrType, 0);
  EXPECT_EQ(m->Header.MsgType, NAS_REGISTER_COMPLETE);
  EXPECT_NE(dynamic_cast<RegistrationComplete*>(m->Message.get()), nullptr);

  struct {
    const char* hex;
    base::Error want;
  } cases[] = {
      {"7E 00", talerrors::ErrTooShortToParse},     {"", talerrors::ErrTooShortToParse},
      {"7E 00 49", talerrors::ErrUnknownMsg},       {"7E 00 C1", talerrors::ErrUnknownMsg},  // a 5GSM type under 5GMM
      {"2E 01 00 41 00", talerrors::ErrUnknownMsg},                                          // a 5GMM type under 5GSM
      {"2E 01 00 D6", talerrors::ErrUnknownMsg},    {"2E 01 00 C5", talerrors::ErrUnknownMsg},
      {"00 00 41 01", talerrors::ErrUnknownMsg},    {"7F 00 41 01", talerrors::ErrUnknownMsg},
      {"7E 00 44", talerrors::ErrTooShortToParse},  // a reject needs its cause
  };
  for (const auto& c : cases) {
    auto r = p.Decode(nullptr, H(c.hex));
    ASSERT_FALSE(r) << c.hex;
    EXPECT_EQ(r.error(), c.want) << c.hex;
  }
}

TEST(NasParser, EncodeWritesHeaderAndBody) {
  Parser p;
  Message m{Header{0x7E, 0, 5, NAS_REGISTER_COMPLETE}, std::make_unique<RegistrationComplete>()};
  auto out = p.Encode(nullptr, m);
  ASSERT_TRUE(out);
  EXPECT_EQ(Hex(*out), "7e0043");

  auto rej = std::make_unique<RegistrationReject>();
  rej->MMCause = 3;
  EXPECT_EQ(Hex(*p.Encode(nullptr, Message{Header{0x7E, 0, 0, NAS_REGISTER_REJECT}, std::move(rej)})), "7e004403");

  Message empty{Header{0x7E, 0, 0, NAS_REGISTER_COMPLETE}, nullptr};
  EXPECT_EQ(p.Encode(nullptr, empty).error(), talerrors::ErrMandParamMissing);
}

TEST(NasParser, MessageBeyondTheBufferFailsWithEncodeFailed) {
  Parser p;
  auto rej = std::make_unique<RegistrationReject>();
  rej->MMCause = 3;
  rej->EapMessage.assign(2048 - 3 - 4 + 1, 0xAB);  // header 3 + cause 1 + IEI 1 + length 2: one octet too many
  Message m{Header{0x7E, 0, 0, NAS_REGISTER_REJECT}, std::move(rej)};
  EXPECT_EQ(p.Encode(nullptr, m).error(), talerrors::ErrEncodeFailed);
  static_cast<RegistrationReject*>(m.Message.get())->EapMessage.pop_back();
  auto ok = p.Encode(nullptr, m);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 2048u);
}

TEST(NasParser, FailuresRaiseAlarmsOnlyWithAPoster) {
  {
    logger::testing::LogCapture logs{logger::testing::KeepLevel{}};
    Parser p;
    EXPECT_FALSE(p.Decode(nullptr, H("7E 00 49")));
    EXPECT_FALSE(logs.Contains("NAS.PARSER"));
  }
  logger::testing::LogCapture logs{logger::testing::KeepLevel{}};
  auto poster = std::make_shared<RecordingPoster>();
  auto old = SetAlarmPoster(poster);
  Parser p;
  EXPECT_FALSE(p.Decode(nullptr, H("7E 00 49")));
  EXPECT_FALSE(p.Decode(nullptr, H("7E 00 56")));
  Message m{Header{0x7E, 0, 0, NAS_AUTH_RESULT}, std::make_unique<AuthenticationResult>()};
  EXPECT_EQ(p.Encode(nullptr, m).error(), talerrors::ErrMandParamMissing);
  SetAlarmPoster(old);
  EXPECT_EQ(poster->alarms,
            (std::vector<CodecAlarm>{{"Decoding", "", "Unknown message"},
                                     {"Decoding", "NAS_AUTH_REQUEST", "PDU too short to decode"},
                                     {"Encoding", "NAS_AUTH_RESULT", talerrors::ErrMandParamMissing.Text()}}));
  EXPECT_TRUE(logs.Contains("NAS.PARSER"));
  EXPECT_TRUE(logs.Contains("alarmcat=PARSER"));
}

TEST(NasParser, FailuresAreRecordedOnTheSpan) {
  Parser p;
  RecordingSpan span;
  EXPECT_FALSE(p.Decode(&span, H("7E")));
  ASSERT_EQ(span.logs.size(), 2u);
  EXPECT_EQ(span.logs[0], (std::pair<std::string, std::string>{"event", "Header:Decode Failed"}));
  EXPECT_EQ(span.logs[1], (std::pair<std::string, std::string>{"error", "PDU too short to decode"}));
  EXPECT_EQ(span.tags, (std::vector<std::pair<std::string, bool>>{{"error", true}}));

  RecordingSpan enc;
  Message m{Header{0x7E, 0, 0, NAS_AUTH_RESULT}, std::make_unique<AuthenticationResult>()};
  EXPECT_FALSE(p.Encode(&enc, m));
  ASSERT_FALSE(enc.logs.empty());
  EXPECT_EQ(enc.logs[0].second, "NasMsg:Encode Failed");

  // A body that fails on its mobile identity logs an event only.
  RecordingSpan body;
  EXPECT_FALSE(p.Decode(&body, H("7E 00 41 01 00 05 01")));
  ASSERT_FALSE(body.logs.empty());
  EXPECT_EQ(body.logs[0], (std::pair<std::string, std::string>{"event", "MobileID:Decode Failed"}));
}

// A whole security-protected PDU: security header type, MAC (whose first octet
// here is the Registration Accept type), sequence number, then the plain
// message. The plain decoder refuses it and names the type instead of reading
// the MAC as a message type.
TEST(NasParser, ProtectedPduIsRefusedWithItsSecurityHeaderType) {
  const std::vector<uint8_t> plain = H("7E 00 42 01 09 15 02 01 01");
  std::vector<std::vector<uint8_t>> pdus;
  for (uint8_t type = 1; type <= 4; ++type) {
    auto pdu = H("7E 00 42 01 01 00 00");
    pdu[1] = type;
    pdu.insert(pdu.end(), plain.begin(), plain.end());
    pdus.push_back(std::move(pdu));
  }
  if (!testpeers::PeerMissing(nascheck::Available(), "tshark")) {
    auto pkts = nascheck::Dissect(pdus, nascheck::PcapPath("nas_protected"), {"-o", "nas-5gs.null_decipher:TRUE"});
    ASSERT_TRUE(pkts) << pkts.error().Text();
    for (size_t i = 0; i < pdus.size(); ++i) {
      SCOPED_TRACE(testing::Hex(pdus[i]));
      EXPECT_EQ((*pkts)[i].Problems(), std::vector<std::string>{});
      EXPECT_EQ((*pkts)[i].Value("nas_5gs.security_header_type"), std::to_string(i + 1));
      EXPECT_EQ((*pkts)[i].Value("nas_5gs.mm.message_type"), "0x42");  // the inner, plain message
    }
  } else if (std::getenv("CI") != nullptr) {
    FAIL() << "tshark is not installed";
  }
  Parser p;
  for (size_t i = 0; i < pdus.size(); ++i) {
    SCOPED_TRACE(testing::Hex(pdus[i]));
    RecordingSpan span;
    auto r = p.Decode(&span, pdus[i]);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrProtectedPdu));
    EXPECT_NE(r.error().Text().find("security header type " + std::to_string(i + 1)), std::string::npos)
        << r.error().Text();
    ASSERT_FALSE(span.logs.empty());
    EXPECT_EQ(span.logs[0].second, "NasMsg:Decode refused");
  }
  // Unprotected, the same message decodes.
  auto m = p.Decode(nullptr, plain);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(GetRegistrationReject(m->Message.get()), nullptr);
  EXPECT_EQ(m->Header.MsgType, NAS_REGISTER_ACCEPT);
  // The second octet of a 5GSM header is the PDU session identity, not a
  // security header type.
  EXPECT_TRUE(p.Decode(nullptr, H("2E 05 07 D3 09")));
}

TEST(NasParser, AccessorsGiveNothingForAnotherBody) {
  Parser p;
  auto m = p.Decode(nullptr, H("7E 00 44 05"));
  ASSERT_TRUE(m);
  ASSERT_NE(GetRegistrationReject(m->Message.get()), nullptr);
  EXPECT_EQ(GetRegistrationReject(m->Message.get())->MMCause, 5);
  EXPECT_EQ(GetAuthenticationRequest(m->Message.get()), nullptr);
  EXPECT_EQ(GetDLNasTransport(m->Message.get()), nullptr);
  EXPECT_EQ(GetIdentityRequest(m->Message.get()), nullptr);
  EXPECT_EQ(GetSecurityModeCommand(m->Message.get()), nullptr);
  EXPECT_EQ(GetUETermDeregistrationRequest(m->Message.get()), nullptr);
  EXPECT_EQ(GetRegistrationReject(nullptr), nullptr);
}

TEST(NasNames, Tables) {
  EXPECT_EQ(S(NAS_PDU_SESS_EST_ACPT), "NAS_PDU_SESS_EST_ACPT");
  EXPECT_EQ(S(MsgType(0x41)), "NAS_REGISTER_REQUEST");
  EXPECT_EQ(S(MsgType(0xD6)), "NAS_5GSM_STATUS");
  EXPECT_EQ(S(MsgType(0x49)), "");
  EXPECT_EQ(S(SmCause(37)), "");
  EXPECT_EQ(S(SmCause(36)), "SmCauseRegulardeactivation");
  EXPECT_EQ(S(SmCause(111)), "SmCauseProtocolerrorunspecified");
  EXPECT_EQ(S(RegType(1)), "InitialRegistration");
  EXPECT_EQ(S(RegType(5)), "");
  EXPECT_EQ(S(Nas5GIntAlgo(2)), "5G-IA2");
  EXPECT_EQ(S(Nas5GEncAlgo(255)), "None");
  EXPECT_EQ(S(Nas5GEncAlgo(8)), "");
}

TEST(NasSpan, NoSpanDoesNothingAndASpanGetsEntriesAndTag) {
  LogErrorSpan(nullptr, talerrors::ErrUnknownMsg, "x {}", 1);
  LogEventSpan(nullptr, "x {}", 1);
  RecordingSpan s;
  LogEventSpan(&s, "e {}", 2);
  LogErrorSpan(&s, talerrors::ErrUnknownMsg, "f {}", 3);
  ASSERT_EQ(s.logs.size(), 3u);
  EXPECT_EQ(s.logs[0].second, "e 2");
  EXPECT_EQ(s.logs[1].second, "f 3");
  EXPECT_EQ(s.logs[2], (std::pair<std::string, std::string>{"error", "Unknown message"}));
  EXPECT_EQ(s.tags.size(), 1u);
}

}  // namespace
}  // namespace nas
