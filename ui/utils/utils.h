// Small functions the UI shares: its data folder and version, the HTTPS
// requests toward the cloud, latency checks, the workspace of a user name
// and opening links.
//
// Every HTTPS request uses a client of its own, sends the platform word as
// its user agent, verifies the server's certificate against the system's
// trust (plus the settings' extra CA file) and reads bodies as UTF-8.
// Asynchronous results arrive through callbacks on the Qt event loop.
#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkRequest>
#include <QPair>
#include <QString>
#include <functional>
#include <optional>

#include "common/base/clock.h"
#include "common/base/error.h"
#include "ui/utils/multipart_request.h"

class QNetworkReply;

namespace quill {
class BinaryMessenger;
}

namespace ui {

// The word naming the platform toward the cloud; this build behaves as the Windows one.
inline constexpr const char* kPlatformWord = "windows";

// The UI's own folder U, per user, without a final "/"; found at the first
// call and kept. CORVANTA_UI_DATA when set; else $XDG_DATA_HOME/corvanta-ui
// when XDG_DATA_HOME is absolute; else $HOME/.local/share/corvanta-ui.
// It holds the UI log (log/), the preferences, caches and the per-user
// settings file conf/ui_settings.json.
QString getAppDocsDir();
// The same rule, read from the environment now (not kept).
QString appDocsDirFromEnv();
// Makes U and its log folder, both with mode 0700 (an existing U is set to
// 0700 too). Runs before the UI log and the preferences start.
base::Status makeAppDocsDir();

// The service's folder S (TALVO_DATA, default /var/lib/corvanta), read-only
// for the UI: the command token, the deployment settings, the service's and
// the tray's logs. Read from the environment at each call.
QString serviceDataDir();

// The folder of the UI's assets (set by the application entry from its engine).
void setAssetsDir(const QString& dir);
QString assetsDir();
// The manifest among the assets whose "version" key holds major.minor.patch[+build].
inline constexpr const char* kManifestName = "manifest.yaml";
// The manifest's version up to its first "+"; no value when the key is absent.
base::Result<std::optional<QString>> getVersion();
// The manifest's whole version value.
base::Result<std::optional<QString>> getCompeteVersion();

// The UI's end of the engine's channels (set by the application entry).
void setUiMessenger(quill::BinaryMessenger* messenger);
quill::BinaryMessenger* uiMessenger();

// The set-up every HTTPS request of the UI shares: the address, the system's
// trust plus the settings' extra CA file, and (when asked) the platform word
// as the user agent.
QNetworkRequest makeHttpsRequest(const QString& url, bool userAgent = true);
// Sends the request from a client of its own, which goes (with the reply)
// once the reply is done; read the reply in its finished handler. With a connection time-out the request is aborted when it is not
// connected within that time of the process clock; connectTimedOut() then
// holds for the reply.
QNetworkReply* startHttpsRequest(const QByteArray& verb, const QNetworkRequest& req, const QByteArray& body,
                                 std::optional<base::Duration> connectTimeout);
bool connectTimedOut(const QNetworkReply* reply);

using BodyCallback = std::function<void(base::Result<std::optional<QString>>)>;

// GET: the body when the status is 200, else no value; network, certificate
// and UTF-8 failures fail. Connection time-out 60 s.
void getWithHttpsUrl(const QString& url, BodyCallback done);
// POST of a JSON body ("application/json; charset=UTF-8"); as getWithHttpsUrl.
void postWithHttpsUrl(const QString& url, const QString& body, BodyCallback done);
// POST; the status code of any answer; fails when no answer comes.
void postWithHttpsUrlReturnResponse(const QString& url, const QString& body,
                                    std::function<void(base::Result<int>)> done);

struct HttpAnswer {
  int status = 0;
  QList<QPair<QByteArray, QByteArray>> headers;
  QByteArray body;
};
// GET of the probe address (a setting), 4 s connection time-out; the answer's
// status and headers for any status, no value on any failure.
void simpleGetWithHttpsUrl(std::function<void(std::optional<HttpAnswer>)> done);
// Sends the multipart request and reads the whole answer; network and
// certificate failures fail. No time-out of its own.
void executeMultipartRequest(MultipartRequest& request, std::function<void(base::Result<HttpAnswer>)> done);

// Whole milliseconds a TCP connect to the address's port (setting, 53) took,
// or -1 when it failed with a socket error.
void checkLatency(const QString& address, std::function<void(base::Result<int>)> done);
// Whole milliseconds the look-up of the latency host (a setting) took, or -1.
void checkLatencyUsingUrl(std::function<void(base::Result<int>)> done);
// No address, at once; no request is sent.
void getPublicIP(std::function<void(std::optional<QString>)> done);

// The part of the user name after its first "@" (from its start when it has
// none) and before the first occurrence after that of "." + the account
// domain; fails when the user name lacks that suffix there.
base::Result<QString> getWorkspaceFromUsername(const QString& userName);

// Opens a web or "mailto:" link with the system's handler, through the URL
// plug-in; fails with "Could not launch with Windows " + link when it cannot,
// and for any scheme but https, http and mailto (nothing is opened then).
void launchURL(const QString& link, std::function<void(base::Status)> done = nullptr);

// Time-outs of the requests above (tests shorten nothing: they move the clock).
inline constexpr base::Duration kHttpsTimeout = base::Second * 60;
inline constexpr base::Duration kProbeTimeout = base::Second * 4;

}  // namespace ui
