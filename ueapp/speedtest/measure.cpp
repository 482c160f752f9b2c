// The measurement: download and upload blocks of adaptive size, the latency
// figures, whole attempts with their retries, the result and its report.
#include <algorithm>
#include <ctime>
#include <numeric>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/utils/crash.h"
#include "common/utils/logger/log.h"
#include "ueapp/common/cloud.h"
#include "ueapp/common/http.h"
#include "ueapp/speedtest/speedtest.h"
#include "ueapp/speedtest/tcpconn.h"

namespace speedtest {

namespace {

// Measures latency, download and upload against the chosen server and turns the outcome into a
// JSON report. TrySpeedTest calls trySpeedTest, which repeats doSpeedTest until an attempt
// succeeds or MaxTry is used up. Each attempt picks a server afresh, pings it, then runs
// Downstream and Upstream over separate connections. Those two send blocks of growing or shrinking
// size, with calcRate, calcNextSize and isLastBlock deciding speed, next size and end. Errors keep
// their causes on the way up, because ReasonFor derives the reported reason from them.
constexpr int64_t kNanosPerSecond = 1000000000;

// An elapsed time of 0 (a clock coarser than the block, or a manual clock)
// counts as 1 ns, so the rate and next-size formulas never divide by 0.
uint64_t ElapsedNanos(base::Duration elapsed) {
  return elapsed.count() > 0 ? static_cast<uint64_t>(elapsed.count()) : 1;
}

// "Thu Jan 01 00:00:00 UTC 2026": now, in UTC.
std::string UtcTimestamp() {
  const std::time_t secs = std::chrono::floor<std::chrono::seconds>(base::Now()).time_since_epoch().count();
  std::tm tm{};
  // gmtime_r writes into the local tm, so concurrent callers do not share a static buffer as they
  // would with gmtime.
  gmtime_r(&secs, &tm);
  char buf[64];
  // strftime returns the length without the terminator, which is exactly what the string
  // constructor needs.
  return std::string(buf, std::strftime(buf, sizeof buf, "%a %b %d %H:%M:%S UTC %Y", &tm));
}

// Reads one download block of `size` bytes in chunks of at most 4096 bytes.
base::Status ReadBlock(TcpConn& conn, uint64_t size) {
  char buf[4096];
  uint64_t total = 0;
  while (total < size) {
    auto n = conn.Read(buf, sizeof buf);
    if (!n) {
      // The end of the stream is not reported as such; the size comparison below decides whether
      // the block was complete.
      if (n.error().Text() == "EOF") break;  // nothing more comes
      return base::Fail(n.error());
    }
    total += *n;
    // A chunk ending in a newline closes the block even when bytes are still owed, so a short
    // answer fails on the comparison instead of waiting for the deadline.
    if (*n > 0 && buf[*n - 1] == '\n') break;
  }
  // Must match exactly. Each read may fill the whole buffer, so total can also exceed size: for
  // 5000 bytes, chunks of 4096 and 904 pass, while 4096 and 1000 fail.
  if (total != size) return base::Failf("Failed entire read: {} != {}", total, size);
  return base::Ok();
}

// Sends `n` payload bytes as pieces of at most dataBlockSize, each the start
// of the one data block (no copy).
base::Status SendPayload(TcpConn& conn, uint64_t n) { return conn.WritePieces(DataBlock(), n); }

// Closes the connection whether or not the write worked, then returns the write's status. Callers
// treat a failure here as a failed measurement, even though the rate is already known.
base::Status Quit(TcpConn& conn) {
  conn.SetDeadline(cmdTimeout);
  auto w = conn.Write("QUIT\n");
  conn.Close();
  return w;
}

}  // namespace

// Built once on first use, with initialisation that C++ makes thread-safe, and shared for the life
// of the program. The bytes repeat A to J, so index 12 holds C, and no newline occurs in the
// payload.
const std::string& DataBlock() {
  static const std::string block = [] {
    std::string s(dataBlockSize, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('A' + i % 10);
    return s;
  }();
  return block;
}

// Bits per second from bytes and elapsed time: 1,000,000 bytes in 2 s give 4,000,000. The product
// needs 128 bits, as size * 8 * 10^9 passes the 64-bit limit from about 2.3 GB.
uint64_t calcRate(uint64_t size, base::Duration elapsed) {
  return static_cast<uint64_t>(static_cast<unsigned __int128>(size) * 8 * kNanosPerSecond / ElapsedNanos(elapsed));
}

// The duration is in whole seconds and must be exceeded, not just reached. Testing the size for
// equality is enough because calcNextSize clamps to exactly maxTransferSize.
bool isLastBlock(uint64_t size, base::Duration elapsed, int64_t duration) {
  return elapsed > base::Second * duration || size == maxTransferSize;
}

// The size that would take 5 seconds at the speed just seen: 1,000,000 bytes in 0.5 s lead to
// 10,000,000, unless maxTransferSize is lower. A result that rounds down to 0 restarts from
// startBlockSize, so an empty block is never requested.
uint64_t calcNextSize(uint64_t size, base::Duration elapsed) {
  const unsigned __int128 next = static_cast<unsigned __int128>(size) * 5 * kNanosPerSecond / ElapsedNanos(elapsed);
  if (next > maxTransferSize) return maxTransferSize;
  if (next == 0) return startBlockSize;
  return static_cast<uint64_t>(next);
}

// Returns the rate of the last block alone, not an average; the earlier blocks serve to find a
// size that runs long enough. If no block is ever judged the last one, the loop count ends the
// test with the latest rate.
base::Result<uint64_t> Testserver::Downstream(int64_t duration) {
  auto c = TcpConn::Dial(Host, speedTestTimeout);
  if (!c) return base::Failf("Timeout");
  TcpConn& conn = **c;
  base::Clock& clock = base::GetClock();
  uint64_t size = startBlockSize;
  uint64_t rate = 0;
  for (int i = 0; i < maxDownstreamTestCount; ++i) {
    conn.SetDeadline(cmdTimeout);
    if (auto w = conn.Write(fmt::format("DOWNLOAD {}\n", size)); !w) return base::Fail(w.error());
    // Timing starts once the command is written, so the wait for the first byte counts as part of
    // the block.
    const base::TimePoint start = clock.Now();
    conn.SetDeadline(speedTestTimeout);
    if (auto r = ReadBlock(conn, size); !r) return base::Fail(r.error());
    const base::Duration elapsed = clock.Now() - start;
    rate = calcRate(size, elapsed);
    if (isLastBlock(size, elapsed, duration)) break;
    size = calcNextSize(size, elapsed);
  }
  if (auto q = Quit(conn); !q) return base::Fail(q.error());
  return rate;
}

// Works like Downstream with the roles swapped, and fails on any answer that does not start with
// "OK ".
base::Result<uint64_t> Testserver::Upstream(int64_t duration) {
  auto c = TcpConn::Dial(Host, speedTestTimeout);
  if (!c) return base::Failf("Timeout");
  TcpConn& conn = **c;
  base::Clock& clock = base::GetClock();
  uint64_t size = startBlockSize;
  uint64_t rate = 0;
  char answer[128];
  for (int i = 0; i < maxUpstreamTestCount; ++i) {
    const std::string cmd = fmt::format("UPLOAD {} 0\n", size);
    conn.SetDeadline(cmdTimeout);
    if (auto w = conn.Write(cmd); !w) return base::Fail(w.error());
    const base::TimePoint start = clock.Now();
    conn.SetDeadline(speedTestTimeout);
    // The announced size includes the command line itself. "UPLOAD 1000 0\n" is 14 bytes, so 986
    // bytes of payload follow; a size no longer than the command sends none, which also keeps the
    // unsigned subtraction from wrapping.
    if (auto w = SendPayload(conn, size > cmd.size() ? size - cmd.size() : 0); !w) return base::Fail(w.error());
    // The clock stops only after the server's answer, since a finished write shows merely that the
    // data was handed over locally.
    auto n = conn.Read(answer, sizeof answer);
    if (!n) return base::Fail(n.error());
    const base::Duration elapsed = clock.Now() - start;
    if (!IsOkLine(std::string_view(answer, *n))) return base::Failf("Failed to get OK on upload");
    rate = calcRate(size, elapsed);
    if (isLastBlock(size, elapsed, duration)) break;
    size = calcNextSize(size, elapsed);
  }
  if (auto q = Quit(conn); !q) return base::Fail(q.error());
  return rate;
}

namespace {

// The causes a failure is searched for, the first found naming the reason.
const std::vector<std::pair<base::Error, Reason>>& ReasonOrder() {
  static const std::vector<std::pair<base::Error, Reason>> order = {
      {common::ErrClientTimeout, FailedToGetServer},
      {ErrAddrNotAvailable, FailedToWriteToSocket},
      {ErrIOTimeout, FailedIOTimeout},
  };
  return order;
}

}  // namespace

// When an error matches several causes, their position in ReasonOrder decides, not how deeply they
// are nested.
Reason ReasonFor(const base::Error& err) {
  if (!err) return Success;
  for (const auto& [cause, reason] : ReasonOrder())
    if (err.Is(cause)) return reason;
  return Success;
}

// If a is an I/O timeout and b an unavailable address, b is returned, because its cause stands
// earlier in the order. With no match, a is returned. The result refers to one of the arguments
// and lives no longer than they do.
const base::Error& FirstReasonOf(const base::Error& a, const base::Error& b) {
  for (const auto& [cause, reason] : ReasonOrder()) {
    if (a.Is(cause)) return a;
    if (b.Is(cause)) return b;
  }
  return a;
}

Latency LatencyFigures(const std::vector<base::Duration>& rtts) {
  Latency l;
  if (rtts.empty()) return l;
  std::vector<uint64_t> ms;
  for (auto d : rtts) {
    ms.push_back(d.count() > 0 ? static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count())
                               : 0);
  }
  l.Average = std::accumulate(ms.begin(), ms.end(), uint64_t{0}) / ms.size();
  std::sort(ms.begin(), ms.end());
  l.Min = ms.front();
  l.Max = ms.back();
  // The index comes from the planned ping count, and the clamp keeps it inside the list when fewer
  // times are given.
  l.Median = ms[std::min<std::size_t>(ms.size() - 1, latencyPingCount / 2)];
  return l;
}

// Calls Ping directly rather than MedianPing, so server.Latency keeps the value from the selection
// probes.
base::Result<Latency> testLatency(Testserver& server) {
  auto rtts = server.Ping(latencyPingCount);
  if (!rtts) return base::Fail(rtts.error());
  return LatencyFigures(*rtts);
}

// Latency comes before the transfers and its failure ends the attempt. A failed download still
// lets the upload run, so both errors can be reported, but either one makes the attempt fail and
// its figures are dropped.
base::Result<Stats> doSpeedTest() {
  auto best = getBestTestServer();
  if (!best) return base::Fail(best.error());
  auto& [config, server] = *best;
  logger::Infof("Test Server Details:[{}]", server.String());
  Stats s;
  s.ServerName = server.Sponsor + " " + server.Name + " " + server.Country;
  s.ServerDistance = common::TruncatedFloat64(server.Distance);
  s.SourceName = config.ISP;
  s.SourceIP = config.IP.value_or("");
  auto lat = testLatency(server);
  if (!lat) return base::Fail(base::Error::Wrap(fmt::format("Latency Test Failed..ERROR: {}", lat.error()), lat.error()));
  s.Latency = *lat;
  base::Error err;
  if (auto down = server.Downstream(speedTestDuration); !down) {
    s.DownloadSpeed = 0;
    err = base::Error::Wrap(fmt::format("DownloadTest Failed ERROR[{}]", down.error()), down.error());
  } else {
    s.DownloadSpeed = common::ToMbpsFloat64(static_cast<double>(*down));
  }
  if (auto up = server.Upstream(speedTestDuration); !up) {
    s.UploadSpeed = 0;
    const base::Error upErr = base::Error::Wrap(fmt::format("UploadTest Failed ERROR[{}]", up.error()), up.error());
    // Both failed: the one text, matching the cause that names the reason
    // first (the download's when they name the same).
    if (err) err = base::Error::Wrap(fmt::format("{}, {}", err, upErr), FirstReasonOf(err, upErr));
    else err = upErr;
  } else {
    s.UploadSpeed = common::ToMbpsFloat64(static_cast<double>(*up));
  }
  if (err) return base::Fail(err);
  return s;
}

SpeedTestConfig NewSpeedTestConfig() { return SpeedTestConfig{}; }

// Replaces the whole UserInfo, so it has to come before WithSupi, WithUserId and WithUserIp in a
// chain, or their values are lost.
SpeedTestConfig& SpeedTestConfig::WithUserInfo(common::UserInfo u) {
  UserInfo = std::move(u);
  return *this;
}
SpeedTestConfig& SpeedTestConfig::WithSupi(std::string v) {
  UserInfo.Supi = std::move(v);
  return *this;
}
SpeedTestConfig& SpeedTestConfig::WithUserId(std::string v) {
  UserInfo.UserId = std::move(v);
  return *this;
}
SpeedTestConfig& SpeedTestConfig::WithUserIp(std::string v) {
  UserInfo.UserIp = std::move(v);
  return *this;
}
// The name only survives into the report when VpnConnected is set; TrySpeedTest overwrites it
// otherwise.
SpeedTestConfig& SpeedTestConfig::WithVpnServer(std::string v) {
  VpnServer = std::move(v);
  return *this;
}
SpeedTestConfig& SpeedTestConfig::WithVpnConnected(bool v) {
  VpnConnected = v;
  return *this;
}
SpeedTestConfig& SpeedTestConfig::WithIPv6(bool v) {
  IPv6 = v;
  return *this;
}
SpeedTestConfig& SpeedTestConfig::WithSendReport(bool v) {
  SendReport = v;
  return *this;
}

SpeedTestOutcome SpeedTestConfig::trySpeedTest() {
  Result result;
  // Built once before the loop, so the timestamp marks the start of the first attempt however many
  // follow.
  result.UserReportHeader = common::NewUserReportHeader(UserInfo, UtcTimestamp(), VpnConnected, VpnServer);
  result.Status = "Failed";
  base::Error last;
  for (int i = 0; i < MaxTry; ++i) {
    const std::string attempt = fmt::format("Try[{}]", i);
    auto stats = doSpeedTest();
    result.Reason = ReasonFor(stats ? base::Error() : stats.error());
    if (!stats) {
      last = stats.error();
      logger::Errorf("{} Speed Test Failed.. ERROR: {}", attempt, last);
      base::Sleep(base::Second);
      continue;
    }
    result.Stats = *stats;
    result.Status = "Success";
    // A record that cannot be serialised counts as a failed attempt, and the whole measurement is
    // run again.
    auto json = result.JSONMarshal();
    if (!json) {
      last = json.error();
      logger::Errorf("{} JSON Marshal Failed..ERROR: {}", attempt, last);
      base::Sleep(base::Second);
      continue;
    }
    return {*json, base::Error()};
  }
  logger::Errorf("Giving up Speed Test after MaxTry[{}], err {}", MaxTry, last);
  // An attempt that failed only in serialisation has already set "Success" and its figures, so
  // Status and Stats are reset here.
  result.Status = "Failed";
  result.Reason = ReasonFor(last);
  result.Stats = Stats{};
  auto json = result.JSONMarshal();
  // If this record cannot be serialised either, the text is empty and the error returned is still
  // that of the last attempt.
  return {json ? *json : std::string(), last};
}

// Reports failed tests as well as successful ones when SendReport is set. The "NA" is written into
// the object itself and stays there for later calls.
SpeedTestOutcome SpeedTestConfig::TrySpeedTest() {
  if (!VpnConnected) VpnServer = "NA";
  auto [json, err] = trySpeedTest();
  logger::Infof("Result: {}", json);
  if (SendReport) {
    common::RemoteServer dest = common::GetDefaultRemoteServer(common::GetSpeedTestReportEndpoint());
    // The lambda owns copies of the text and destination, so it does not depend on this function's
    // locals; the pointer passed on refers to its own dest.
    utils::GoGuarded([json, dest] { common::SendReport(common::SpeedTestLabel, json, &dest, nullptr); });
  }
  return {json, err};
}

}  // namespace speedtest
