#include "talc-common/crypto/nas_security.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "common/base/gofmt.h"
#include "common/utils/logger/testing/log_capture.h"
#include "platform/process.h"
#include "talc-common/app-proto/cipint/cipint_util.h"
#include "talc-common/crypto/aes.h"
#include "talc-common/crypto/kseaf.h"
#include "talc-common/crypto/testing/test_vectors.h"
#include "tools/testpeers/require.h"

namespace talc::crypto {
namespace {

using common::TalcCipIntMsgType;
constexpr auto kEncUL = TalcCipIntMsgType::CipIntMsgTypeEncUL;
constexpr auto kEncDL = TalcCipIntMsgType::CipIntMsgTypeEncDL;
constexpr auto kDecUL = TalcCipIntMsgType::CipIntMsgTypeDecUL;
constexpr auto kDecDL = TalcCipIntMsgType::CipIntMsgTypeDECDL;

const std::string kIntKey = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
const std::string kEncKey = "00112233445566778899AABBCCDDEEFF";

std::vector<uint8_t> H(std::string_view hex) {
  auto v = base::Unhex(hex);
  EXPECT_TRUE(v.has_value()) << hex;
  return v.value_or(std::vector<uint8_t>{});
}

std::string Hex(std::span<const uint8_t> b) { return base::Hex(b.data(), b.size()); }

cipint::NasEncDecReq Req(cipint::SecHdrType type, cipint::IntAlgo ia, cipint::EncAlgo ea, uint32_t count = 0x00000105,
                         cipint::BearerID bearer = cipint::Bearer3GPP) {
  cipint::NasEncDecReq r;
  r.set_sechdrtype(type);
  r.set_count(count);
  r.set_bearerid(bearer);
  r.set_intalgo(ia);
  r.set_encalgo(ea);
  r.set_knasint(kIntKey);
  r.set_knasenc(kEncKey);
  return r;
}

// A plain NAS message (a registration request, shortened).
const std::vector<uint8_t> kPlain = {0x7E, 0x00, 0x41, 0x79, 0x00, 0x0D, 0x01, 0x02, 0xF8, 0x39,
                                     0xF0, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x47, 0x78, 0x2E, 0x04};

using logger::testing::LogCapture;

// Runs openssl with the given arguments and input; gives its output.
std::string Openssl(const std::vector<std::string>& args, std::span<const uint8_t> in) {
  auto res = platform::Run(
      "openssl", args, {.timeout = std::chrono::milliseconds(10000), .stdin_data = std::string(in.begin(), in.end())});
  EXPECT_TRUE(res.has_value());
  if (!res) return {};
  EXPECT_EQ(res->exit_code, 0) << res->err;
  return res->out;
}

std::string LowerHexDigits(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::isxdigit(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(c));
  }
  return out;
}

// The info line of every PDU and the expected error lines of the refusals
// would flood the test output; tests of log lines capture them themselves.
class QuietLog : public ::testing::Environment {
 public:
  void SetUp() override { logger::SetLevel(logger::FatalLevel); }
};
const auto* const kQuiet = ::testing::AddGlobalTestEnvironment(new QuietLog);

// ---- algorithms against published data --------------------------------------

TEST(AesTest, CmacRfc4493) {
  const auto key = H("2b7e151628aed2a6abf7158809cf4f3c");
  const auto m =
      H("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52ef"
        "f69f2445df4f9b17ad2b417be66c3710");
  struct Case {
    std::size_t len;
    const char* tag;
  } cases[] = {
      {0, "bb1d6929e95937287fa37d129b756746"},
      {16, "070a16b46b4d4144f79bdd9dd04a287c"},
      {40, "dfa66747de9ae63030ca32611497c827"},
      {64, "51f0bebf7e3b9d92fc49741779363cfe"},
  };
  for (const auto& c : cases) {
    auto tag = AesCmac(key, {std::span(m).first(c.len)});
    ASSERT_TRUE(tag);
    EXPECT_EQ(Hex(*tag), c.tag) << c.len;
    // The parts are one message however it is split.
    auto split = AesCmac(key, {std::span(m).first(c.len / 3), std::span(m).subspan(c.len / 3, c.len - c.len / 3)});
    ASSERT_TRUE(split);
    EXPECT_EQ(*split, *tag) << c.len;
  }
  EXPECT_FALSE(AesCmac(std::span(key).first(15), {m}));
}

// OpenSSL's own AES-128-CTR and CMAC, each set up afresh per call: what the
// kept contexts must agree with.
std::vector<uint8_t> EvpCtr(std::span<const uint8_t> key, std::span<const uint8_t> iv, std::span<const uint8_t> in) {
  std::vector<uint8_t> out(in.size());
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex2(c, EVP_aes_128_ctr(), key.data(), iv.data(), nullptr), 1);
  EXPECT_EQ(EVP_EncryptUpdate(c, out.data(), &len, in.data(), static_cast<int>(in.size())), 1);
  EVP_CIPHER_CTX_free(c);
  return out;
}

