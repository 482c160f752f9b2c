// The pass-through in front of a scripted VICI server (what a real charon
// cannot be made to do on demand) and of nothing at all.
#include "tools/edgeworld/vici_passthrough.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "nwu-vici/app/testing/fake_vici_server.h"
#include "nwu-vici/app/records.h"
#include "nwu-vici/app/session.h"

namespace edgeworld {
namespace {

using vici::Message;
using vici::testing::FakeConn;
using vici::testing::FakeServer;

// Builds an SA section with its keys in a fixed order, which the key-order check in the first test
// repeats. It holds no "child-sas", so where that key shows up later the pass-through added it.
// The "ike-id" cases are matched against uniqueid 7.
Message Sa(const std::string& state, const std::string& spi) {
  Message sa;
  sa.Set("uniqueid", "7");
  sa.Set("version", "2");
  sa.Set("state", state);
  sa.Set("local-host", "10.231.0.2");
  sa.Set("local-port", "500");
  sa.Set("remote-host", "10.231.100.1");
  sa.Set("remote-port", "4500");
  sa.Set("initiator", "yes");
  sa.Set("initiator-spi", spi);
  sa.Set("responder-spi", "0000000000000000");
  return sa;
}

// A daemon that confirms every registration and answers list-sas with the
// SAs it is given (as list-sa events), every other command with success.
class ScriptedDaemon {
 public:
  explicit ScriptedDaemon(std::vector<std::pair<std::string, Message>> sas)
      : sas_(std::move(sas)), server_([this](FakeConn& c) { Run(c); }) {}
  std::string Uri() const { return server_.Uri(); }
  std::vector<std::string> Commands() {
    // Returns a copy made under the lock, since Run may be appending while a test reads.
    std::lock_guard l(mu_);
    return commands_;
  }

 private:
  void Run(FakeConn& c) {
    // Registrations are local to one Run call, so one connection's events do not reach another.
    std::set<std::string> events;
    while (auto p = c.Read()) {
      if (p->type == vici::kEventRegister) {
        events.insert(p->name);
        c.Write(vici::kEventConfirm);
      } else if (p->type == vici::kEventUnregister) {
        events.erase(p->name);
        c.Write(vici::kEventConfirm);
      } else if (p->type == vici::kCmdRequest) {
        {
          std::lock_guard l(mu_);
          commands_.push_back(p->name);
        }
        // Each SA goes out as its own event, and all of them before the command response below,
        // which ends the stream for the client. Without the registration only the response is
        // sent.
        if (p->name == "list-sas" && events.count("list-sa")) {
          for (const auto& [name, sa] : sas_) {
            Message m;
            m.Set(name, sa);
            c.Write(vici::kEvent, m, "list-sa");
          }
        }
        if (p->name == "no-such-command") {
          c.Write(vici::kCmdUnknown);
          // Skips the success response, so that a request gets exactly one answer. The command has
          // already been recorded by then.
          continue;
        }
        Message ok;
        ok.Set("success", "yes");
        c.Write(vici::kCmdResponse, ok);
      }
    }
  }
  std::vector<std::pair<std::string, Message>> sas_;
  std::mutex mu_;
  std::vector<std::string> commands_;
  // Declared last so that the members Run uses exist before the server can call it, and outlive it
  // on destruction.
  FakeServer server_;
};

// Port 0 lets parallel tests each bind a free port. ike_name keeps its default, which is why the
// tests look for "taledge". A failed start is recorded here and yields nullptr, so callers must
// check the pointer before using it.
std::unique_ptr<ViciPassThrough> StartIn(const std::string& upstream, const std::string& listen = "tcp://127.0.0.1:0") {
  PassThroughOptions o;
  o.listen = listen;
  o.upstream = upstream;
  o.edge_address = "10.231.100.1";
  auto p = ViciPassThrough::Start(o);
  EXPECT_TRUE(p) << p.error().Text();
  return p ? std::move(*p) : nullptr;
}

// Returns the list-sa events in order with the command's reply as the last element, so N listed
// SAs give N + 1 messages. A failed request gives an empty vector.
std::vector<Message> ListSas(vici::Session& s, Message req = {}) {
  auto r = s.StreamedCommandRequest("list-sas", "list-sa", req);
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r : std::vector<Message>{};
}

TEST(ViciPassThroughTest, ListSasIsUnchangedUntilTheCompletionThenShowsTheSaEstablished) {
  ScriptedDaemon daemon(
      {{"other", Sa("ESTABLISHED", "1111111111111111")}, {"taledge", Sa("CONNECTING", "0123456789abcdef")}});
  auto pt = StartIn(daemon.Uri());
  ASSERT_TRUE(pt);
  auto s = vici::Session::New(pt->Uri());
  ASSERT_TRUE(s) << s.error().Text();

  auto before = ListSas(**s);
  // Two SA events and the reply.
  ASSERT_EQ(before.size(), 3u);
  EXPECT_EQ(before[1].Get("taledge")->Section(), Sa("CONNECTING", "0123456789abcdef"));
  EXPECT_FALSE(pt->Established());

  ASSERT_TRUE(pt->MarkEstablished());
  auto after = ListSas(**s);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0], before[0]) << "other SAs stay as they are";
  const Message& sa = after[1].Get("taledge")->Section();
  EXPECT_EQ(sa.Text("state"), "ESTABLISHED");
  EXPECT_EQ(sa.Text("remote-host"), "10.231.100.1");
  EXPECT_EQ(sa.Text("initiator-spi"), "0123456789abcdef");
  // Only the keys are compared, so the SPI "x" does not matter. The ten keys of Sa must come back
  // in their order, with "child-sas" appended as the eleventh.
  auto keys = Sa("CONNECTING", "x").Keys();
  keys.push_back("child-sas");
  EXPECT_EQ(sa.Keys(), keys) << "keys keep their places";
  EXPECT_TRUE(sa.Get("child-sas")->Section().Empty());
  EXPECT_EQ(after[2], before[2]) << "the reply";

