/*
 * Checks the summary parser on fixed texts and the ping command from its option text to real runs.
 * The parser tests feed both summary forms straight to ParsePingSummary, while the command tests
 * compare GetCmd with SystemArgv or go through Start and Stats. Some tests swap the process-wide
 * log output or ping interval and put it back, since later tests share both. The loopback tests
 * need a working ping program on the machine.
 */
#include <gtest/gtest.h>

#include "common/utils/logger/log.h"
#include "common/utils/ping.h"

namespace {

// The joined summary as Stats() sees it: CR LF pairs removed.
std::string Joined(const std::vector<std::string>& lines) {
  // No separator is added, which leaves one long line that the service pattern's dots can span.
  std::string s;
  for (const auto& l : lines) s += l;
  return s;
}

// Each row lists the expected fields in the order of PingStats: names, the two packet counts, lost
// count, loss percentage, then minimum, average and maximum time. The service prints the maximum
// before the average, so 10, 30, 20 in the text is expected as 10, 20, 30.
TEST(PingSummary, ParsesTheServiceFormAndIputilsForm) {
  struct Case {
    const char* name;
    std::string text;
    utils::PingStats want;
  } cases[] = {
      {"named host, partial loss",
       Joined({"", "Pinging edge.example.net [10.1.2.3] with 32 bytes of data:",
               "Reply from 10.1.2.3: bytes=32 time=10ms TTL=55", "Request timed out.", "",
               "Ping statistics for 10.1.2.3:", "    Packets: Sent = 4, Received = 3, Lost = 1 (25% loss),",
               "Approximate round trip times in milli-seconds:", "    Minimum = 10ms, Maximum = 30ms, Average = 20ms"}),
       {"edge.example.net", "10.1.2.3", 4, 3, 1, 25, 10, 20, 30}},
      {"address as host, all replies",
       Joined({"Pinging 10.1.2.3 with 32 bytes of data:", "Reply from 10.1.2.3: bytes=32 time=1ms TTL=55",
               "Ping statistics for 10.1.2.3:", "    Packets: Sent = 4, Received = 4, Lost = 0 (0% loss),",
               "Approximate round trip times in milli-seconds:", "    Minimum = 1ms, Maximum = 3ms, Average = 2ms"}),
       {"10.1.2.3", "10.1.2.3", 4, 4, 0, 0, 1, 2, 3}},
      {"100% loss, no round-trip line",
       Joined({"Pinging 10.9.9.9 with 32 bytes of data:", "Request timed out.",
               "Ping statistics for 10.9.9.9:", "    Packets: Sent = 4, Received = 0, Lost = 4 (100% loss),"}),
       {"10.9.9.9", "10.9.9.9", 4, 0, 4, 100, 0, 0, 0}},
      {"destination unreachable",
       Joined({"Pinging 10.9.9.9 with 32 bytes of data:", "Reply from 10.0.0.1: Destination host unreachable.",
               "Ping statistics for 10.9.9.9:", "    Packets: Sent = 1, Received = 1, Lost = 0 (0% loss),"}),
       {"10.9.9.9", "10.9.9.9", 1, 1, 0, 0, 0, 0, 0}},
      {"iputils, all replies",
       "PING localhost (127.0.0.1) 56(84) bytes of data.\n64 bytes from localhost (127.0.0.1): icmp_seq=1 ttl=64 "
       "time=0.040 ms\n\n--- localhost ping statistics ---\n2 packets transmitted, 2 received, 0% packet loss, time "
       "1001ms\nrtt min/avg/max/mdev = 0.040/0.050/0.061/0.010 ms\n",
       {"localhost", "127.0.0.1", 2, 2, 0, 0, 0.040, 0.050, 0.061}},
      {"iputils, partial loss with fraction",
       "PING 10.1.2.3 (10.1.2.3) 56(84) bytes of data.\n\n--- 10.1.2.3 ping statistics ---\n3 packets transmitted, 2 "
       "received, 33.3333% packet loss, time 2003ms\nrtt min/avg/max/mdev = 1.5/2.5/3.5/0.8 ms\n",
       {"10.1.2.3", "10.1.2.3", 3, 2, 1, 33, 1.5, 2.5, 3.5}},
      {"iputils, unreachable with errors",
       "PING 10.9.9.9 (10.9.9.9) 56(84) bytes of data.\nFrom 10.0.0.1 icmp_seq=1 Destination Host Unreachable\n\n--- "
       "10.9.9.9 ping statistics ---\n4 packets transmitted, 0 received, +4 errors, 100% packet loss, time 3059ms\n",
       {"10.9.9.9", "10.9.9.9", 4, 0, 4, 100, 0, 0, 0}},
      {"iputils, IPv6",
       "PING ::1(::1) 56 data bytes\n64 bytes from ::1: icmp_seq=1 ttl=64 time=0.030 ms\n\n--- ::1 ping statistics "
       "---\n1 packets transmitted, 1 received, 0% packet loss, time 0ms\nrtt min/avg/max/mdev = "
       "0.030/0.030/0.030/0.000 ms\n",
       {"::1", "::1", 1, 1, 0, 0, 0.030, 0.030, 0.030}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The host "h" appears in none of the texts, so the expected HostName can only come from the
    // summary itself.
    auto r = utils::ParsePingSummary("h", c.text);
    // Stops the test here on failure, because the lines below read the result's value.
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->HostName, c.want.HostName);
    EXPECT_EQ(r->IP, c.want.IP);
    EXPECT_EQ(r->PacketsTransmitted, c.want.PacketsTransmitted);
    EXPECT_EQ(r->PacketsReceived, c.want.PacketsReceived);
    EXPECT_EQ(r->PacketLossCount, c.want.PacketLossCount);
    EXPECT_EQ(r->PacketLoss, c.want.PacketLoss);
    EXPECT_DOUBLE_EQ(r->MinRTTms, c.want.MinRTTms);
    EXPECT_DOUBLE_EQ(r->AvgRTTms, c.want.AvgRTTms);
    EXPECT_DOUBLE_EQ(r->MaxRTTms, c.want.MaxRTTms);
  }
}

TEST(PingSummary, CrLfPairsAreRemovedBeforeParsing) {
  std::string text =
      "Pinging edge [10.1.2.3] with 32 bytes of data:\r\n\r\nPing statistics for 10.1.2.3:\r\n"
      "    Packets: Sent = 4, Received = 3, Lost = 1 (25% loss),\r\nApproximate round trip times in milli-seconds:\r\n"
      "    Minimum = 10ms, Maximum = 30ms, Average = 20ms\r\n";
  // After the removal the whole text is a single line; with its line breaks left in, the service
  // pattern could not reach from "Pinging" to "Packets".
  auto r = utils::ParsePingSummary("edge", utils::RemoveCRLF(text));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->PacketLoss, 25u);
  EXPECT_DOUBLE_EQ(r->AvgRTTms, 20);
  // A lone line feed before "Pinging" survives the removal and stops the match.
  EXPECT_FALSE(utils::ParsePingSummary("edge", utils::RemoveCRLF("\n" + text)));
  // Only the pair goes: the lone CR and the final lone LF stay.
  EXPECT_EQ(utils::RemoveCRLF("a\r\nb\rc\n"), "ab\rc\n");
}

