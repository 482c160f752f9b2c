/*
 * Checks how typed records become VICI messages and how replies become records, without a running
 * IKE daemon. The request tests fill a record, call getViciMessage and compare keys, values and
 * their order. The reply tests build messages by hand and pass them to setViciResponse or
 * setListSas; these return nothing, so failures show up only as log lines that a LogCapture,
 * created before the call, picks up. The certificate tests write PEM files to a temporary
 * directory and run LoadIkeCert against a fake server, whose URI stands in for the configured one
 * until the test puts the old one back.
 */
#include "nwu-vici/app/records.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <openssl/err.h>

#include "nwu-vici/app/testing/fake_vici_server.h"
#include "nwu-vici/app/testing/ike_config_fixture.h"
#include "nwu-vici/app/session.h"
#include "nwu-vici/app/testing/test_util.h"

namespace vici {
namespace {

using testing::FakeConn;
using testing::FakeServer;
using testing::LogCapture;

// Flattens the top level of a message into key and text pairs. The result is a vector and not a
// map, so comparing it checks the order of the keys as well as their values.
std::vector<std::pair<std::string, std::string>> Pairs(const Message& m) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : m.Elements()) out.emplace_back(k, v.Text());
  return out;
}

using KV = std::vector<std::pair<std::string, std::string>>;

// Pins which fields go out and in what order. Zero numbers and empty texts are left out, a
// negative timeout still counts as set, and InitLimits never appears even when it is 4 or 1.
TEST(ViciRequests, KeyByKeyRequestsSendOnlyWhatIsSetInOrder) {
  TerminateRequest t1;
  t1.Ike = "taledge";
  t1.LogLevel = 3;
  t1.Timeout = -1;
  TerminateRequest t2;
  t2.ChildId = 7;
  t2.Child = "c";
  t2.IkeId = 9;
  t2.InitLimits = 4;
  InitiateRequest i1;
  i1.Ike = "taledge";
  i1.Child = "taledge";
  i1.LogLevel = 3;
  i1.Timeout = -1;
  i1.InitLimits = 1;
  // The two list-sas records show that name and id exclude each other. Without a name the id goes
  // out even when it is 0; with a name the id 5 is dropped. The noblock key is sent in both cases,
  // as yes or no.
  ListSAsReqeust l1;
  ListSAsReqeust l2;
  l2.IkeName = "taledge";
  l2.IkeID = 5;
  l2.NoBlock = true;
  UnloadConnsRequest u1;
  u1.Name = "taledge";
  const InitiateRequest emptyInit;
  const UnloadConnsRequest emptyUnload;
  const ListConnsRequest listConns;
  struct Case {
    const char* what;
    // Held by reference so that the call reaches the derived record's override. The records are
    // locals declared before the table and must outlive it.
    const ViciCommandRequest& req;
    KV want;
  };
  const std::vector<Case> cases{
      {"terminate by name", t1, {{"ike", "taledge"}, {"timeout", "-1"}, {"loglevel", "3"}}},
      {"terminate child id first", t2, {{"child-id", "7"}, {"child", "c"}, {"ike-id", "9"}}},
      {"initiate", i1, {{"child", "taledge"}, {"ike", "taledge"}, {"timeout", "-1"}, {"loglevel", "3"}}},
      {"empty initiate", emptyInit, {}},
      {"list-sas of all", l1, {{"ike-id", "0"}, {"noblock", "no"}}},
      {"list-sas by name", l2, {{"ike", "taledge"}, {"noblock", "yes"}}},
      {"unload", u1, {{"name", "taledge"}}},
      {"empty unload", emptyUnload, {}},
      {"list-conns", listConns, {}},
  };
  for (const auto& c : cases) {
    auto m = c.req.getViciMessage();
    ASSERT_TRUE(m) << c.what;
    EXPECT_EQ(Pairs(*m), c.want) << c.what;
  }
  // The double space after the first 0 is the empty Child. The values follow the declaration
  // order: ChildId, Child, Ike, IkeId, Timeout, InitLimits, LogLevel.
  EXPECT_EQ(t1.String(), "{0  taledge 0 -1 0 3}");
}

