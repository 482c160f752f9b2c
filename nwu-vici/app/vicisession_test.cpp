// The state machine of one context, driven input by input on the manual
// clock, against real peers: redis-server for the checkpoints, a session
// manager made of the router's server (certificate "n3iwf-sess") that
// records every answer, a second manager under another service name, the
// scripted IKE daemon for "initiate", "terminate" and "list-sas", and a UDP
// socket as the NWu side answered from the real NWu endpoint.
//
// The sessions' strands and the IKE commands run on a queue that the test
// itself empties after each input, so every step has ended before its row
// is checked, and nothing races.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/base/clock.h"
#include "common/base/gofmt.h"
#include "nwu-vici/app/ike_cmd.h"
#include "nwu-vici/app/testing/scripted_daemon.h"
#include "nwu-vici/app/testing/test_util.h"
#include "nwu-vici/app/udp_server.h"
#include "nwu-vici/app/vicisession.h"
#include "tale-common/app-proto/taledge/taledgeproto.h"
#include "talmw/logevt/logevt.h"
#include "talmw/metrics/metrics.h"
#include "talmw/msgrouter/client.h"
#include "talmw/msgrouter/testing/routertest.h"
#include "talmw/sessdb/sessdb.h"
#include "talmw/timer/taltimer.h"
#include "tools/testpeers/require.h"
#include "tools/testpeers/testpeers.h"

namespace vici {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::Daemon;

// An executor whose tasks run only when the test empties it, on the test's
// thread.
class QueuedPool {
 public:
  // Only stores the task: an input posted to a session has no effect until RunAll, so the test
  // decides when a step happens.
  void Post(std::function<void()> t) {
    std::lock_guard l(mu_);
    q_.push_back(std::move(t));
  }
  // Runs every task, and those they post, until none is left.
  void RunAll() {
    for (;;) {
      // The task is moved out and run after the lock is released. Tasks post further tasks through
      // Post, which takes the same mutex; run under the lock, the first such post would deadlock.
      std::function<void()> t;
      {
        std::lock_guard l(mu_);
        if (q_.empty()) return;
        t = std::move(q_.front());
        q_.pop_front();
      }
      t();
    }
  }
  // The function keeps a bare pointer to this pool, so the pool has to outlive those who hold it;
  // in the fixture pool_ stands before owner_ and is destroyed after it.
  base::Strand::Executor Executor() {
    return [this](base::Strand::Task t) { Post(std::move(t)); };
  }

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> q_;
};

// The NWu side: a UDP socket on 127.0.0.1.
class NWuPeer {
 public:
  NWuPeer() {
    // The port stays 0 in the address, so the kernel picks a free one at bind; getsockname reads
    // it back into addr_, the address the test gives as the sender of NWu messages.
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof addr_.sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_.sa), &len);
  }
  ~NWuPeer() { ::close(fd_); }
  const UDPAddr& Addr() const { return addr_; }
  // Every datagram waiting now, as hex (the endpoint's send has returned
  // before the test looks: loopback delivers at once).
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    uint8_t buf[2048];
    for (;;) {
      // MSG_DONTWAIT makes recv return -1 when nothing is waiting, which ends the loop. A datagram
      // of length 0 does not end it: it is kept as an empty string.
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) break;
      out.push_back(base::Hex(buf, static_cast<std::size_t>(n)));
    }
    return out;
  }

 private:
  int fd_ = -1;
  UDPAddr addr_;
};

// One input of a row.
struct In {
  // The kind decides which of the fields below are read. The kinds from ManagerGone to Env change
  // what surrounds the session and give it no input. None in a row without `given` is no input at
  // all; with a `given`, the test turns it into an event that holds neither an IKE nor a child
  // status.
  enum Kind {
    None,
    Req,
    Nwu,
    Ike,
    Child,
    Expire,        // the clock moves 5000 ms
    AlmostExpire,  // the clock moves 4999 ms
    PostTimer,     // an expiry of another timer id
    StartTimer,    // a second start of the session's timer
    ManagerGone,   // the router client reaches no manager from now on
    ManagerBack,
    Env,      // N3IWF_SESS_IP_ADDRESS set to `text`
    Cleanup,  // the registration clean-up the event sink asks for
  } kind = None;
  // In the rows a request code 0, 2 or 4 (create child, delete child, delete IKE SA) is answered
  // with the next number, 1, 3 or 5.
  uint32_t code = 0;
  std::string text;  // AppInfo, connection status, or the variable's value
  std::string src = "70";
  std::string peer = "n3iwf-sess";
  uint8_t id = 0;  // NWu message id
  Bytes payload;
  uint64_t connID = 0;
  bool oneItem = false;  // the NWu message holds its context id only
};

// `peer` becomes both the authenticated name and the source name in the message, so a row with
// "intruder" is a request that comes from another service under its own name.
In Req(uint32_t code, std::string appInfo, std::string src = "70", std::string peer = "n3iwf-sess") {
  In i;
  i.kind = In::Req;
  i.code = code;
  i.text = std::move(appInfo);
  i.src = std::move(src);
  i.peer = std::move(peer);
  return i;
}
In Nwu(uint8_t id, Bytes payload = {}) {
  In i;
  i.kind = In::Nwu;
  i.id = id;
  i.payload = std::move(payload);
  return i;
}
In IkeEv(std::string status) {
  In i;
  i.kind = In::Ike;
  i.text = std::move(status);
  return i;
}
In ChildEv(std::string status, uint64_t connID) {
  In i;
  i.kind = In::Child;
  i.text = std::move(status);
  i.connID = connID;
  return i;
}
In Simple(In::Kind k, std::string text = "") {
  In i;
  i.kind = k;
  i.text = std::move(text);
  return i;
}