// The texts are a summary behind a line feed, an error of the ping program and nothing at all. The
// service pattern matches each with empty groups and the iputils pattern matches none, so all
// three end in the error that quotes the text.
TEST(PingSummary, TextNotStartingWithTheSummaryDoesNotParse) {
  for (std::string text : {std::string("\nPinging 10.1.2.3 with 32 bytes of data:    Packets: Sent = 4, Received = 4, "
                                       "Lost = 0 (0% loss),"),
                           std::string("ping: nosuch.invalid: Name or service not known\n"), std::string()}) {
    auto r = utils::ParsePingSummary("nosuch", text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "ping to host[nosuch] failed..ERROR: " + text);
  }
}

TEST(PingCmd, FormCmdAppendsOptionsInOrder) {
  struct Case {
    const char* name;
    std::unique_ptr<utils::PingCmd> cmd;
    std::string want;
    std::vector<std::string> argv;
  };
  // Filled with push_back because a Case owns its command through a unique_ptr, and elements of an
  // initializer list could only be copied.
  std::vector<Case> cases;
  cases.push_back({"defaults",
                   utils::NewPingCmd("10.0.0.1", false),
                   "ping -4 10.0.0.1",
                   {"ping", "-4", "-c", "4", "-W", "4", "10.0.0.1"}});
  {
    auto c = utils::NewPingCmd("10.0.0.1", false);
    // The time-out of 1 s is written as 1000 ms in the service's form and comes back as 1 in whole
    // seconds for iputils.
    c->WithCount(10).WithTimeout(1);
    cases.push_back({"count and time-out",
                     std::move(c),
                     "ping -4 10.0.0.1 -n 10 -w 1000",
                     {"ping", "-4", "-c", "10", "-W", "1", "10.0.0.1"}});
  }
  {
    auto c = utils::NewPingCmd("fe80::1", true);
    // No count is set here, so the command text has no -n and the expected arguments carry the
    // fallback of 4 requests.
    c->WithSource("fe80::2").WithPacketSize(100).WithTOS(16).WithTimeout(2);
    cases.push_back({"all options",
                     std::move(c),
                     "ping -6 fe80::1 -S fe80::2 -l 100 -v 16 -w 2000",
                     {"ping", "-6", "-c", "4", "-W", "2", "-I", "fe80::2", "-s", "100", "-Q", "16", "fe80::1"}});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.cmd->FormCmd();
    EXPECT_EQ(c.cmd->GetCmd(), c.want);
    // SystemArgv reads the options from the command text, so it has to be compared after FormCmd.
    EXPECT_EQ(c.cmd->SystemArgv(), c.argv);
  }
  // A second FormCmd appends the options once more.
  auto c = utils::NewPingCmd("h", false);
  c->WithCount(2).FormCmd().FormCmd();
  EXPECT_EQ(c->GetCmd(), "ping -4 h -n 2 -n 2");
}

