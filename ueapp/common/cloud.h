// Reports and events to the cloud, and the identity texts of the client.
#pragma once

#include <string>

#include "common/base/chan.h"
#include "common/base/error.h"
#include "ueapp/common/records.h"

namespace common {

// No subscriber identity is known yet, so nothing can be reported for it.
extern const base::Error ErrSupiNotSet;  // "SUPI is not set. User might not be verified yet "

// Sends `data` to `server` ("tcp", "udp", "http" or "https"), at most 5 tries
// 500 ms apart (clock time). When `notify` is given, hands it true after a
// success or false after the last failed try.
void SendReport(const std::string& label, const std::string& data, const RemoteServer* server,
                base::Chan<bool>* notify);

// The current identity from the registered hook; without one, an empty
// record whose ClientVersion is Version.
UserInfo GetUserInfo();
// TalClServer + "/diag/event".
std::string GetLogEventEndpoint();
// TalClServer + "/ptserver?test=geo" / "/ptserver?test=app".
std::string GetGeoLatServerListEndpoint();
std::string GetAppLatServerListEndpoint();
// TalClServer + "/ptreport?test=geo" / "/ptreport?test=app".
std::string GetGeoLatTestReportEndpoint();
std::string GetAppLatTestReportEndpoint();
// TalClServer + "/streport".
std::string GetSpeedTestReportEndpoint();
// A destination at `addr` whose ConnType is TalClServer's scheme (the text
// before its first colon).
RemoteServer GetDefaultRemoteServer(const std::string& addr);

// x cut to two decimals toward zero (x * 100 truncated, / 100).
double TruncatedFloat64(double x);
// Bits per second to Mbit/s (/ 1048576), cut to two decimals.
double ToMbpsFloat64(double bitsPerSecond);

// Completes `event`, posts it to the collector and, when that fails, tries
// again 10 s later (clock timers), up to 10 retries. The result is the first
// attempt's outcome.
base::Status LogEventToRemote(ClientEvent event);

// Posts one event built from the current identity to the collector (no retry).
base::Status LogEventUpdate(const std::string& procType, const std::string& result, const std::string& reason,
                            const std::string& talEdge, const std::string& details, const std::string& ip_before,
                            const std::string& ip_after);

// The machine's public IPv4 address as the IP-echo services agree on it by a
// weighted vote; empty when they do not answer or do not agree.
std::string GetExternalIP();
// The address itself or the reason there is none.
base::Result<std::string> ExternalIPConsensus();

// "Windows Desktop".
std::string GetOS();
// "Mon Jan 02 15:04:05 UTC 2006" in local time.
std::string GetTimestamp();

}  // namespace common
