/*
 * Runs the Milenage functions on known inputs and compares their results, as hex text, with
 * expected outputs. One table of hex strings feeds the three tests: the first checks the ordinary
 * functions on each row, the second the resynchronisation pair on the leading rows, and the third
 * the treatment of wrong input lengths on the first row. A second table holds just the
 * resynchronisation outputs and is joined to the first by index, so the order of rows is part of
 * the data.
 */
#include "talc-common/milenage/milenage.h"

#include <string>

#include <gtest/gtest.h>

#include "common/base/gofmt.h"

namespace talc::milenage {
namespace {

// Bad hex is recorded as a non-fatal failure that shows the string, and the caller goes on with an
// empty vector. The result is a temporary, so a test that takes a span of it must first keep it in
// a variable.
std::vector<uint8_t> H(std::string_view hex) {
  auto v = base::Unhex(hex);
  EXPECT_TRUE(v.has_value()) << hex;
  return v.value_or(std::vector<uint8_t>{});
}

// TS 35.208 test sets 1 to 19, OPc given.
struct Set {
  // Rows are filled by position, so this order has to match the table. RAND comes before OPc here,
  // while the functions take OPc before RAND. In octets, k, rand, opc, f3 and f4 are 16 long, f1
  // and f2 are 8, sqn and f5 are 6, and amf is 2.
  const char *k, *rand, *sqn, *amf, *opc, *f1, *f2, *f3, *f4, *f5;
};
// The first five rows are also read by index together with kStarSets, so a new row belongs after
// them. The hex is in lower case because the tests compare it as text with what base::Hex returns.
const Set kSets[] = {
    {"465b5ce8b199b49faa5f0a2ee238a6bc", "23553cbe9637a89d218ae64dae47bf35", "ff9bb4d0b607", "b9b9",
     "cd63cb71954a9f4e48a5994e37a02baf", "4a9ffac354dfafb3", "a54211d5e3ba50bf", "b40ba9a3c58b2a05bbf0d987b21bf8cb",
     "f769bcd751044604127672711c6d3441", "aa689c648370"},
    {"fec86ba6eb707ed08905757b1bb44b8f", "9f7c8d021accf4db213ccff0c7f71a6a", "9d0277595ffc", "725c",
     "1006020f0a478bf6b699f15c062e42b3", "9cabc3e99baf7281", "8011c48c0c214ed2", "5dbdbb2954e8f3cde665b046179a5098",
     "59a92d3b476a0443487055cf88b2307b", "33484dc2136b"},
    {"9e5944aea94b81165c82fbf9f32db751", "ce83dbc54ac0274a157c17f80d017bd6", "0b604a81eca8", "9e09",
     "a64a507ae1a2a98bb88eb4210135dc87", "74a58220cba84c49", "f365cd683cd92e96", "e203edb3971574f5a94b0d61b816345d",
     "0c4524adeac041c4dd830d20854fc46b", "f0b9c08ad02e"},
    {"4ab1deb05ca6ceb051fc98e77d026a84", "74b0cd6031a1c8339b2b6ce2b8c4a186", "e880a1b580b6", "9f07",
     "dcf07cbd51855290b92a07a9891e523e", "49e785dd12626ef2", "5860fc1bce351e7e", "7657766b373d1c2138f307e3de9242f9",
     "1c42e960d89b8fa99f2744e0708ccb53", "31e11a609118"},
    {"6c38a116ac280c454f59332ee35c8c4f", "ee6466bc96202c5a557abbeff8babf63", "414b98222181", "4464",
     "3803ef5363b947c6aaa225e58fae3934", "078adfb488241a57", "16c8233f05a0ac28", "3f8c7587fe8e4b233af676aede30ba3b",
     "a7466cc1e6b2a1337d49d3b66e95d7b4", "45b0f69ab06c"},
    {"2d609d4db0ac5bf0d2c0de267014de0d", "194aa756013896b74b4a2a3b0af4539e", "6bf69438c2e4", "5f67",
     "c35a0ab0bcbfc9252caff15f24efbde0", "bd07d3003b9e5cc3", "8c25a16cd918a1df", "4cd0846020f8fa0731dd47cbdc6be411",
     "88ab80a415f15c73711254a1d388f696", "7e6455f34cf3"},
    {"a530a7fe428fad1082c45eddfce13884", "3a4c2b3245c50eb5c71d08639395764d", "f63f5d768784", "b90e",
     "27953e49bc8af6dcc6e730eb80286be3", "53761fbd679b0bad", "a63241e1ffc3e5ab", "10f05bab75a99a5fbb98a9c287679c3b",
     "f9ec0865eb32f22369cade40c59c3a44", "88196c47986f"},
    {"d9151cf04896e25830bf2e08267b8360", "f761e5e93d603feb730e27556cb8a2ca", "47ee0199820a", "9113",
     "c4c93effe8a08138c203d4c27ce4e3d9", "66cc4be44862af1f", "4a90b2171ac83a76", "71236b7129f9b22ab77ea7a54c96da22",
     "90527ebaa5588968db41727325a04d9e", "82a0f5287a71"},
    {"a0e2971b6822e8d354a18cc235624ecb", "08eff828b13fdb562722c65c7f30a9b2", "db5c066481e0", "716b",
     "82a26f22bba9e9488f949a10d98e9cc4", "9485fe24621cb9f6", "4bc2212d8624910a", "08cef6d004ec61471a3c3cda048137fa",
     "ed0318ca5deb9206272f6e8fa64ba411", "a2f858aa9e5d"},
    {"0da6f7ba86d5eac8a19cf563ac58642d", "679ac4dbacd7d233ff9d6806f4149ce3", "6e2331d692ad", "224a",
     "0db1071f8767562ca43a0a64c41e8d08", "2831d7ae9088e492", "6fc30fee6d123523", "69b1cae7c7429d975e245cacb05a517c",
     "74f24e8c26df58e1b38d7dcd4f1b7fbd", "4c539a26e1fa"},
    {"77b45843c88e58c10d202684515ed430", "4c47eb3076dc55fe5106cb2034b8cd78", "fe1a8731005d", "ad25",
     "d483afae562409a326b5bb0b20c4d762", "08332d7e9f484570", "aefa357beac2a87a", "908c43f0569cb8f74bc971e706c36c5f",
     "c251df0d888dd9329bcf46655b226e40", "30ff25cdadf6"},
    {"729b17729270dd87ccdf1bfe29b4e9bb", "311c4c929744d675b720f3b7e9b1cbd0", "c85c4cf65916", "5bb2",
     "228c2f2f06ac3268a9e616ee16db4ba1", "ff794fe2f827ebf8", "98dbbd099b3b408d", "44c0f23c5493cfd241e48f197e1d1012",
     "0c9fb81613884c2535dd0eabf3b440d8", "5380d158cfe3"},
    {"d32dd23e89dc662354ca12eb79dd32fa", "cf7d0ab1d94306950bf12018fbd46887", "484107e56a43", "b5e6",
     "d22a4b4180a5325708a5ff70d9f67ec7", "cf19d62b6a809866", "af4a411e1139f2c2", "5af86b80edb70df5292cc1121cbad50c",
     "7f4d6ae7440e18789a8b75ad3f42f03a", "217af49272ad"},
    {"af7c65e1927221de591187a2c5987a53", "1f0f8578464fd59b64bed2d09436b57a", "3d627b01418d", "84f6",
     "a4cf5c8155c08a7eff418e5443b98e55", "c37cae7805642032", "7bffa5c2f41fbc05", "3f8c3f3ccf7625bf77fc94bcfd22fd26",
     "abcbae8fd46115e9961a55d0da5f2078", "837fd7b74419"},
    {"5bd7ecd3d3127a41d12539bed4e7cf71", "59b75f14251c75031d0bcbac1c2c04c7", "a298ae8929dc", "d056",
     "76089d3c0ff3efdc6e36721d4fceb747", "c3f25cd94309107e", "7e3f44c7591f6f45", "d42b2d615e49a03ac275a5aef97af892",
     "0b3f8d024fe6bfafaa982b8f82e319c2", "5be11495525d"},
    {"6cd1c6ceb1e01e14f1b82316a90b7f3d", "f69b78f300a0568bce9f0cb93c4be4c9", "b4fce5feb059", "e4bb",
     "a219dc37f1dc7d66738b5843c799f206", "69a90869c268cb7b", "70f6bdb9ad21525f", "6edaf99e5bd9f85d5f36d91c1272fb4b",
     "d61c853c280dd9c46f297baec386de17", "1c408a858b3e"},
    {"b73a90cbcf3afb622dba83c58a8415df", "b120f1c1a0102a2f507dd543de68281f", "f1e8a523a36d", "471b",
     "df0c67868fa25f748b7044c6e7c245b8", "ebd70341bcd415b0", "479dd25c20792d63", "66195dbed0313274c5ca7766615fa25e",
     "66bec707eb2afc476d7408a8f2927b36", "aefdaa5ddd99"},
    {"5122250214c33e723a5dd523fc145fc0", "81e92b6c0ee0e12ebceba8d92a99dfa5", "16f3b3f70fc2", "c3ab",
     "981d464c7c52eb6e5036234984ad0bcf", "2a5c23d15ee351d5", "28d7b0f2a2ec3de5", "5349fbe098649f948f5d2e973a81c00f",
     "9744871ad32bf9bbd1dd5ce54e3e2e5a", "ada15aeb7bb8"},
    {"90dca4eda45b53cf0f12d7c9c3bc6a89", "9fddc72092c6ad036b6e464789315b78", "20f813bd4141", "61df",
     "cb9cccc4b9258e6dca4760379fb82581", "09db94eab4f8149e", "a95100e2760952cd", "b5f2da03883b69f96bf52e029ed9ac45",
     "b4721368bc16ea67875c5598688bb0ef", "83cfd54db913"},
};

TEST(MilenageTest, PublishedSets) {
  int n = 0;
  for (const auto& s : kSets) {
    // The number is the row's position in kSets counted from 1, so it shifts if rows are inserted
    // or moved.
    SCOPED_TRACE("test set " + std::to_string(++n));
    auto f1 = F1(H(s.k), H(s.opc), H(s.rand), H(s.sqn), H(s.amf));
    // This has to be an ASSERT, because the next line dereferences the result and a refused call
    // has no value to read. It leaves the whole test, so later rows are not run.
    ASSERT_TRUE(f1) << f1.error().Text();
    EXPECT_EQ(base::Hex(*f1), s.f1);
    auto f5 = F5(H(s.k), H(s.opc), H(s.rand));
    ASSERT_TRUE(f5) << f5.error().Text();
    EXPECT_EQ(base::Hex(*f5), s.f5);
    auto all = F2345(H(s.k), H(s.opc), H(s.rand));
    ASSERT_TRUE(all) << all.error().Text();
    // The joint call returns its outputs under their protocol names: RES is checked against column
    // f2, CK against f3, IK against f4 and AK against f5.
    EXPECT_EQ(base::Hex(all->RES), s.f2);
    EXPECT_EQ(base::Hex(all->CK), s.f3);
    EXPECT_EQ(base::Hex(all->IK), s.f4);
    EXPECT_EQ(base::Hex(all->AK), s.f5) << "AK of F2345 is the AK of F5";
  }
}

// f1* (MAC-S) and f5* (AK*) of TS 35.208 test sets 1, 3, 4, 5 and 6: the
// first five entries of kSets, in that order.
struct StarSet {
  // Holds expected outputs without any inputs, 8 octets for f1star and 6 for f5star. K, OPc, RAND,
  // SQN and AMF come from the kSets row of the same index.
  const char *f1star, *f5star;
};
const StarSet kStarSets[] = {
    {"01cfaf9ec4e871e9", "451e8beca43b"}, {"95814ba2b3044324", "deacdd848cc6"}, {"ac2cc74a96871837", "6085a86c6f63"},
    {"9e85790336bb3fa2", "fe2555e54aa9"}, {"80246b8d0186bcf1", "1f53cd2b1113"},
};

TEST(MilenageTest, ResynchronisationFunctions) {
  // The bound is the size of the shorter table. Looping over kSets instead would read past the end
  // of kStarSets after five rows.
  for (std::size_t i = 0; i < std::size(kStarSets); ++i) {
    const auto& s = kSets[i];
    SCOPED_TRACE(std::string("set with K ") + s.k);
    auto f1s = F1Star(H(s.k), H(s.opc), H(s.rand), H(s.sqn), H(s.amf));
    ASSERT_TRUE(f1s) << f1s.error().Text();
    EXPECT_EQ(base::Hex(*f1s), kStarSets[i].f1star);
    auto f5s = F5Star(H(s.k), H(s.opc), H(s.rand));
    ASSERT_TRUE(f5s) << f5s.error().Text();
    EXPECT_EQ(base::Hex(*f5s), kStarSets[i].f5star);
  }
  const auto& s = kSets[0];
  // The AMF is kept in a named vector because the span of its first octet points into that storage
  // during the call.
  const auto amf = H(s.amf);
  EXPECT_FALSE(F1Star(H(s.k), H(s.opc), H(s.rand), H(s.sqn), std::span(amf).first(1)));
  // A K of 15 octets must be refused here as well, so the starred function does not accept a key
  // that F5 refuses.
  EXPECT_FALSE(F5Star(std::vector<uint8_t>(15, 1), H(s.opc), H(s.rand)));
}

TEST(MilenageTest, InputLengths) {
  const auto& s = kSets[0];
  const auto k = H(s.k), opc = H(s.opc), rand = H(s.rand), sqn = H(s.sqn), amf = H(s.amf);
  struct Case {
    const char* what;
    // Holds whether the call succeeded. The calls run while the array is being initialised, so the
    // loop below sees the outcome and the label, not the error text.
    bool ok;
  } refused[] = {
      {"K of 15 octets", bool(F5(std::vector<uint8_t>(15, 1), opc, rand))},
      {"K of 17 octets", bool(F2345(std::vector<uint8_t>(17, 1), opc, rand))},
      {"OPc of 15 octets", bool(F5(k, std::span(opc).first(15), rand))},
      {"RAND of 17 octets", bool(F2345(k, opc, std::vector<uint8_t>(17, 1)))},
      {"SQN and AMF of 7 octets", bool(F1(k, opc, rand, sqn, std::span(amf).first(1)))},
  };
  for (const auto& c : refused) EXPECT_FALSE(c.ok) << c.what;
  // Pins the exact error text, including the length that was passed in, so rewording the message
  // breaks this test.
  EXPECT_EQ(F5(std::vector<uint8_t>(15, 1), opc, rand).error().Text(), "crypto/aes: invalid key size 15");

  // A short RAND counts its missing octets as zero.
  auto padded = rand;
  // Keeps octets 0 to 9 and clears 10 to 15, which is what a RAND of ten octets must be equivalent
  // to.
  std::fill(padded.begin() + 10, padded.end(), 0);
  auto shortRand = F5(k, opc, std::span(rand).first(10));
  ASSERT_TRUE(shortRand);
  EXPECT_EQ(*shortRand, *F5(k, opc, padded));
  // The full RAND has non-zero octets after the tenth, so its result must differ. Without this
  // line, a function that ignored the tail of RAND would also pass the equality above.
  EXPECT_NE(*shortRand, *F5(k, opc, rand));
}

}  // namespace
}  // namespace talc::milenage
