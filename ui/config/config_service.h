// The global configuration client: fetches the client's configuration from
// the client-configuration service, applies it (server lists, update record,
// error texts, polling interval, reset count-down), keeps the last good
// answer of each mode in the preferences and falls back to it when a fetch
// fails. Its update check offers a newer version in a dialog.
//
// Two modes: init (the start-up screen, once: GET without naming the user)
// and periodic (the home screen, on its polling timer: POST of the user,
// location and workspace). Free functions over module state, all on the UI's
// event loop; the operations are asynchronous and call their `done` on it.
#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "common/base/error.h"
#include "common/base/json.h"

namespace kit {
class DialogHandle;
}

namespace ui {

// The update record ("app_version").
struct AppVersion {
  QString version;
  QString releaseDate;
  QString dlUrl;
  QString minSupported;
  QStringList whatsNew;
  // From the document's "app_version"; a missing key or one of another kind fails.
  static base::Result<AppVersion> fromJson(const base::Json& doc);
};

struct GlobalConfig {
  std::optional<AppVersion> appVersion;  // none until "app_version" has been read
};

// The user's country as the first fetch's "location_info" gives it.
struct LocationInfo {
  std::optional<QString> countryCode;
  static base::Result<LocationInfo> fromJson(const base::Json& doc);
  // The shared instance: none at start; only a first-fetch parse sets it.
  static std::optional<LocationInfo> myLocation;
  // The log form: "null" or "LocationInfo(country_code: DE)".
  static QString describe(const std::optional<LocationInfo>& l);
};

// "features": both values validated as whole numbers; nothing is kept.
struct Features {
  static base::Status fromJson(const base::Json& doc);
};

// The server lists' steps that the configuration drives. Each completes
// through its callback on the event loop.
struct ServerListSteps {
  // GET of the master server list from the subscriber API: its text, none
  // for a status other than 200; fails on a connection error.
  std::function<void(std::function<void(base::Result<std::optional<QString>>)>)> fetchServerMasterList;
  // Stores the master list's text under "server_master_list".
  std::function<void(const QString&)> storeServerMasterList;
  // Fills the master list from the store (not waited for).
  std::function<void()> initMasterServerList;
  // Makes the map pictures of the master list's servers.
  std::function<void(std::function<void()>)> createMapsForAllServers;
  // The visible list from the built-in smart-location list.
  std::function<void(std::function<void()>)> populateSmartLocationServer;
  // The visible list from the configuration's "servers" (falls back to the
  // smart-location list itself when they cannot be read).
  std::function<void(const base::Json&, std::function<void()>)> initServerList;
};
// The steps in force; tests may replace single members.
ServerListSteps& serverListSteps();
// The steps of this build (the subscriber API's list, the preferences store).
ServerListSteps defaultServerListSteps();

namespace config_service {

// Preference keys.
inline constexpr const char* kCacheV1Key = "global_config_cache_v1";
inline constexpr const char* kCacheV2Key = "global_config_cache_v2";
inline constexpr const char* kPollingKey = "global_config_polling_interval_in_seconds";
inline constexpr const char* kResetServiceKey = "reset_service";
inline constexpr const char* kSkippedVersionKey = "last_skipped_update_version";
inline constexpr const char* kUsernameKey = "username";

// Texts of the two dialogs.
inline constexpr const char* kErrorTitle = "Error!";
inline constexpr const char* kErrorText = "Unable to reach server,Please check your internet connectivity";
inline constexpr const char* kUpdateTitle = "New Update Available";

// Module state.
inline std::optional<GlobalConfig> globalConfig;
inline QString version;  // the UI's own version, set after every successful fetch
inline QPointer<QWidget> context;
// The update check has come to an end (false at start, never set back).
inline bool isUpdateCheckDone = false;
inline std::optional<int> pollingIntervalSeconds;
inline int resetIntervalSeconds = 10;
inline bool showingDialog = false;
// Take the configuration from the UI's own asset documents instead of the service.
inline bool testLocalData = false;

// Starts the first fetch over `context` and returns at once.
void init(QWidget* context);
// Starts a periodic fetch and returns the polling interval from before it
// (none until a parse has got through the polling step).
std::optional<int> runConfig(QWidget* context);
// One fetch with its fall-backs; `done` once the fetch is complete.
void getGlobalConfig(QWidget* context, bool isInit, std::function<void()> done = {});
// Applies one answer; fails with the first failure (what was done before stays).
void parseGlobalConfigurations(const QString& text, bool isInit, std::function<void(base::Status)> done = {});
// The configuration from the asset documents "assets/json/config/common/config.json"
// and "assets/json/config/windows/config.json"; writes no cache.
void getLocalConfigResponse(std::function<void(base::Status)> done = {});

void setGlobalConfigCache(const QString& text, bool isInit);
std::optional<QString> getGlobalConfigCache(bool isInit);

// The polling interval: a whole number of at least 5 s from the
// configuration is stored; any other value is logged and the interval in
// force stays (10 s when none is stored); none writes nothing.
void checkAndUpdatePollingStatus(const std::optional<base::Json>& seconds);
bool checkPollingSeconds();
int getPollingSeconds();
void setPollingSeconds(int seconds);

// The reset count-down: none stores 60.
void checkAndUpdateResetServiceSecs(std::optional<int64_t> seconds);
bool checkResetServiceSeconds();
int getResetServiceSeconds();
void setResetServiceSeconds(int seconds);

// The error alert over `context` ("Error!", one button "Exit App"); at most
// one at a time.
std::shared_ptr<kit::DialogHandle> alertOnNullGlobalCache();

// The update check.
void checkUpdate(bool isInit);
bool isUpdateAvailable();
bool isForceUpdate();
std::optional<QString> getUpdateCancelVersion();
void setUpdateCancelForVersion(const QString& version);
std::shared_ptr<kit::DialogHandle> showAppUpdateDialog(bool isForce);
void openBrowserForDownloadingApp(const QString& url);

// The dialogs open now (tests, the drive).
std::shared_ptr<kit::DialogHandle> errorAlert();
std::shared_ptr<kit::DialogHandle> updateDialog();

// What init runs in place of the fetch (tests of other screens); nullptr
// restores the fetch.
void setInitStepForTest(std::function<void(QWidget*)> step);

// Back to the state at start (tests): module state, dialogs forgotten,
// myLocation none, the server list steps of this build.
void resetForTest();

}  // namespace config_service
}  // namespace ui
