// The router's client against real peers on loopback: router servers and
// scripted gRPC servers with mutual TLS from the test PKI, redis-server for
// route entries, stateful instances and alarm ids, a recording log
// collector, and a TCP front that resets connections.
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include "talmw/msgrouter/client.h"
#include "talmw/msgrouter/codes.h"
#include "talmw/msgrouter/testing/routertest.h"
#include "tools/testpeers/require.h"
#include "tools/testpeers/testpeers.h"

namespace {

using namespace routertest;
using msgrouter::StreamReq;
using msgrouter::StreamRsp;

// Turns the package-wide connection cache on or off for one test.
class CacheSetting {
 public:
  // The destructor turns the cache off rather than back to what it was, so settings must not be
  // nested. Since off is also the package's default, a test without a CacheSetting runs uncached
  // whichever test ran before it.
  explicit CacheSetting(bool on) { msgrouter::SetWithCache(on); }
  ~CacheSetting() { msgrouter::SetWithCache(false); }
};

// Handed out by pointer because a Client holds mutexes and an atomic and so can be neither copied
// nor moved. `who` picks the certificate the client presents.
std::unique_ptr<msgrouter::Client> NewClient(const Pki& pki, const std::string& who = "n3iwf-ike") {
  auto c = std::make_unique<msgrouter::Client>();
  c->Tls = pki.Tls(who);
  // Deadlines run on real time: a live peer on a loaded machine gets all the
  // time it needs.
  c->Deadline = std::chrono::seconds(60);
  return c;
}

// Sends by service name go to 127.0.0.1:port, as through a load balancer.
void ThroughLB(msgrouter::Client& c, const std::string& svc, int port) {
  // This decides only sends that go by service name; a route entry of the context is followed
  // first. For such sends the entry here wins over SvcPortMap, which lets a test give one service
  // two different ports, one for each road.
  c.LBAddress = "127.0.0.1";
  // The map is replaced as a whole, so a second call forgets the service of the first.
  c.SvcPortLBMap = std::map<std::string, std::string>{{svc, ":" + std::to_string(port)}};
}

// Only a bi stream brings the context id and the data back to the client. The uni tests expect an
// empty context id from the same answer. The length 6 is that of "answer".
StreamRsp Answer(const std::string& ctxt) {
  StreamRsp r;
  r.set_status(msgrouter::Ok);
  r.set_svcctxtid(ctxt);
  r.set_data("answer");
  r.set_len(6);
  return r;
}

// A gRPC server of the router's service whose handlers the test scripts.
class ScriptedServer : public msgrouter::ServiceServer {
 public:
  explicit ScriptedServer(const Pki& pki, const std::string& who = "n3iwf-sess") {
    grpc::ServerBuilder b;
    // Port 0 lets the system choose a free port, so tests do not collide. gRPC writes the choice
    // to port_ during BuildAndStart, which makes port() valid as soon as the constructor returns.
    b.AddListeningPort("127.0.0.1:0", *msgrouter::ServerCredentialsFrom(pki.Tls(who)), &port_);
    b.RegisterService(this);
    server_ = b.BuildAndStart();
  }
  // A deadline of now cancels calls still open instead of waiting for them to end by themselves.
  // It happens in the destructor's body, while the mutex and the status the handler uses still
  // exist.
  ~ScriptedServer() override { server_->Shutdown(std::chrono::system_clock::now()); }
  int port() const { return port_; }
  // Counts the calls that reached the uni handler, failed ones included, which is how a test sees
  // whether the client retried. Atomic because handlers run on gRPC's threads.
  std::atomic<int> calls{0};
  // What the uni handler ends with; Ok with an answer when OK.
  void Fail(grpc::Status st) {
    // The test's thread sets the status while handler threads may read it. It holds for every
    // later call until replaced; Fail(Status::OK) makes the peer answer again.
    std::lock_guard l(mu_);
    fail_ = std::move(st);
  }