  // The client's own reading of it.
  vici::ListSAsResponse r;
  // Stops one short of the end because the last message is the reply, not an SA. Adding to i
  // rather than subtracting from size() keeps an empty vector from wrapping round.
  for (std::size_t i = 0; i + 1 < after.size(); ++i) r.setListSas(after[i]);
  EXPECT_EQ(r.IkeName.at("taledge").State, "ESTABLISHED");
  EXPECT_EQ(r.IkeName.at("taledge").RemoteHost, "10.231.100.1");

  // Filters naming another SA, or another id, leave it out.
  Message other;
  other.Set("ike", "other");
  // ScriptedDaemon ignores filters and still sends both SAs, so index 1 is "taledge" either way.
  // Its state tells whether the pass-through applied the filter: CONNECTING means the entry went
  // through untouched.
  EXPECT_EQ(ListSas(**s, other)[1].Get("taledge")->Section().Text("state"), "CONNECTING");
  // An id filter as the daemon reads it: a number, 0 for none.
  for (auto [id, state] : std::vector<std::pair<std::string, std::string>>{
           {"8", "CONNECTING"}, {"7", "ESTABLISHED"}, {"0", "ESTABLISHED"}, {"x", "ESTABLISHED"}}) {
    Message req;
    req.Set("ike-id", id);
    // The SA has uniqueid 7, so 8 names another one and leaves the entry alone. "x" is not a
    // number and has to act like 0, as no filter.
    EXPECT_EQ(ListSas(**s, req)[1].Get("taledge")->Section().Text("state"), state) << id;
  }

  pt->ClearEstablished();
  EXPECT_EQ(ListSas(**s)[1].Get("taledge")->Section().Text("state"), "CONNECTING");
}

TEST(ViciPassThroughTest, AnSaTheDaemonNoLongerHasIsAddedBeforeTheReply) {
  ScriptedDaemon gone({});
  auto pt = StartIn(gone.Uri());
  ASSERT_TRUE(pt);
  // The daemon answers but lists nothing, which still counts as success: the SA gets the minimal
  // entry.
  ASSERT_TRUE(pt->MarkEstablished());
  auto s = vici::Session::New(pt->Uri());
  ASSERT_TRUE(s);
  auto answer = ListSas(**s);
  // The added event must come before the reply, since the client stops collecting at the reply.
  ASSERT_EQ(answer.size(), 2u);
  const vici::Value* v = answer[0].Get("taledge");
  ASSERT_TRUE(v && v->IsSection());
  EXPECT_EQ(v->Section().Text("state"), "ESTABLISHED");
  EXPECT_EQ(v->Section().Text("remote-host"), "10.231.100.1");
  EXPECT_EQ(answer[1].Text("success"), "yes");
  // A plain list-sas without the event registration gets only the reply.
  auto plain = (*s)->CommandRequest("list-sas", {});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Text("success"), "yes");
}

