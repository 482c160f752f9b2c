// Deployment settings of the UI: hosts, probe addresses and the account
// domain. At start, in this order: the defaults below, the service folder's
// conf/ui_settings.json (deployment), then the UI folder's
// conf/ui_settings.json (per user); the JSON files use the field names as keys.
#pragma once

#include <QString>
#include <QStringList>

#include "common/base/error.h"

namespace ui {

struct Settings {
  // The account domain that ends every user name, after a "."; the
  // service's domain suffix (CORVANTA_DOMAIN_SUFFIX) without its dot: the
  // two must be equal.
  QString accountDomain = "corvanta.cloud";
  // Base addresses of the subscriber API (scheme and host, no final "/"):
  // production, which the service names too; staging and the staging base
  // of silent authentication, used in the staging environment. An empty
  // staging base, or one that is not https, leaves production in force.
  QString subscriberApiHost = "https://api.corvanta.cloud";
  QString subscriberApiStagingHost;
  QString subscriberApiStagingSilentAuthHost;
  // The sign-up: the realm's domain (the new user is <name>@talvoios.<domain>)
  // and the access token sent in "X-AUTH-TOKEN" (no built-in value).
  QString signupRealmDomain = "corvanta.cloud";
  QString signupAccessToken;
  // The workspace a sign-up made in the client signs in through (also the
  // workspace of an empty field on mobile builds).
  QString signupWorkspace = "talvoios";
  // The product's web site (its "/sign-up" page makes accounts) and the
  // maker's privacy-policy page.
  QString productSiteUrl = "https://www.corvanta.com";
  QString privacyPolicyUrl = "https://www.corvanta.com/privacy-policy";
  // Base address of the client-configuration service, the same service the
  // service program names (its kDefaultTalClServer); TalclSrvr joins paths to
  // it with one "/", so a final "/" may be there or not.
  QString configApiBase = "https://client.corvanta.cloud/";
  // The large public web site the internet probe asks (HTTPS).
  QString probeUrl = "https://www.google.com/";
  // The public host name whose look-up time is measured.
  QString latencyLookupHost = "www.google.com";
  // The TCP port that checkLatency connects to.
  int latencyPort = 53;
  // The public DNS resolver (IPv4 address) whose port the home screen's latency box measures.
  QString latencyResolver = "8.8.8.8";
  // Extra trust anchors (PEM file) beside the system's default trust; empty: none.
  QString extraCaFile;
  // The default edge server's host name: the smart location, which the
  // service's controller also names (its CORVANTA_SMART_SERVER default).
  QString smartLocationHost = "smart.corvanta.cloud";
  // The accelerator's host name.
  QString acceleratorHost = "accel.corvanta.cloud";
  // The logo address stored in the preference "logourl" when none is stored.
  QString defaultLogoUrl = "https://www.corvanta.com/images/logo.png";
  // The logo address a code sign-in stores when the workspace names none.
  QString defaultOtpLogoUrl = "https://www.corvanta.com/images/logo-otp.png";

  // The local links (UDP on 127.0.0.1). The service's command port and the
  // port its events reach the window on; CORVANTA_CMD_PORT and
  // CORVANTA_EVENT_PORT, which the service reads too, win over the file.
  int commandPort = 9483;
  int eventPort = 9384;
  // The service's command token; TALVO_DATA, when set, wins over the file
  // (<TALVO_DATA>/conf/cmd.token). Empty: <service data folder>/conf/cmd.token.
  QString commandTokenFile;
  // The tray application: requests to trayPort, answers on trayAnswerPort.
  int trayPort = 9387;
  int trayAnswerPort = 9386;
  // The controller module: requests to controllerPort, answers on controllerAnswerPort.
  int controllerPort = 9511;
  int controllerAnswerPort = 9522;

  // The logs a log upload collects beside the UI's own: the service's log
  // and the tray's. Empty: <service data folder>/log/talvo.log and
  // <service data folder>/log/corvantaTrayLog.log.
  QString serviceLogFile;
  QString trayLogFile;
  // The ping watcher: the program it runs and the IPv4 address it pings.
  QString pingProgram = "ping";
  QString pingTarget = "8.8.8.8";
  // The reachability watcher's three public DNS resolvers (IPv4), the TCP
  // port it opens on each, and how long (s) a connection may take to open.
  // CORVANTA_UI_RESOLVERS (three addresses, comma-separated) wins over the file.
  QStringList reachabilityResolvers{"8.8.8.8", "1.1.1.1", "9.9.9.9"};
  int reachabilityPort = 53;
  int probeConnectTimeoutSeconds = 5;

  QString serviceLogPath() const;
  QString trayLogPath() const;

  // The token file in force: commandTokenFile, or the default above.
  QString commandTokenPath() const;
};

// The settings in force (one per process).
Settings& settings();

// Reads the JSON file `path` (keys as the field names) over the defaults,
// then the environment variables named above over both.
// A missing file leaves the defaults; a malformed one fails.
base::Status LoadSettings(const QString& path);

// The start's load: the service folder's file, then the UI folder's file,
// over the defaults. Both are read even when the first is malformed; the
// first failure is returned.
base::Status LoadUiSettings();

}  // namespace ui