  grpc::Status GetUniStream(grpc::ServerContext*, grpc::ServerReader<StreamReq>* r,
                            msgrouter::StreamStatus* rsp) override {
    ++calls;
    StreamReq q;
    // Reads until the client has finished writing, so a scripted failure reaches a client whose
    // request was already taken in. The lock comes after the loop; a slow client would otherwise
    // block Fail.
    while (r->Read(&q)) {
    }
    std::lock_guard l(mu_);
    if (!fail_.ok()) return fail_;
    rsp->set_status(msgrouter::Ok);
    rsp->set_svcctxtid("scripted");
    return grpc::Status::OK;
  }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mu_;
  // A default Status is OK, so a new server answers until Fail is called.
  grpc::Status fail_;
};

// The alarm posts of a test: a poster with redis (alarm ids) and a
// recording collector.
struct Alarms {
  // The body can use poster and collector although they are declared below it, because their
  // initialisers run before the constructor's body.
  explicit Alarms(int redisPort) {
    auto db = sessdb::RedisClient::Connect("127.0.0.1", redisPort);
    EXPECT_TRUE(db);
    poster->SessDb = *db;
    // The poster and the test share this collector, so the test reads the posts directly.
    poster->FluentLog = collector;
  }
  std::shared_ptr<RecordingCollector> collector = std::make_shared<RecordingCollector>();
  std::shared_ptr<logevt::TalLogEvt> poster = std::make_shared<logevt::TalLogEvt>();
};

// Each row checks two strings that are easily confused: the address dialled and the cache key. The
// key is the looked-up address without a port, except for a pod by IP address, where it is the
// full address. No peer is needed, since gRPC creates a channel without waiting for a connection.
TEST(RouterClient, Addresses) {
  using Ports = std::map<std::string, std::string>;
  // A row names just what differs from these defaults. Designated initialisers must follow the
  // order of declaration, so a new field belongs where the rows can name it in turn.
  struct Row {
    const char* name;
    // The client's settings.
    const char* servicePort = "";
    bool usePodIP = false;
    Ports ports;
    const char* lb = "";  // the load balancer's address; "" none
    Ports lbPorts;
    // The look-up and what it finds.
    const char* address;
    bool ispod = false;
    const char* dial;
    const char* key;
    const char* line = "";  // a line the choice writes; "" none about ports
  } rows[] = {
      {.name = "a fixed service port, maps not consulted",
       .servicePort = ":5053",
       .address = "n3iwf-sess",
       .dial = "n3iwf-sess:5053",
       .key = "n3iwf-sess"},
      {.name = "a pod by IP address",
       .usePodIP = true,
       .ports = {{"n3iwf-sess", ":5053"}},
       .address = "n3iwf-sess.10.1.2.3",
       .ispod = true,
       .dial = "10.1.2.3:5053",
       .key = "10.1.2.3:5053"},
      {.name = "a pod by host name",
       .ports = {{"n3iwf-sess", ":5053"}},
       .address = "pod-1.n3iwf-sess.ns",
       .ispod = true,
       .dial = "pod-1.n3iwf-sess.ns:5053",
       .key = "pod-1.n3iwf-sess.ns"},
      {.name = "a pod by IP address without one",
       .usePodIP = true,
       .ports = {{"podx", ":5053"}},
       .address = "podx",
       .ispod = true,
       .dial = "podx:5053",
       .key = "podx",
       .line = "IPPodName set but ip address not found: podx"},
      {.name = "the load balancer's own entry",
       .lb = "lb.example",
       .lbPorts = {{"n3iwf-sess", ":7000"}},
       .address = "n3iwf-sess",
       .dial = "lb.example:7000",
       .key = "n3iwf-sess",
       .line = "Creating connection towards LB with address : lb.example:7000 for svc : n3iwf-sess"},
      {.name = "a service by its port",
       .ports = {{"n3iwf-sess", ":5053"}},
       .address = "n3iwf-sess",
       .dial = "n3iwf-sess:5053",
       .key = "n3iwf-sess"},
      {.name = "a service without a port",
       .address = "n3iwf-x",
       .dial = "n3iwf-x",
       .key = "n3iwf-x",
       .line = "formFullAddress. Service port map not found for:n3iwf-x"},
  };
  Pki pki;
  // Without the cache ConnMap would stay empty and the second look-up would dial again.
  CacheSetting cache(true);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    // A new client for each row starts with an empty ConnMap, so the size of 1 below counts this
    // row's connection alone.
    auto c = NewClient(pki);
    c->ServicePort = row.servicePort;
    c->UsePodIP = row.usePodIP;
    c->SvcPortMap = row.ports;
    if (*row.lb) {
      c->LBAddress = row.lb;
      c->SvcPortLBMap = row.lbPorts;
    }
    auto conn = c->getGrpcClient(row.address, row.ispod, "n3iwf-sess");
    ASSERT_TRUE(conn) << conn.error().Text();
    EXPECT_EQ((*conn)->Address, row.dial);
    EXPECT_EQ((*conn)->Dst, row.key);
    EXPECT_EQ(c->ConnMap.size(), 1u);
    EXPECT_EQ(c->ConnMap.count(row.key), 1u);
    // Counted before the second look-up, so the one line belongs to the first dial.
    EXPECT_EQ(log.With(std::string("Initiating connection to ") + row.dial).size(), 1u);
    if (*row.line) {
      EXPECT_EQ(log.With(row.line).size(), 1u);
    } else {
      EXPECT_TRUE(log.With("Service port map not found").empty());
    }
    // The second look-up finds the cached connection under its key.
    auto again = c->getGrpcClient(row.address, row.ispod, "n3iwf-sess");
    ASSERT_TRUE(again);
    // Compares pointers: the same connection object must come back, not an equal one.
    EXPECT_EQ(*again, *conn);
    c->Close();
    EXPECT_TRUE((*conn)->Closed());
    EXPECT_EQ(c->ConnMap.size(), 1u) << "Close keeps the entries";
  }
}

