// The window's fake service (tools/uipeers) against the real one: one table
// of requests, sent to talue in the edge simulator's world and to the fake,
// gives the same answer status (and failure text), and the same event ids,
// codes and "Data" key sets. Rows only the fake has (events the landed
// service never sends) are not in the table.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/base/base64.h"
#include "tools/e2e/harness.h"
#include "tools/testpeers/require.h"
#include "tools/uipeers/fake_service.h"

namespace e2e {
namespace {

// Sends each request of a table to the running service and to an in-process fake, and compares the
// two replies. FakeSide holds the fake together with the loopback UDP socket that receives its
// events. The test walks the rows in order over one harness and one fake, so state left by a row
// carries into the next. For each row it compares the answers first, then takes the fake's event
// and looks for its counterpart from the service.
const std::string kToken(64, 'd');

// The UI's side toward the fake: the same requests as UiClient, on loopback ports of this process.
class FakeSide {
 public:
  FakeSide() {
    events_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(events_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The bind above asked for port 0, so the kernel picked a free one. getsockname writes it back
    // into `a`, and the fake can only be built after that because it is given this port for its
    // events.
    socklen_t len = sizeof a;
    ::getsockname(events_, reinterpret_cast<sockaddr*>(&a), &len);
    fake_ = std::make_unique<uipeers::FakeService>(uipeers::FakeService::Options{0, ntohs(a.sin_port), kToken});
  }
  ~FakeSide() { ::close(events_); }

  // Takes `fields` by value, so adding the action and token leaves the caller's row unchanged.
  // Returns null when no answer comes or it does not parse; an answer over 4096 bytes is cut by
  // recv and so fails to parse.
  base::Json Send(const std::string& action, base::Json fields) {
    fields["action"] = action;
    fields["token"] = kToken;
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Without this five-second limit a fake that stays silent would block recv, and the test, for
    // good.
    timeval tv{5, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(fake_->port());
    const std::string req = fields.dump();
    ::sendto(s, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    char buf[4096];
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    ::close(s);
    if (n <= 0) return nullptr;
    auto j = base::ParseJson(std::string_view(buf, static_cast<std::size_t>(n)));
    if (!j) return nullptr;
    return *j;
  }

  // The next event within `limit`, or null.
  base::Json NextEvent(std::chrono::milliseconds limit) {
    pollfd p{events_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return nullptr;
    char buf[65536];
    ssize_t n = ::recv(events_, buf, sizeof buf, 0);
    // A failed or empty read becomes empty text, which does not parse and so ends as null like a
    // timeout.
    auto j = base::ParseJson(std::string_view(buf, static_cast<std::size_t>(n > 0 ? n : 0)));
    if (!j || !j->is_object() || !j->contains("args")) return nullptr;
    return (*j)["args"]["event"];
  }

 private:
  int events_ = -1;
  std::unique_ptr<uipeers::FakeService> fake_;
};

// Only top-level key names are collected, so values may differ between the two sides. Anything but
// an object gives an empty set, which makes a null "Data" equal to an empty one.
std::set<std::string> Keys(const base::Json& data) {
  std::set<std::string> k;
  if (data.is_object())
    for (auto& [key, v] : data.items()) k.insert(key);
  return k;
}

struct Row {
  const char* name;
  const char* action;
  base::Json fields;
  bool event;            // an event follows
  bool connect = false;  // needs the IKE daemon's service ready first
};

TEST(UiPeersParity, FakeServiceAnswersAsTalue) {
  REQUIRE_PEER(::geteuid() == 0, "network namespaces need root");
  auto started = Harness::Start({});
  ASSERT_TRUE(started) << started.error().Text();
  Harness& h = **started;
  ASSERT_TRUE(h.InitAndConfig()) << h.Diagnostics();
  FakeSide fake;

  // Order matters: Init and Config come first because only the real service was set up by
  // InitAndConfig, and Disconnect needs the session that Connect opened.
  const std::vector<Row> rows = {
      {"Init", "Init", {{"appversion", "1.0.0"}, {"EnableIKEEXT", false}, {"logfile", "/tmp/ui.log"}, {"loglevel", 2}},
       true},
      {"Config", "Config",
       {{"email", kUserName}, {"username", kUserName}, {"supi", kUserName}, {"server", kServerName}}, true},
      {"Config with an empty user name", "Config",
       {{"email", kUserName}, {"username", ""}, {"supi", kUserName}, {"server", kServerName}}, false},
      {"LogConfig", "LogConfig", {{"logfile", "/tmp/ui.log"}, {"loglevel", 2}}, true},
      {"GetStatus", "GetStatus", base::Json::object(), true},
      {"EnableIPv6", "EnableIPv6", {{"isEnabled", "true"}}, false},
      {"GetKvdmVersion", "GetKvdmVersion", base::Json::object(), false},
      {"SplitTunnel get", "SplitTunnel", {{"method", "get"}, {"field", "include_ips"}}, true},
      {"SplitTunnel add", "SplitTunnel", {{"method", "add"}, {"include_ips", {"10.1.2.0/24"}}}, true},
      {"GetUserCertificate with a supi without @", "GetUserCertificate",
       {{"supi", "edgeuser"}, {"transId", "t-1"}, {"deviceId", ""}}, false},
      {"GetUserCertificate", "GetUserCertificate", {{"supi", kUserName}, {"transId", "t-1"}, {"deviceId", ""}}, true},
      {"EnableTpm", "EnableTpm", {{"enable", false}}, true},
      {"Connect", "Connect", base::Json::object(), true, true},
      {"Disconnect", "Disconnect", base::Json::object(), true},
      // Last: it asks for the user's own certificate at the next connect.
      {"EnableUserCerts", "EnableUserCerts", {{"enable", true}}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.name));
    if (r.connect) {
      ASSERT_TRUE(h.WaitServicesReady()) << h.Diagnostics();
    }
    // Taken before sending, so a fast event is not missed and an earlier row's event with the same
    // id, as with the two SplitTunnel rows, is not matched.
    std::size_t mark = h.Ui().Mark();
    auto real = h.Ui().Send(r.action, r.fields);
    ASSERT_TRUE(real) << real.error().Text();
    base::Json mine = fake.Send(r.action, r.fields);
    ASSERT_TRUE(mine.is_object()) << "the fake did not answer";
    EXPECT_EQ((*real)["status"], mine["status"]);
    if ((*real)["status"] == "FAIL") {
      // FakeSide returns the message as it came off the wire, in base64, so the real side's text
      // is encoded before comparing.
      auto decoded = base::EncodeBase64((*real)["message"].get<std::string>());
      EXPECT_EQ(decoded, mine["message"]) << (*real)["message"];
    }
    // One event is read per row; a second one from the fake would stay queued and be taken for the
    // next row's. A row without an event spends the full 300 ms confirming silence.
    base::Json ev = fake.NextEvent(r.event ? std::chrono::milliseconds(5000) : std::chrono::milliseconds(300));
    if (!r.event) {
      EXPECT_TRUE(ev.is_null()) << ev.dump();
      continue;
    }
    ASSERT_TRUE(ev.is_object()) << "the fake sent no event";
    const std::string id = ev["EventID"];
    // The fake's event id decides what to wait for. The code is left open here, so a differing
    // code fails the comparison below instead of running out the 120 seconds.
    auto got = h.Ui().WaitEvent(id, std::nullopt, mark, std::chrono::seconds(120));
    ASSERT_TRUE(got) << "talue sent no " << id << ": " << h.Ui().EventText(mark);
    EXPECT_EQ((*got)["Code"], ev["Code"]);
    EXPECT_EQ(Keys((*got)["Data"]), Keys(ev["Data"])) << got->dump() << "\n" << ev.dump();
  }
}

}  // namespace
}  // namespace e2e