// The flow item is touched only when a QFI is given, so a request can be built that has no QoS
// flow at all rather than one with QFI 0.
std::string CreateReq(uint32_t pdu, std::optional<uint32_t> qfi) {
  taledgeproto::CreateChildSAReq r;
  r.set_pdusessid(pdu);
  if (qfi) r.mutable_qosflowitem()->set_qfi(*qfi);
  return r.SerializeAsString();
}
// The child's id travels in the field ikesaid; a request made with 12 leads to "child-id=12" in
// the daemon's terminate command.
std::string DelChildReq(uint64_t id) {
  taledgeproto::DeleteChildSAReq r;
  r.set_ikesaid(id);
  return r.SerializeAsString();
}
std::string DelIkeReq(uint64_t id) {
  taledgeproto::DeleteIKESAReq r;
  r.set_ikesaid(id);
  return r.SerializeAsString();
}
// A child result of the NWu side: status, child id, user-plane address.
Bytes Result(uint8_t status, uint32_t child) {
  // The child id goes highest octet first, so Result(1, 12) is 01, 00 00 00 0c, then four zero
  // octets of address: nine in all. The session refuses a result of eight.
  return {status,
          static_cast<uint8_t>(child >> 24),
          static_cast<uint8_t>(child >> 16),
          static_cast<uint8_t>(child >> 8),
          static_cast<uint8_t>(child),
          0,
          0,
          0,
          0};
}

// An answer the session manager received: the code and the decoded message's
// text form; `svc` the manager that got it.
struct Answer {
  uint32_t code;
  std::string text;
  std::string svc = "n3iwf-sess";
};

// Fields at their default do not appear in the text form: a successful creation of child 12 reads
// "childID: 12" without a status, and a successful deletion reads as the empty string.
// "undecodable" keeps a broken message apart from that empty text, and an unlisted code yields its
// number, so that a surprising answer fails the comparison with a readable reason.
std::string Decode(uint32_t code, const std::string& appInfo) {
  switch (code) {
    case TaleSvcViciSessMsgTypeCreateChildSARsp: {
      taledgeproto::CreateChildSARsp m;
      return m.ParseFromString(appInfo) ? m.ShortDebugString() : "undecodable";
    }
    case TaleSvcViciSessMsgTypeDeleteChildSARsp: {
      taledgeproto::DeleteChildSARsp m;
      return m.ParseFromString(appInfo) ? m.ShortDebugString() : "undecodable";
    }
    case TaleSvcViciSessMsgTypeDeleteIKESARsp: {
      taledgeproto::DeleteIKESARsp m;
      return m.ParseFromString(appInfo) ? m.ShortDebugString() : "undecodable";
    }
    case TaleSvcViciSessMsgTypeCleanupRegContextReq: {
      taledgeproto::CleanupRegContextReq m;
      return m.ParseFromString(appInfo) ? m.ShortDebugString() : "undecodable";
    }
  }
  return "code " + std::to_string(code);
}

// The number serves as the context id, the unique id in the IKE events and the one the daemon
// lists, so a command such as "ike-id=7" names this session's IKE SA.
constexpr uint64_t kCtxt = 7;
// Must stay equal to VICISessKey(kCtxt): the fixture deletes the record under that key when a
// session is removed, and the rows look for it under this one.
constexpr const char* kKey = "n3iwf-svcvici:7";
// The datagram 101 of context 7 for PDU session 5 (261), QFI 9.
constexpr const char* kQos101 =
    "650000140201000400000007020005"
    "0501090000";

// Compared character by character, so field order, null against {} and spacing all count. CurState
// 4 is CONNECTED; SessCtxtID is 0 because no request has yet named a manager context.
const char* kUpCheckpoint =
    R"({"CurState":4,"SessCtxtID":0,"NwuCtxtID":0,"CtxtID":7,"UeIPAddr":"",)"
    R"("QosInfo":{"PDUSessID":0,"QFINum":0,"QFIList":null,"DSCPIParams":0,"NumOfAddQoSParams":0,"AddQosParams":null},)"
    R"("UpIpAddr":{},"Backoff":{},"Active":false,)"
    R"("IkeStatus":{"ConnName":"taledge-0","ConnStatus":"UP","ConnID":7,"RemoteID":"ue1"},"ChildStatus":null,)"
    R"("UserID":"ue1"})";
// After the creation request: CurState 1 is the wait for the child's status, SessCtxtID 70 comes
// from the request's source, and Active has turned true. PDUSessID is 5 though the request says
// 261, since just the low octet is kept (261 - 256 = 5).
const char* kWaitCreateCheckpoint =
    R"({"CurState":1,"SessCtxtID":70,"NwuCtxtID":0,"CtxtID":7,"UeIPAddr":"",)"
    R"("QosInfo":{"PDUSessID":5,"QFINum":1,"QFIList":9,"DSCPIParams":0,"NumOfAddQoSParams":0,"AddQosParams":null},)"
    R"("UpIpAddr":{},"Backoff":{},"Active":true,)"
    R"("IkeStatus":{"ConnName":"taledge-0","ConnStatus":"UP","ConnID":7,"RemoteID":"ue1"},"ChildStatus":null,)"
    R"("UserID":"ue1"})";

// Unset `answers`, `nwu`, `timer`, `cmd`, `error`, `gauges`, `event` and `cleared` mean that the
// input must have no such effect; unset `checkpoint`, `line` and `sessCtxt` are not checked. A new
// row must therefore name each effect of the first group.
struct Row {
  const char* name;
  // Effects of these inputs are left out of the checks: the counts are taken and the log emptied
  // after them.
  std::vector<In> given;  // brings the session to the row's state
  In input;
  VICIState state;
  std::vector<Answer> answers;   // what the managers received for the input
  std::vector<std::string> nwu;  // datagrams the NWu side received, hex
  bool timer = false;            // a timer runs afterwards
  std::string checkpoint;        // "" not checked; "-" no key; else the exact record
  std::string cmd;               // the IKE daemon command started ("" none)
  // A '*' stands for a part that varies, such as a timer id; the text before and after it must
  // match.
  std::string line;              // a log message written for the input
  // A lone "*" accepts any line that begins with "Error: ", for errors whose text depends on the
  // failed connection.
  std::string error;             // the step's error ("Error: %v"), "" none
  // In the rows 39 moves with an NWu message received, 40 with an answer delivered, and 46, 47 and
  // 48 with an expiry during child creation, child deletion and IKE SA deletion.
  std::map<int, int> gauges;     // gauge changes of the input (others: none)
  std::string event;             // "tag/reason" of a log event posted, "" none
  bool cleared = false;          // the session is cleared and out of the map
  std::optional<uint64_t> sessCtxt;
  uint64_t listed = kCtxt;  // the unique id of the IKE SA the daemon lists
};

class VICISessionMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PEER(redis_.ok(), "redis-server");
    clock_ = std::make_shared<base::ManualClock>();
    base::SetClock(clock_);
    auto db = sessdb::RedisClient::Connect("127.0.0.1", redis_.port());
    ASSERT_TRUE(db);
    db_ = *db;

    msgrouter::Options opts;
    // The second server below differs in its certificate name and inbox, which tells answers
    // addressed to another service from those to the session manager.
    opts.Tls = pki_.Tls("n3iwf-sess");
    manager_ = std::make_unique<routertest::RunningServer>(opts, inbox_.CallBack());
    msgrouter::Options other;
    other.Tls = pki_.Tls("intruder");
    otherManager_ = std::make_unique<routertest::RunningServer>(other, otherInbox_.CallBack());
    client_ = NewClient({{"n3iwf-sess", manager_->port()}, {"intruder", otherManager_->port()}});
    // A port picked as free, with no server started on it: sends through this client fail, which
    // is how a row loses its manager.
    goneClient_ = NewClient({{"n3iwf-sess", testpeers::FreePort()}});

    udp_ = std::make_unique<VICIUDPServer>("127.0.0.1:0", nullptr);
    // The receive loop has a thread of its own; the rows use the endpoint only to send, their NWu
    // messages being posted to the session directly. Waiting here keeps a row from sending before
    // the socket is there.
    udpLoop_ = std::thread([this] { (void)udp_->StartUdpServer(); });
    ASSERT_TRUE(udp_->WaitListening(std::chrono::seconds(10)));

    // Lookups list one IKE SA named "taledge-5", while the IKE events of the rows say "taledge-0".
    // The name in a later command thus shows whether it came from an event or from the daemon.
    // Each other command gets "success=yes" at once, and its real outcome comes only as an input
    // of the row.
    daemon_ = std::make_unique<Daemon>([this](const std::string& cmd, const Message&) {
      if (cmd == "list-sas") {
        Message sa;
        sa.Set("uniqueid", std::to_string(listed_.load()));
        sa.Set("state", "ESTABLISHED");
        Message ev;
        ev.Set("taledge-5", Value(sa));
        return Daemon::Answer{{ev}, Message{}};
      }
      Message ok;
      ok.Set("success", "yes");
      return Daemon::Answer{{}, ok};
    });
    auto cmd = std::make_shared<VICIIKECmd>();
    cmd->ViciUri = daemon_->Uri();

    for (int id = 38; id <= 48; ++id) metrics_->GaugeMap[id] = std::make_shared<metrics::Gauge>();
    poster_->FluentLog = collector_;

    auto owner = std::make_shared<VICISessOwner>();
    owner->SendMessage = [this](const msgrouter::StreamReq& r) {
      // Chosen at each send, so a row can lose the manager and get it back with the same session.
      return (gone_ ? goneClient_ : client_)->SendMessage(r);
    };
    owner->Cmds = SessCmdsOf(cmd);
    owner->SendToNwu = [this](std::span<const uint8_t> b, const UDPAddr& to) { return udp_->SendTo(b, to); };
    owner->Sessdb = db_;
    owner->Timer = timer_;
    owner->Metrics = metrics_;
    owner->LogEvt = poster_;
    owner->TalEdgeName = [] { return std::string("edge-1"); };
    owner->TalCoreName = [] { return std::string("core-1"); };
    // Takes the checkpoint away as well, so a cleared row can demand that the key is gone.
    owner->RemoveVICISession = [this](uint64_t id) {
      removed_.push_back(id);
      (void)db_->DelKeyValue(VICISessKey(id));
    };
    // Both executors are the same queue: one RunAll empties session steps, IKE commands and
    // whatever they post to each other.
    owner->Pool = pool_.Executor();
    owner->CmdRunner = pool_.Executor();
    owner_ = owner;
  }

  void TearDown() override {
    ::unsetenv(kN3iwfSessAddressEnv);
    // Queued steps may still use the endpoint and the database, so they run first. Closing the
    // endpoint ends its loop, and the join must follow, since destroying a joinable std::thread
    // ends the program.
    pool_.RunAll();
    if (udp_) udp_->Close();
    if (udpLoop_.joinable()) udpLoop_.join();
    base::SetClock(nullptr);
  }

  // Each service name leads to a port on loopback. The certificate name "n3iwf-ike" is the source
  // name the answers are later checked for.
  std::unique_ptr<msgrouter::Client> NewClient(const std::map<std::string, int>& ports) {
    auto c = std::make_unique<msgrouter::Client>();
    c->Tls = pki_.Tls("n3iwf-ike");
    c->Deadline = std::chrono::seconds(60);
    c->LBAddress = "127.0.0.1";
    std::map<std::string, std::string> lb;
    for (auto& [svc, port] : ports) lb[svc] = ":" + std::to_string(port);
    c->SvcPortLBMap = lb;
    return c;
  }

  // Gives the session one input and then empties the queue, so on return its step, the commands it
  // started and their results are over. The next input or check sees a settled session.
  void Apply(VICISession& s, const In& in) {
    switch (in.kind) {
      case In::None: break;
      case In::Req: {
        msgrouter::Message m;
        m.Msg.set_type(msgrouter::UniStreamReq);
        m.Msg.mutable_src()->set_svcname(in.peer);
        m.Msg.mutable_src()->set_svcctxtid(in.src);
        m.Msg.mutable_dst()->set_svcname(kTaleVICISessServiceName);
        m.Msg.mutable_dst()->set_svcctxtid(std::to_string(kCtxt));
        m.Msg.set_appmsgtype(in.code);
        m.Msg.set_appinfo(in.text);
        m.Msg.set_appinfolen(static_cast<uint32_t>(in.text.size()));
        m.PeerSvcName = in.peer;
        EXPECT_TRUE(s.PostRequest(std::move(m)));
        break;
      }
      case In::Nwu: {
        VICIUDPMsg m = NewVICIUDPMsg(in.id, kCtxt, in.payload);
        // Both the items and their count are cut to one: what is left is the context id alone,
        // without the child result.
        if (in.oneItem) {
          m.aTLV.resize(1);
          m.numTlvs = 1;
        }
        // The given sender address is where the session's 101 goes, so the peer socket can collect
        // it with Drain.
        EXPECT_TRUE(s.PostNwuMsg(std::move(m), nwu_.Addr()));
        break;
      }
      case In::Ike:
        EXPECT_TRUE(s.PostIKEEvent({std::nullopt, IKENetStatus{"taledge-0", in.text, kCtxt, "ue1"}}));
        break;
      case In::Child:
        EXPECT_TRUE(s.PostIKEEvent(
            {IKEChildStatus{"taledge-0", "taledge-0", in.text, "INSTALLED", in.connID, kCtxt}, std::nullopt}));
        break;
      // Advancing fires the timers that are due; the expiry they post is handled by the RunAll
      // below. One millisecond less must leave the timer running.
      case In::Expire: clock_->Advance(std::chrono::milliseconds(kVICISessTimerMs)); break;
      case In::AlmostExpire: clock_->Advance(std::chrono::milliseconds(kVICISessTimerMs - 1)); break;
      case In::PostTimer: EXPECT_TRUE(s.PostTimerExpiry(12345)); break;
      case In::StartTimer: s.StartTimer(); break;
      case In::ManagerGone: gone_ = true; break;
      case In::ManagerBack: gone_ = false; break;
      case In::Env: ::setenv(kN3iwfSessAddressEnv, in.text.c_str(), 1); break;
      // Called directly on the test's thread, which is also the one that runs the steps, so none
      // can overlap. It returns true also when no manager context is known and nothing is sent.
      case In::Cleanup: EXPECT_TRUE(s.sendCleanupCtxtToSess()); break;
    }
    pool_.RunAll();
  }

  std::map<int, int> Gauges() {
    std::map<int, int> out;
    for (auto& [id, g] : metrics_->GaugeMap) out[id] = static_cast<int>(g->Value());
    return out;
  }

  std::string DaemonCmd(std::size_t from) {
    auto reqs = daemon_->Requests();
    // No request since `from` gives the empty string. Otherwise only the latest is rendered: after
    // a name lookup followed by an initiate, just the initiate shows. The timeout and log level
    // are left out, so rows name only what picks the SA.
    if (reqs.size() <= from) return "";
    std::string out = reqs.back().first;
    for (const auto& [k, v] : reqs.back().second.Elements()) {
      if (k == "timeout" || k == "loglevel") continue;
      out += " " + k + "=" + v.Text();
    }
    return out;
  }

  testpeers::RedisServer redis_;
  routertest::Pki pki_;
  std::shared_ptr<base::ManualClock> clock_;
  std::shared_ptr<sessdb::RedisClient> db_;
  routertest::Inbox inbox_, otherInbox_;
  std::unique_ptr<routertest::RunningServer> manager_, otherManager_;
  std::unique_ptr<msgrouter::Client> client_, goneClient_;
  std::atomic<bool> gone_{false};
  std::unique_ptr<VICIUDPServer> udp_;
  std::thread udpLoop_;
  NWuPeer nwu_;
  std::unique_ptr<Daemon> daemon_;
  std::atomic<uint64_t> listed_{kCtxt};
  // Shared by the rows, so Running() would also count a timer that an earlier row left behind.
  std::shared_ptr<taltimer::TalTimer> timer_ = std::make_shared<taltimer::TalTimer>();
  std::shared_ptr<metrics::TalMetrics> metrics_ = std::make_shared<metrics::TalMetrics>();
  std::shared_ptr<routertest::RecordingCollector> collector_ = std::make_shared<routertest::RecordingCollector>();
  std::shared_ptr<logevt::TalLogEvt> poster_ = std::make_shared<logevt::TalLogEvt>();
  QueuedPool pool_;
  std::vector<uint64_t> removed_;
  std::shared_ptr<const VICISessOwner> owner_;
};