// The service looked up is stateful and has three registered instances, so the client picks one by
// its request counter modulo 3 and takes the port from SvcPortMap.
TEST(RouterClient, RoundRobinOverStatefulInstances) {
  testpeers::RedisServer redis;
  REQUIRE_PEER(redis.ok(), "redis-server");
  for (const char* pod : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
    auto inst = sessdb::RedisClient::Connect("127.0.0.1", redis.port(), 0, pod, "n3iwf-ike");
    ASSERT_TRUE(inst);
    ASSERT_TRUE((*inst)->AddStatefulSvcEntry());
  }
  Pki pki;
  LogCapture log;
  auto c = NewClient(pki, "n3iwf-sess");
  c->Sessdb = *sessdb::RedisClient::Connect("127.0.0.1", redis.port());
  // The load balancer knows only n3iwf-sess, a different service, so it must not affect the
  // look-ups of n3iwf-ike.
  c->LBAddress = "lb.example";
  c->SvcPortLBMap = std::map<std::string, std::string>{{"n3iwf-sess", ":7000"}};
  c->SvcPortMap = {{"n3iwf-ike", ":5054"}};
  // The expected order is read from the database rather than assumed from the order of
  // registration.
  auto pods = *c->Sessdb->GetStatefulSvcEntries("n3iwf-ike");
  ASSERT_EQ(pods.size(), 3u);
  // The counter runs 0, 1, 2, 3 over these look-ups, and 3 modulo 3 is 0, so the fourth is back at
  // the first instance.
  for (int i : {0, 1, 2, 0}) {
    auto [addr, pod] = c->formFullAddress("n3iwf-ike", false);
    EXPECT_EQ(addr, pods[i] + ":5054");
    // The look-up was made with false, yet the result says pod, because the choice landed on one
    // instance.
    EXPECT_TRUE(pod);
  }
  EXPECT_EQ(c->ReqCnt.load(), 4u);
  EXPECT_EQ(log.With("LBs to POD " + pods[0] + " for svc n3iwf-ike, reqCnt 3, port :5054").size(), 1u);
  // The cache key of an instance is its full address.
  CacheSetting cache(true);
  auto conn = c->getGrpcClient("n3iwf-ike", false, "n3iwf-ike");
  ASSERT_TRUE(conn);
  // The fifth look-up has counter 4, and 4 modulo 3 is 1, hence pods[1].
  EXPECT_EQ((*conn)->Dst, pods[1] + ":5054");
}