// Follows one connection map into a message and back. The map key becomes the section name, and
// the connection's own Name is not among the keys sent.
TEST(ViciRequests, LoadConnCarriesTheConnectionMapByKeys) {
  loadConnsRequest req;
  req.Conns = testing::GetIkeConfig("198.51.100.7", "user@example", "edge.example", {});
  auto m = req.getViciMessage();
  ASSERT_TRUE(m);
  ASSERT_EQ(m->Keys(), std::vector<std::string>{"taledge"});
  const Message& c = m->Get("taledge")->Section();
  EXPECT_EQ(c.Keys(), (std::vector<std::string>{"local_addrs", "remote_addrs", "vips", "version", "mobike", "proposals",
                                                "reauth_time", "rekey_time", "dpd_delay", "dpd_timeout", "local-1",
                                                "remote-1", "children", "encap", "local_port", "remote_port"}));
  EXPECT_EQ(c.Get("remote_addrs")->List(), std::vector<std::string>{"198.51.100.7"});
  EXPECT_EQ(c.Text("reauth_time"), "0");  // numbers go out even when 0
  EXPECT_EQ(c.Text("local_port"), "0");
  EXPECT_EQ(c.Text("rekey_time"), "21600");
  EXPECT_EQ(c.Text("mobike"), "Yes");
  EXPECT_FALSE(c.Has("unique"));  // empty texts stay out
  EXPECT_EQ(Pairs(c.Get("local-1")->Section()), (KV{{"id", "user@example"}, {"auth", "eap-expanded"}}));
  const Message& children = c.Get("children")->Section();
  // The children go out as sections named by their map keys, in the map's sorted order, so
  // "taledge" comes before "taledge-0".
  EXPECT_EQ(children.Keys(), (std::vector<std::string>{"taledge", "taledge-0"}));
  const Message& child0 = children.Get("taledge-0")->Section();
  // Empty lists stay out just as empty texts do, which is why there is no "local_ts" here. The
  // traffic selectors are sent under the underscore spelling, while the daemon's listings use
  // "remote-ts".
  EXPECT_EQ(child0.Keys(), (std::vector<std::string>{"mode", "rekey_time", "rekey_bytes", "rekey_packets", "dpd_action",
                                                     "remote_ts", "esp_proposals"}));
  EXPECT_EQ(child0.Get("remote_ts")->List(), std::vector<std::string>{"192.168.125.100"});

  // Reading the section back must give an equal record, so every field that was left out has to be
  // at its default. The comparison includes Name, which is not in the section, so it holds only
  // while the fixture leaves Name empty.
  Connections back;
  ASSERT_TRUE(UnmarshalConnection(c, back));
  Connections want = req.Conns.at("taledge");
  EXPECT_EQ(back, want);
}

TEST(ViciRequests, UnencodableLoadConnIsAnErrorNotAnEmptyRequest) {
  LogCapture log;
  loadConnsRequest req;
  // VICI stores the length of a key in one byte, so a section name of 300 characters cannot be
  // encoded. The caller must get an error, which is logged as well.
  req.Conns[std::string(300, 'n')] = Connections{};
  auto m = req.getViciMessage();
  ASSERT_FALSE(m);
  EXPECT_TRUE(log.HasLine("error", "Failed to marshal LoadConnectionRequest..ERROR:" + m.error().Text()));
}