std::array<uint8_t, 16> EvpCmac(std::span<const uint8_t> key, std::span<const uint8_t> in) {
  std::array<uint8_t, 16> tag{};
  std::size_t len = 0;
  EXPECT_EQ(EVP_Q_mac(nullptr, "CMAC", nullptr, "AES-128-CBC", nullptr, key.data(), key.size(), in.data(),
                      in.size(), tag.data(), tag.size(), &len) != nullptr,
            true);
  return tag;
}

// Lengths around the block and around the pieces long messages are cut into,
// counters whose low octets roll over into the next ones, and keys taken in
// turn (each change makes a new key schedule, each return to a key must not
// carry anything over from the other).
TEST(AesTest, CtrAndCmacAgreeWithOpenssl) {
  const auto keyA = H("2b7e151628aed2a6abf7158809cf4f3c");
  const auto keyB = H("000102030405060708090a0b0c0d0e0f");
  const auto ivPlain = H("0001a2b3140000000000000000000000");
  const auto ivRolls = H("00000000000000ffffffffffffffffff");  // carries into the upper half
  const auto ivAllOnes = H("ffffffffffffffffffffffffffffffff");  // wraps to zero
  std::vector<uint8_t> msg(2100);
  for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 131 + 17);
  const std::size_t lengths[] = {0, 1, 15, 16, 17, 31, 32, 100, 511, 512, 513, 527, 528, 529, 1024, 1500, 2100};
  for (const auto& key : {keyA, keyB, keyA}) {
    for (const auto& ivText : {ivPlain, ivRolls, ivAllOnes}) {
      std::array<uint8_t, 16> iv{};
      std::copy(ivText.begin(), ivText.end(), iv.begin());
      for (std::size_t n : lengths) {
        SCOPED_TRACE(testing::Message() << "key " << Hex(key) << " iv " << Hex(iv) << " length " << n);
        const auto in = std::span(msg).first(n);
        auto ct = AesCtr(key, iv, in);
        ASSERT_TRUE(ct);
        EXPECT_EQ(Hex(*ct), Hex(EvpCtr(key, iv, in)));
        // In place gives the same, and ciphering again gives the message back.
        std::vector<uint8_t> buf(in.begin(), in.end());
        ASSERT_TRUE(AesCtrInto(key, iv, buf, buf));
        EXPECT_EQ(buf, *ct);
        ASSERT_TRUE(AesCtrInto(key, iv, buf, buf));
        EXPECT_EQ(Hex(buf), Hex(in));
      }
    }
    for (std::size_t n : lengths) {
      SCOPED_TRACE(testing::Message() << "key " << Hex(key) << " length " << n);
      const auto in = std::span(msg).first(n);
      const auto want = EvpCmac(key, in);
      auto tag = AesCmac(key, {in});
      ASSERT_TRUE(tag);
      EXPECT_EQ(Hex(*tag), Hex(want));
      // The same message again, and cut into uneven parts, gives the same tag.
      auto again = AesCmac(key, {in.first(n / 7), in.subspan(n / 7, n / 2), in.subspan(n / 7 + n / 2)});
      ASSERT_TRUE(again);
      EXPECT_EQ(Hex(*again), Hex(want));
    }
  }
  std::vector<uint8_t> shortOut(3);
  EXPECT_FALSE(AesCtrInto(keyA, {}, std::span(msg).first(4), shortOut));
  EXPECT_FALSE(AesCtr(std::span(keyA).first(15), {}, msg));
}

// Compares the first `bits` bits of two octet strings.
void ExpectSameBits(std::span<const uint8_t> got, std::span<const uint8_t> want, uint32_t bits) {
  ASSERT_GE(got.size(), (bits + 7) / 8);
  ASSERT_GE(want.size(), (bits + 7) / 8);
  EXPECT_EQ(Hex(got.first(bits / 8)), Hex(want.first(bits / 8)));
  if (bits % 8) {
    const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - bits % 8));
    EXPECT_EQ(got[bits / 8] & mask, want[bits / 8] & mask);
  }
}

// 128-NEA1 and 128-NEA2 over whole octets: the published ciphertext up to the
// set's length, and deciphering gives the plain text back.
TEST(NasAlgorithmsTest, CipheringPublishedSets) {
  struct Group {
    int32_t algorithm;
    std::span<const testdata::CipherSet> sets;
  } groups[] = {{cipint::NEA1, testdata::kEEA1}, {cipint::NEA2, testdata::kEEA2}};
  for (const auto& g : groups) {
    for (const auto& s : g.sets) {
      SCOPED_TRACE(s.name);
      const auto plain = H(s.plain);
      auto c = encrypt(g.algorithm, H(s.key), s.count, s.bearer, static_cast<uint8_t>(s.direction), plain);
      ASSERT_TRUE(c) << c.error().Text();
      ASSERT_EQ(c->size(), plain.size());
      ExpectSameBits(*c, H(s.cipher), s.length);
      auto back = encrypt(g.algorithm, H(s.key), s.count, s.bearer, static_cast<uint8_t>(s.direction), *c);
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, plain);
    }
  }
}