// The empty name comes in two forms, a message without Dst and a Dst with an empty service name.
// Protobuf reads both as an empty string, so both must end in the same error.
TEST(RouterClient, NilServiceNameOpensNoConnection) {
  Pki pki;
  CacheSetting cache(true);
  testpeers::RedisServer redis;
  REQUIRE_PEER(redis.ok(), "redis-server");
  auto c = NewClient(pki);
  // A fixed port would turn an empty name into the address ":5053". The test shows that the name
  // is refused before an address is dialled.
  c->ServicePort = ":5053";
  c->Sessdb = *sessdb::RedisClient::Connect("127.0.0.1", redis.port());
  StreamReq noDst = Req("n3iwf-ike", "", msgrouter::UniStreamReq);
  noDst.clear_dst();
  StreamReq emptyName = Req("n3iwf-ike", "", msgrouter::BiStreamReq, "42");
  for (const auto& q : {noDst, emptyName}) {
    LogCapture log;
    auto r = c->SendMessage(q);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), msgrouter::ErrNilSvcName);
    EXPECT_EQ(r.error().Text(), "Nil service name in Dst");
    EXPECT_TRUE(log.With("Initiating connection").empty());
  }
  EXPECT_TRUE(c->ConnMap.empty());
}

// The road the VICI session server relies on: an instance registers the
// context it owns, and a send to that context reaches that instance.
TEST(RouterClient, SendsByRouteEntryAndByName) {
  testpeers::RedisServer redis;
  REQUIRE_PEER(redis.ok(), "redis-server");
  Pki pki;
  Inbox inbox;
  msgrouter::Options opts;
  opts.Tls = pki.Tls("n3iwf-sess");
  RunningServer srv(opts, inbox.CallBack({}, Answer("4242")));
  // The instance's pod name carries its IP address after the service name, the form UsePodIP
  // needs. It has 10 + 1 + 9 = 20 characters, the length expected in the log below.
  auto inst = sessdb::RedisClient::Connect("127.0.0.1", redis.port(), 0, "n3iwf-sess.127.0.0.1", "n3iwf-sess");
  ASSERT_TRUE(inst);
  // Ties context 42 to this instance. The sends below that name context 42 find it through this
  // entry, without the load balancer.
  ASSERT_TRUE((*inst)->AddRouteEntry("42"));

  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "cache on" : "cache off");
    CacheSetting cache(cached);
    LogCapture log;
    auto c = NewClient(pki);
    c->Sessdb = *sessdb::RedisClient::Connect("127.0.0.1", redis.port());
    c->UsePodIP = true;
    c->SvcPortMap = {{"n3iwf-sess", ":" + std::to_string(srv.port())}};

    auto uni = c->SendMessage(Req("n3iwf-ike", "n3iwf-sess", msgrouter::UniStreamReq, "42"));
    ASSERT_TRUE(uni) << uni.error().Text();
    EXPECT_EQ(uni->status(), msgrouter::Ok);
    // A uni stream's response has no room for the callback's "4242".
    EXPECT_EQ(uni->svcctxtid(), "");
    EXPECT_EQ(log.With("PodName Len : 20").size(), 1u);
    EXPECT_EQ(log.With("Close connection after sending msg").size(), cached ? 0u : 1u);

    auto bi = c->SendMessage(Req("n3iwf-ike", "n3iwf-sess", msgrouter::BiStreamReq, "42"));
    ASSERT_TRUE(bi) << bi.error().Text();
    EXPECT_EQ(bi->svcctxtid(), "4242");
    EXPECT_EQ(bi->data(), "answer");
    // With the cache on, the uni and the bi send share one connection to the instance, so there is
    // one entry and not two.
    EXPECT_EQ(c->ConnMap.size(), cached ? 1u : 0u);

    // By name, through the load balancer.
    ThroughLB(*c, "n3iwf-sess", srv.port());
    // No context is given, so there is no route entry to find and the service name decides.
    auto byName = c->SendMessage(Req("n3iwf-ike", "n3iwf-sess", msgrouter::BiStreamReq));
    ASSERT_TRUE(byName) << byName.error().Text();
    EXPECT_EQ(byName->svcctxtid(), "4242");
    c->Close();
  }
  auto msgs = inbox.Msgs();
  // Three sends for each of the two cache settings, each delivered once.
  ASSERT_EQ(msgs.size(), 6u);
  for (auto& m : msgs) {
    EXPECT_EQ(m.PeerSvcName, "n3iwf-ike");
    EXPECT_EQ(m.Msg.src().svcname(), "n3iwf-ike");
    EXPECT_EQ(m.Msg.appmsgtype(), 12u);
  }
}

