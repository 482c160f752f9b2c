/*
 * Pins the numbers and names that other code relies on, so that a changed enumerator shows up as a
 * failing row. The first test checks each state against its number, its lookup through S and its
 * map entry; the second ties message codes to protobuf messages by looking the names up in the
 * linked schema.
 */
#include "nwu-vici/app/vicistate.h"

#include <string>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "nwu-vici/app/sessmsgtype.h"
#include "tale-common/app-proto/taledge/taledgeproto.h"

namespace vici {
namespace {

TEST(VICIState, NamesOfTheFiveStates) {
  const struct {
    int number;
    VICIState state;
    const char* name;
  } rows[] = {
      {0, VICIStateInactive, "INACTIVE"},
      {1, VICIStateWaitForCreateChildStatus, "WAIT_FOR_CREATE_CHILD_STATUS"},
      {2, VICIStateWaitForDeleteChildStatus, "WAIT_FOR_DELETE_CHILD_STATUS"},
      {3, VICIStateWaitForDeleteIkeSa, "WAIT_FOR_DELETE_IKESA"},
      {4, VICIStateConnected, "CONNECTED"},
  };
  // The size check catches a sixth map entry that the rows below would not notice.
  EXPECT_EQ(VICIStateToStringMap.size(), 5u);
  for (const auto& r : rows) {
    EXPECT_EQ(static_cast<int>(r.state), r.number) << r.name;
    EXPECT_EQ(S(r.state), r.name);
    EXPECT_EQ(VICIStateToStringMap.at(r.state), r.name);
  }
  static_assert(sizeof(VICIState) == 1);
  // 5 is the first number past the last state and 255 the largest that fits the 8-bit type; both
  // must give empty text.
  EXPECT_EQ(S(static_cast<VICIState>(5)), "");
  EXPECT_EQ(S(static_cast<VICIState>(255)), "");
}

// Each code names the edge protocol message of the same name.
TEST(TaleSvcViciSessMsgType, CodesNameTheirMessages) {
  const struct {
    TaleSvcViciSessMsgType code;
    uint32_t number;
    const char* message;
  } rows[] = {
      {TaleSvcViciSessMsgTypeCreateChildSAReq, 0, "CreateChildSAReq"},
      {TaleSvcViciSessMsgTypeCreateChildSARsp, 1, "CreateChildSARsp"},
      {TaleSvcViciSessMsgTypeDeleteChildSAReq, 2, "DeleteChildSAReq"},
      {TaleSvcViciSessMsgTypeDeleteChildSARsp, 3, "DeleteChildSARsp"},
      {TaleSvcViciSessMsgTypeDeleteIKESAReq, 4, "DeleteIKESAReq"},
      {TaleSvcViciSessMsgTypeDeleteIKESARsp, 5, "DeleteIKESARsp"},
      {TaleSvcViciSessMsgTypeCleanupRegContextReq, 6, "CleanupRegContextReq"},
  };
  static_assert(sizeof(TaleSvcViciSessMsgType) == 4);
  // Linking the schema registers it.
  ASSERT_NE(taledgeproto::CreateChildSAReq::descriptor(), nullptr);
  for (const auto& r : rows) {
    EXPECT_EQ(static_cast<uint32_t>(r.code), r.number) << r.message;
    const auto* d = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
        std::string("taledgeproto.") + r.message);
    // This is an ASSERT because the next line dereferences the descriptor; going on with null
    // would crash the test.
    ASSERT_NE(d, nullptr) << r.message;
    EXPECT_EQ(d->file()->name(), "n3iwf-sess.proto") << r.message;
  }
}

}  // namespace
}  // namespace vici
