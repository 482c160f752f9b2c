// Finding a test server: the service's two XML answers, the distance order,
// the latency probes and the choice of the best candidate.
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "common/base/gofmt.h"
#include "common/utils/logger/log.h"
#include "ueapp/common/http.h"
#include "ueapp/speedtest/speedtest.h"
#include "ueapp/speedtest/tcpconn.h"

namespace speedtest {

// Picks the server a speed test will run against. GetConfig downloads the client settings first,
// because their coordinates and ignore list are needed by populateServers when it filters the
// server list and sorts it by distance. autoGetTestServers then pings candidates in that order,
// MedianPing stores each result in the server's Latency, and getBestTestServer hands back the
// config with the front candidate. The XML parsers work on plain text and do no network access;
// requests go through Fetch, which reads the shared ServiceURL and GetTimeout anew each time.
// Errors are passed up as values, so one failed step ends the whole search, except that a failed
// probe just moves on to the next candidate.
common::Shared<std::string> ServiceURL{std::string()};
common::Shared<base::Duration> GetTimeout{base::Second * 5};

namespace {

// The result is a view into s, so it is valid only as long as the caller's characters are. Blank
// or empty input gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// An attribute read as a floating-point number: absent or empty reads as 0.
base::Status ReadFloat(const pugi::xml_node& n, const char* name, double& out) {
  const pugi::xml_attribute a = n.attribute(name);
  if (!a) return base::Ok();
  const std::string text(TrimSpace(a.value()));
  if (text.empty()) return base::Ok();
  // strtod leaves errno alone on success, so a stale ERANGE from an earlier call would be taken
  // for this one's.
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // The whole text must be consumed: "12.5" passes, while "12.5km" stops at the k and is refused.
  if (end != text.c_str() + text.size())
    return base::Failf("strconv.ParseFloat: parsing {}: invalid syntax", base::GoQuote(text));
  // ERANGE is also set on underflow, where strtod returns a tiny value or 0; that is accepted, and
  // only overflow to infinity fails.
  if (errno == ERANGE && std::isinf(v))
    return base::Failf("strconv.ParseFloat: parsing {}: value out of range", base::GoQuote(text));
  out = v;
  return base::Ok();
}

// Follows the same rule as ReadFloat: an absent or blank attribute succeeds and leaves out
// untouched, so the caller's initial value is the default.
base::Status ReadUint(const pugi::xml_node& n, const char* name, uint64_t& out) {
  const pugi::xml_attribute a = n.attribute(name);
  if (!a) return base::Ok();
  const std::string text(TrimSpace(a.value()));
  if (text.empty()) return base::Ok();
  // The digit check has to come before strtoull, which accepts a sign and would turn "-1" into a
  // huge positive number instead of failing.
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return base::Failf("strconv.ParseUint: parsing {}: invalid syntax", base::GoQuote(text));
  }
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return base::Failf("strconv.ParseUint: parsing {}: value out of range", base::GoQuote(text));
  out = v;
  return base::Ok();
}

// Parses into the caller's doc and returns a pointer to that same object, so nodes taken from it
// live only as long as the caller's variable. Text without any root element, including an empty
// body, reports "EOF"; a document that breaks off after its root has begun reports the parser's
// message and offset.
base::Result<pugi::xml_document*> Load(pugi::xml_document& doc, std::string_view xml) {
  const pugi::xml_parse_result r = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (r.status == pugi::status_no_document_element || !doc.document_element()) return base::Failf("EOF");
  if (!r) return base::Failf("XML syntax error: {} at offset {}", r.description(), r.offset);
  return &doc;
}

// One request to the speed-test service; the body of a 200 answer.
base::Result<std::string> Fetch(const std::string& path) {
  const std::string base = ServiceURL.Get();
  // ServiceURL starts out empty, so requests fail here until it has been set.
  if (base.empty()) return base::Failf("speed-test service not configured");
  const auto colon = base.find(':');
  std::string scheme = colon == std::string::npos ? "" : base.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "https" && scheme != "http") return base::Failf("speed-test service {}: unsupported scheme", base);
  // The URL is a plain concatenation and the callers' paths begin with a slash, so a ServiceURL
  // ending in a slash would produce a double one.
  auto client = common::NewHttpClient("GET", base + path, "");
  client->WithHeader("User-Agent", kUserAgent)
      .WithTimeout(GetTimeout.Get())
      .WithCertPath(common::TalClClientCACertPath.Get());
  auto r = client->Do(scheme == "https");
  if (!r) return base::Fail(r.error());
  const common::ResponsePtr& resp = *r;
  // A call can succeed and still carry a null response, which must be caught before StatusCode is
  // read.
  if (!resp) return base::Failf("Invalid status 0");
  if (resp->StatusCode != 200) {
    std::string line = resp->Body;
    // Newlines become spaces so that the error body takes up a single line on stderr.
    std::replace(line.begin(), line.end(), '\n', ' ');
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    return base::Failf("Invalid status {}", resp->StatusCode);
  }
  return resp->Body;
}

