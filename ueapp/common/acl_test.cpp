/*
 * Tests the access lists through their public methods: which texts are taken or refused, the keys
 * and labels they get, how conflicts are reported, when the handler runs and what the JSON looks
 * like. Most tests build a record of their own, change it and then read back the lists and the
 * collected errors. Name lookups are answered by a hosts file that a global object mounts before
 * main, which needs root. The private-address and singleton tests depend on process-wide state, so
 * they count on nothing having touched that state earlier in the run.
 */
#include "ueapp/common/acl.h"

#include <sched.h>
#include <sys/mount.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/utils/logger/log.h"

namespace common {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// The binary resolves names from a hosts file of its own: a private mount
// namespace with the file bound over /etc/hosts, made before any thread runs.
struct HostsSetup {
  std::string dir;
  // mkdtemp writes the final name into its argument, so the template is a writable array. The
  // stream is a temporary that closes at the end of its statement, which puts the file on disk
  // before it is mounted.
  HostsSetup() {
    char tmpl[] = "/tmp/acl-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::ofstream(dir + "/hosts") << "127.0.0.1 localhost\n"
                                     "198.51.100.7 alpha.test\n"
                                     "2001:db8::7 alpha.test\n"
                                     "198.51.100.7 beta.test\n"
                                     "198.51.100.9 beta.test\n"
                                     "0.0.0.0 zero.test\n";
    // The mounts are first made private, recursively, so that the bind over /etc/hosts does not
    // spread to the rest of the system.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount((dir + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      std::perror("hosts file (tests need root)");
      // Stops at once, since the domain tests would otherwise ask the machine's real name sources.
      std::_Exit(1);
    }
  }
  ~HostsSetup() { std::filesystem::remove_all(dir); }
} g_hosts;

// Reading the errors also clears them, so a second call shows just what came after the first.
std::string Errors(AccessControl& ac) {
  auto st = ac.Error();
  return st ? "" : st.error().Text();
}

// Records the handler's calls.
struct Recorder {
  std::vector<bool> calls;
  // The returned function points back to this object, so the recorder has to be alive whenever the
  // handler runs.
  AccessControl::Handler Handler() {
    return [this](bool add) {
      calls.push_back(add);
      return base::Ok();
    };
  }
};

// A new record for every refused text makes the error comparison exact: one text, one error,
// nothing left over from the previous round.
TEST(AccessControl, DefaultRouteTextsRefusedInAllowOnly) {
  for (const char* text : {"0.0.0.0", "0.0.0.0/0", "0/1", "::/0", "128.0/1"}) {
    SCOPED_TRACE(text);
    AccessControl ac;
    ac.WithIP(true, "", {text});
    EXPECT_TRUE(ac.GetIPs(true).empty());
    EXPECT_EQ(Errors(ac), fmt::format("IP[{}] is not allowed. Rejecting it. ", text));
  }
  // The Deny list takes those that are addresses or networks; "0/1" and
  // "128.0/1" are neither and are skipped without an error.
  AccessControl ac;
  ac.WithIP(false, "", {"0.0.0.0", "0.0.0.0/0", "0/1", "::/0", "128.0/1"});
  EXPECT_THAT(ac.GetIPs(false), UnorderedElementsAre("0.0.0.0", "0.0.0.0/0", "::/0"));
  EXPECT_EQ(Errors(ac), "");
  // Only the five texts are refused.
  AccessControl ac2;
  // These two halves cover the whole IPv4 range just as 0/1 and 128.0/1 would, but their spelling
  // is not refused.
  ac2.WithIP(true, "", {"0.0.0.0/1", "128.0.0.0/1"});
  EXPECT_THAT(ac2.GetIPs(true), ElementsAre("0.0.0.0/1", "128.0.0.0/1"));
}