TEST(ViciPassThroughTest, MarkEstablishedCapturesTheDaemonsEntry) {
  ScriptedDaemon daemon({{"taledge", Sa("CONNECTING", "00000000deadbeef")}});
  auto pt = StartIn(daemon.Uri());
  ASSERT_TRUE(pt);
  ASSERT_TRUE(pt->MarkEstablished());
  // No client has connected yet, so these fields come from the pass-through's own query of the
  // daemon.
  Message sa = pt->EstablishedSa();
  EXPECT_EQ(sa.Text("initiator-spi"), "00000000deadbeef");
  EXPECT_EQ(sa.Text("local-host"), "10.231.0.2");
  EXPECT_EQ(sa.Text("state"), "ESTABLISHED");
  EXPECT_TRUE(sa.Has("child-sas"));

  // Without a daemon: a minimal entry, and the reason.
  auto lone = StartIn(vici::testing::FakeServer([](FakeConn&) {}).Uri());
  ASSERT_TRUE(lone);
  // The FakeServer was a temporary that ended with the statement starting `lone`, so the capture
  // fails here. The error is returned, yet the SA is marked established all the same.
  EXPECT_FALSE(lone->MarkEstablished());
  EXPECT_TRUE(lone->Established());
  EXPECT_EQ(lone->EstablishedSa().Text("remote-host"), "10.231.100.1");
}

TEST(ViciPassThroughTest, EventsReachOnlyConnectionsRegisteredForThem) {
  ScriptedDaemon daemon({{"taledge", Sa("CONNECTING", "0123456789abcdef")}});
  auto pt = StartIn(daemon.Uri());
  ASSERT_TRUE(pt);
  auto ike = vici::Session::New(pt->Uri());
  auto child = vici::Session::New(pt->Uri());
  auto idle = vici::Session::New(pt->Uri());
  ASSERT_TRUE(ike && child && idle);
  ASSERT_TRUE((*ike)->Subscribe("ike-updown"));
  ASSERT_TRUE((*child)->Subscribe("child-updown"));
  ASSERT_TRUE((*child)->Subscribe("ike-updown"));
  // Leaves `child` with child-updown only. The count of 1 below would be 2 if the pass-through did
  // not follow unregistrations.
  ASSERT_TRUE((*child)->Unsubscribe("ike-updown"));

  EXPECT_EQ(pt->EmitIkeUpDown(true), 1);
  auto up = (*ike)->NextEvent();
  ASSERT_TRUE(up);
  EXPECT_EQ(up->name, "ike-updown");
  EXPECT_EQ(up->msg.Text("up"), "yes");
  // The daemon still says CONNECTING; emitting the up event marked the SA established first.
  EXPECT_EQ(up->msg.Get("taledge")->Section().Text("state"), "ESTABLISHED");
  EXPECT_TRUE(pt->Established());

  ChildSa c;
  c.name = "taledge";
  c.uniqueid = "3";
  c.remote_ts = {"192.168.124.0/24"};
  EXPECT_EQ(pt->EmitChildUpDown(true, c), 1);
  auto cu = (*child)->NextEvent();
  ASSERT_TRUE(cu);
  EXPECT_EQ(cu->name, "child-updown");
  vici::ListSAsResponse r;
  r.setListSas(cu->msg);
  EXPECT_TRUE(r.Up);
  // The section key is name and uniqueid joined, here "taledge" and "3".
  ASSERT_EQ(r.IkeName.at("taledge").ChildSAs.count("taledge-3"), 1u);
  EXPECT_EQ(r.IkeName.at("taledge").ChildSAs.at("taledge-3").State, "INSTALLED");
  EXPECT_EQ(r.IkeName.at("taledge").ChildSAs.at("taledge-3").RemoteTs, std::vector<std::string>{"192.168.124.0/24"});

  // The child shows in list-sas while up.
  auto listed = ListSas(**idle);
  ASSERT_EQ(listed.size(), 2u);
  // `idle` registered for neither updown event, so the child is kept for the whole pass-through
  // and not per connection.
  EXPECT_TRUE(listed[0].Get("taledge")->Section().Get("child-sas")->Section().Has("taledge-3"));

  // The key does not depend on the state, so this still names "taledge-3" and the down event
  // removes that entry.
  c.state = "DELETING";
  EXPECT_EQ(pt->EmitChildUpDown(false, c), 1);
  auto cd = (*child)->NextEvent();
  ASSERT_TRUE(cd);
  // A down event leaves "up" out instead of setting it to "no".
  EXPECT_FALSE(cd->msg.Has("up"));
  EXPECT_FALSE(ListSas(**idle)[0].Get("taledge")->Section().Get("child-sas")->Section().Has("taledge-3"));

  EXPECT_EQ(pt->EmitIkeUpDown(false), 1);
  auto down = (*ike)->NextEvent();
  ASSERT_TRUE(down);
  EXPECT_FALSE(down->msg.Has("up"));
  EXPECT_FALSE(pt->Established());
  EXPECT_EQ(pt->EmitEvent("ike-rekey", {}), 0);
}