TEST(ViciReplies, ResultRecordsReadSuccessAndErrmsg) {
  Message ok = Message().Set("success", "yes");
  Message no = Message().Set("success", "no").Set("errmsg", "bad");
  // A list where a single value is expected, used below as a reply that cannot be read.
  Message bad = Message().Set("success", std::vector<std::string>{"yes"});
  Message log = Message().Set("group", "IKE").Set("msg", "initiating");

  InitiateResponse init;
  // Log messages come before the final reply and carry no "success" key. They must not stop the
  // last message from setting Success.
  init.setViciResponse(std::vector<Message>{log, log, ok});
  EXPECT_TRUE(init.Success);
  // The final reply settles the record; an unreadable message is skipped.
  TerminateResponse term;
  {
    LogCapture cap;
    // Success goes from true to false here: the first reply sets it, the unreadable one is logged
    // once and passed over, and the last one sets false together with its errmsg.
    term.setViciResponse(std::vector<Message>{ok, bad, no});
    EXPECT_EQ(cap.Count("Failed to unmarshal ViciMessage ERROR:key \"success\": expected a value"), 1);
  }
  EXPECT_FALSE(term.Success);
  EXPECT_EQ(term.Error, "bad");
  LoadConnsResponse lc;
  lc.setViciResponse(no);
  EXPECT_FALSE(lc.Success);
  EXPECT_EQ(lc.Error, "bad");
  UnloadConnsResponse uc;
  uc.setViciResponse(ok);
  EXPECT_TRUE(uc.Success);
  LogCapture cap;
  LoadCertResponse cert;
  cert.setViciResponse(ok);
  EXPECT_TRUE(cert.Success);
  EXPECT_TRUE(cap.HasLine("error", "LoadCertsResponse: true"));
}

// Builds one IKE SA section. "version" and "tasks-queued" have no field in IkeInfo, so each test
// using this also shows that unknown keys are tolerated. Without children the "child-sas" key is
// left out entirely.
Message IkeSa(const std::string& uniqueid, const std::string& remoteId, Message children = {}) {
  Message m;
  m.Set("uniqueid", uniqueid).Set("version", "2").Set("state", "ESTABLISHED").Set("remote-host", "10.1.0.2");
  m.Set("remote-id", remoteId).Set("tasks-queued", std::vector<std::string>{"IKE_DPD"});
  if (!children.Empty()) m.Set("child-sas", Value(std::move(children)));
  return m;
}

// "up" sits beside the SA sections at the top level. It is taken out of the message first, so that
// each key still there names an IKE SA; this is why the message passed in is changed.
TEST(ViciReplies, SetListSasReadsUpAndEachIkeSa) {
  Message child;
  child.Set("name", "taledge").Set("uniqueid", "3").Set("state", "INSTALLED");
  child.Set("local-ts", std::vector<std::string>{"10.0.0.1/32"})
      .Set("remote-ts", std::vector<std::string>{"0.0.0.0/0"});
  Message children;
  children.Set("taledge-3", Value(child));
  Message ev;
  ev.Set("up", "yes").Set("taledge", Value(IkeSa("5", "gw", children)));

  ListSAsResponse r;
  r.setListSas(ev);
  EXPECT_TRUE(r.Up);
  EXPECT_FALSE(ev.Has("up"));
  ASSERT_EQ(r.IkeName.size(), 1u);
  const IkeInfo& info = r.IkeName.at("taledge");
  EXPECT_EQ(info.Name, "taledge");
  EXPECT_EQ(info.UniqueId, "5");
  EXPECT_EQ(info.RemoteId, "gw");
  EXPECT_EQ(info.State, "ESTABLISHED");
  ASSERT_EQ(info.ChildSAs.size(), 1u);
  EXPECT_EQ(info.ChildSAs.at("taledge-3").State, "INSTALLED");
  EXPECT_EQ(info.ChildSAs.at("taledge-3").LocalTs, std::vector<std::string>{"10.0.0.1/32"});

  Message down;
  down.Set("taledge", Value(IkeSa("5", "gw")));
  ListSAsResponse r2;
  // An event without "up" means the SA is not up, yet its record is still read.
  r2.setListSas(down);
  EXPECT_FALSE(r2.Up);
  EXPECT_EQ(r2.IkeName.size(), 1u);
}