TEST(AccessControl, KeysAndLabels) {
  struct Case {
    std::string label;
    std::vector<std::string> texts;
    std::map<std::string, std::string> want;  // key -> label
  };
  const Case cases[] = {
      {"", {"10.1.2.3/8"}, {{"10.0.0.0/8", "10.1.2.3/8"}}},
      {"local", {"10.1.2.3/8"}, {{"10.0.0.0/8", "local"}}},
      {"", {"10.0.0.0/8"}, {{"10.0.0.0/8", ""}}},
      {"x", {"10.0.0.0/8", "1.2.3.4"}, {{"10.0.0.0/8", ""}, {"1.2.3.4", ""}}},
      {"", {"10.1.2.3/8", "1.2.3.4"}, {{"10.0.0.0/8", "10.1.2.3/8"}, {"1.2.3.4", "10.1.2.3/8"}}},
      {"dom", {"1.2.3.4", "2001:db8::1"}, {{"1.2.3.4", "dom"}, {"2001:db8::1", "dom"}}},
      {"", {"2001:db8::1/32"}, {{"2001:db8::/32", "2001:db8::1/32"}}},
      {"", {"not-an-ip", "10.0.0.300/8", "1.2.3.4/33"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.label, fmt::join(c.texts, ",")));
    AccessControl ac;
    ac.WithIP(true, c.label, c.texts);
    std::map<std::string, std::string> got;
    for (auto& [k, a] : ac.GetIPList(true)) got[k] = a.Label;
    EXPECT_EQ(got, c.want);
    // Holds for the last row as well: texts that cannot be parsed are logged, not collected.
    EXPECT_EQ(Errors(ac), "");
  }
}

TEST(AccessControl, Conflicts) {
  struct Case {
    bool allow;
    std::string text;
    std::string error;  // empty: accepted
  };
  // Deny holds 10.0.0.0/8 and 192.0.2.1; Allow holds 198.51.100.0/24 and 203.0.113.9.
  const Case cases[] = {
      {true, "10.2.3.4", "IP[10.2.3.4] is already in Denied List"},
      {true, "10.2.0.0/16", ""},  // overlapping networks are found by exact key only
      {true, "10.0.0.0/8", "IP[10.0.0.0/8] is already in Denied List"},
      {true, "10.1.2.3/8", "IP[10.1.2.3/8] is already in Denied List"},  // its canonical key is denied
      {true, "192.0.2.1", "IP[192.0.2.1] is already in Denied List"},
      {true, "::ffff:10.9.9.9", "IP[::ffff:10.9.9.9] is already in Denied List"},
      {false, "198.51.100.77", "IP[198.51.100.77] is already in Allowed List"},
      {false, "198.51.100.1/24", "IP[198.51.100.1/24] is already in Allowed List"},
      {false, "203.0.113.9", "IP[203.0.113.9] is already in Allowed List"},
      {false, "198.51.0.0/16", ""},
      {false, "10.0.0.0/8", ""},  // its own list: an update
  };
  // Starts from the same two lists for each case, so an accepted text cannot influence the next
  // one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    AccessControl ac;
    ac.WithIP(false, "", {"10.0.0.0/8", "192.0.2.1"}).WithIP(true, "", {"198.51.100.0/24", "203.0.113.9"});
    // Kept to prove that a refused text leaves its target list as it was.
    auto before = ac.GetIPs(c.allow);
    ac.WithIP(c.allow, "", {c.text});
    EXPECT_EQ(Errors(ac), c.error);
    if (!c.error.empty()) {
      EXPECT_EQ(ac.GetIPs(c.allow), before);
    }
  }
}

TEST(AccessControl, TrustPaths) {
  AccessControl ac;
  ac.WithTrustPathsIP("", {"10.0.0.0/8", "192.0.2.1"});
  ac.WithTrustPathsIP("y", {"10.2.3.4", "192.0.2.1", "10.1.2.3/8"});
  EXPECT_EQ(Errors(ac), "IP[10.2.3.4] is already in TrustPaths List\nIP[192.0.2.1] is already in TrustPaths List");
  auto m = ac.GetTrustPathList();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m["10.0.0.0/8"].Label, "10.1.2.3/8");  // the non-canonical text updated the entry
  EXPECT_TRUE(ac.IsIPTrustPaths("10.200.0.1"));
  ac.MarkTrustPathsApplied({"192.0.2.1"});
  EXPECT_TRUE(ac.IsTrustPathsIPRuleApplied("192.0.2.1"));
  ac.UnmarkAllApplied();  // leaves trust paths alone
  EXPECT_TRUE(ac.IsTrustPathsIPRuleApplied("192.0.2.1"));
  ac.WithoutTrustPathsIPs({"192.0.2.1"});
  EXPECT_THAT(ac.GetTrustPathsIPs(), ElementsAre("10.0.0.0/8"));
  EXPECT_FALSE(ac.IsTrustPathsListEmpty());
}

