// CloseNatsConnection against a real nats-server: what was published just
// before is flushed to the server, then the connection is closed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nats/nats.h>

#include "common/cfgtables/natsconn.h"
#include "common/cfgtables/testing/test_util.h"
#include "common/utils/logger/log.h"
#include "tools/testpeers/nats.h"
#include "tools/testpeers/require.h"
#include "tools/testpeers/testpeers.h"

namespace cfgtables {
namespace {

// Adds nothing of its own; the base supplies the captured log that Messages reads.
class CloseNats : public testing::LogTest {};

// Uses two connections because the publishing one is closed by the call under test, so delivery
// has to be seen from the other.
TEST_F(CloseNats, FlushesWhatWasPublishedThenCloses) {
  REQUIRE_PEER(platform::HaveProgram("nats-server"), "nats-server");
  testpeers::NatsServer server;
  ASSERT_TRUE(server.ok());

  natsConnection* sub_conn = nullptr;
  natsConnection* pub_conn = nullptr;
  natsSubscription* sub = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&sub_conn, server.Url().c_str()), NATS_OK);
  ASSERT_EQ(natsConnection_SubscribeSync(&sub, sub_conn, "cfg.amf_plmn"), NATS_OK);
  // The server knows the subscription before anything is published.
  ASSERT_EQ(natsConnection_FlushTimeout(sub_conn, 10000), NATS_OK);
  ASSERT_EQ(natsConnection_ConnectTo(&pub_conn, server.Url().c_str()), NATS_OK);

  ASSERT_EQ(natsConnection_PublishString(pub_conn, "cfg.amf_plmn", R"({"id":"x"})"), NATS_OK);
  // Publishing may leave the message in the client's buffer, so its arrival below depends on the
  // flush in this call.
  CloseNatsConnection(pub_conn);
  EXPECT_TRUE(natsConnection_IsClosed(pub_conn));
  EXPECT_EQ(Messages("trace"), std::vector<std::string>{"Entering cfgtables:CloseNatsConnection"});

  natsMsg* msg = nullptr;
  // Waits up to 10 s for delivery; the message then belongs to the test, which destroys it.
  ASSERT_EQ(natsSubscription_NextMsg(&msg, sub, 10000), NATS_OK);
  EXPECT_EQ(std::string(natsMsg_GetData(msg), natsMsg_GetDataLength(msg)), R"({"id":"x"})");
  natsMsg_Destroy(msg);

  // A closed connection refuses to publish.
  EXPECT_NE(natsConnection_PublishString(pub_conn, "cfg.amf_plmn", "late"), NATS_OK);

  // The subscription goes before its connection. Closing did not free pub_conn, so it is destroyed
  // here too.
  natsSubscription_Destroy(sub);
  natsConnection_Destroy(pub_conn);
  natsConnection_Destroy(sub_conn);
}

// The trace line is expected even here, as it is written before the null test.
TEST_F(CloseNats, NoConnectionDoesNothing) {
  CloseNatsConnection(nullptr);
  EXPECT_EQ(Messages("trace"), std::vector<std::string>{"Entering cfgtables:CloseNatsConnection"});
}

}  // namespace
}  // namespace cfgtables
