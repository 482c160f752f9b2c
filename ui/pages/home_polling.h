// The home screen's background work besides the status: the periodic fetch of
// the client configuration at the configuration's polling interval, and the
// log upload the service asks for in its status ("AutoUploadLogStatus").
#pragma once

#include <QString>
#include <functional>
#include <optional>

class QWidget;

namespace ui::home_polling {

// The configuration fetch the home screen's polling runs: starts a periodic
// fetch over `context` and returns the polling interval in force (none until
// a configuration has been read). This build's is config_service::runConfig.
using Fetch = std::function<std::optional<int>(QWidget* context)>;
std::optional<int> fetch(QWidget* context);
// Replaces the fetch (tests of the screen's other behaviour, which have no
// configuration service); nullptr restores this build's.
void setFetchForTest(Fetch f);

// The preference under which the time of the last automatic upload is kept
// (milliseconds since the epoch, as decimal text).
inline constexpr const char* kLastAutoUploadKey = "last_auto_log_upload_timestamp";
// Fewer seconds than this since the last automatic upload: no new one.
inline constexpr long long kAutoUploadSpacingSeconds = 900;

// Whether an automatic upload started by a home screen is under way.
bool autoUploadRunning();

}  // namespace ui::home_polling