TEST_F(VICISessionMachine, EveryStateAndInput) {
  // The UP event also stores the connection name used in later commands. Rows that reach CONNECTED
  // through NWu 104 instead have no IKE status, which forces the lookup of the name at the daemon.
  const In up = IkeEv("UP");
  const In create = Req(0, CreateReq(261, 9));
  const In delChild = Req(2, DelChildReq(12));
  const In delIke = Req(4, DelIkeReq(7));
  // While the session waits for a child, losing the manager makes the hand-over of its answer
  // fail: state, timer and the child status just stored are kept. Once the manager is back, the
  // expiry answers from that status: for a creation, a stored UP for child 12 gives "childID: 12",
  // none gives "status: 1".
  const In gone = Simple(In::ManagerGone);
  const In back = Simple(In::ManagerBack);
  // Errors are compared exactly, so this spelling has to stay that of the session's own text.
  const std::string mand = "Manadatory param missing";

  // Grouped by the state in which the input arrives. As an example, {up, create} leads through
  // CONNECTED to the wait for the child, with a timer. Expire moves the clock by 5000 ms, nothing
  // is stored, so the manager gets code 1 with "status: 1", gauges 40 and 46 rise by one, an event
  // is posted, and the session is CONNECTED again without a timer.
  const Row rows[] = {
      // INACTIVE
      {.name = "a new session is INACTIVE and writes no checkpoint",
       .given = {},
       .input = {},
       .state = VICIStateInactive,
       .checkpoint = "-"},
      {.name = "a request in INACTIVE is refused",
       .given = {},
       .input = create,
       .state = VICIStateInactive,
       .checkpoint = "-",
       .error = "Unexpected Message",
       .sessCtxt = 70},
      {.name = "IKE up in INACTIVE: CONNECTED with its checkpoint",
       .given = {},
       .input = up,
       .state = VICIStateConnected,
       .checkpoint = kUpCheckpoint,
       .line = "ProcessIKEEvent: IKE: result: &{taledge-0 UP 7 ue1}"},
      {.name = "IKE down in INACTIVE clears the session",
       .given = {},
       .input = IkeEv("DOWN"),
       .state = VICIStateInactive,
       .checkpoint = "-",
       .cleared = true},
      {.name = "a child event in INACTIVE: CONNECTED",
       .given = {},
       .input = ChildEv("UP", 3),
       .state = VICIStateConnected,
       .line = "*********Why are not we in CONNECTED state ???"},
      {.name = "NWu 104 in INACTIVE: CONNECTED, nothing sent",
       .given = {},
       .input = Nwu(104, Result(0, 12)),
       .state = VICIStateConnected,
       .gauges = {{39, 1}}},
      {.name = "another NWu id in INACTIVE",
       .given = {},
       .input = Nwu(100, {1}),
       .state = VICIStateInactive,
       .error = "Unexpected UDP Msg Type: 100",
       .gauges = {{39, 1}}},
      {.name = "NWu 104 with one item only",
       .given = {},
       .input =
           [] {
             In i = Nwu(104, Result(0, 12));
             i.oneItem = true;
             return i;
           }(),
       .state = VICIStateInactive,
       .error = "Unexpected UDP Msg Type: 104",
       .gauges = {{39, 1}}},
      // CONNECTED
      {.name = "a creation request: QoS information, the daemon's initiate, one timer",
       .given = {up},
       .input = create,
       .state = VICIStateWaitForCreateChildStatus,
       .timer = true,
       .checkpoint = kWaitCreateCheckpoint,
       .cmd = "initiate child=taledge-0 ike=taledge-0",
       .line = "QosInfo: 0501090000",
       .sessCtxt = 70},
      {.name = "the creation's timer runs 5000 ms",
       .given = {up, create},
       .input = Simple(In::AlmostExpire),
       .state = VICIStateWaitForCreateChildStatus,
       .timer = true},
      {.name = "a creation request without AppInfo",
       .given = {up},
       .input = Req(0, ""),
       .state = VICIStateConnected,
       .line = "Nas Message Request received without Child message. Ignoring ",
       .error = mand},
      {.name = "a creation request that does not decode",
       .given = {up},
       .input = Req(0, "\xff\xff\xff"),
       .state = VICIStateConnected,
       .line =
           "Failed to parse Parametrs in Create Child Nessage Request: proto: cannot parse invalid wire-format data",
       .error = mand},
      {.name = "a creation request without a QoS flow",
       .given = {up},
       .input = Req(0, CreateReq(5, std::nullopt)),
       .state = VICIStateConnected,
       .error = mand},
      {.name = "a deletion request that does not decode",
       .given = {up},
       .input = Req(2, "\x08"),
       .state = VICIStateConnected,
       .line =
           "Failed to parse Parametrs in Delete Child Nessage Request: proto: cannot parse invalid wire-format data",
       .error = mand},
      {.name = "without an IKE event the connection name is the daemon's",
       .given = {Nwu(104, Result(0, 1))},
       .input = create,
       .state = VICIStateWaitForCreateChildStatus,
       .timer = true,
       .cmd = "initiate child=taledge-0 ike=taledge-5"},
      {.name = "a failed name lookup starts nothing",
       .given = {Nwu(104, Result(0, 1))},
       .input = create,
       .state = VICIStateConnected,
       .cmd = "list-sas ike-id=7",
       .line = "Cannot find IKE SA from IKE-SA-ID: 7",
       .error = "IKE-SA with ID 7 not found",
       .listed = 99},
      {.name = "a child deletion request terminates that child",
       .given = {up},
       .input = delChild,
       .state = VICIStateWaitForDeleteChildStatus,
       .timer = true,
       .cmd = "terminate ike=taledge-0 child-id=12"},
      {.name = "an IKE SA deletion request terminates this IKE SA by its unique id",
       .given = {up},
       .input = delIke,
       .state = VICIStateWaitForDeleteIkeSa,
       .timer = true,
       .cmd = "terminate ike-id=7"},
      {.name = "a request of an unknown code",
       .given = {up},
       .input = Req(9, "x"),
       .state = VICIStateConnected,
       .line = "Unknown message type [9] received in CONNECTED state for SvcVICI"},
      {.name = "a source context that is no decimal number",
       .given = {up},
       .input = Req(9, "", "abc"),
       .state = VICIStateConnected,
       .sessCtxt = 0},
      {.name = "a request of another service than the authenticated manager",
       .given = {up, Req(9, "", "70")},
       .input = Req(0, CreateReq(261, 9), "71", "intruder"),
       .state = VICIStateConnected,
       .error = "Message from unexpected source",
       .sessCtxt = 70},
      {.name = "a child event in CONNECTED is stored",
       .given = {up},
       .input = ChildEv("UP", 4),
       .state = VICIStateConnected},
      {.name = "IKE down in CONNECTED clears the session",
       .given = {up},
       .input = IkeEv("DOWN"),
       .state = VICIStateInactive,
       .checkpoint = "-",
       .cleared = true},
      {.name = "an event without status",
       .given = {up},
       .input = Simple(In::None),
       .state = VICIStateConnected,
       .error = "Status Message error"},
      {.name = "no clean-up without a manager context",
       .given = {up},
       .input = Simple(In::Cleanup),
       .state = VICIStateConnected},
      {.name = "the clean-up of the manager's context",
       .given = {up, Req(9, "", "70")},
       .input = Simple(In::Cleanup),
       .state = VICIStateConnected,
       .answers = {{6, "sessCntxt: 70"}},
       .line = "Sending CleanupContext[70] UserID[ue1] Request to Sess",
       .gauges = {{40, 1}}},
      {.name = "a timer expiry in CONNECTED",
       .given = {up},
       .input = Simple(In::PostTimer),
       .state = VICIStateConnected,
       .error = "Unexpected timer expiry"},
      // WAIT_FOR_CREATE_CHILD_STATUS
      {.name = "NWu 100 answered with 101 to the sender",
       .given = {up, create},
       .input = Nwu(100, {0}),
       .state = VICIStateWaitForCreateChildStatus,
       .nwu = {kQos101},
       .timer = true,
       .gauges = {{39, 1}}},
      {.name = "NWu 104 success",
       .given = {up, create},
       .input = Nwu(104, Result(0, 12)),
       .state = VICIStateConnected,
       .answers = {{1, "childID: 12"}},
       .gauges = {{39, 1}, {40, 1}}},
      {.name = "NWu 104 with status 1 is passed on",
       .given = {up, create},
       .input = Nwu(104, Result(1, 12)),
       .state = VICIStateConnected,
       .answers = {{1, "status: 1 childID: 12"}},
       .gauges = {{39, 1}, {40, 1}}},
      {.name = "an 8-octet child result is refused",
       .given = {up, create},
       .input = Nwu(104, {0, 0, 0, 0, 12, 0, 0, 0}),
       .state = VICIStateWaitForCreateChildStatus,
       .timer = true,
       .error = "child result of 8 octets, 9 needed",
       .gauges = {{39, 1}}},
      {.name = "child up",
       .given = {up, create},
       .input = ChildEv("UP", 12),
       .state = VICIStateConnected,
       .answers = {{1, "childID: 12"}},
       .gauges = {{40, 1}}},
      {.name = "child down",
       .given = {up, create},
       .input = ChildEv("DOWN", 12),
       .state = VICIStateConnected,
       .answers = {{1, "status: 1 childID: 12"}},
       .gauges = {{40, 1}}},
      {.name = "an IKE event while creating",
       .given = {up, create},
       .input = up,
       .state = VICIStateWaitForCreateChildStatus,
       .timer = true,
       .error = "Unexpected CHILD_SA event"},
      {.name = "a request while creating",
       .given = {up, create},
       .input = create,
       .state = VICIStateWaitForCreateChildStatus,
       .timer = true,
       .line = "ProcessGrpcMessageFromSess:Unexpected message recieved in state:WAIT_FOR_CREATE_CHILD_STATUS",
       .error = "Unexpected message"},
      {.name = "an expiry with nothing stored answers the failure",
       .given = {up, create},
       .input = Simple(In::Expire),
       .state = VICIStateConnected,
       .answers = {{1, "status: 1"}},
       .line = "ProcesChildSATimerExpiry: Could not find CHILD_SA Status",
       .error = "CHILD_SA Status not set",
       .gauges = {{40, 1}, {46, 1}},
       .event = "CHILD-SA-STATUS/CHILD-SA-CREATE-TIMEOUT"},
      {.name = "an older child's up does not answer a later creation",
       .given = {up, ChildEv("UP", 5), create},
       .input = Simple(In::Expire),
       .state = VICIStateConnected,
       .answers = {{1, "status: 1"}},
       .error = "CHILD_SA Status not set",
       .gauges = {{40, 1}, {46, 1}},
       .event = "CHILD-SA-STATUS/CHILD-SA-CREATE-TIMEOUT"},
      {.name = "a failed hand-over leaves state and timer",
       .given = {up, create, gone},
       .input = ChildEv("UP", 12),
       .state = VICIStateWaitForCreateChildStatus,
       .timer = true,
       .line = "Error in Sending Message n3iwf-sess:5053",
       .error = "*"},
      {.name = "after a failed hand-over the expiry answers from the stored child",
       .given = {up, create, gone, ChildEv("UP", 12), back},
       .input = Simple(In::Expire),
       .state = VICIStateConnected,
       .answers = {{1, "childID: 12"}},
       .gauges = {{40, 1}, {46, 1}},
       .event = "CHILD-SA-STATUS/CHILD-SA-CREATE-TIMEOUT"},
      {.name = "a second timer start keeps the first",
       .given = {up, create},
       .input = Simple(In::StartTimer),
       .state = VICIStateWaitForCreateChildStatus,
       .timer = true,
       .line = "Already timer running: *"},
      {.name = "an expiry of another timer id",
       .given = {up, create},
       .input = Simple(In::PostTimer),
       .state = VICIStateWaitForCreateChildStatus,
       .timer = true,
       .line = "Unexpected timer expiry. Running timer:*, Recv timer:12345",
       .error = "Unexpected timer expiry"},
      {.name = "answers go to the service the variable names",
       .given = {up, create, Simple(In::Env, "intruder")},
       .input = ChildEv("UP", 12),
       .state = VICIStateConnected,
       .answers = {{1, "childID: 12", "intruder"}},
       .gauges = {{40, 1}}},
      {.name = "an empty variable names the session manager",
       .given = {up, create, Simple(In::Env, "")},
       .input = ChildEv("UP", 12),
       .state = VICIStateConnected,
       .answers = {{1, "childID: 12"}},
       .gauges = {{40, 1}}},
      // WAIT_FOR_DELETE_CHILD_STATUS
      {.name = "NWu 105 success",
       .given = {up, delChild},
       .input = Nwu(105, Result(0, 12)),
       .state = VICIStateConnected,
       .answers = {{3, ""}},
       .gauges = {{39, 1}, {40, 1}}},
      {.name = "NWu 105 with status 1 is a failure",
       .given = {up, delChild},
       .input = Nwu(105, Result(1, 12)),
       .state = VICIStateConnected,
       .answers = {{3, "returnCode: Failure"}},
       .gauges = {{39, 1}, {40, 1}}},
      {.name = "another NWu id while deleting a child",
       .given = {up, delChild},
       .input = Nwu(104, Result(0, 12)),
       .state = VICIStateWaitForDeleteChildStatus,
       .timer = true,
       .line = "Error: Invalid UDP Msg Type[104]",
       .error = "Unexpected UDP Msg Type Received",
       .gauges = {{39, 1}}},
      {.name = "child down: deleted",
       .given = {up, delChild},
       .input = ChildEv("DOWN", 12),
       .state = VICIStateConnected,
       .answers = {{3, ""}},
       .gauges = {{40, 1}}},
      {.name = "child up: not deleted",
       .given = {up, delChild},
       .input = ChildEv("UP", 12),
       .state = VICIStateConnected,
       .answers = {{3, "returnCode: Failure"}},
       .gauges = {{40, 1}}},
      {.name = "a child deletion expiry with nothing stored answers the failure",
       .given = {up, ChildEv("DOWN", 5), delChild},
       .input = Simple(In::Expire),
       .state = VICIStateConnected,
       .answers = {{3, "returnCode: Failure"}},
       .line = "ProcessIKEEvent: Could not find CHILD_SA Status",
       .error = "CHILD_SA Status not set",
       .gauges = {{40, 1}, {47, 1}},
       .event = "CHILD-SA-STATUS/CHILD-SA-DELETE-TIMEOUT"},
      {.name = "a child deletion expiry with a stored down",
       .given = {up, delChild, gone, ChildEv("DOWN", 12), back},
       .input = Simple(In::Expire),
       .state = VICIStateConnected,
       .answers = {{3, ""}},
       .gauges = {{40, 1}, {47, 1}},
       .event = "CHILD-SA-STATUS/CHILD-SA-DELETE-TIMEOUT"},
      {.name = "a child deletion expiry with a stored up",
       .given = {up, delChild, gone, ChildEv("UP", 12), back},
       .input = Simple(In::Expire),
       .state = VICIStateConnected,
       .answers = {{3, "returnCode: Failure"}},
       .gauges = {{40, 1}, {47, 1}},
       .event = "CHILD-SA-STATUS/CHILD-SA-DELETE-TIMEOUT"},
      // WAIT_FOR_DELETE_IKESA
      {.name = "IKE down: success, then cleared",
       .given = {up, delIke},
       .input = IkeEv("DOWN"),
       .state = VICIStateInactive,
       .answers = {{5, ""}},
       .checkpoint = "-",
       .gauges = {{40, 1}},
       .cleared = true},
      {.name = "IKE down with the manager gone: cleared all the same",
       .given = {up, delIke, gone},
       .input = IkeEv("DOWN"),
       .state = VICIStateInactive,
       .checkpoint = "-",
       .error = "Failed to send IKE message to SESS",
       .cleared = true},
      {.name = "IKE up while deleting it: failure, CONNECTED",
       .given = {up, delIke},
       .input = up,
       .state = VICIStateConnected,
       .answers = {{5, "returnCode: Failure"}},
       .gauges = {{40, 1}}},
      {.name = "NWu 107: nothing",
       .given = {up, delIke},
       .input = Nwu(107, {0}),
       .state = VICIStateWaitForDeleteIkeSa,
       .timer = true,
       .gauges = {{39, 1}}},
      {.name = "another NWu id while deleting the IKE SA",
       .given = {up, delIke},
       .input = Nwu(105, Result(0, 1)),
       .state = VICIStateWaitForDeleteIkeSa,
       .timer = true,
       .error = "Unexpected UDP Msg Type 105",
       .gauges = {{39, 1}}},
      {.name = "a child event while deleting the IKE SA",
       .given = {up, delIke},
       .input = ChildEv("DOWN", 1),
       .state = VICIStateWaitForDeleteIkeSa,
       .timer = true,
       .error = "Unexpected IKE event"},
      {.name = "an expiry with a stored IKE event: failure, state kept, no timer",
       .given = {up, delIke},
       .input = Simple(In::Expire),
       .state = VICIStateWaitForDeleteIkeSa,
       .answers = {{5, "returnCode: Failure"}},
       .gauges = {{40, 1}, {48, 1}},
       .event = "IKE-SA-STATUS/IKE-SA-DELETE-TIMEOUT"},
      {.name = "an expiry without an IKE event: failure, INACTIVE, not cleared",
       .given = {Nwu(104, Result(0, 1)), delIke},
       .input = Simple(In::Expire),
       .state = VICIStateInactive,
       .answers = {{5, "returnCode: Failure"}},
       .line = "ProcessIKEEvent: Could not find IKE Status",
       .error = "IKE Status not set",
       .gauges = {{40, 1}, {48, 1}},
       .event = "IKE-SA-STATUS/IKE-SA-DELETE-TIMEOUT"},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ::unsetenv(kN3iwfSessAddressEnv);
    gone_ = false;
    listed_ = row.listed;
    (void)db_->DelKeyValue(kKey);
    removed_.clear();
    testing::LogCapture log(logger::TraceLevel);
    // The same context id each time, hence the deleted key above: a checkpoint left by the last
    // row would pass for this one's.
    auto s = VICISession::NewVICISession(owner_, kCtxt, "ue1");
    for (const In& g : row.given) Apply(*s, g);
    // Datagrams and log lines from bringing the session to its state are dropped here, as they
    // would be taken for effects of the input.
    nwu_.Drain();
    log.Clear();
    // Gauges, inboxes, daemon requests and event posts carry over from row to row, so their state
    // before the input is noted and only the difference is checked.
    const auto gaugesBefore = Gauges();
    const std::size_t answersBefore = inbox_.Size(), otherBefore = otherInbox_.Size();
    const std::size_t cmdsBefore = daemon_->Requests().size();
    const std::size_t eventsBefore = collector_->Posts().size();
    const uint32_t timerBefore = s->TimerID();

    // None with a non-empty `given` asks for an event that no kind of In describes. Apply is
    // bypassed here, hence the RunAll of its own.
    if (row.input.kind == In::None && !row.given.empty()) {
      EXPECT_TRUE(s->PostIKEEvent({}));  // neither status
      pool_.RunAll();
    } else {
      Apply(*s, row.input);
    }

    EXPECT_EQ(S(s->CurState()), S(row.state));
    // Answers, in order, at the manager that got them.
    std::vector<Answer> got;
    // An answer turns the request's addresses round: it comes from this service with context 7 and
    // goes to context 70, the source of the request. `svc` is the name both expected in the
    // message and recorded for the comparison.
    auto collect = [&](routertest::Inbox& inbox, std::size_t from, const char* svc) {
      auto msgs = inbox.Msgs();
      for (std::size_t i = from; i < msgs.size(); ++i) {
        const auto& m = msgs[i].Msg;
        EXPECT_EQ(m.type(), msgrouter::UniStreamReq);
        EXPECT_EQ(m.src().svcname(), "n3iwf-ike");
        EXPECT_EQ(m.src().svcctxtid(), "7");
        EXPECT_EQ(m.dst().svcname(), svc);
        EXPECT_EQ(m.dst().svcctxtid(), "70");
        EXPECT_EQ(m.appinfolen(), m.appinfo().size());
        got.push_back({m.appmsgtype(), Decode(m.appmsgtype(), m.appinfo()), svc});
      }
    };
    collect(inbox_, answersBefore, "n3iwf-sess");
    collect(otherInbox_, otherBefore, "intruder");
    // ASSERT, as the loop indexes both lists. It ends the whole test, so later rows do not run
    // after a wrong number of answers.
    ASSERT_EQ(got.size(), row.answers.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].code, row.answers[i].code);
      EXPECT_EQ(got[i].text, row.answers[i].text);
      EXPECT_EQ(got[i].svc, row.answers[i].svc);
    }
    EXPECT_EQ(nwu_.Drain(), row.nwu);

    // The timer: a running one is the session's only timer of 5000 ms.
    EXPECT_EQ(s->TimerID() != 0, row.timer);
    EXPECT_EQ(timer_->Running(), row.timer ? 1u : 0u);
    // A second start must not restart the wait: the id stays the one from before.
    if (row.input.kind == In::StartTimer) {
      EXPECT_EQ(s->TimerID(), timerBefore);
    }

    if (row.checkpoint == "-") {
      EXPECT_FALSE(*db_->CheckKeyValue(kKey));
    } else if (!row.checkpoint.empty()) {
      auto v = db_->GetKeyValue(kKey);
      ASSERT_TRUE(v);
      EXPECT_EQ(*v, row.checkpoint);
    }
    EXPECT_EQ(DaemonCmd(cmdsBefore), row.cmd);
    if (!row.line.empty()) {
      bool found = false;
      // With a '*', the text before it must begin the message and the text after it must end it:
      // "Already timer running: *" leaves an empty end that fits any id. A line that itself begins
      // with stars splits at the first one, so the front is empty and the rest must be the
      // message's end.
      const auto star = row.line.find('*');
      for (const auto& m : log.Messages()) {
        if (star == std::string::npos
                ? m == row.line
                : m.starts_with(row.line.substr(0, star)) && m.ends_with(row.line.substr(star + 1))) {
          found = true;
        }
      }
      EXPECT_TRUE(found) << "no line " << row.line;
    }
    if (row.error == "*") {
      EXPECT_GE(log.Messages().size(), 1u);
      bool any = false;
      for (const auto& m : log.Messages()) any |= m.starts_with("Error: ");
      EXPECT_TRUE(any);
    } else if (!row.error.empty()) {
      EXPECT_TRUE(log.HasLine("error", "Error: " + row.error));
    } else {
      // Only lines beginning with "Error: " are a step's error; "Error in Sending Message" is not
      // one, so a row checks it through `line`.
      for (const auto& m : log.Messages()) EXPECT_FALSE(m.starts_with("Error: ")) << m;
    }
    auto gaugesAfter = Gauges();
    for (int id = 38; id <= 48; ++id) {
      // Ids the row leaves out must not have moved, so each of the eleven is compared.
      int want = row.gauges.contains(id) ? row.gauges.at(id) : 0;
      EXPECT_EQ(gaugesAfter[id] - gaugesBefore.at(id), want) << "gauge " << id;
    }
    auto posts = collector_->Posts();
    if (row.event.empty()) {
      EXPECT_EQ(posts.size(), eventsBefore);
    } else {
      ASSERT_EQ(posts.size(), eventsBefore + 1);
      const auto& [tag, ev] = posts.back();
      EXPECT_EQ(tag + "/" + ev["reason"].get<std::string>(), row.event);
      EXPECT_EQ(ev["result"], "Failed");
      // The user id ue1 carries the prefix nai-, and the context id 7 appears below in hexadecimal
      // as 0x7.
      EXPECT_EQ(ev["supi"], "nai-ue1");
      EXPECT_EQ(ev["proctype"], "ProcTypeIke");
      EXPECT_EQ(ev["taledgename"], "edge-1");
      EXPECT_EQ(ev["talcorename"], "core-1");
      EXPECT_EQ(ev["addlinfo"]["seid"], "0x7");
    }
    EXPECT_EQ(!removed_.empty(), row.cleared);
    EXPECT_EQ(s->FsmActive(), !row.cleared);
    if (row.cleared) {
      // A list, not a set, so a second removal of the same id would fail.
      EXPECT_EQ(removed_, std::vector<uint64_t>{kCtxt});
      EXPECT_FALSE(s->PostIKEEvent({std::nullopt, IKENetStatus{"taledge-0", "UP", kCtxt, "ue1"}}))
          << "a cleared session takes no input";
    }
    if (row.sessCtxt) {
      EXPECT_EQ(s->SessCtxtID(), *row.sessCtxt);
    }

    // Leave no timer behind for the next row.
    if (s->FsmActive()) {
      EXPECT_TRUE(s->PostClear());
    }
    // The clear is only queued; run here, it stops the timer and removes the session before the
    // next row counts timers and empties removed_.
    pool_.RunAll();
    (void)db_->DelKeyValue(kKey);
  }
}

