#include "parsers/nas/utils.h"

#include <gtest/gtest.h>

#include "parsers/nas/testing/test_util.h"

namespace nas {
namespace {

using testing::H;
using testing::Hex;

TEST(NasUtils, BitsAndNibbles) {
  EXPECT_EQ(numbitsMask[0], 0);
  EXPECT_EQ(numbitsMask[3], 7);
  EXPECT_EQ(numbitsMask[8], 255);
  EXPECT_TRUE(GetPosBitAsBool(0x08, 3));
  EXPECT_FALSE(GetPosBitAsBool(0x08, 2));
  EXPECT_FALSE(GetPosBitAsBool(0xFF, 8));
  EXPECT_EQ(GetReverseHalfByte(0x21, false), 0x12);
  EXPECT_EQ(GetReverseHalfByte(0xF3, false), 0x3F);
  EXPECT_EQ(GetReverseHalfByte(0xF3, true), 0x30);
  EXPECT_EQ(Hex(GetReverseOfBytes(H("21 f3"), true)), "1230");
  EXPECT_EQ(GetStringFromBytes(H("0a ff")), "0aff");
  EXPECT_EQ(ConvertBytesToU16(H("01 02")), 258);
}

TEST(NasUtils, HexTextStopsAtFirstBadDigitAndDropsOddDigit) {
  EXPECT_EQ(Hex(HexToBytes("0A0b")), "0a0b");
  EXPECT_EQ(Hex(HexToBytes("0a0")), "0a");
  EXPECT_EQ(Hex(HexToBytes("0ax0ff")), "0a");
  EXPECT_EQ(Hex(HexToBytes("0a0bzz0c")), "0a0b");
}

TEST(NasUtils, PlmnConversions) {
  EXPECT_EQ(Hex(ConvertPlmnIDStrToBytes("20893f")), "02f839");
  EXPECT_EQ(Hex(ConvertPlmnIDStrToBytes("208930")), "020839");
  EXPECT_EQ(Hex(ConvertPlmnIDStrToBytes("2089")), "");
  EXPECT_EQ(ConvertPlmnIDBytesToStr(H("02 f8 39")), "20893f");
  EXPECT_EQ(ConvertPlmnIDBytesToStr(H("02 f8")), "");
  // three-digit MNC 123 of MCC 310: octets 13 30 21
  EXPECT_EQ(Hex(ConvertPlmnIDStrToBytes("310123")), "133021");
  EXPECT_EQ(ConvertPlmnIDBytesToStr(H("13 30 21")), "310123");
}

TEST(NasUtils, DnnIsWrittenAsBinaryLabels) {
  EXPECT_EQ(ConvertDnnToNasFormat("a.bc"), std::string("\x01"
                                                       "a"
                                                       "\x02"
                                                       "bc"));
  EXPECT_EQ(ConvertDnnToNasFormat("internet"), std::string("\x08"
                                                           "internet"));
  EXPECT_EQ(ConvertDnnToNasFormat("ims.mnc001.mcc001.gprs"), std::string("\x03"
                                                                         "ims"
                                                                         "\x06"
                                                                         "mnc001"
                                                                         "\x06"
                                                                         "mcc001"
                                                                         "\x04"
                                                                         "gprs"));
  std::string twelve(12, 'x');
  EXPECT_EQ(ConvertDnnToNasFormat(twelve), std::string(1, '\x0c') + twelve);
  EXPECT_EQ(ConvertDnnToNasFormat(""), std::string(1, '\0'));
}

TEST(NasUtils, SuciTextConversions) {
  EXPECT_EQ(ConvertMobileIdInNasFormat("type1.rid678.schid0.useriduser17@realm.example"),
            "suci-1-realm.example-678-0-0-user17");
  EXPECT_EQ(ConvertMobileIdInNasFormat("type1.rid678.schid0.user@realm"), "");    // three matches
  EXPECT_EQ(ConvertMobileIdInNasFormat("type1.rid678.schid0.useriduser17"), "");  // no at sign
  EXPECT_EQ(ConvertMobileIdInNasFormat("type1.rid678.schid0.useridu@a@b"), "suci-1-a-678-0-0-u");

  EXPECT_EQ(ConvertMobileIdInOpenApiFormat("20893012ff010a0123456789"), "suci-0-208-930-12-1-10-0123456789");
  EXPECT_EQ(ConvertMobileIdInOpenApiFormat("208f93000000000000000001"), "suci-0-208-93-0000-0-0-0000000001");
  EXPECT_EQ(ConvertMobileIdInOpenApiFormat("20893012ff010"), "");
  EXPECT_EQ(ConvertMobileIdInOpenApiFormat("20893012ff01zz0"), "");

  EXPECT_EQ(EncodeMobileIdInNasFormat(SplitString("suci-0-208-93-0000-0-0-0000000001", '-')),
            "208F93000000000000000001");
  EXPECT_EQ(EncodeMobileIdInNasFormat(SplitString("suci-0-208-93-12-1-10-12345", '-')), "208F93FF12011012345F");
  EXPECT_EQ(EncodeMobileIdInNasFormat(SplitString("suci-0-208-93-0-0-1", '-')), "");
  EXPECT_EQ(EncodeMobileIdInNasFormat(SplitString("suci-0-208-93-12345-0-0-1", '-')), "");
}

TEST(NasUtils, SplitStringKeepsEmptyPieces) {
  EXPECT_EQ(SplitString("a..b", '.'), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(SplitString("", '.'), (std::vector<std::string>{""}));
}

}  // namespace
}  // namespace nas
