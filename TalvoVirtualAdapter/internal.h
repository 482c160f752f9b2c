// Shared helpers of the adapter library (not exported).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

#include "TalvoVirtualAdapter/TalvoDriverInterface.h"
#include "platform/netif/netif.h"

namespace talvo {

// Formats one event into the library's log line and appends it to the log file.
void Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Appends one finished line to the log file (opened and closed for the line).
void WriteLogLine(const char* line);
// The file lines go to when TALVO_DATA is not set, and the last resort.
std::string DefaultLogPath();
std::string FallbackLogPath();
// Tests point the two fixed files elsewhere; an empty text restores the default.
void SetLogPathsForTest(const std::string& default_path, const std::string& fallback_path);

// The connectivity note made before address and route changes: 0 connected, 1 not.
uint32_t NotifyNetworkStatus();

// The IPv4 adapter list of all interfaces, fetched afresh.
uint32_t GetAdapterAddressList(std::vector<platform::netif::Interface>* out);
// The legacy adapter list (the same adapters; logged under its own name).
uint32_t GetAdapterInfoList(std::vector<platform::netif::Interface>* out);
// Description (ANSI) to the platform's wide form, at most 260 characters.
uint32_t ConvertChToWch(const char* text, std::string* out);
// Adapter name (GUID text) of the first adapter whose description contains
// `description`, or without one, of the adapter with `index`.
uint32_t GetTalvoAdapterGUID(const char* description, uint32_t index, char* out, uint32_t size);
// GUID text of the data adapter.
uint32_t GetDataAdapterGuid(std::string* guid);

// Row operations behind every route export.
uint32_t ManageRoute(const platform::netif::IpAddress& destination, uint8_t prefix,
                     const platform::netif::IpAddress& gateway, uint32_t index, uint32_t metric, uint32_t add);
uint32_t ManageRouteV6(const platform::netif::IpAddress& destination, uint8_t prefix,
                       const platform::netif::IpAddress& gateway, uint32_t index, uint32_t metric, uint32_t add);
// The IPv4 route table, sorted by destination (0, 1 or 4).
uint32_t GetRouteList(std::vector<platform::netif::Route>* routes);
// Routes the library holds forwarding for, per family (tests read them).
uint32_t ForwardingCount(int family);

// An address text of `family` for a route, optionally with a prefix after a
// slash ("::/0"): a null, overlong or unparsable text, or one of the other
// family, is refused (false) and logged with `who`.
bool RouteAddress(const char* who, const char* text, int family, platform::netif::IpAddress* out);
// Copies text into a fixed field, cut to size-1 and terminated.
void CopyText(char* dst, size_t size, const std::string& text);

}  // namespace talvo