TEST(AccessControl, ExistingKeyKeepsMarksAndDeletesAreExact) {
  AccessControl ac;
  ac.WithIP(true, "", {"10.1.2.3/8", "1.2.3.4"});
  ac.MarkApplied(true, {"10.0.0.0/8", "10.1.2.3/8", "9.9.9.9"});
  ac.MarkDel(true, {"10.0.0.0/8"});
  // Adds a stored key again to show that the label is replaced while both marks stay.
  ac.WithIP(true, "local", {"10.0.0.0/8"});
  auto e = ac.GetIPList(true)["10.0.0.0/8"];
  EXPECT_EQ(e.Label, "local");
  EXPECT_TRUE(e.applied);
  EXPECT_TRUE(e.MarkDel);
  EXPECT_TRUE(ac.IsIPRuleApplied(true, "10.0.0.0/8"));
  EXPECT_FALSE(ac.IsIPRuleApplied(true, "1.2.3.4"));
  ac.UnmarkDel(true, {"10.0.0.0/8"});
  ac.UnmarkAllApplied();
  EXPECT_FALSE(ac.IsIPRuleApplied(true, "10.0.0.0/8"));

  ac.HardDelIPs(true, {"10.1.2.3/8"});  // not the stored key
  EXPECT_THAT(ac.GetIPs(true), ElementsAre("1.2.3.4", "10.0.0.0/8"));
  ac.HardDelIPs(true, {"10.0.0.0/8"});
  EXPECT_THAT(ac.GetIPs(true), ElementsAre("1.2.3.4"));
}

TEST(AccessControl, Membership) {
  AccessControl ac;
  ac.WithIP(true, "", {"10.0.0.0/8", "2001:db8::/32", "192.0.2.1"});
  EXPECT_TRUE(ac.IsIPAllowed("10.9.8.7"));
  EXPECT_TRUE(ac.IsIPAllowed("::ffff:10.9.8.7"));
  // A /32 fixes the first four bytes, 20 01 0d b8, so the differing third group does not matter.
  EXPECT_TRUE(ac.IsIPAllowed("2001:db8:1::5"));
  EXPECT_TRUE(ac.IsIPAllowed("192.0.2.1"));
  EXPECT_TRUE(ac.IsIPAllowed("10.0.0.0/8"));
  EXPECT_FALSE(ac.IsIPAllowed("10.1.0.0/16"));  // a network text only by its exact key
  EXPECT_FALSE(ac.IsIPAllowed("11.0.0.1"));
  EXPECT_FALSE(ac.IsIPDenied("10.9.8.7"));
  EXPECT_FALSE(ac.IsAllowListEmpty());
  EXPECT_TRUE(ac.IsDenyListEmpty());
}

TEST(AccessControl, ErrorJoinsThenClears) {
  AccessControl ac;
  // A new record has nothing collected, so this succeeds.
  EXPECT_TRUE(ac.Error());
  ac.WithIP(true, "", {"0.0.0.0", "::/0"});
  EXPECT_EQ(Errors(ac), "IP[0.0.0.0] is not allowed. Rejecting it. \nIP[::/0] is not allowed. Rejecting it. ");
  EXPECT_TRUE(ac.Error());
}

TEST(AccessControl, HandlerRuns) {
  AccessControl ac;
  Recorder r;
  EXPECT_TRUE(ac.Do(true));  // no handler: success
  ac.WithAclHandler(r.Handler());

  // Not connected: adding does not apply; a soft delete always does.
  ac.WithIP(true, "", {"10.1.0.0/16"});
  EXPECT_TRUE(r.calls.empty());
  // Removal calls the handler with false although the connected flag is still off.
  ac.SoftDelIPs(true, {"10.1.0.0/16"});
  EXPECT_THAT(r.calls, ElementsAre(false));
  EXPECT_FALSE(ac.GetIPList(true)["10.1.0.0/16"].MarkDel);

  // Connected: an empty WithIP applies once; removing the last Allow entry
  // runs the handler with false, then true.
  r.calls.clear();
  ac.WithVpnConnected(true);
  // No texts at all, yet the handler runs, because the call itself applies the lists once
  // connected.
  ac.WithIP(true, "", {});
  EXPECT_THAT(r.calls, ElementsAre(true));
  r.calls.clear();
  bool marked_during_remove = false;
  ac.WithAclHandler([&](bool add) {
    r.calls.push_back(add);
    // Runs inside HardDelIPs on the same thread, so this read takes the lock a second time. It
    // sees the entry still listed and marked, which shows that the erase comes after the handler.
    if (!add) marked_during_remove = ac.GetIPList(true)["10.1.0.0/16"].MarkDel;
    return base::Ok();
  });
  ac.HardDelIPs(true, {"10.1.0.0/16"});
  EXPECT_THAT(r.calls, ElementsAre(false, true));
  EXPECT_TRUE(marked_during_remove);

  // A handler failure of an add is collected; Do returns it.
  ac.WithAclHandler([](bool) { return base::Status(base::Failf("route failed")); });
  // The record is still connected, so this add runs the failing handler. The entry is stored and
  // the failure shows up through Error.
  ac.WithIP(false, "", {"192.0.2.9"});
  EXPECT_EQ(Errors(ac), "route failed");
  // A direct call returns the failure to the caller and does not collect it.
  EXPECT_FALSE(ac.Do(true));
  ac.WithoutAclHandler();
  EXPECT_TRUE(ac.Do(true));
}

