#include "talc-common/milenage/milenage.h"

#include <string>

#include <gtest/gtest.h>

#include "common/base/gofmt.h"

namespace talc::milenage {
namespace {

std::vector<uint8_t> H(std::string_view hex) {
  auto v = base::Unhex(hex);
  EXPECT_TRUE(v.has_value()) << hex;
  return v.value_or(std::vector<uint8_t>{});
}

// TS 35.208 test sets 1 to 6, OPc given.
struct Set {
  const char *k, *rand, *sqn, *amf, *opc, *f1, *f2, *f3, *f4, *f5;
};
const Set kSets[] = {
    {"465b5ce8b199b49faa5f0a2ee238a6bc", "23553cbe9637a89d218ae64dae47bf35", "ff9bb4d0b607", "b9b9",
     "cd63cb71954a9f4e48a5994e37a02baf", "4a9ffac354dfafb3", "a54211d5e3ba50bf",
     "b40ba9a3c58b2a05bbf0d987b21bf8cb", "f769bcd751044604127672711c6d3441", "aa689c648370"},
    {"fec86ba6eb707ed08905757b1bb44b8f", "9f7c8d021accf4db213ccff0c7f71a6a", "9d0277595ffc", "725c",
     "1006020f0a478bf6b699f15c062e42b3", "9cabc3e99baf7281", "8011c48c0c214ed2",
     "5dbdbb2954e8f3cde665b046179a5098", "59a92d3b476a0443487055cf88b2307b", "33484dc2136b"},
    {"9e5944aea94b81165c82fbf9f32db751", "ce83dbc54ac0274a157c17f80d017bd6", "0b604a81eca8", "9e09",
     "a64a507ae1a2a98bb88eb4210135dc87", "74a58220cba84c49", "f365cd683cd92e96",
     "e203edb3971574f5a94b0d61b816345d", "0c4524adeac041c4dd830d20854fc46b", "f0b9c08ad02e"},
    {"4ab1deb05ca6ceb051fc98e77d026a84", "74b0cd6031a1c8339b2b6ce2b8c4a186", "e880a1b580b6", "9f07",
     "dcf07cbd51855290b92a07a9891e523e", "49e785dd12626ef2", "5860fc1bce351e7e",
     "7657766b373d1c2138f307e3de9242f9", "1c42e960d89b8fa99f2744e0708ccb53", "31e11a609118"},
    {"6c38a116ac280c454f59332ee35c8c4f", "ee6466bc96202c5a557abbeff8babf63", "414b98222181", "4464",
     "3803ef5363b947c6aaa225e58fae3934", "078adfb488241a57", "16c8233f05a0ac28",
     "3f8c7587fe8e4b233af676aede30ba3b", "a7466cc1e6b2a1337d49d3b66e95d7b4", "45b0f69ab06c"},
    {"2d609d4db0ac5bf0d2c0de267014de0d", "194aa756013896b74b4a2a3b0af4539e", "6bf69438c2e4", "5f67",
     "c35a0ab0bcbfc9252caff15f24efbde0", "bd07d3003b9e5cc3", "8c25a16cd918a1df",
     "4cd0846020f8fa0731dd47cbdc6be411", "88ab80a415f15c73711254a1d388f696", "7e6455f34cf3"},
};

TEST(MilenageTest, PublishedSets) {
  int n = 0;
  for (const auto& s : kSets) {
    SCOPED_TRACE("test set " + std::to_string(++n));
    auto f1 = F1(H(s.k), H(s.opc), H(s.rand), H(s.sqn), H(s.amf));
    ASSERT_TRUE(f1) << f1.error().Text();
    EXPECT_EQ(base::Hex(*f1), s.f1);
    auto f5 = F5(H(s.k), H(s.opc), H(s.rand));
    ASSERT_TRUE(f5) << f5.error().Text();
    EXPECT_EQ(base::Hex(*f5), s.f5);
    auto all = F2345(H(s.k), H(s.opc), H(s.rand));
    ASSERT_TRUE(all) << all.error().Text();
    EXPECT_EQ(base::Hex(all->RES), s.f2);
    EXPECT_EQ(base::Hex(all->CK), s.f3);
    EXPECT_EQ(base::Hex(all->IK), s.f4);
    EXPECT_EQ(base::Hex(all->AK), s.f5) << "AK of F2345 is the AK of F5";
  }
}

TEST(MilenageTest, InputLengths) {
  const auto& s = kSets[0];
  const auto k = H(s.k), opc = H(s.opc), rand = H(s.rand), sqn = H(s.sqn), amf = H(s.amf);
  struct Case {
    const char* what;
    bool ok;
  } refused[] = {
      {"K of 15 octets", bool(F5(std::vector<uint8_t>(15, 1), opc, rand))},
      {"K of 17 octets", bool(F2345(std::vector<uint8_t>(17, 1), opc, rand))},
      {"OPc of 15 octets", bool(F5(k, std::span(opc).first(15), rand))},
      {"RAND of 17 octets", bool(F2345(k, opc, std::vector<uint8_t>(17, 1)))},
      {"SQN and AMF of 7 octets", bool(F1(k, opc, rand, sqn, std::span(amf).first(1)))},
  };
  for (const auto& c : refused) EXPECT_FALSE(c.ok) << c.what;
  EXPECT_EQ(F5(std::vector<uint8_t>(15, 1), opc, rand).error().Text(), "crypto/aes: invalid key size 15");

  // A short RAND counts its missing octets as zero.
  auto padded = rand;
  std::fill(padded.begin() + 10, padded.end(), 0);
  auto shortRand = F5(k, opc, std::span(rand).first(10));
  ASSERT_TRUE(shortRand);
  EXPECT_EQ(*shortRand, *F5(k, opc, padded));
  EXPECT_NE(*shortRand, *F5(k, opc, rand));
}

}  // namespace
}  // namespace talc::milenage