TEST(ViciPassThroughTest, PacketsPassByteForByte) {
  // The daemon answers with a packet whose message the codec would refuse
  // (a section never closed), and a command it does not know.
  std::string odd = std::string("\x01\x04none", 6) + std::string("\x01\x03sec", 5);
  // The handler captures `odd` by reference, so `odd` has to be declared before the server.
  FakeServer daemon([&](FakeConn& c) {
    while (auto p = c.Read()) {
      if (p->type != vici::kCmdRequest) continue;
      if (p->name == "odd") {
        std::string body = std::string(1, '\x01') + odd;
        // The length is four bytes, big-endian, and counts the type byte but not itself: 1 + 11 =
        // 12. Filling only the last byte is enough for a body this short.
        std::string len = {0, 0, 0, static_cast<char>(body.size())};
        c.WriteRaw(len + body);
      } else {
        c.Write(vici::kCmdUnknown);
      }
    }
  });
  auto pt = StartIn(daemon.Uri());
  ASSERT_TRUE(pt);
  auto s = vici::Session::New(pt->Uri());
  ASSERT_TRUE(s);
  auto unknown = (*s)->CommandRequest("no-such-command", {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "vici: unknown command \"no-such-command\"");

  // A raw client sees the odd answer exactly as sent.
  auto fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(pt->Uri().substr(pt->Uri().rfind(':') + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // The explicit size of 9 keeps the leading zero bytes, where a plain literal would end. The
  // length 5 covers the type, the name length and the three letters of "odd".
  std::string req = std::string("\0\0\0\x05\x00\x03odd", 9);
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), 9);
  std::string got(4 + 1 + odd.size(), '\0');
  std::size_t have = 0;
  // recv may return part of the packet, so this reads on until all 16 bytes (4 length, 1 type, 11
  // message) are in.
  while (have < got.size()) {
    ssize_t n = ::recv(fd, got.data() + have, got.size() - have, 0);
    ASSERT_GT(n, 0);
    have += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(got.substr(5), odd);
  ::close(fd);
}

TEST(ViciPassThroughTest, UnixEndpointsAndAMissingDaemon) {
  std::string dir = std::filesystem::temp_directory_path() / fmt::format("edgeworld-pt-{}", ::getpid());
  std::filesystem::create_directories(dir);
  ScriptedDaemon daemon({});
  {
    // The enclosing block destroys this pass-through before the check that its socket file is
    // gone.
    auto pt = StartIn(daemon.Uri(), "unix://" + dir + "/vici");
    ASSERT_TRUE(pt);
    EXPECT_EQ(pt->Uri(), "unix://" + dir + "/vici");
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/vici").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0770u);
    // Through a unix-socket pass-through onto a unix-socket one.
    auto outer = StartIn(pt->Uri(), "unix://" + dir + "/outer");
    ASSERT_TRUE(outer);
    auto s = vici::Session::New(outer->Uri());
    ASSERT_TRUE(s) << "the client speaks unix:// as well";
    EXPECT_TRUE((*s)->CommandRequest("version", {}));
    auto tcp = StartIn(outer->Uri());
    ASSERT_TRUE(tcp);
    auto t = vici::Session::New(tcp->Uri());
    ASSERT_TRUE(t);
    EXPECT_TRUE((*t)->CommandRequest("version", {}));
    // One entry per request, although the second crossed three pass-throughs: none of them repeats
    // or drops a command.
    EXPECT_EQ(daemon.Commands(), (std::vector<std::string>{"version", "version"}));
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/vici")) << "the socket file goes with it";

  // A file that is no socket is never replaced.
  std::ofstream(dir + "/plain") << "x";
  // The fields are positional: listen, listen_netns, upstream, upstream_netns, edge_address.
  EXPECT_FALSE(ViciPassThrough::Start({"unix://" + dir + "/plain", "", daemon.Uri(), "", "10.0.0.1"}));
  EXPECT_TRUE(std::filesystem::exists(dir + "/plain"));
  // In turn: an unsupported scheme, a path that is not absolute, a missing port and a host that is
  // not numeric.
  for (auto bad : {"udp://127.0.0.1:1", "unix://relative", "tcp://127.0.0.1", "tcp://localhost:0"}) {
    EXPECT_FALSE(ViciPassThrough::Start({bad, "", daemon.Uri(), "", "10.0.0.1"})) << bad;
  }

  // Nobody behind it: the client is let go at once.
  auto pt = StartIn(fmt::format("tcp://127.0.0.1:{}", vici::testing::ClosedPort()));
  ASSERT_TRUE(pt);
  auto s = vici::Session::New(pt->Uri());
  // Connecting succeeds because the pass-through itself accepts; the missing daemon shows only at
  // the first command.
  ASSERT_TRUE(s);
  auto v = (*s)->CommandRequest("version", {});
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().Text().find("transport error"), std::string::npos) << v.error().Text();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace edgeworld