TEST(AccessControl, Domains) {
  AccessControl ac;
  ac.WithDomains(true, {"alpha.test", "beta.test"});
  EXPECT_EQ(Errors(ac), "");
  auto m = ac.GetIPList(true);
  // Both names resolve to this address; beta.test came second and took over the label.
  EXPECT_EQ(m["198.51.100.7"].Label, "beta.test");  // the domain added last
  EXPECT_EQ(m["2001:db8::7"].Label, "alpha.test");
  EXPECT_EQ(m["198.51.100.9"].Label, "beta.test");
  EXPECT_TRUE(ac.IsDomainAllowed("alpha.test"));
  EXPECT_FALSE(ac.IsDomainDenied("alpha.test"));

  ac.WithoutDomains(true, {"alpha.test"});
  EXPECT_THAT(ac.GetIPs(true), UnorderedElementsAre("198.51.100.7", "198.51.100.9"));
  EXPECT_THAT(ac.GetDomains(true), ElementsAre("beta.test"));

  // A name resolving to 0.0.0.0 is refused for Allow; an unknown name leaves
  // the domain without addresses and collects the resolver's text.
  ac.WithDomains(true, {"zero.test", "nowhere.invalid"});
  auto err = Errors(ac);
  // Substrings are compared because the message for the unknown name holds resolver text that
  // differs between systems.
  EXPECT_THAT(err, ::testing::HasSubstr("IP[0.0.0.0] is not allowed. Rejecting it. "));
  EXPECT_THAT(err, ::testing::HasSubstr("nowhere.invalid"));
  EXPECT_TRUE(ac.IsDomainAllowed("nowhere.invalid"));
}

TEST(AccessControl, StringAndMarshal) {
  AccessControl ac;
  EXPECT_EQ(ac.String(), "Allowed IPs:\n\nDenied IPs:\n\nAllowed Domains:\n\nDenied Domains:\n");
  ac.WithIP(true, "local", {"10.1.0.0/16", "1.2.3.4"}).WithIP(false, "", {"192.0.2.1"}).WithSia(true);
  EXPECT_EQ(ac.String(),
            "Allowed IPs:\n- 1.2.3.4\n- 10.1.0.0/16\nDenied IPs:\n- 192.0.2.1\nAllowed Domains:\n\nDenied Domains:\n");
  auto compact = ac.Marshal(false);
  // The exact text below pins the order of the members and the null for maps that were never made.
  ASSERT_TRUE(compact);
  EXPECT_EQ(
      *compact,
      R"({"allow":{"ip_list":{"1.2.3.4":{"Label":"local","MarkDel":false},"10.1.0.0/16":{"Label":"local","MarkDel":false}},"domain":null,"app_id":null},)"
      R"("deny":{"ip_list":{"192.0.2.1":{"Label":"","MarkDel":false}},"domain":null,"app_id":null},)"
      R"("trustpaths":{"ip_list":null,"domain":null,"app_id":null},"IsSia":true,"IsXdr":false,"IsSpa":false})");
  auto pretty = ac.Marshal(true);
  ASSERT_TRUE(pretty);
  EXPECT_THAT(*pretty, ::testing::StartsWith("{\n    \"allow\": {\n        \"ip_list\": {"));

  // Round trip, with a saved route kept as it is.
  auto j = base::Json::parse(*compact);
  // Nothing in the class creates a backup route, so one is put into the JSON by hand.
  j["deny"]["ip_list"]["192.0.2.1"]["backup_route"] = {{"dst", "192.0.2.1"}};
  auto back = AccessControl::FromJson(j);
  ASSERT_TRUE(back);
  EXPECT_TRUE((*back)->IsSiaEnabled());
  EXPECT_TRUE((*back)->IsIPAllowed("10.1.200.1"));  // parsed form rebuilt on load
  (*back)->WithIP(false, "x", {"192.0.2.1"});
  // Adding the known address once more changes its label and must leave the loaded route in place.
  EXPECT_EQ((*back)->GetIPList(false)["192.0.2.1"].BackupRoute, base::Json({{"dst", "192.0.2.1"}}));
  // An array where an object belongs has to be refused, not read as an empty list.
  EXPECT_FALSE(AccessControl::FromJson(base::Json::parse(R"({"allow":{"ip_list":[1]}})")));
}

