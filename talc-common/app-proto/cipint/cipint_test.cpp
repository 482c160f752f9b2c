#include "talc-common/app-proto/cipint/cipint_util.h"

#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "platform/process.h"

namespace cipint {
namespace {

const std::string kInt = "00112233445566778899aabbccddeeff";
const std::string kEnc = "FFEEDDCCBBAA99887766554433221100";

NasEncDecReq FullRequest() {
  NasEncDecReq r;
  r.set_sechdrtype(IntProtAndCiph);
  r.set_count(0x0102);
  r.set_bearerid(Bearer3GPP);
  r.set_intalgo(NIA2);
  r.set_encalgo(NEA1);
  r.set_knasint(kInt);
  r.set_knasenc(kEnc);
  return r;
}

// Runs protoc on the schema with the given mode ("--decode=..." or
// "--encode=...") and input; returns its output.
std::string Protoc(const std::string& mode, const std::string& input) {
  auto res = platform::Run("protoc", {"-I", CIPINT_PROTO_DIR, mode, "cipint.proto"},
                           {.timeout = std::chrono::milliseconds(10000), .stdin_data = input});
  EXPECT_TRUE(res.has_value());
  if (!res) return {};
  EXPECT_EQ(res->exit_code, 0) << res->err;
  return res->out;
}

TEST(CipintTest, ZeroRequestHasNoBytes) {
  NasEncDecReq zero;
  std::string wire;
  ASSERT_TRUE(zero.SerializeToString(&wire));
  EXPECT_TRUE(wire.empty());
  NasEncDecReq back = FullRequest();
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_EQ(back.sechdrtype(), PlainNas);
  EXPECT_EQ(back.count(), 0u);
  EXPECT_EQ(back.knasint(), "");
  EXPECT_EQ(back.SerializeAsString(), "");
  EXPECT_EQ(String(back), "");
}

TEST(CipintTest, CountIsAVarintUnderFieldTwo) {
  struct Case {
    uint32_t count;
    std::string wire;
  } cases[] = {
      {0, ""},
      {1, std::string("\x10\x01", 2)},
      {300, std::string("\x10\xac\x02", 3)},
      {0xffffffff, std::string("\x10\xff\xff\xff\xff\x0f", 6)},
  };
  for (const auto& c : cases) {
    NasEncDecReq r;
    r.set_count(c.count);
    EXPECT_EQ(r.SerializeAsString(), c.wire) << c.count;
  }
}

// protoc reads our bytes as the schema says, and its encoding of the same
// record is byte for byte ours.
TEST(CipintTest, WireFormAgreesWithProtoc) {
  auto req = FullRequest();
  std::string wire = req.SerializeAsString();
  const std::string text =
      "SecHdrType: IntProtAndCiph\n"
      "Count: 258\n"
      "BearerID: Bearer3GPP\n"
      "IntAlgo: NIA2\n"
      "EncAlgo: NEA1\n"
      "KnasInt: \"" +
      kInt +
      "\"\n"
      "KnasEnc: \"" +
      kEnc + "\"\n";
  EXPECT_EQ(Protoc("--decode=cipint.NasEncDecReq", wire), text);
  EXPECT_EQ(Protoc("--encode=cipint.NasEncDecReq", text), wire);

  NasEncDecReq back;
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_EQ(back.SerializeAsString(), wire);
  EXPECT_EQ(back.knasenc(), kEnc);

  NasEncDecRsp rsp;
  rsp.set_status(IntegrityFailed);
  rsp.set_secctxtactivated(true);
  EXPECT_EQ(Protoc("--decode=cipint.NasEncDecRsp", rsp.SerializeAsString()),
            "Status: IntegrityFailed\nSecCtxtActivated: true\n");
}

TEST(CipintTest, AbsentMessageGettersGiveZeroValues) {
  EXPECT_EQ(GetSecHdrType(nullptr), PlainNas);
  EXPECT_EQ(GetCount(nullptr), 0u);
  EXPECT_EQ(GetBearerID(nullptr), OnlyOneBearer);
  EXPECT_EQ(GetIntAlgo(nullptr), NIA0);
  EXPECT_EQ(GetEncAlgo(nullptr), NEA0);
  EXPECT_EQ(GetKnasInt(nullptr), "");
  EXPECT_EQ(GetKnasEnc(nullptr), "");
  EXPECT_EQ(GetStatus(nullptr), Ok);
  EXPECT_FALSE(GetSecCtxtActivated(nullptr));

  auto req = FullRequest();
  EXPECT_EQ(GetSecHdrType(&req), IntProtAndCiph);
  EXPECT_EQ(GetCount(&req), 258u);
  EXPECT_EQ(GetKnasInt(&req), kInt);
}

TEST(CipintTest, EnumTextsAndUnnamedNumbers) {
  EXPECT_EQ(String(NIA2), "NIA2");
  EXPECT_EQ(String(static_cast<IntAlgo>(7)), "7");
  EXPECT_EQ(String(IntProtAndCiphWithNew5GNasSecCntxt), "IntProtAndCiphWithNew5GNasSecCntxt");
  EXPECT_EQ(String(BearerNon3GPP), "BearerNon3GPP");
  EXPECT_EQ(String(EncryptionFailed), "EncryptionFailed");
  EXPECT_EQ(String(static_cast<NasEncDecStatus>(-1)), "-1");

  // A number without a name travels and survives unchanged.
  NasEncDecReq r;
  r.set_intalgo(static_cast<IntAlgo>(7));
  NasEncDecReq back;
  ASSERT_TRUE(back.ParseFromString(r.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(back.intalgo()), 7);
}

TEST(CipintTest, UnknownFieldsAreKeptUntilDropped) {
  // Count 5, then field 9 (varint 42) that the schema does not name.
  const std::string wire("\x10\x05\x48\x2a", 4);
  NasEncDecReq r;
  ASSERT_TRUE(r.ParseFromString(wire));
  EXPECT_EQ(r.count(), 5u);
  EXPECT_EQ(r.SerializeAsString(), wire);
  r.DiscardUnknownFields();
  EXPECT_EQ(r.SerializeAsString(), std::string("\x10\x05", 2));
}

TEST(CipintTest, RegisteredDescriptorsAndJsonNames) {
  const auto* file = NasEncDecReq::descriptor()->file();
  EXPECT_EQ(file->name(), "cipint.proto");
  EXPECT_EQ(file->package(), "cipint");
  EXPECT_EQ(NasEncDecReq::descriptor()->full_name(), "cipint.NasEncDecReq");
  EXPECT_EQ(NasEncDecReq::descriptor()->index(), 0);
  EXPECT_EQ(NasEncDecRsp::descriptor()->index(), 1);
  const char* enums[] = {"cipint.SecHdrType", "cipint.BearerID", "cipint.IntAlgo", "cipint.EncAlgo",
                         "cipint.NasEncDecStatus"};
  for (int i = 0; i < 5; ++i) {
    const auto* e = google::protobuf::DescriptorPool::generated_pool()->FindEnumTypeByName(enums[i]);
    ASSERT_NE(e, nullptr) << enums[i];
    EXPECT_EQ(e->index(), i);
  }

  std::string json;
  google::protobuf::util::JsonPrintOptions opts;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(FullRequest(), &json, opts).ok());
  EXPECT_EQ(json,
            "{\"SecHdrType\":\"IntProtAndCiph\",\"Count\":258,\"BearerID\":\"Bearer3GPP\","
            "\"IntAlgo\":\"NIA2\",\"EncAlgo\":\"NEA1\",\"KnasInt\":\"" +
                kInt + "\",\"KnasEnc\":\"" + kEnc + "\"}");
  EXPECT_EQ(String(FullRequest()),
            "SecHdrType: IntProtAndCiph Count: 258 BearerID: Bearer3GPP IntAlgo: NIA2 EncAlgo: NEA1 "
            "KnasInt: \"" +
                kInt + "\" KnasEnc: \"" + kEnc + "\"");
}

}  // namespace
}  // namespace cipint
