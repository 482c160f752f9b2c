#include <gtest/gtest.h>

#include "talmw/sessdb/sessdb.h"
#include "tools/testpeers/testpeers.h"

namespace {

TEST(SessDb, DatabaseNames) {
  EXPECT_EQ(sessdb::DBTypeStrMap.size(), 12u);
  EXPECT_EQ(sessdb::DBTypeStrMap.at(""), 0);
  EXPECT_EQ(sessdb::DBTypeStrMap.at("defaultdb"), 0);
  EXPECT_EQ(sessdb::DBTypeStrMap.at("n3iwfdb"), 9);
  EXPECT_EQ(sessdb::DBTypeStrMap.at("subdb"), 10);
}

TEST(SessDb, RedisClientAgainstRealServer) {
  testpeers::RedisServer srv;
  ASSERT_TRUE(srv.ok()) << "the test peer redis-server did not start (is it installed?)";
  auto c = sessdb::RedisClient::Connect("127.0.0.1", srv.port(), 3, "pod-a");
  ASSERT_TRUE(c) << c.error().Text();
  auto& db = **c;
  ASSERT_TRUE(db.Ping());
  ASSERT_TRUE(db.SetKeyValue("k", "v1", 0));
  ASSERT_TRUE(db.SetKeyValue("k", "v2", 1));  // only when absent: kept v1
  EXPECT_EQ(*db.GetKeyValue("k"), "v1");
  EXPECT_TRUE(*db.CheckKeyValue("k"));
  ASSERT_TRUE(db.DelKeyValue("k"));
  EXPECT_FALSE(*db.CheckKeyValue("k"));
  EXPECT_FALSE(db.GetKeyValue("k"));

  ASSERT_TRUE(db.SetHashKeyValue("h", "49", "7", 0));
  EXPECT_EQ(*db.IncrKeyVal("h", "49"), 8);
  EXPECT_EQ(*db.DecrKeyVal("h", "49"), 7);
  EXPECT_EQ(*db.GetHashKeyValueByInt("h", "49"), 7);
  EXPECT_EQ(*db.GetHashAll("h"), (std::vector<std::string>{"49", "7"}));
  EXPECT_EQ(*db.GetHashKeyCardinality("h"), 1);
  ASSERT_TRUE(db.SetHashKeyJSON("h", "j", base::Json{{"a", 1}}, 0));
  base::Json out;
  ASSERT_TRUE(db.GetHashKeyJSON("h", "j", out));
  EXPECT_EQ(out["a"], 1);
  EXPECT_TRUE(*db.CheckHashKeyValue("h", "j"));
  ASSERT_TRUE(db.DelHashKeyValue("h", "j"));
  EXPECT_FALSE(*db.CheckHashKeyValue("h", "j"));

  ASSERT_TRUE(db.AppendKeyMultiValList("l", {"a", "b"}));
  ASSERT_TRUE(db.AppendKeyValList("l", "c"));
  EXPECT_EQ(*db.GetKeyValList("l"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(*db.CheckKeyValList("l", "b"));
  ASSERT_TRUE(db.DelKeyValList("l", "b"));
  EXPECT_EQ(*db.GetCardinality("l"), 2);
  EXPECT_EQ(*db.PopKeyValList("l"), "a");

  EXPECT_EQ(*db.GetUniqueID("alarm", 2), 1u);
  EXPECT_EQ(*db.GetUniqueID("alarm", 2), 2u);
  ASSERT_TRUE(db.SetKeyValue("pre:1", "x", 0));
  ASSERT_TRUE(db.SetKeyValue("pre:2", "y", 0));
  auto keys = *db.GetKeysListWithPrefix("pre:");
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"pre:1", "pre:2"}));
  EXPECT_EQ(db.GetPodFqdn(), "pod-a");
  ASSERT_TRUE(db.AddStatefulSvcEntry());
  EXPECT_EQ(*db.GetStatefulSvcEntries("pod-a"), std::vector<std::string>{"pod-a"});
  db.Close();
  EXPECT_FALSE(db.Ping());
}

// What one instance registers, the others find: a route entry added by the
// instance "n3iwf-ike.127.0.0.1" of service n3iwf-ike names it for that
// service and context, and its deletion takes it back; the stateful
// instances of a service are listed under the service's name.
TEST(SessDb, RouteAndStatefulEntriesMeetTheirReaders) {
  testpeers::RedisServer srv;
  ASSERT_TRUE(srv.ok()) << "the test peer redis-server did not start (is it installed?)";
  auto ike = sessdb::RedisClient::Connect("127.0.0.1", srv.port(), 0, "n3iwf-ike.127.0.0.1", "n3iwf-ike");
  auto ike2 = sessdb::RedisClient::Connect("127.0.0.1", srv.port(), 0, "n3iwf-ike.127.0.0.2", "n3iwf-ike");
  auto other = sessdb::RedisClient::Connect("127.0.0.1", srv.port(), 0, "n3iwf-sess.127.0.0.3", "n3iwf-sess");
  ASSERT_TRUE(ike && ike2 && other);
  ASSERT_TRUE((*ike)->AddRouteEntry("42"));
  ASSERT_TRUE((*ike2)->AddRouteEntry("43"));
  EXPECT_EQ(*(*other)->GetRouteEntry("n3iwf-ike", "42"), "n3iwf-ike.127.0.0.1");
  EXPECT_EQ(*(*other)->GetRouteEntry("n3iwf-ike", "43"), "n3iwf-ike.127.0.0.2");
  EXPECT_FALSE((*other)->GetRouteEntry("n3iwf-sess", "42"));
  ASSERT_TRUE((*ike)->DelRouteEntry("42"));
  EXPECT_FALSE((*other)->GetRouteEntry("n3iwf-ike", "42"));
  EXPECT_TRUE((*other)->GetRouteEntry("n3iwf-ike", "43"));

  ASSERT_TRUE((*ike)->AddStatefulSvcEntry());
  ASSERT_TRUE((*ike2)->AddStatefulSvcEntry());
  auto pods = *(*other)->GetStatefulSvcEntries("n3iwf-ike");
  std::sort(pods.begin(), pods.end());
  EXPECT_EQ(pods, (std::vector<std::string>{"n3iwf-ike.127.0.0.1", "n3iwf-ike.127.0.0.2"}));
  ASSERT_TRUE((*ike2)->DelStatefulSvcEntry());
  EXPECT_EQ(*(*other)->GetStatefulSvcEntries("n3iwf-ike"), std::vector<std::string>{"n3iwf-ike.127.0.0.1"});
}

TEST(SessDb, ConnectRefused) { EXPECT_FALSE(sessdb::RedisClient::Connect("127.0.0.1", testpeers::FreePort())); }

}  // namespace