TEST(AccessControl, IsIPv6) {
  struct Case {
    const char* text;
    bool v6;
    bool err;
  };
  const Case cases[] = {
      {"fe80::1", true, false},     {"10.0.0.1", false, false},     {"::ffff:10.0.0.1", false, false},
      {"10.0.0.0/8", false, false}, {"2001:db8::/32", true, false}, {"10.0.0.0/40", false, true},
      {"nothing/8", false, true},   {"nothing", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v6 = IsIPv6(c.text);
    EXPECT_EQ(!v6, c.err);
    if (v6) {
      EXPECT_EQ(*v6, c.v6);
    }
  }
}

// Runs first within this binary's order of definition: before the list is
// prepared only loopback and link-local count.
TEST(AccessControl, IsPrivateIP) {
  EXPECT_TRUE(IsPrivateIP("127.0.0.1"));
  EXPECT_TRUE(IsPrivateIP("169.254.1.1"));
  EXPECT_FALSE(IsPrivateIP("10.1.1.1"));
  PreparePrivarteIpList();
  for (const char* a : {"10.1.1.1", "172.31.255.255", "192.168.5.5", "127.0.0.1", "169.254.1.1", "fd00::1", "::1",
                        "fe80::5", "224.0.0.251"}) {
    EXPECT_TRUE(IsPrivateIP(a)) << a;
  }
  for (const char* a : {"172.32.0.1", "198.51.100.7", "203.0.113.5", "2001:db8::1", "not an address"}) {
    EXPECT_FALSE(IsPrivateIP(a)) << a;
  }
}

TEST(AccessControl, Singleton) {
  auto mine = std::make_unique<AccessControl>();
  // Saved before the move, since mine is empty afterwards.
  AccessControl* raw = mine.get();
  mine->WithXdr(true);
  // Passes if no earlier test in the process has created the shared record, because an installed
  // one is never replaced.
  EXPECT_EQ(LoadAccessControlInstance(std::move(mine)), raw);  // first record wins
  EXPECT_EQ(GetAccessControlInstance(), raw);
  auto other = std::make_unique<AccessControl>();
  EXPECT_EQ(LoadAccessControlInstance(std::move(other)), raw);
  EXPECT_TRUE(GetAccessControlInstance()->IsXdrEnabled());
}

// Tasks that add, remove and apply at once see consistent lists; the handler
// reads the lists through the same (re-entrant) lock.
TEST(AccessControl, ConcurrentChanges) {
  AccessControl ac;
  std::atomic<int> applied{0};
  // The handler reads the list while the calling method holds the lock; with a plain mutex it
  // would hang here.
  ac.WithAclHandler([&](bool) {
    (void)ac.GetIPList(true);
    applied++;
    return base::Ok();
  });
  ac.WithVpnConnected(true);
  std::vector<std::thread> ts;
  // Even threads use Allow and odd ones Deny, and t and i make every address unique. No add is
  // refused as a conflict, and each thread removes what it added, so both lists must end empty.
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 50; i++) {
        std::string ip = fmt::format("10.{}.{}.1", t, i);
        ac.WithIP(t % 2 == 0, "", {ip});
        (void)ac.IsIPAllowed(ip);
        ac.HardDelIPs(t % 2 == 0, {ip});
        (void)ac.Do(true);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_TRUE(ac.GetIPs(true).empty());
  EXPECT_TRUE(ac.GetIPs(false).empty());
  // The exact count depends on timing: removing an Allow entry adds a further run whenever it
  // leaves that list empty at that moment.
  EXPECT_GT(applied.load(), 0);
}

}  // namespace
}  // namespace common