TEST(RouterClient, RouteEntryOfADownInstanceIsRepeatedByName) {
  testpeers::RedisServer redis;
  REQUIRE_PEER(redis.ok(), "redis-server");
  Pki pki;
  Inbox inbox;
  msgrouter::Options opts;
  opts.Tls = pki.Tls("n3iwf-sess");
  RunningServer srv(opts, inbox.CallBack({}, Answer("1")));
  auto inst = sessdb::RedisClient::Connect("127.0.0.1", redis.port(), 0, "n3iwf-sess.127.0.0.1", "n3iwf-sess");
  ASSERT_TRUE((*inst)->AddRouteEntry("42"));
  LogCapture log;
  auto c = NewClient(pki);
  c->Sessdb = *sessdb::RedisClient::Connect("127.0.0.1", redis.port());
  c->UsePodIP = true;
  c->SvcPortMap = {{"n3iwf-sess", ":" + std::to_string(testpeers::FreePort())}};  // the instance is down
  ThroughLB(*c, "n3iwf-sess", srv.port());
  for (auto type : {msgrouter::UniStreamReq, msgrouter::BiStreamReq}) {
    auto r = c->SendMessage(Req("n3iwf-ike", "n3iwf-sess", type, "42"));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status(), msgrouter::Ok);
  }
  EXPECT_EQ(inbox.Size(), 2u);
  // One such line for each of the two sends: with the cache off, the second send starts again at
  // the route entry.
  EXPECT_EQ(log.With("sendMessageToSvc: Dest:: n3iwf-sess").size(), 2u);
}

// The front resets the first connections; the client's retry takes a fresh
// one.
TEST(RouterClient, RetriesOnAFreshConnection) {
  struct Row {
    const char* name;
    msgrouter::StreamType type;
    // How many connections the front resets before it passes later ones to the server. With 1 the
    // retry gets through; with 2 it is reset as well and the send fails.
    int resets;
    bool ok;
  } rows[] = {
      {"uni, first reset", msgrouter::UniStreamReq, 1, true},
      {"uni, both reset", msgrouter::UniStreamReq, 2, false},
      {"bi, first reset", msgrouter::BiStreamReq, 1, true},
      {"bi, both reset: no third attempt", msgrouter::BiStreamReq, 2, false},
  };
  testpeers::RedisServer redis;
  REQUIRE_PEER(redis.ok(), "redis-server");
  Pki pki;
  Inbox inbox;
  msgrouter::Options opts;
  opts.Tls = pki.Tls("n3iwf-sess");
  RunningServer srv(opts, inbox.CallBack({}, Answer("77")));
  for (const auto& row : rows) {
    for (bool cached : {false, true}) {
      SCOPED_TRACE(::testing::Message() << row.name << (cached ? ", cache on" : ", cache off"));
      CacheSetting cache(cached);
      Alarms alarms(redis.port());
      // A front for each run, so the resets and the count of accepted connections start afresh.
      Front front(row.resets, srv.port());
      auto c = NewClient(pki);
      c->TalLogEvt = alarms.poster;
      ThroughLB(*c, "n3iwf-sess", front.port());
      // The inbox is shared by the runs, so deliveries are compared with the count before the
      // send.
      size_t before = inbox.Size();
      auto r = c->SendMessage(Req("n3iwf-ike", "n3iwf-sess", row.type));
      // A failed connection that stays cached may reconnect later on its
      // own; the others are gone when the send returns.
      if (!cached || row.ok) {
        EXPECT_EQ(front.Accepted(), 2) << "one retry, never a third connection";
      } else {
        EXPECT_GE(front.Accepted(), 2);
      }
      if (row.ok) {
        ASSERT_TRUE(r) << r.error().Text();
        EXPECT_EQ(r->status(), msgrouter::Ok);
        EXPECT_EQ(r->svcctxtid(), row.type == msgrouter::BiStreamReq ? "77" : "");
        EXPECT_EQ(inbox.Size(), before + 1);
        // The first attempt's failure drops the connection without an alarm; only the outcome of
        // the last attempt settles whether one is raised.
        EXPECT_TRUE(alarms.collector->Posts().empty());
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(msgrouter::CodeOf(r.error()), grpc::StatusCode::UNAVAILABLE) << r.error().Text();
        EXPECT_EQ(inbox.Size(), before);
        // Both attempts failed, but only the last one posts. Without the cache there are no
        // alarms.
        EXPECT_EQ(alarms.collector->Posts().size(), cached ? 1u : 0u);
      }
      c->Close();
    }
  }
}

