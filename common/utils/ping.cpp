/*
 * Builds a ping command line in the service's form, runs it through the system's ping and turns
 * the printed summary into PingStats. The With setters store options, FormCmd appends them to the
 * command text, and Start checks that text, has SystemArgv translate it for iputils and runs the
 * result through a ShellCommand. Stats then takes Output, strips CR LF pairs and parses the rest,
 * so the calls belong in that order: an option set after FormCmd does not reach the command. The
 * pause between requests is process-wide state that a command copies when it is constructed.
 */
#include "common/utils/ping.h"

#include <atomic>

#include <arpa/inet.h>

#include <charconv>
#include <cstdlib>
#include <map>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/utils/logger/log.h"

namespace utils {

namespace {

// The summary of the service's ping form. The whole expression is one
// optional, repeatable group, so it always matches at the first character;
// when the text does not begin with "Pinging" every group is empty.
const char* const kPingGroupNames[] = {"fullPingRes", "host",     "resolvedIP",      "ip",
                                       "transmitted", "received", "packetLossCount", "packetLoss",
                                       "rtt",         "minRTTms", "maxRTTms",        "avgRTTms"};

const RE2& PingSummaryPattern() {
  // The names fill the placeholders in order, so the array must follow the order of the groups. A
  // dot does not match a line feed here, so the summary has to be on one line, which RemoveCRLF
  // achieves for CR LF text.
  static const RE2 re(fmt::format(
      R"((?P<{}>Pinging (?P<{}>[^ ]*) (?P<{}>\[(?P<{}>[^\]]*)\])*.*Packets: Sent = (?P<{}>[0-9]*), Received = (?P<{}>[0-9]*), Lost = (?P<{}>[0-9]*) \((?P<{}>[0-9]*)% loss\),(?P<{}>.*Minimum = (?P<{}>[0-9]*)ms, Maximum = (?P<{}>[0-9]*)ms, Average = (?P<{}>[0-9]*)ms)*)*)",
      kPingGroupNames[0], kPingGroupNames[1], kPingGroupNames[2], kPingGroupNames[3], kPingGroupNames[4],
      kPingGroupNames[5], kPingGroupNames[6], kPingGroupNames[7], kPingGroupNames[8], kPingGroupNames[9],
      kPingGroupNames[10], kPingGroupNames[11]));
  return re;
}

// iputils' summary:
//   PING host (ip) 56(84) bytes of data.            (IPv6: "PING host(ip) 56 data bytes")
//   ...
//   4 packets transmitted, 3 received, [+N duplicates, ][+N errors, ]25% packet loss, time 3004ms
//   rtt min/avg/max/mdev = 0.1/0.2/0.3/0.05 ms
const RE2& SystemSummaryPattern() {
  // (?s) lets the dots cross line feeds. The round-trip part is optional because a run without
  // replies prints none, and the loss group takes only the whole part: 33.3333% gives 33.
  static const RE2 re(
      R"((?s)PING (?P<host>[^ (]+) ?\((?P<ip>[^)]*)\).*?(?P<transmitted>[0-9]+) packets transmitted, (?P<received>[0-9]+) received,(?: \+[0-9]+ duplicates,)?(?: \+[0-9]+ errors,)? (?P<packetLoss>[0-9]+)(?:\.[0-9]+)?% packet loss(?:.*?(?:rtt|round-trip) min/avg/max(?:/mdev)? = (?P<minRTTms>[0-9.]+)/(?P<avgRTTms>[0-9.]+)/(?P<maxRTTms>[0-9.]+))?)");
  return re;
}

// Named groups of the leftmost match of `re` anchored at the start of `text`;
// an empty map when it does not match.
std::map<std::string, std::string> MatchGroups(const RE2& re, const std::string& text) {
  // One slot more than the groups, since slot 0 holds the whole match.
  int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(n);
  std::map<std::string, std::string> out;
  if (!re.Match(text, 0, text.size(), RE2::ANCHOR_START, groups.data(), n)) return out;
  for (const auto& [name, idx] : re.NamedCapturingGroups()) {
    const auto& g = groups[idx];
    // A group that took no part in the match has null data and becomes an empty string, which the
    // number parsers below read as 0.
    out[name] = g.data() ? std::string(g.data(), g.size()) : std::string();
  }
  return out;
}

// The whole string must be a decimal number: empty text, trailing characters or a value past 64
// bits give 0.
uint64_t ParseUint(const std::string& s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

double ParseFloat(const std::string& s) {
  if (s.empty()) return 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // A partly read number counts as none: "0.1.2" stops at the second dot and gives 0.
  if (end != s.c_str() + s.size()) return 0;
  return v;
}

bool IsNumber(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::string RemoveCRLF(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      ++i;
      continue;
    }
    out += s[i];
  }
  return out;
}

bool ValidPingHost(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  unsigned char buf[16];
  // Address literals are accepted first, because the colons of an IPv6 address would fail the
  // label rules below.
  if (inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1) return true;
  std::size_t start = 0;
  // The loop also runs with start equal to the size, so the empty label behind a trailing dot is
  // seen: "a." is accepted there, while the gap in "a..b" is refused.
  while (start <= host.size()) {
    std::size_t dot = host.find('.', start);
    std::string label = host.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (label.empty()) return dot == std::string::npos && start > 0;  // one trailing dot is allowed
    // 63 is the DNS limit for one label. The hyphen test also keeps a host such as "-c1" from
    // reaching ping as an option.
    if (label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return true;
}

base::Result<PingStats> ParsePingSummary(const std::string& host, const std::string& text) {
  auto g = MatchGroups(PingSummaryPattern(), text);
  PingStats st;
  // The service pattern also matches with nothing captured, so a non-empty outer group, not a
  // successful match, shows that this form was found.
  if (!g["fullPingRes"].empty()) {
    // Pinging a bare address prints no bracketed part, so the host then serves as the IP.
    st.IP = !g["ip"].empty() ? g["ip"] : g["host"];
    st.HostName = g["host"];
    st.PacketsTransmitted = ParseUint(g["transmitted"]);
    st.PacketsReceived = ParseUint(g["received"]);
    st.PacketLossCount = ParseUint(g["packetLossCount"]);
    st.PacketLoss = ParseUint(g["packetLoss"]);
    st.MinRTTms = ParseFloat(g["minRTTms"]);
    st.MaxRTTms = ParseFloat(g["maxRTTms"]);
    st.AvgRTTms = ParseFloat(g["avgRTTms"]);
    return st;
  }
  auto s = MatchGroups(SystemSummaryPattern(), text);
  if (!s.empty()) {
    st.HostName = s["host"];
    st.IP = !s["ip"].empty() ? s["ip"] : s["host"];
    st.PacketsTransmitted = ParseUint(s["transmitted"]);
    st.PacketsReceived = ParseUint(s["received"]);
    // This form prints no lost count. The difference is held at 0 when more replies than requests
    // are reported, as the unsigned subtraction would wrap; 4 sent and 3 received give 1.
    st.PacketLossCount = st.PacketsTransmitted > st.PacketsReceived ? st.PacketsTransmitted - st.PacketsReceived : 0;
    st.PacketLoss = ParseUint(s["packetLoss"]);
    st.MinRTTms = ParseFloat(s["minRTTms"]);
    st.AvgRTTms = ParseFloat(s["avgRTTms"]);
    st.MaxRTTms = ParseFloat(s["maxRTTms"]);
    return st;
  }
  return base::Failf("ping to host[{}] failed..ERROR: {}", host, text);
}

namespace {
// Atomic, so the setting can change while other threads construct commands.
std::atomic<double> g_pingInterval{1.0};
}  // namespace

void SetPingInterval(double seconds) { g_pingInterval = seconds; }
double PingInterval() { return g_pingInterval; }

// The text starts with three fixed words: the program, the address family and the host. Start and
// SystemArgv rely on the options beginning at the fourth.
PingCmd::PingCmd(const std::string& host, bool ping6)
    : baseCmd_((ping6 ? "ping -6 " : "ping -4 ") + host),
      cmd_(baseCmd_),
      host_(host),
      ping6_(ping6),
      interval_(PingInterval()) {}

std::unique_ptr<PingCmd> NewPingCmd(const std::string& host, bool ping6) {
  return std::make_unique<PingCmd>(host, ping6);
}

PingCmd& PingCmd::WithCount(uint32_t count) {
  count_ = count;
  return *this;
}
PingCmd& PingCmd::WithTimeout(uint32_t seconds) {
  timeout_ = seconds;
  return *this;
}
PingCmd& PingCmd::WithSource(const std::string& addr) {
  source_ = addr;
  return *this;
}
PingCmd& PingCmd::WithPacketSize(uint32_t size) {
  packetSize_ = size;
  return *this;
}
PingCmd& PingCmd::WithTOS(uint32_t tos) {
  tos_ = tos;
  return *this;
}

// Appends to the current text instead of rebuilding it, so a second call repeats the options.
// Values equal to their defaults are left out.
PingCmd& PingCmd::FormCmd() {
  if (count_ != 1) cmd_ += fmt::format(" -n {}", count_);
  if (!source_.empty()) cmd_ += fmt::format(" -S {}", source_);
  if (packetSize_ != 56) cmd_ += fmt::format(" -l {}", packetSize_);
  if (tos_ != 0) cmd_ += fmt::format(" -v {}", tos_);
  // Seconds become milliseconds, widened to 64 bits first so that the product cannot overflow.
  if (timeout_ != 0) cmd_ += fmt::format(" -w {}", uint64_t{timeout_} * 1000);
  return *this;
}

std::vector<std::string> PingCmd::SystemArgv() const {
  // The command line's own options, mapped to iputils'. Without a count or a
  // reply time-out the defaults of the service's ping apply (4 requests,
  // 4 s per reply): iputils would otherwise ping for ever.
  std::vector<std::string> pieces = SplitCommandLine(cmd_);
  std::string count = "4", timeoutMs = "4000", source, size, tos;
  // Steps over option and value pairs; when an option is repeated, the last value wins.
  for (std::size_t i = 3; i + 1 < pieces.size(); i += 2) {
    const std::string& opt = pieces[i];
    const std::string& val = pieces[i + 1];
    if (opt == "-n")
      count = val;
    else if (opt == "-S")
      source = val;
    else if (opt == "-l")
      size = val;
    else if (opt == "-v")
      tos = val;
    else if (opt == "-w")
      timeoutMs = val;
  }
  std::vector<std::string> argv{"ping", ping6_ ? "-6" : "-4", "-c", count};
  uint64_t ms = ParseUint(timeoutMs);
  argv.push_back("-W");
  // Rounds milliseconds up to whole seconds, with 1 as the least: 1000 gives 1, 1500 gives 2 and 0
  // gives 1.
  argv.push_back(fmt::format("{}", ms == 0 ? 1 : (ms + 999) / 1000));
  if (!source.empty()) argv.insert(argv.end(), {"-I", source});
  if (!size.empty()) argv.insert(argv.end(), {"-s", size});
  if (!tos.empty()) argv.insert(argv.end(), {"-Q", tos});
  if (interval_ != 1.0) argv.insert(argv.end(), {"-i", fmt::format("{}", interval_)});
  argv.push_back(host_);
  return argv;
}

PingCmd& PingCmd::Start() {
  logger::Infof("cmd: {}", cmd_);
  invalid_.clear();
  std::vector<std::string> pieces = SplitCommandLine(cmd_);
  // Complete pairs must follow the three fixed words: "ping -4 h -n 2" has five words, which
  // leaves an even two.
  bool ok = pieces.size() >= 3 && ValidPingHost(host_) && pieces[2] == host_ && (pieces.size() - 3) % 2 == 0;
  for (std::size_t i = 3; ok && i + 1 < pieces.size(); i += 2) {
    const std::string& val = pieces[i + 1];
    if (pieces[i] == "-S") {
      unsigned char buf[16];
      // The source must be a literal address of the same family as the ping; a name is refused.
      ok = inet_pton(ping6_ ? AF_INET6 : AF_INET, val.c_str(), buf) == 1;
    } else {
      ok = IsNumber(val);
    }
  }
  if (!ok) {
    // Nothing is run for a host or option that is not what it claims to be.
    runner_.reset();
    invalid_ = fmt::format("invalid ping command [{}]", cmd_);
    return *this;
  }
  auto argv = SystemArgv();
  runner_ = NewShellCommandArgs(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  // Only the text shown in the runner's errors changes here; the program still runs with the
  // argument list given above.
  runner_->Command = cmd_;
  base::IgnoreError(runner_->Run(), "the outcome is read from the runner's output and exit code");
  return *this;
}

// Takes the first that applies: the refusal text, nothing before a start, standard output, then
// the error built from standard error. Error text is therefore hidden once anything was printed to
// standard output.
std::string PingCmd::Output() const {
  if (!invalid_.empty()) return invalid_;
  if (!runner_) return "";
  std::string out = runner_->GetStdout();
  if (!out.empty()) return out;
  if (auto st = runner_->Error(); !st) return st.error().Text();
  return "";
}

base::Status PingCmd::Parse(const std::string& text) {
  logger::Infof("{}", text);
  auto r = ParsePingSummary(host_, text);
  if (!r) return base::Failf("ping to host[{}] failed..ERROR: {}", host_, Output());
  stats_ = *r;
  return base::Ok();
}

PingStats PingCmd::Stats() {
  auto st = Parse(RemoveCRLF(Output()));
  if (!st) {
    logger::Errorf("Failed to parse ping output: ERROR: {}", st.error());
    // A failed parse leaves stats_ untouched, so only the loss is set here and a command that
    // never parsed keeps zero counts.
    stats_.PacketLoss = 100;
  }
  return stats_;
}

}  // namespace utils