TEST(NasAlgorithmsTest, IntegrityPublishedSets) {
  struct Case {
    int32_t algorithm;
    const testdata::MacSet& set;
  } cases[] = {
      {cipint::NIA1, testdata::kEIA1[0]},
      {cipint::NIA1, testdata::kEIA1[3]},
      {cipint::NIA2, testdata::kEIA2[0]},
      {cipint::NIA2, testdata::kEIA2[1]},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set.name);
    ASSERT_EQ(c.set.length % 8, 0u);
    auto mac = calculateMAC(c.algorithm, H(c.set.key), c.set.count, c.set.fresh, static_cast<uint8_t>(c.set.direction),
                            H(c.set.message));
    ASSERT_TRUE(mac) << mac.error().Text();
    EXPECT_EQ(base::Hex(mac->data(), 4), LowerHexDigits(c.set.mac));
  }
}

// Each thread keeps the contexts of the last key it used: a change of key, a
// return to an earlier key and a new count under the same key must each give
// the published result, in any order.
TEST(NasAlgorithmsTest, PublishedSetsInAnyOrderOfKeys) {
  const std::size_t order[] = {0, 1, 0, 0, 1, 1, 0};
  for (std::size_t i : order) {
    const auto& cs = testdata::kEEA2[i % std::size(testdata::kEEA2)];
    SCOPED_TRACE(cs.name);
    auto c = encrypt(cipint::NEA2, H(cs.key), cs.count, cs.bearer, static_cast<uint8_t>(cs.direction), H(cs.plain));
    ASSERT_TRUE(c);
    ExpectSameBits(*c, H(cs.cipher), cs.length);
    const auto& ms = testdata::kEIA2[i % 2];
    SCOPED_TRACE(ms.name);
    auto mac = calculateMAC(cipint::NIA2, H(ms.key), ms.count, ms.fresh, static_cast<uint8_t>(ms.direction),
                            H(ms.message));
    ASSERT_TRUE(mac);
    EXPECT_EQ(base::Hex(mac->data(), 4), LowerHexDigits(ms.mac));
  }
}

