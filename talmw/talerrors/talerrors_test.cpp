#include <gtest/gtest.h>

#include "talmw/talerrors/talerrors.h"

using namespace talerrors;

TEST(TalErrors, IdentityNotText) {
  base::Error same_text = base::Error::New("Unknown message");
  EXPECT_EQ(same_text.Text(), ErrUnknownMsg.Text());
  EXPECT_FALSE(same_text == ErrUnknownMsg);
  EXPECT_TRUE(ErrUnknownMsg == ErrUnknownMsg);
  EXPECT_FALSE(ErrTooShortToParse == ErrUnknownMsg);
}

TEST(TalErrors, Texts) {
  struct Row {
    const base::Error* e;
    const char* text;
  } rows[] = {
      {&ErrInvalidLength, "PDU length value is invalid"},
      {&ErrTooShortToParse, "PDU too short to decode"},
      {&ErrUnknownMsg, "Unknown message"},
      {&ErrMandParamMissing, "Manadatory param missing"},
      {&ErrEncodeFailed, "Message Encode failed"},
      {&ErrSupiAlreadyAllocated, "Supi Allocated to Another Device"},
      {&ErrIntigrityFailed, "Integrity Protection Failed"},
      {&ErrNoResponse, "No Response. Timer Expired"},
  };
  for (auto& r : rows) EXPECT_EQ(r.e->Text(), r.text);
}

TEST(TalErrors, CodeTableComplete) {
  EXPECT_EQ(ErrCodeToErrMsg.size(), 42u);
  for (int c = 1; c <= 42; ++c) EXPECT_FALSE(ErrMsgOfCode(c).empty()) << c;
  EXPECT_EQ(ErrMsgOfCode(32), "Taledge already exists");
  EXPECT_EQ(ErrMsgOfCode(1), "Session Id not found");
  EXPECT_EQ(ErrMsgOfCode(42), "Subscription Error for Route");
  EXPECT_EQ(ErrMsgOfCode(0), "");
  EXPECT_EQ(ErrMsgOfCode(43), "");
}