TEST(PingCmd, HostNamesAreValidatedBeforeAnythingRuns) {
  struct Case {
    std::string host;
    bool ok;
  } cases[] = {
      {"127.0.0.1", true}, {"::1", true},    {"edge-1.example.net", true}, {"edge.example.net.", true},
      {"-c1", false},      {"a b", false},   {"x;reboot", false},          {"", false},
      {"a..b", false},     {"$(id)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::ValidPingHost(c.host), c.ok) << c.host;

  // Collects the log in memory, so that the message Stats writes on failure can be searched below.
  auto out = std::make_shared<logger::MemoryOutput>();
  auto old = logger::SetOutput(out);
  // The host holds an option and a space. It fails the host check and also splits into two words,
  // so Start runs nothing.
  auto p = utils::NewPingCmd("-f 127.0.0.1", false);
  // Stats still works after a refused start: the refusal text does not parse, which sets the loss
  // to 100 and leaves the sent count at 0.
  auto st = p->FormCmd().Start().Stats();
  // Restored before the checks, so their outcome cannot leave the memory output in place.
  logger::SetOutput(old);
  EXPECT_EQ(st.PacketLoss, 100u);
  EXPECT_EQ(st.PacketsTransmitted, 0u);
  bool logged = false;
  for (auto& l : out->Lines())
    logged |= l.find("Failed to parse ping output: ERROR: ping to host[-f 127.0.0.1]") != std::string::npos;
  EXPECT_TRUE(logged);
}

// The pause between echo requests is a setting; a command takes the value in
// force when it is made, and the default adds no option.
TEST(PingCmd, IntervalSettingPacesTheEchoRequests) {
  // Relies on the setting still being at its default when this test begins.
  EXPECT_EQ(utils::PingInterval(), 1.0);
  utils::SetPingInterval(0.01);
  // The command copies 0.01 here; setting the value back to 1.0 on the next line no longer affects
  // it.
  auto fast = utils::NewPingCmd("127.0.0.1", false);
  utils::SetPingInterval(1.0);
  fast->WithCount(10).WithTimeout(1).FormCmd();
  // The interval does not show in the service's form, only in the arguments for iputils.
  EXPECT_EQ(fast->GetCmd(), "ping -4 127.0.0.1 -n 10 -w 1000");
  EXPECT_EQ(fast->SystemArgv(),
            (std::vector<std::string>{"ping", "-4", "-c", "10", "-W", "1", "-i", "0.01", "127.0.0.1"}));
  // Ten requests have nine pauses between them, about 0.09 s in all at this interval instead of 9
  // s at the default.
  auto st = fast->Start().Stats();
  EXPECT_EQ(st.PacketsReceived, 10u) << fast->Output();
  auto normal = utils::NewPingCmd("127.0.0.1", false);
  normal->WithCount(2).FormCmd();
  EXPECT_EQ(normal->SystemArgv(), (std::vector<std::string>{"ping", "-4", "-c", "2", "-W", "4", "127.0.0.1"}));
}

TEST(PingCmd, OutputIsEmptyBeforeStart) {
  // Without Start there is neither a refusal nor a runner to read from.
  auto p = utils::NewPingCmd("127.0.0.1", false);
  EXPECT_EQ(p->Output(), "");
}

TEST(PingCmd, RealPingOfLoopbackHasNoLoss) {
  auto p = utils::NewPingCmd("127.0.0.1", false);
  p->WithCount(2).WithTimeout(1).FormCmd();
  auto st = p->Start().Stats();
  EXPECT_EQ(st.IP, "127.0.0.1") << p->Output();
  EXPECT_EQ(st.PacketsTransmitted, 2u);
  EXPECT_EQ(st.PacketsReceived, 2u);
  EXPECT_EQ(st.PacketLoss, 0u);
  // A maximum above zero shows that the round-trip line was found, since a summary without one
  // leaves the times at 0.
  EXPECT_GT(st.MaxRTTms, 0.0);
}

// The .invalid domain is reserved and does not resolve, yet the name is well formed. It therefore
// passes the host check and the ping program itself reports the failure.
TEST(PingCmd, UnknownHostReportsFullLoss) {
  auto out = std::make_shared<logger::MemoryOutput>();
  auto old = logger::SetOutput(out);
  auto p = utils::NewPingCmd("nosuch.invalid", false);
  // The setters, FormCmd and Start return the command itself, which lets the whole run be one
  // chain ending in Stats.
  auto st = p->WithTimeout(1).FormCmd().Start().Stats();
  logger::SetOutput(old);
  EXPECT_EQ(st.PacketLoss, 100u);
  EXPECT_NE(p->Output(), "");  // the program's own error text
}

}  // namespace