// The checks of encrypt and calculateMAC, in their order, and the algorithm
// identities they refuse.
TEST(NasAlgorithmsTest, ArgumentChecks) {
  const auto key = H(kEncKey);
  const auto key15 = std::span(key).first(15);
  const std::vector<uint8_t> msg{1, 2, 3};
  const NasData nil = std::nullopt;
  struct Case {
    const char* what;
    base::Error err;
    const char* text;
  } cases[] = {
      {"cipher key 15", encrypt(2, key15, 0, 32, 2, nil).error(), "Size of KnasEnc[15] != 16 bytes)"},
      {"cipher bearer 32", encrypt(2, key, 0, 32, 2, nil).error(), "Bearer is beyond 5 bits"},
      {"cipher direction 2", encrypt(2, key, 0, 31, 2, nil).error(), "Direction is beyond 1 bits"},
      {"cipher nil payload", encrypt(2, key, 0, 31, 1, nil).error(), "Nas Payload is nil"},
      {"cipher NEA3", encrypt(3, key, 0, 31, 1, msg).error(), "NEA3 not implement yet"},
      {"cipher NEA0", encrypt(0, key, 0, 31, 1, msg).error(), "Unknown Algorithm Identity[0]"},
      {"cipher 7", encrypt(7, key, 0, 31, 1, msg).error(), "Unknown Algorithm Identity[7]"},
      {"mac key 15", calculateMAC(2, key15, 0, 32, 2, nil).error(), "Size of KnasInt[15] != 16 bytes)"},
      {"mac bearer 32", calculateMAC(2, key, 0, 32, 2, nil).error(), "Bearer is beyond 5 bits"},
      {"mac direction 2", calculateMAC(2, key, 0, 31, 2, nil).error(), "Direction is beyond 1 bits"},
      {"mac nil message", calculateMAC(2, key, 0, 31, 1, nil).error(), "Nas Payload is nil"},
      {"mac NIA3", calculateMAC(3, key, 0, 31, 1, msg).error(), "NIA3 not implement yet"},
      {"mac NIA0", calculateMAC(0, key, 0, 31, 1, msg).error(), "Unknown Algorithm Identity[0]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Text(), c.text) << c.what;

  // An empty but present message is fine.
  auto empty = encrypt(2, key, 0, 31, 1, std::span<const uint8_t>());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(NasAlgorithmsTest, KeyTextDecoding) {
  struct Case {
    const char* text;
    std::size_t octets;
  } cases[] = {
      {"00112233445566778899aabbccddeeff", 16},
      {"00112233445566778899AABBCCDDEEFF", 16},
      {"00112233445566778899aabbccddee", 15},    // 30 digits
      {"00112233445566778899aabbccddeeXX", 15},  // stops at the bad pair
      {"00112233445566778899aabbccddeef", 15},   // odd last digit
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeKeyText(c.text).size(), c.octets) << c.text;
  EXPECT_EQ(Hex(decodeKeyText("0aFfg0")), "0aff");
}

// ---- the protected PDU --------------------------------------------------

// Every algorithm pair and protected header type: encode then decode in the
// same direction gives the plain message back; the header, the sequence
// number and the MAC field are laid out as the PDU format says.
TEST(NasEncodeDecodeTest, RoundTripEveryAlgorithmPair) {
  const cipint::IntAlgo ints[] = {cipint::NIA0, cipint::NIA1, cipint::NIA2};
  const cipint::EncAlgo encs[] = {cipint::NEA0, cipint::NEA1, cipint::NEA2};
  const cipint::SecHdrType types[] = {cipint::IntProt, cipint::IntProtAndCiph, cipint::IntProtWithNew5GNasSecCntxt,
                                      cipint::IntProtAndCiphWithNew5GNasSecCntxt};
  const std::pair<TalcCipIntMsgType, TalcCipIntMsgType> dirs[] = {{kEncUL, kDecUL}, {kEncDL, kDecDL}};
  for (auto ia : ints) {
    for (auto ea : encs) {
      for (auto type : types) {
        for (auto [enc, dec] : dirs) {
          SCOPED_TRACE(
              fmt::format("{} {} type {} {}", cipint::String(ia), cipint::String(ea), int(type), common::S(enc)));
          const auto req = Req(type, ia, ea, 0x00012345);
          const bool integrity = ia != cipint::NIA0;
          const bool ciphering = ea != cipint::NEA0 &&
                                 (type == cipint::IntProtAndCiph || type == cipint::IntProtAndCiphWithNew5GNasSecCntxt);
          auto input = kPlain;
          auto pdu = NasEncodeDecode(&req, enc, input);
          ASSERT_EQ(pdu.Status, cipint::Ok);
          ASSERT_TRUE(pdu.Bytes);
          EXPECT_EQ(input, kPlain) << "the caller's message is left as it was";
          if (!integrity && !ciphering) {
            EXPECT_EQ(*pdu.Bytes, kPlain) << "no algorithm to apply: the message comes back as it is";
          } else {
            ASSERT_EQ(pdu.Bytes->size(), kPlain.size() + 7);
            EXPECT_EQ((*pdu.Bytes)[0], 0x7E);
            EXPECT_EQ((*pdu.Bytes)[1], static_cast<uint8_t>(type));
            EXPECT_EQ((*pdu.Bytes)[6], 0x45) << "sequence number: the low octet of COUNT";
            const bool zeroMac =
                std::all_of(pdu.Bytes->begin() + 2, pdu.Bytes->begin() + 6, [](uint8_t b) { return b == 0; });
            EXPECT_EQ(zeroMac, !integrity);
            const bool bodyPlain = std::equal(kPlain.begin(), kPlain.end(), pdu.Bytes->begin() + 7);
            EXPECT_EQ(bodyPlain, !ciphering);
          }
          const auto received = *pdu.Bytes;
          auto back = NasEncodeDecode(&req, dec, *pdu.Bytes);
          ASSERT_EQ(back.Status, cipint::Ok);
          ASSERT_TRUE(back.Bytes);
          EXPECT_EQ(*back.Bytes, kPlain);
          EXPECT_EQ(*pdu.Bytes, received) << "the received PDU is left as it was";
        }
      }
    }
  }
}

// The protected PDU checked against the openssl command: AES-128-CTR for the
// body and AES-CMAC for the MAC, with the upper octets of COUNT in use.
TEST(NasEncodeDecodeTest, Nea2Nia2PduMatchesOpenssl) {
  const uint32_t count = 0x0001A2B3;
  const auto req = Req(cipint::IntProtAndCiph, cipint::NIA2, cipint::NEA2, count, cipint::BearerNon3GPP);
  auto pdu = NasEncodeDecode(&req, kEncDL, kPlain);
  ASSERT_EQ(pdu.Status, cipint::Ok);
  ASSERT_TRUE(pdu.Bytes);
  const auto& b = *pdu.Bytes;
  EXPECT_EQ(Hex(std::span(b).first(2)), "7e02");
  EXPECT_EQ(b[6], 0xB3);

  // Counter block: COUNT, BEARER << 3 | DIRECTION << 2, zeros.
  const std::string iv =
      "0001a2b3"
      "14"
      "0000000000000000000000";
  auto ct = Openssl({"enc", "-aes-128-ctr", "-K", LowerHexDigits(kEncKey), "-iv", iv}, kPlain);
  EXPECT_EQ(Hex(std::span(b).subspan(7)), Hex(std::vector<uint8_t>(ct.begin(), ct.end())));

  std::vector<uint8_t> macInput =
      H("0001a2b3"
        "14"
        "000000");
  macInput.insert(macInput.end(), b.begin() + 6, b.end());
  auto mac = Openssl({"mac", "-cipher", "AES-128-CBC", "-macopt", "hexkey:" + kIntKey, "CMAC"}, macInput);
  EXPECT_EQ(Hex(std::span(b).subspan(2, 4)), LowerHexDigits(mac).substr(0, 8));
}

// Wireshark's 5GS NAS dissector reads our protected PDUs: header type, MAC
// and sequence number where TS 24.501 puts them, the inner message of an
// integrity-only PDU, and nothing malformed.
TEST(NasEncodeDecodeTest, PdusDissectInTshark) {
  REQUIRE_PEER(platform::HaveProgram("tshark") && platform::HaveProgram("text2pcap"), "tshark and text2pcap");
  // A registration request with a SUCI of the null scheme (MSIN 0000000001).
  const auto regReq = H("7e004179000d0102f839f0ff000000000000102e04f0f0f0f0");
  const auto intOnly = Req(cipint::IntProt, cipint::NIA2, cipint::NEA0, 0x00000145);
  const auto both = Req(cipint::IntProtAndCiph, cipint::NIA1, cipint::NEA2, 0x00000146);
  std::vector<std::vector<uint8_t>> pdus;
  for (const auto* req : {&intOnly, &both}) {
    auto r = NasEncodeDecode(req, kEncUL, regReq);
    ASSERT_EQ(r.Status, cipint::Ok);
    pdus.push_back(*r.Bytes);
  }
  std::string dump;
  for (const auto& p : pdus) {
    dump += "000000";
    for (uint8_t b : p) dump += fmt::format(" {:02x}", b);
    dump += "\n";
  }
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("nassec-tshark-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const auto pcap = (dir / "nas.pcap").string();
  auto t2p = platform::Run("text2pcap", {"-q", "-P", "nas-5gs", "-", pcap},
                           {.timeout = std::chrono::milliseconds(10000), .stdin_data = dump});
  ASSERT_TRUE(t2p && t2p->exit_code == 0);
  auto ts = platform::Run("tshark",
                          {"-r", pcap, "-T", "fields", "-e", "nas_5gs.security_header_type", "-e",
                           "nas_5gs.msg_auth_code", "-e", "nas_5gs.seq_no", "-e", "nas_5gs.mm.message_type", "-e",
                           "nas_5gs.mm.suci.msin", "-e", "_ws.malformed", "-e", "_ws.expert"},
                          {.timeout = std::chrono::milliseconds(30000)});
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(ts && ts->exit_code == 0);
  const std::string want = fmt::format(
      "1,0\t0x{}\t69\t0x41\t0000000001\t\t\n"
      "2\t0x{}\t70\t\t\t\t\n",
      Hex(std::span(pdus[0]).subspan(2, 4)), Hex(std::span(pdus[1]).subspan(2, 4)));
  EXPECT_EQ(ts->out, want);
}

TEST(NasEncodeDecodeTest, PartialProtection) {
  // Header type 2 with NEA0 and NIA2: plain body, NIA2 MAC over SN + message.
  auto req = Req(cipint::IntProtAndCiph, cipint::NIA2, cipint::NEA0);
  auto pdu = NasEncodeDecode(&req, kEncUL, kPlain);
  ASSERT_EQ(pdu.Status, cipint::Ok);
  std::vector<uint8_t> seq{0x05};
  seq.insert(seq.end(), kPlain.begin(), kPlain.end());
  auto mac = calculateMAC(cipint::NIA2, H(kIntKey), 0x105, 1, 0, seq);
  ASSERT_TRUE(mac);
  EXPECT_EQ(Hex(std::span(*pdu.Bytes).subspan(2, 4)), Hex(*mac));
  EXPECT_TRUE(std::equal(kPlain.begin(), kPlain.end(), pdu.Bytes->begin() + 7));

  // Header type 2 with NEA2 and NIA0: ciphered body, zero MAC; decoding does
  // not look at the MAC field.
  req = Req(cipint::IntProtAndCiph, cipint::NIA0, cipint::NEA2);
  pdu = NasEncodeDecode(&req, kEncUL, kPlain);
  ASSERT_EQ(pdu.Status, cipint::Ok);
  EXPECT_EQ(Hex(std::span(*pdu.Bytes).subspan(2, 4)), "00000000");
  auto received = *pdu.Bytes;
  received[2] = 0xDE;
  received[3] = 0xAD;
  auto back = NasEncodeDecode(&req, kDecUL, received);
  ASSERT_EQ(back.Status, cipint::Ok);
  EXPECT_EQ(*back.Bytes, kPlain);

  // Decode with header type 1 and both algorithms 0: the whole PDU back.
  req = Req(cipint::IntProt, cipint::NIA0, cipint::NEA0);
  back = NasEncodeDecode(&req, kDecDL, received);
  ASSERT_EQ(back.Status, cipint::Ok);
  EXPECT_EQ(*back.Bytes, received);
}

TEST(NasEncodeDecodeTest, PlainAndUnknownHeaderTypesPassThrough) {
  // Header type 0 (and 5 and above): the input unchanged, whatever the
  // algorithms and however bad the keys.
  for (int type : {0, 5, 15}) {
    for (auto op : {kEncUL, kEncDL, kDecUL, kDecDL}) {
      auto req = Req(static_cast<cipint::SecHdrType>(type), cipint::NIA2, cipint::NEA1);
      req.set_knasint("zz");
      auto r = NasEncodeDecode(&req, op, kPlain);
      EXPECT_EQ(r.Status, cipint::Ok) << type;
      ASSERT_TRUE(r.Bytes);
      EXPECT_EQ(*r.Bytes, kPlain) << type;
    }
  }
}

TEST(NasEncodeDecodeTest, TamperedPdusFailIntegrity) {
  for (auto ia : {cipint::NIA1, cipint::NIA2}) {
    for (auto ea : {cipint::NEA0, cipint::NEA1, cipint::NEA2}) {
      SCOPED_TRACE(cipint::String(ia) + " " + cipint::String(ea));
      const auto req = Req(cipint::IntProtAndCiph, ia, ea);
      const auto pdu = NasEncodeDecode(&req, kEncUL, kPlain);
      ASSERT_EQ(pdu.Status, cipint::Ok);
      // A flipped bit in the MAC, in the sequence number, in the first and in
      // the last octet of the body.
      for (std::size_t at : {2u, 5u, 6u, 7u, static_cast<unsigned>(pdu.Bytes->size() - 1)}) {
        auto bad = *pdu.Bytes;
        bad[at] ^= 0x01;
        auto r = NasEncodeDecode(&req, kDecUL, bad);
        EXPECT_EQ(r.Status, cipint::IntegrityFailed) << at;
        EXPECT_FALSE(r.Bytes) << at;
      }
      // The wrong direction and the wrong COUNT fail as well.
      EXPECT_EQ(NasEncodeDecode(&req, kDecDL, *pdu.Bytes).Status, cipint::IntegrityFailed);
      auto otherCount = req;
      otherCount.set_count(req.count() + 0x100);
      EXPECT_EQ(NasEncodeDecode(&otherCount, kDecUL, *pdu.Bytes).Status, cipint::IntegrityFailed);
    }
  }
}

TEST(NasEncodeDecodeTest, MacFailureLogsBothMacs) {
  const auto req = Req(cipint::IntProt, cipint::NIA2, cipint::NEA0);
  auto pdu = NasEncodeDecode(&req, kEncUL, kPlain);
  ASSERT_EQ(pdu.Status, cipint::Ok);
  const std::string good = Hex(std::span(*pdu.Bytes).subspan(2, 4));
  auto bad = *pdu.Bytes;
  std::fill(bad.begin() + 2, bad.begin() + 6, 0);
  LogCapture log;
  auto r = NasEncodeDecode(&req, kDecUL, bad);
  EXPECT_EQ(r.Status, cipint::IntegrityFailed);
  auto errors = log.LinesAt("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("NAS MAC verification failed(0x" + good + " != 0x00000000)"), std::string::npos)
      << errors[0];
  EXPECT_EQ(log.LinesAt("info").size(), 1u);
  EXPECT_NE(log.LinesAt("info")[0].find("NasPdu Security: Integrity Protected"), std::string::npos);
  EXPECT_FALSE(log.LinesAt("trace").empty());
}

// The message text of a captured log line.
std::string Msg(const std::string& line) {
  const auto at = line.find("msg=\"");
  if (at == std::string::npos) return {};
  const auto end = line.find('"', at + 5);
  return line.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5);
}

// The info line that names each security header type, on both ends and in
// both directions; types past the table log nothing.
TEST(NasEncodeDecodeTest, HeaderTypeInfoLines) {
  struct Case {
    int type;
    const char* info;  // nullptr: no info line
  } cases[] = {
      {0, "NasPdu Security: Plain Nas"},
      {1, "NasPdu Security: Integrity Protected"},
      {2, "NasPdu Security: Integrity Protected And Ciphered"},
      {3, "NasPdu Security: Integrity Protected With New 5gNasSecurityContext"},
      {4, "NasPdu Security: Integrity Protected And Ciphered WithNew 5gNasSecurityContext"},
      {5, nullptr},
  };
  for (const auto& c : cases) {
    for (auto op : {kEncUL, kEncDL, kDecUL, kDecDL}) {
      SCOPED_TRACE(fmt::format("type {} {}", c.type, common::S(op)));
      // With both algorithms 0 every type passes through, so no PDU is needed.
      const auto req = Req(static_cast<cipint::SecHdrType>(c.type), cipint::NIA0, cipint::NEA0);
      LogCapture log;
      auto r = NasEncodeDecode(&req, op, kPlain);
      EXPECT_EQ(r.Status, cipint::Ok);
      auto infos = log.LinesAt("info");
      if (c.info == nullptr) {
        EXPECT_TRUE(infos.empty());
      } else {
        ASSERT_EQ(infos.size(), 1u);
        EXPECT_EQ(Msg(infos[0]), c.info);
      }
    }
  }
}

// The trace lines on the way in and out of each step, the operation's name at
// debug level, and where the error line of a refused operation falls.
TEST(NasEncodeDecodeTest, TraceAndDebugLines) {
  struct Case {
    TalcCipIntMsgType op;
    std::vector<std::string> lines;  // level and message, in order
  } cases[] = {
      {kEncUL,
       {"trace Enterning NasEncodeDecode", "debug NasEncodeDecode: msgtype:CipIntMsgTypeEncUL",
        "trace Enterning encode", "info NasPdu Security: Integrity Protected", "trace Exiting encode",
        "trace Exiting NasEncodeDecode"}},
      {kDecDL,
       {"trace Enterning NasEncodeDecode", "debug NasEncodeDecode: msgtype:CipIntMsgTypeDECDL",
        "trace Enterning decode", "info NasPdu Security: Integrity Protected", "trace Exiting decode",
        "trace Exiting NasEncodeDecode"}},
      {TalcCipIntMsgType::CipIntMsgTypeResetSeq,
       {"trace Enterning NasEncodeDecode", "debug NasEncodeDecode: msgtype:CipIntMsgTypeResetSeq",
        "error NasEncodeDecode. Unsupported message type:CipIntMsgTypeResetSeq", "trace Exiting NasEncodeDecode"}},
      {static_cast<TalcCipIntMsgType>(9),
       {"trace Enterning NasEncodeDecode", "debug NasEncodeDecode: msgtype:",
        "error NasEncodeDecode. Unsupported message type:", "trace Exiting NasEncodeDecode"}},
  };
  const auto req = Req(cipint::IntProt, cipint::NIA0, cipint::NEA0);
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    LogCapture log;
    (void)NasEncodeDecode(&req, c.op, kPlain);
    std::vector<std::string> got;
    for (const auto& l : log.Lines()) {
      const auto at = l.find("level=");
      ASSERT_NE(at, std::string::npos) << l;
      const auto end = l.find(' ', at);
      got.push_back(l.substr(at + 6, end - at - 6) + " " + Msg(l));
    }
    EXPECT_EQ(got, c.lines);
  }
}

// PDUs that end before the sequence number are refused without reading past
// their end (the buffers are exactly as long as the PDU, for ASan).
TEST(NasEncodeDecodeTest, ShortPdusAreRefused) {
  for (auto [ia, ea] : {std::pair{cipint::NIA2, cipint::NEA2}, std::pair{cipint::NIA0, cipint::NEA1},
                        std::pair{cipint::NIA1, cipint::NEA0}}) {
    const auto req = Req(cipint::IntProtAndCiph, ia, ea);
    for (std::size_t n = 0; n < 7; ++n) {
      auto pdu = std::make_unique<uint8_t[]>(n == 0 ? 1 : n);
      auto r = NasEncodeDecode(&req, kDecUL, std::span<const uint8_t>(pdu.get(), n));
      EXPECT_EQ(r.Status, cipint::IntegrityFailed) << n;
      EXPECT_FALSE(r.Bytes) << n;
    }
    EXPECT_EQ(NasEncodeDecode(&req, kDecUL, std::nullopt).Status, cipint::IntegrityFailed);
  }
  // Exactly the header: a PDU of an empty message.
  const auto req = Req(cipint::IntProtAndCiph, cipint::NIA2, cipint::NEA2);
  auto pdu = NasEncodeDecode(&req, kEncUL, std::span<const uint8_t>());
  ASSERT_EQ(pdu.Status, cipint::Ok);
  ASSERT_EQ(pdu.Bytes->size(), 7u);
  auto back = NasEncodeDecode(&req, kDecUL, *pdu.Bytes);
  ASSERT_EQ(back.Status, cipint::Ok);
  EXPECT_TRUE(back.Bytes->empty());
}

TEST(NasEncodeDecodeTest, Refusals) {
  struct Case {
    const char* what;
    cipint::NasEncDecReq req;
    TalcCipIntMsgType op;
    NasData data;
    cipint::NasEncDecStatus status;
    bool bytes;           // whether bytes come back
    const char* logText;  // expected in the one error line
  };
  auto shortEnc = Req(cipint::IntProtAndCiph, cipint::NIA2, cipint::NEA2);
  shortEnc.set_knasenc(kEncKey.substr(0, 30));
  auto shortInt = Req(cipint::IntProt, cipint::NIA1, cipint::NEA0);
  shortInt.set_knasint(kIntKey.substr(0, 30));
  auto bearer32 = Req(cipint::IntProtAndCiph, cipint::NIA2, cipint::NEA2, 5, static_cast<cipint::BearerID>(32));
  auto nea3 = Req(cipint::IntProtAndCiph, cipint::NIA2, cipint::NEA3);
  auto nia3 = Req(cipint::IntProt, cipint::NIA3, cipint::NEA0);
  const Case cases[] = {
      {"reset sequence", Req(cipint::IntProt, cipint::NIA2, cipint::NEA2), TalcCipIntMsgType::CipIntMsgTypeResetSeq,
       kPlain, cipint::EncryptionFailed, false, "NasEncodeDecode. Unsupported message type:CipIntMsgTypeResetSeq"},
      {"ciphering key of 15 octets", shortEnc, kEncUL, kPlain, cipint::EncryptionFailed, false,
       "Failed to encrypt nas message: Size of KnasEnc[15] != 16 bytes)"},
      {"integrity key of 15 octets", shortInt, kEncUL, kPlain, cipint::IntegrityFailed, true,
       "Failed to calculate MAC for nas message: Size of KnasInt[15] != 16 bytes)"},
      {"bearer 32", bearer32, kEncUL, kPlain, cipint::EncryptionFailed, false,
       "Failed to encrypt nas message: Bearer is beyond 5 bits"},
      {"no message to cipher", Req(cipint::IntProtAndCiph, cipint::NIA2, cipint::NEA1), kEncUL, std::nullopt,
       cipint::EncryptionFailed, false, "Failed to encrypt nas message: Nas Payload is nil"},
      {"NEA3", nea3, kEncDL, kPlain, cipint::EncryptionFailed, false, "NEA3 not implement yet"},
      {"NIA3", nia3, kEncDL, kPlain, cipint::IntegrityFailed, true, "NIA3 not implement yet"},
      {"NIA3 on decode", nia3, kDecDL, std::vector<uint8_t>(12, 0), cipint::IntegrityFailed, false,
       "NIA3 not implement yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    auto r = NasEncodeDecode(&c.req, c.op, c.data);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Bytes.has_value(), c.bytes);
    auto errors = log.LinesAt("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(c.logText), std::string::npos) << errors[0];
  }

  // A MAC failure while encoding gives back the sequence-number part.
  auto r = NasEncodeDecode(&shortInt, kEncUL, kPlain);
  ASSERT_TRUE(r.Bytes);
  ASSERT_EQ(r.Bytes->size(), kPlain.size() + 1);
  EXPECT_EQ((*r.Bytes)[0], 0x05);

  // No request at all.
  EXPECT_EQ(NasEncodeDecode(nullptr, kEncUL, kPlain).Status, cipint::EncryptionFailed);

  // Integrity alone needs no message buffer: the PDU of no message.
  auto intOnly = Req(cipint::IntProt, cipint::NIA2, cipint::NEA2);
  auto noMsg = NasEncodeDecode(&intOnly, kEncUL, std::nullopt);
  ASSERT_EQ(noMsg.Status, cipint::Ok);
  EXPECT_EQ(noMsg.Bytes->size(), 7u);
}

TEST(NasEncodeDecodeTest, ConcurrentCallsAgree) {
  const cipint::NasEncDecReq reqs[] = {
      Req(cipint::IntProtAndCiph, cipint::NIA1, cipint::NEA1, 0x00000777),
      Req(cipint::IntProtAndCiph, cipint::NIA2, cipint::NEA2, 0x00000778),
  };
  std::vector<std::vector<uint8_t>> want;
  for (const auto& req : reqs) {
    auto pdu = NasEncodeDecode(&req, kEncUL, kPlain);
    ASSERT_EQ(pdu.Status, cipint::Ok);
    want.push_back(*pdu.Bytes);
  }
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const auto& req = reqs[t % 2];
      for (int i = 0; i < 100; ++i) {
        auto pdu = NasEncodeDecode(&req, kEncUL, kPlain);
        auto back = NasEncodeDecode(&req, kDecUL, *pdu.Bytes);
        if (*pdu.Bytes != want[t % 2] || back.Status != cipint::Ok || *back.Bytes != kPlain) ++bad;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// ---- KSEAF ------------------------------------------------------------

TEST(KseafTest, MatchesOpensslHmac) {
  const auto kausf = H("5a0c1f0a1e3fbc8b8d3c0be5fdb4b7e3b2f2cbab2f7bd7b3bd0a8e7cb74ec1bf");
  const std::string snn = "5G:mnc093.mcc208.3gppnetwork.org";
  ASSERT_EQ(snn.size(), 32u);
  std::vector<uint8_t> s{0x6C};
  s.insert(s.end(), snn.begin(), snn.end());
  s.push_back(0x00);
  s.push_back(0x20);
  auto want = Openssl({"mac", "-digest", "SHA256", "-macopt", "hexkey:" + Hex(kausf), "HMAC"}, s);
  EXPECT_EQ(Hex(DeriveKseaf(kausf, snn)), LowerHexDigits(want));
}

}  // namespace
}  // namespace talc::crypto