// Each event adds its SAs to the same map, so "a" and "b" both end up in the record. An SA that
// cannot be read is logged under its key and left out without losing the others, and the empty
// closing reply adds nothing.
TEST(ViciReplies, ListSasReplyWithTwoIkeSasAndABrokenOne) {
  LogCapture log;
  ListSAsResponse r;
  r.setViciResponse(std::vector<Message>{
      Message().Set("a", Value(IkeSa("1", "x"))), Message().Set("b", Value(IkeSa("2", "y"))),
      Message().Set("c", Value(Message().Set("child-sas", "not a section"))),
      Message(),  // the command's own reply
  });
  EXPECT_EQ(r.IkeName.size(), 2u);
  EXPECT_EQ(r.IkeName.at("b").Name, "b");
  EXPECT_EQ(r.IkeName.at("b").UniqueId, "2");
  EXPECT_TRUE(
      log.HasLine("error", "Failed to unmarshal ViciMessage for key[c] ERROR:key \"child-sas\": expected a section"));
}

// Uses the keys as the daemon lists them, with "local-ts" and "remote-ts", which fill ListLocalTS
// and ListRemoteTS and not the Load fields.
TEST(ViciReplies, ListConnsReadsEachConnectionOfEachEvent) {
  Message conn;
  conn.Set("local_addrs", std::vector<std::string>{"%any"}).Set("remote_addrs", std::vector<std::string>{"1.2.3.4"});
  conn.Set("version", "IKEv2").Set("reauth_time", "0").Set("rekey_time", "21600").Set("unique", "UNIQUE_NO");
  Message child;
  child.Set("mode", "TUNNEL").Set("rekey_time", "3600").Set("local-ts", std::vector<std::string>{"dynamic"});
  child.Set("remote-ts", std::vector<std::string>{"192.168.124.0/24"});
  conn.Set("children", Value(Message().Set("taledge", Value(child))));
  conn.Set("local-1", Value(Message().Set("class", "EAP").Set("id", "u")));
  LogCapture log;
  ListConnsResponse r;
  // An entry from before the call must be gone afterwards: the reply replaces the connections and
  // does not merge into them. With "broken" skipped too, only "taledge" is left.
  r.Conns["stale"] = Connections{};
  r.setViciResponse(std::vector<Message>{
      Message().Set("taledge", Value(conn)),
      Message().Set("broken", Value(Message().Set("rekey_time", "soon"))),
      Message(),
  });
  ASSERT_EQ(r.Conns.size(), 1u);
  const Connections& c = r.Conns.at("taledge");
  EXPECT_EQ(c.RemoteAddrs, std::vector<std::string>{"1.2.3.4"});
  EXPECT_EQ(c.ReKeyTime, 21600u);
  EXPECT_EQ(c.Local.Class, "EAP");
  EXPECT_EQ(c.Children.at("taledge").ListRemoteTS, std::vector<std::string>{"192.168.124.0/24"});
  EXPECT_EQ(c.Children.at("taledge").RekeyTime, 3600u);
  EXPECT_TRUE(log.HasLine(
      "error",
      "Failed to unmarshal ViciMessage for key[broken] ERROR:key \"rekey_time\": \"soon\" is not an unsigned number"));
}

// Sets just two of the counter keys, so reading a connection's counters must also accept a section
// where the others are missing.
Message CountersMsg(uint64_t invalid, uint64_t initOut) {
  Message m;
  m.Set("invalid", std::to_string(invalid)).Set("ike-init-out-req", std::to_string(initOut));
  return m;
}