// A checkpoint the database does not take is written as an error line; the
// change of state is made all the same.
TEST_F(VICISessionMachine, AFailedCheckpointDoesNotStopTheChange) {
  // A server of its own, so the fixture's redis stays up: RemoveVICISession still deletes the key
  // there when the session is cleared.
  auto lost = std::make_unique<testpeers::RedisServer>();
  REQUIRE_PEER(lost->ok(), "redis-server");
  auto db = sessdb::RedisClient::Connect("127.0.0.1", lost->port());
  ASSERT_TRUE(db);
  // The client has to connect while the server runs; ending the server afterwards makes the later
  // write fail.
  lost.reset();  // the database goes away
  // A copy that shares queue, timer and the rest with owner_; only the database differs, and
  // owner_ itself is const.
  auto owner = std::make_shared<VICISessOwner>(*owner_);
  owner->Sessdb = *db;
  testing::LogCapture log(logger::TraceLevel);
  auto s = VICISession::NewVICISession(owner, kCtxt, "ue1");
  Apply(*s, IkeEv("UP"));
  EXPECT_EQ(s->CurState(), VICIStateConnected);
  bool logged = false;
  // Only the start is compared, as the rest depends on how the connection failed.
  for (const auto& m : log.Messages()) logged |= m.starts_with("Error checkpointData: ");
  EXPECT_TRUE(logged);
  s->PostClear();
  pool_.RunAll();
}

}  // namespace
}  // namespace vici
