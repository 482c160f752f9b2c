// The log upload: packs the UI log, the service's log and the tray's log into
// one ZIP archive beside the UI log, writes userInfo.json there, and posts both
// in one multipart/form-data request to the client-configuration service's
// "diag/upload", reporting start, progress and outcome to a
// LogFileUploadHandler. The archive is written and sent from disk, never held
// in memory; it is removed at the end of every run, userInfo.json stays.
//
// One upload runs at a time: a run asked for while another runs begins when
// that one has ended.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "common/base/clock.h"
#include "ui/utils/utils.h"
#include "ui/vo/ueapp_event.h"

namespace ui::tallog_reporter {

using Done = std::function<void(std::optional<HttpAnswer>)>;

// Starts an upload (or queues it behind the one running). `tag` names the
// caller and is only logged. `done` gets the answer when its status is 200,
// else no value; it runs after the handler's onUploadComplete.
void sendLogsToTalClientServer(std::shared_ptr<LogFileUploadHandler> handler, const QString& tag,
                               Done done = nullptr);

// One multipart POST of `files` (each part named by the file's base name) to
// `url`, with "Content-ID: userInfo"; progress to the handler in tenths.
void postLogFile(const QString& url, const QStringList& files, std::shared_ptr<LogFileUploadHandler> handler,
                 Done done);

// Removes the archive when present; never fails.
void deleteZip(const QString& path);

// The upload address: the configuration service's base joined to "diag/upload" by one "/".
QString diagUploadUrl();

// The archive's name for a start time: "windows-2021-09-08-13-05-02.zip" (local time).
QString archiveName(base::TimePoint start);
// userInfo.json's time stamp: "Wed Sep 08 01:05:02 2021" (local time, 12-hour clock, English names).
QString userInfoTimeStamp(base::TimePoint start);

// An upload whose request moves no byte for this long on the clock fails.
inline constexpr base::Duration kStallTimeout = base::Second * 60;

// Whether a run is in progress (test hook).
bool running();

}  // namespace ui::tallog_reporter