TEST(ViciReplies, CountersPerConnectionAndCombined) {
  GetCountersResponse r;
  r.setViciResponse(Message().Set(
      "counters", Value(Message().Set("a", Value(CountersMsg(2, 1))).Set("b", Value(CountersMsg(3, 4))))));
  // The combined record adds field by field over the connections: 2 + 3 invalid and 1 + 4 outgoing
  // init requests both give 5.
  EXPECT_EQ(r.GetCombinedCounters().Invalid, 5u);
  EXPECT_EQ(r.GetCombinedCounters().IkeInitOutReq, 5u);
  EXPECT_EQ(r.GetCountersForConn("b").Invalid, 3u);
  LogCapture log;
  // An unknown connection gives zeroed counters and a log line, so a caller cannot tell it from an
  // idle connection by the result alone.
  EXPECT_EQ(r.GetCountersForConn("zz"), Counters{});
  EXPECT_TRUE(log.HasLine("error", "No counters found for connection[zz]"));
  EXPECT_EQ(GetCountersResponse{}.GetCombinedCounters(), Counters{});
}

// Unlike the connection list, counters already held survive a failed reply. The first reply is
// refused by its "success" value and the second lacks "counters". The missing key is logged just
// once, so the refused reply never gets as far as that lookup.
TEST(ViciReplies, CountersErrorsAreLoggedAndKeepTheRecord) {
  LogCapture log;
  GetCountersResponse r;
  r.counters["keep"].Invalid = 1;
  r.setViciResponse(Message().Set("success", "no").Set("errmsg", "no counters plugin"));
  r.setViciResponse(Message().Set("success", "yes"));
  EXPECT_TRUE(log.HasLine("error", "Vici Error Response received: no counters plugin"));
  EXPECT_EQ(log.Count("failed to find counters ERROR:no key \"counters\""), 1);
  EXPECT_EQ(r.counters.at("keep").Invalid, 1u);
}

// Numbers arrive as text and are converted on reading, also two sections down as in workers,
// active, critical.
TEST(ViciReplies, StatsReadsNestedNumbers) {
  Message m;
  m.Set("uptime", Value(Message().Set("running", "5 seconds").Set("since", "Dec 14 14:40:30 2026")));
  m.Set("workers",
        Value(Message()
                  .Set("total", "16")
                  .Set("idle", "11")
                  .Set("active",
                       Value(Message().Set("critical", "4").Set("high", "0").Set("medium", "1").Set("low", "0")))));
  m.Set("queues", Value(Message().Set("critical", "0").Set("high", "0").Set("medium", "2").Set("low", "0")));
  m.Set("scheduled", "3").Set("ikesas", Value(Message().Set("total", "1").Set("half-open", "0")));
  m.Set("plugins", std::vector<std::string>{"random", "vici"});
  StatsResponse s;
  s.setViciResponse(m);
  EXPECT_EQ(s.Uptime.Running, "5 seconds");
  EXPECT_EQ(s.Workers.Total, 16u);
  EXPECT_EQ(s.Workers.Active.Critical, 4u);
  EXPECT_EQ(s.Queues.Medium, 2u);
  EXPECT_EQ(s.Scheduled, 3u);
  EXPECT_EQ(s.IkeSAs.Total, 1u);
  EXPECT_EQ(s.Plugins.size(), 2u);
  LogCapture log;
  StatsResponse bad;
  // The counts are unsigned, so a minus sign is an error and must not wrap round to a huge number.
  bad.setViciResponse(Message().Set("scheduled", "-1"));
  EXPECT_TRUE(log.HasLine(
      "error", "Failed to unmarshal ViciMessage...ERROR:key \"scheduled\": \"-1\" is not an unsigned number"));
}

// A directory that lasts as long as the object; paths returned by Write are dead once it is
// destroyed. The process id and a running number in its name keep parallel test processes, and
// several objects in one process, apart.
class TempDir {
 public:
  TempDir() {
    path_ = std::filesystem::temp_directory_path() / fmt::format("vici-rec-{}-{}", ::getpid(), n_++);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& text) {
    auto p = path_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the caller gets the path to read.
    std::ofstream(p) << text;
    return p.string();
  }