// Only UNAVAILABLE leads to a second attempt. INTERNAL arrives after the peer has taken the
// request, so the error goes straight to the caller with its code and text kept.
TEST(RouterClient, InternalErrorIsAFailureNotOk) {
  Pki pki;
  ScriptedServer peer(pki);
  peer.Fail({grpc::StatusCode::INTERNAL, "server closed the stream without sending trailers"});
  auto c = NewClient(pki);
  ThroughLB(*c, "n3iwf-sess", peer.port());
  auto r = c->SendMessage(Req("n3iwf-ike", "n3iwf-sess", msgrouter::UniStreamReq));
  ASSERT_FALSE(r);
  EXPECT_EQ(msgrouter::CodeOf(r.error()), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(r.error().Text(), "rpc error: code = Internal desc = server closed the stream without sending trailers");
  EXPECT_EQ(peer.calls.load(), 1) << "not retried";
}

// Four sends go over one connection: two fail, two succeed. The first failure raises the alarm,
// the second finds it raised, the first success clears it, and the last finds nothing to clear,
// which makes two posts.
TEST(RouterClient, AlarmRaisedOncePerOutageAndClearedWithItsId) {
  testpeers::RedisServer redis;
  REQUIRE_PEER(redis.ok(), "redis-server");
  Pki pki;
  for (bool cached : {true, false}) {
    SCOPED_TRACE(cached ? "cache on" : "cache off");
    CacheSetting cache(cached);
    Alarms alarms(redis.port());
    ScriptedServer peer(pki);
    auto c = NewClient(pki);
    c->TalLogEvt = alarms.poster;
    ThroughLB(*c, "n3iwf-sess", peer.port());
    // The context "5" shows up as dstsvcid in the alarm. The client has no session database here,
    // so the send goes by service name all the same.
    StreamReq q = Req("n3iwf-ike", "n3iwf-sess", msgrouter::UniStreamReq, "5");

    peer.Fail({grpc::StatusCode::INTERNAL, "peer broke"});
    EXPECT_FALSE(c->SendMessage(q));
    // INTERNAL leaves the connection in the cache, so this send meets the same alarm state as the
    // one before.
    EXPECT_FALSE(c->SendMessage(q));
    peer.Fail(grpc::Status::OK);
    EXPECT_TRUE(c->SendMessage(q));
    EXPECT_TRUE(c->SendMessage(q));
    auto posts = alarms.collector->Posts();
    if (!cached) {
      // The alarm state lives in the connection. Uncached sends each use their own, so there is no
      // lasting connection to report on.
      EXPECT_TRUE(posts.empty());
      continue;
    }
    ASSERT_EQ(posts.size(), 2u);
    auto& [tag, raised] = posts[0];
    EXPECT_EQ(tag, "INT.COMM");
    EXPECT_EQ(raised["alarmcat"], "INTERNALCOMM");
    EXPECT_EQ(raised["alarmtype"], "GrpcConn");
    EXPECT_EQ(raised["severity"], "Major");
    EXPECT_EQ(raised["reason"], "Grpc Conn Down");
    EXPECT_EQ(raised["type"], "alarm");
    EXPECT_EQ(raised["tenant"], "system");
    std::string id = raised["uuid"];
    // The id is the 8 characters of "INT.COMM" followed by at least one digit; "INT.COMM17" would
    // pass.
    ASSERT_GT(id.size(), 8u);
    EXPECT_EQ(id.substr(0, 8), "INT.COMM");
    EXPECT_EQ(id.find_first_not_of("0123456789", 8), std::string::npos) << id;
    std::map<std::string, std::string> addl = {{"srcsvcname", "n3iwf-ike"},
                                               {"srcsvcid", "7"},
                                               {"dstsvcname", "n3iwf-sess"},
                                               {"dstsvcid", "5"},
                                               {"streamtype", "UniStreamReq"},
                                               {"appmsgtype", "12"},
                                               {"error", "rpc error: code = Internal desc = peer broke"}};
    EXPECT_EQ((raised["addlinfo"].get<std::map<std::string, std::string>>()), addl);

    auto& [tag2, cleared] = posts[1];
    EXPECT_EQ(tag2, "INT.COMM");
    EXPECT_EQ(cleared["severity"], "Cleared");
    EXPECT_EQ(cleared["reason"], "Grpc Conn Up");
    // The clearing post repeats the id of the raising one, which lets a collector match the two.
    EXPECT_EQ(cleared["uuid"], id);
    // Without an error the field stays and holds the text "null", so both posts have the same
    // seven fields.
    EXPECT_EQ(cleared["addlinfo"]["error"], "null");
    EXPECT_EQ(cleared["addlinfo"].size(), 7u);
    c->Close();
  }
}

// The peer gives no answer to the TLS handshake, so the call waits for its connection until the
// deadline ends it.
TEST(RouterClient, SilentPeerEndsAtTheDeadlineWithOneAlarm) {
  testpeers::RedisServer redis;
  REQUIRE_PEER(redis.ok(), "redis-server");
  Pki pki;
  CacheSetting cache(true);
  Alarms alarms(redis.port());
  testpeers::SilentListener silent;
  auto c = NewClient(pki);
  c->TalLogEvt = alarms.poster;
  c->Deadline = std::chrono::milliseconds(300);  // how long this test takes, never whether it passes
  ThroughLB(*c, "n3iwf-sess", silent.port());
  // DEADLINE_EXCEEDED does not drop the connection. The second send finds it in the cache with its
  // alarm already raised, so it posts nothing.
  for (auto type : {msgrouter::UniStreamReq, msgrouter::BiStreamReq}) {
    auto r = c->SendMessage(Req("n3iwf-ike", "n3iwf-sess", type));
    ASSERT_FALSE(r);
    EXPECT_EQ(msgrouter::CodeOf(r.error()), grpc::StatusCode::DEADLINE_EXCEEDED) << r.error().Text();
  }
  EXPECT_EQ(alarms.collector->Posts().size(), 1u) << "one connection, one outage";
  c->Close();
}

TEST(RouterClient, SpanTravelsToTheServer) {
  Pki pki;
  auto rec = std::make_shared<tracer::RecordingTracer>();
  auto tt = std::make_shared<tracer::TalTracer>();
  // Client and server share this recorder, so spans of both sides can be looked up in one place.
  tt->OTracer = rec;
  msgrouter::Options opts;
  opts.Tls = pki.Tls("n3iwf-sess");
  opts.TalTracer = tt;
  Inbox inbox;
  RunningServer srv(opts, inbox.CallBack({}, Answer("1")));
  auto c = NewClient(pki);
  c->TalTracer = tt;
  ThroughLB(*c, "n3iwf-sess", srv.port());
  auto send = tt->CreateSpan("send", "test");
  // SendMessage takes its span from here, while SendMessageWithSpan gets one as an argument. The
  // first two sends must give the server the same parent either way.
  c->Span = send;
  ASSERT_TRUE(c->SendMessage(Req("n3iwf-ike", "n3iwf-sess", msgrouter::UniStreamReq)));
  ASSERT_TRUE(c->SendMessageWithSpan(Req("n3iwf-ike", "n3iwf-sess", msgrouter::BiStreamReq), send));
  // Without a span of its own, the call's span is the interceptor's.
  ASSERT_TRUE(c->SendMessageWithSpan(Req("n3iwf-ike", "n3iwf-sess", msgrouter::UniStreamReq), nullptr));
  auto msgs = inbox.Msgs();
  ASSERT_EQ(msgs.size(), 3u);
  for (int i : {0, 1}) {
    ASSERT_NE(msgs[i].Span, nullptr);
    EXPECT_EQ(msgs[i].Span->Context().parentId, send->Context().spanId);
    EXPECT_EQ(msgs[i].Span->Context().traceIdLow, send->Context().traceIdLow);
  }
  ASSERT_NE(msgs[2].Span, nullptr);
  bool found = false;
  // The test holds no handle to the interceptor's span, so it searches for it by the parent id the
  // server saw. The client's own Span is still set, but its operation is "send", so it would fail
  // the check on the method path.
  for (auto& s : rec->Spans()) {
    if (s.context.spanId == msgs[2].Span->Context().parentId) {
      found = true;
      EXPECT_EQ(s.operation, "/msgrouter.Service/GetUniStream");
    }
  }
  EXPECT_TRUE(found) << "the server's span follows from the client call's span";
}

TEST(RouterClient, ConnectionCacheUnderConcurrentSends) {
  Pki pki;
  CacheSetting cache(true);
  Inbox inbox;
  msgrouter::Options opts;
  opts.Tls = pki.Tls("n3iwf-sess");
  RunningServer srv(opts, inbox.CallBack({}, Answer("1")));
  auto c = NewClient(pki);
  ThroughLB(*c, "n3iwf-sess", srv.port());

  // Two connections dialled for one new address: the first stays, the
  // second is closed.
  auto a = *c->getGrpcClient("other", false, "n3iwf-sess");
  // Shares a's channel, as if a second thread had dialled the same address. Closing b drops only
  // b's hold, and a stays usable.
  auto b = std::make_shared<msgrouter::ClientConn>(a->GrpcConn(), "other", a->Address);
  // The caller must go on with the connection returned, not the one it passed in, which is closed
  // when another was there first.
  EXPECT_EQ(c->addClientConnToMap("other", b), a);
  EXPECT_TRUE(b->Closed());
  EXPECT_FALSE(a->Closed());
  // Removal also closes the connection. It leaves the map empty, so the size checked at the end
  // counts only the service's entry.
  c->removeClientConnFromMap("other");
  EXPECT_TRUE(a->Closed());

  constexpr int kTasks = 8, kSends = 10;
  std::atomic<int> ready{0}, failures{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&, t] {
      ++ready;
      while (ready < kTasks) std::this_thread::yield();  // all dial the new address at once
      for (int i = 0; i < kSends; ++i) {
        // The kinds alternate within a task and differ between neighbours: task 0 starts with uni,
        // task 1 with bi. Both kinds thus share the cached connection at the same time.
        auto type = (t + i) % 2 ? msgrouter::BiStreamReq : msgrouter::UniStreamReq;
        if (!c->SendMessage(Req("n3iwf-ike", "n3iwf-sess", type))) ++failures;
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 tasks with 10 sends each make 80 messages: none lost and none delivered twice, even where a
  // task's own connection lost the race for the cache.
  EXPECT_EQ(inbox.Size(), static_cast<size_t>(kTasks * kSends));
  // Read without ConnMapMutex, which is sound here because the tasks have been joined.
  EXPECT_EQ(c->ConnMap.size(), 1u);
  c->Close();
}

}  // namespace