// Go's %v of a float64 (%g with the shortest precision).
std::string GoFloat(double v) { return fmt::format("{}", v); }

}  // namespace

// Missing elements are not errors: pugixml returns empty nodes, whose attributes read as empty
// strings and whose numbers keep their defaults. Malformed numbers do fail the whole parse.
base::Result<cconfig> ParseSettingsXml(std::string_view xml) {
  pugi::xml_document doc;
  if (auto r = Load(doc, xml); !r) return base::Fail(r.error());
  const pugi::xml_node root = doc.document_element();
  cconfig c;
  const pugi::xml_node client = root.child("client");
  c.Ip = client.attribute("ip").value();
  c.ISP = client.attribute("isp").value();
  double ignored = 0;
  // All five reads run, left to right, before the loop looks at a status, so the first failure in
  // this order is the one reported. The values put in ignored are thrown away, but their syntax
  // still counts: a bad threadcount rejects the settings.
  for (auto s :
       {ReadFloat(client, "lat", c.Lat), ReadFloat(client, "lon", c.Long), ReadFloat(client, "ispulavg", ignored),
        ReadFloat(client, "ispdlavg", ignored), ReadFloat(root.child("server-config"), "threadcount", ignored)}) {
    if (!s) return base::Fail(s.error());
  }
  c.IgnoreIDs = root.child("server-config").attribute("ignoreids").value();
  return c;
}