 private:
  static inline int n_ = 0;
  std::filesystem::path path_;
};

// Base64 of "ABC" and "XYZ": two PEM blocks with known DER bytes.
constexpr const char* kTwoPem =
    "junk before\n-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n"
    "-----BEGIN CERTIFICATE-----\nWFla\n-----END CERTIFICATE-----\n";

// Text before the first block is ignored and so is the second block: "QUJD" decodes to "ABC", and
// "XYZ" must not show up. A file without a PEM block and a file that does not exist both give an
// error.
TEST(ViciCert, NewLoadCertRequestTakesTheFirstPemBlock) {
  TempDir dir;
  auto r = NewLoadCertRequest("X509", "CA", dir.Write("two.pem", kTwoPem));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Data, "ABC");
  auto m = r->getViciMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(Pairs(*m), (KV{{"type", "X509"}, {"flag", "CA"}, {"data", "ABC"}}));
  EXPECT_FALSE(NewLoadCertRequest("X509", "CA", dir.Write("none.pem", "no pem here\n")));
  EXPECT_FALSE(NewLoadCertRequest("X509", "CA", "/nonexistent/ca.pem"));
}

TEST(ViciCert, LoadIkeCertDefaultsTypeAndChecksThePathFirst) {
  // Declared before the server because the handler writes to it by reference; locals are destroyed
  // in reverse order, so it outlives the server.
  std::vector<Message> got;
  FakeServer server([&](FakeConn& c) {
    auto p = c.Read();
    if (!p) return;
    got.push_back(p->msg);
    c.Write(kCmdResponse, Message().Set("success", "yes"));
    c.Read();
  });
  // The URI is shared state outside this test, so the old value is kept and set again at the end
  // for the tests that follow.
  std::string old = ViciUri();
  SetViciUri(server.Uri());
  TempDir dir;
  base::Status e = LoadIkeCert("", "", "");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "error while Loading Vici certs..ERROR: Path is empty <>");
  // The empty type is sent as "X509", while the empty flag gets no default and is left out of the
  // message, as the last check shows.
  EXPECT_TRUE(LoadIkeCert("", "", dir.Write("ca.pem", kTwoPem)));
  e = LoadIkeCert("X509", "CA", dir.Write("bad.pem", "nothing"));
  ASSERT_FALSE(e);
  EXPECT_EQ(ERR_peek_error(), 0u);  // the failed PEM search leaves no error behind for this thread's next TLS call
  // A block too big for one VICI value (70002 bytes) is refused, not sent as an empty request.
  std::string big = "-----BEGIN CERTIFICATE-----\n";
  // Each group of four characters decodes to 3 bytes, so 23334 groups make 70002 bytes, above the
  // 65535 that VICI's two-byte value length can express. The loop writes 1458 full lines of 64
  // characters, and the next statement adds the 6 groups left over.
  for (int i = 0; i < 23334 / 16; ++i) big += std::string(16 * 4, 'Q') + "\n";
  big += std::string((23334 % 16) * 4, 'Q') + "\n-----END CERTIFICATE-----\n";
  {
    LogCapture log;
    e = LoadIkeCert("X509", "CA", dir.Write("big.pem", big));
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().Text().starts_with("failed to Load Vici Certs..ERROR:")) << e.error().Text();
    EXPECT_TRUE(
        log.HasLine("error", "Failed to marshal LoadCertRequest..ERROR:vici: value of data too long (70002 bytes)"));
  }
  SetViciUri(old);
  ASSERT_EQ(got.size(), 1u);  // neither the empty path, the file without PEM nor the big block reached the daemon
  EXPECT_EQ(Pairs(got[0]), (KV{{"type", "X509"}, {"data", "ABC"}}));
}

}  // namespace
}  // namespace vici
