#include "talc-common/kdf/kdf.h"

#include <string>

#include <gtest/gtest.h>

#include "common/base/gofmt.h"
#include "platform/process.h"

namespace talc::kdf {
namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// HMAC-SHA-256 computed by the openssl command over the given octets.
std::string OpensslHmac(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data) {
  auto res =
      platform::Run("openssl", {"mac", "-digest", "SHA256", "-macopt", "hexkey:" + base::Hex(key), "HMAC"},
                    {.timeout = std::chrono::milliseconds(10000), .stdin_data = std::string(data.begin(), data.end())});
  EXPECT_TRUE(res.has_value());
  if (!res) return {};
  EXPECT_EQ(res->exit_code, 0) << res->err;
  std::string out;
  for (char c : res->out) {
    if (std::isxdigit(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(c));
  }
  return out;
}

TEST(KdfTest, MatchesOpensslHmacOverFcAndPieces) {
  const auto kausf = *base::Unhex("0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9");
  const std::string snn = "5G:mnc093.mcc208.3gppnetwork.org";  // 32 octets
  const auto ckik = *base::Unhex("b40ba9a3c58b2a05bbf0d987b21bf8cbf769bcd751044604127672711c6d3441");
  struct Case {
    const char* what;
    std::vector<uint8_t> key;
    uint8_t fc;
    std::vector<std::vector<uint8_t>> pieces;
  } cases[] = {
      {"KSEAF", kausf, 0x6C, {Bytes(snn), Length16(snn.size())}},
      {"KAUSF", ckik, 0x6A, {Bytes(snn), Length16(snn.size()), *base::Unhex("55f328b43577"), Length16(6)}},
      {"KNASint", kausf, 0x69, {{0x02}, Length16(1), {0x02}, Length16(1)}},
      {"no pieces: HMAC over FC alone", kausf, 0x6E, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> input{c.fc};
    for (const auto& p : c.pieces) input.insert(input.end(), p.begin(), p.end());
    auto got = GetValue(c.key, c.fc, c.pieces);
    ASSERT_EQ(got.size(), 32u);
    EXPECT_EQ(base::Hex(got), OpensslHmac(c.key, input));
  }
}

TEST(KdfTest, LengthPiecesAndEmptyKey) {
  EXPECT_EQ(Length16(32), (std::vector<uint8_t>{0x00, 0x20}));
  EXPECT_EQ(Length16(0x1234), (std::vector<uint8_t>{0x12, 0x34}));
  // HMAC pads a short key with zero octets to the block size, so an empty key
  // gives the MAC of a key of 64 zero octets.
  const std::vector<uint8_t> zeros(64, 0);
  auto got = GetValue({}, 0x6C, std::vector<std::vector<uint8_t>>{{0x41}, Length16(1)});
  EXPECT_EQ(base::Hex(got), OpensslHmac(zeros, {0x6C, 0x41, 0x00, 0x01}));
}

}  // namespace
}  // namespace talc::kdf