// Takes the server elements directly under servers, in document order. One malformed lat, lon or
// id discards the entire list rather than that entry, while a document without servers yields an
// empty list and no error.
base::Result<std::vector<server>> ParseServersXml(std::string_view xml) {
  pugi::xml_document doc;
  if (auto r = Load(doc, xml); !r) return base::Fail(r.error());
  std::vector<server> out;
  for (const pugi::xml_node n : doc.document_element().child("servers").children("server")) {
    server s;
    s.Url = n.attribute("url").value();
    s.Url2 = n.attribute("url2").value();
    s.Name = n.attribute("name").value();
    s.Country = n.attribute("country").value();
    s.CC = n.attribute("cc").value();
    s.Sponsor = n.attribute("sponsor").value();
    s.Host = n.attribute("host").value();
    for (auto st : {ReadFloat(n, "lat", s.Lat), ReadFloat(n, "lon", s.Long), ReadUint(n, "id", s.ID)}) {
      if (!st) return base::Fail(st.error());
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Lenient, unlike the XML number readers: pieces that are not plain 32-bit decimals are dropped
// silently. "7,,x, 8,4294967296,9" gives {7, 9}: the empty piece, the letter, the piece with a
// leading space and the value one above the 32-bit maximum all fall out.
std::set<uint32_t> ParseIgnoreIDs(const std::string& text) {
  std::set<uint32_t> out;
  std::size_t start = 0;
  // The bound is inclusive so that a start equal to the size, as with empty text or after a
  // trailing comma, is still a valid substr position yielding an empty piece. The last piece sets
  // start to size + 1, which ends the loop.
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string piece = text.substr(start, comma - start);
    // Ten digits are enough for any 32-bit value and cannot overflow strtoull, so no errno check
    // is needed.
    if (!piece.empty() && piece.size() <= 10 &&
        std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      const unsigned long long v = std::strtoull(piece.c_str(), nullptr, 10);
      if (v <= UINT32_MAX) out.insert(static_cast<uint32_t>(v));
    }
    start = comma + 1;
  }
  return out;
}

// Great-circle distance in kilometres by the haversine formula, taking degrees. From latitude 0 to
// latitude 1 on one meridian, the half angle is 0.5 degrees, and twice that in radians times 6371
// gives about 111.2.
double Distance(double lat1, double lon1, double lat2, double lon2) {
  constexpr double rad = std::numbers::pi / 180;
  constexpr double radius = 6371;
  const double dlat = (lat2 - lat1) * rad;
  const double dlon = (lon2 - lon1) * rad;
  const double a = std::sin(dlat / 2) * std::sin(dlat / 2) +
                   std::cos(lat1 * rad) * std::cos(lat2 * rad) * std::sin(dlon / 2) * std::sin(dlon / 2);
  return 2 * std::atan2(std::sqrt(a), std::sqrt(1 - a)) * radius;
}

// Appends to config.Servers and measures from config.Lat and config.Long, so those must be filled
// in beforehand.
void populateServers(Config& config, const std::vector<server>& servers, const std::set<uint32_t>& ignore) {
  for (const server& s : servers) {
    // The range test guards the cast: an ID of 4294967297 would otherwise wrap to 1 and be dropped
    // whenever 1 is ignored.
    if (s.ID <= UINT32_MAX && ignore.contains(static_cast<uint32_t>(s.ID))) continue;
    Testserver t;
    t.Name = s.Name;
    t.Sponsor = s.Sponsor;
    t.Country = s.Country;
    t.Lat = s.Lat;
    t.Long = s.Long;
    t.Host = s.Host;
    t.URLs = {s.Url, s.Url2};
    t.Distance = Distance(config.Lat, config.Long, s.Lat, s.Long);
    config.Servers.push_back(std::move(t));
  }
  // A stable sort keeps servers at equal distance in the order the service listed them.
  std::stable_sort(config.Servers.begin(), config.Servers.end(),
                   [](const Testserver& a, const Testserver& b) { return a.Distance < b.Distance; });
}

base::Result<std::vector<server>> GetServerList() {
  auto body = Fetch("/speedtest-servers-static.php?x=whysosad");
  if (!body) return base::Fail(body.error());
  return ParseServersXml(*body);
}

base::Result<Config> GetConfig() {
  logger::Info("get config");
  auto body = Fetch("/speedtest-config.php");
  if (!body) return base::Fail(body.error());
  auto cc = ParseSettingsXml(*body);
  if (!cc) return base::Fail(cc.error());
  Config config;
  in_addr a4;
  in6_addr a6;
  // The parsed addresses are not used; inet_pton serves only to check the text. An IP that is
  // neither IPv4 nor IPv6 leaves config.IP unset, which is logged as "<nil>" and does not fail the
  // call.
  if (inet_pton(AF_INET, cc->Ip.c_str(), &a4) == 1 || inet_pton(AF_INET6, cc->Ip.c_str(), &a6) == 1) {
    config.IP = cc->Ip;
  }
  config.Lat = cc->Lat;
  config.Long = cc->Long;
  config.ISP = cc->ISP;
  logger::Infof("client config: {{{} {} {} {}}}", config.IP.value_or("<nil>"), GoFloat(config.Lat),
                GoFloat(config.Long), config.ISP);
  const std::set<uint32_t> ignore = ParseIgnoreIDs(cc->IgnoreIDs);
  auto servers = GetServerList();
  if (!servers) return base::Fail(servers.error());
  populateServers(config, *servers, ignore);
  return config;
}

// Accepts exactly two whitespace-separated words, PONG and a signed 64-bit decimal. "PONG 1700\n"
// and "PONG -5" pass; "PONG", "PONG 5 6" and "PONG 5x" do not. The number is not compared with the
// one sent.
bool IsPongLine(std::string_view answer) {
  while (!answer.empty() && answer.back() == '\n') answer.remove_suffix(1);
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < answer.size()) {
    while (i < answer.size() && std::isspace(static_cast<unsigned char>(answer[i]))) ++i;
    const std::size_t b = i;
    while (i < answer.size() && !std::isspace(static_cast<unsigned char>(answer[i]))) ++i;
    if (i > b) words.push_back(answer.substr(b, i - b));
  }
  if (words.size() != 2 || words[0] != "PONG") return false;
  std::string_view num = words[1];
  // The sign is stripped only for the digit check; the range check below converts the full word,
  // since the limits differ for negative numbers.
  if (!num.empty() && (num[0] == '+' || num[0] == '-')) num.remove_prefix(1);
  if (num.empty() || !std::all_of(num.begin(), num.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  const std::string text(words[1]);
  errno = 0;
  (void)std::strtoll(text.c_str(), nullptr, 10);
  return errno != ERANGE;
}

bool IsOkLine(std::string_view answer) { return answer.starts_with("OK "); }

std::string Testserver::String() const {
  return fmt::format("{{{} {} {} {} {} {} {} {} {}}}", Name, Sponsor, Country, GoFloat(Lat), GoFloat(Long),
                     GoFloat(Distance), base::GoList(URLs), Host, base::FormatDuration(Latency));
}

// Runs all rounds over one connection, one after the other, and returns the round-trip times in
// the order measured. A single failed round discards the earlier ones, and a count of 0 or less
// yields an empty list.
base::Result<std::vector<base::Duration>> Testserver::Ping(int count) {
  if (count > latencyMaxTestCount) return base::Failf("requested ping count too high");
  auto conn = TcpConn::Dial(Host, pingTimeout);
  if (!conn) return base::Failf("Timeout");
  base::Clock& clock = base::GetClock();
  std::vector<base::Duration> rtts;
  char buf[256];
  for (int i = 0; i < count; ++i) {
    // This one reading is both the start of the measurement and the millisecond number sent in the
    // PING.
    const base::TimePoint start = clock.Now();
    (*conn)->SetDeadline(pingTimeout);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(start.time_since_epoch()).count();
    if (auto w = (*conn)->Write(fmt::format("PING {}\n", ms)); !w) return base::Fail(w.error());
    auto n = (*conn)->Read(buf, sizeof buf);
    if (!n) return base::Fail(n.error());
    // The clock is read before the answer is checked, so parsing does not add to the round trip.
    const base::Duration rtt = clock.Now() - start;
    if (!IsPongLine(std::string_view(buf, *n))) return base::Failf("Invalid server response");
    rtts.push_back(rtt);
  }
  (*conn)->Close();
  return rtts;
}

// Besides returning the median, this stores it in Latency, which autoGetTestServers sorts by. An
// even count takes the upper of the two middle values: 10, 20, 30, 40 gives index 2, so 30.
base::Result<base::Duration> Testserver::MedianPing(int count) {
  auto rtts = Ping(count);
  if (!rtts) return base::Fail(rtts.error());
  if (rtts->empty()) return base::Failf("no round trips measured");
  std::sort(rtts->begin(), rtts->end());
  Latency = (*rtts)[rtts->size() / 2];
  return Latency;
}

// Expects config.Servers sorted by distance, so that the nearest are tried first. Failures are
// counted in total, not in a row, and probing stops once enough servers have answered. A
// successful result has at least one element.
base::Result<std::vector<Testserver>> autoGetTestServers(Config& config) {
  int failures = 0;
  std::vector<Testserver> found;
  for (Testserver& s : config.Servers) {
    if (failures >= maxFailureCount) {
      if (found.empty()) return base::Failf("Failed to perform latency test on closest servers");
      return found;
    }
    if (static_cast<int>(found.size()) >= maxTestServerCount) break;
    if (auto m = s.MedianPing(basePingCount); !m) {
      logger::Debugf("Latency test of {} failed: {}", s.Host, m.error());
      ++failures;
      continue;
    }
    // The copy is taken after MedianPing has run, so it carries the measured Latency.
    found.push_back(s);
  }
  if (found.empty()) return base::Failf("Failed to perform latency test on closest servers");
  std::stable_sort(found.begin(), found.end(),
                   [](const Testserver& a, const Testserver& b) { return a.Latency < b.Latency; });
  return found;
}

base::Result<std::pair<Config, Testserver>> getBestTestServer() {
  auto config = GetConfig();
  if (!config) {
    // Wrapping adds the text but keeps the underlying error as cause, so ReasonFor can still
    // recognise a client timeout.
    return base::Fail(
        base::Error::Wrap(fmt::format("Failed to get server list configuration..ERROR: {}", config.error()), config.error()));
  }
  if (config->Servers.empty()) return base::Failf("No acceptable servers found");
  logger::Info("Gathering server list and testing...");
  auto servers = autoGetTestServers(*config);
  if (!servers) return base::Fail(servers.error());
  logger::Infof("{} Closest responding servers", servers->size());
  // The list is not empty on success, so front() has an element. It is a separate copy, unaffected
  // by moving the config.
  return std::pair<Config, Testserver>{std::move(*config), servers->front()};
}

}  // namespace speedtest
