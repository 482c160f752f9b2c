// Readers of the client-configuration service's document, without Qt: the
// document's object, its records (update record, location, features, global
// parameters), the cache form of an answer, the periodic request's body and
// the version comparison of the update check. The configuration client calls
// them step by step (a failure part-way keeps what the earlier steps did);
// ReadConfigDocument runs them all, as a parse that gets to the end does.
//
// Keys match exactly. A key that is required and missing, or of another
// kind, fails the read with a text naming it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/base/json.h"

namespace uiwire {

// The document's keys.
inline constexpr const char* kLocationInfoKey = "location_info";
inline constexpr const char* kServersKey = "servers";
inline constexpr const char* kAppVersionKey = "app_version";
inline constexpr const char* kFeaturesKey = "features";
inline constexpr const char* kMsgCodesKey = "msg_codes";
inline constexpr const char* kGlobalParamsKey = "global_params";

// The update record ("app_version").
struct AppVersionRecord {
  std::string version;       // "version"
  std::string releaseDate;   // "release_date"
  std::string dlUrl;         // "dl_url"
  std::string minSupported;  // "min_supported"
  std::vector<std::string> whatsNew;  // "whats_new", in order
};

// "location_info": the country code, none when the key is absent or null.
struct LocationRecord {
  std::optional<std::string> countryCode;
};

// "features": both values read as decimal whole numbers (not kept by the client).
struct FeaturesRecord {
  int64_t speedtest = 0;
  int64_t pingtest = 0;
};

// The shortest polling interval the client takes from the cloud, in seconds.
inline constexpr int64_t kMinPollingSeconds = 5;

// "global_params".
struct GlobalParamsRecord {
  // "reset_service_countdown_secs": none when absent or null.
  std::optional<int64_t> resetServiceCountdownSecs;
  // "config_poll_interval" as it stands (none when absent); see ReadPollingInterval.
  std::optional<base::Json> configPollInterval;
};

// The document's text as a JSON object; fails with the decoder's text, or
// when the value is not an object.
base::Result<base::Json> ReadConfigObject(std::string_view text);

base::Result<LocationRecord> ReadLocationInfo(const base::Json& doc);
base::Result<AppVersionRecord> ReadAppVersion(const base::Json& doc);
base::Result<FeaturesRecord> ReadFeatures(const base::Json& doc);
// "msg_codes" itself (an object), for the sign-in client's error table.
base::Result<base::Json> ReadMsgCodes(const base::Json& doc);
base::Result<GlobalParamsRecord> ReadGlobalParams(const base::Json& doc);
// A polling interval the client may store: a JSON whole number of at least
// kMinPollingSeconds; anything else fails with a text saying why.
base::Result<int64_t> ReadPollingInterval(const base::Json& value);

// "servers" when present (any value; the server list reads it), none when absent.
std::optional<base::Json> ServersOf(const base::Json& doc);

// A document read whole, in the client's order of the keys.
struct ConfigDocument {
  base::Json object;
  std::optional<LocationRecord> location;  // first fetch only
  std::optional<base::Json> servers;       // periodic fetch only
  AppVersionRecord appVersion;
  FeaturesRecord features;
  base::Json msgCodes;
  GlobalParamsRecord globalParams;
};
base::Result<ConfigDocument> ReadConfigDocument(std::string_view text, bool isInit);

// The cache form of an answer: its text as one JSON string value (quoted,
// escaped). Reading it back gives the text again; anything that is not one
// JSON string fails.
std::string CacheText(std::string_view answer);
base::Result<std::string> ReadCacheText(std::string_view stored);

// The periodic request's body:
// {"userid": <user>,"userloc": <location>,"tenantname": <workspace>}
// with the values as JSON strings, one blank after each colon and none after
// the commas.
std::string ConfigPostBody(std::string_view userId, std::string_view userLoc, std::string_view tenantName);

// Whether version `own` is older than `other`: both split at "."; component
// n of each is read as a decimal whole number only when the comparison
// reaches it, and components after the third are never read. A component
// that is missing when needed, or not a whole number, fails.
base::Result<bool> IsOlderVersion(std::string_view own, std::string_view other);

}  // namespace uiwire
