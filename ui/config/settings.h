// Deployment settings of the UI: hosts, probe addresses and the account
// domain. Defaults below; the JSON file <data folder>/conf/ui_settings.json,
// with the field names as keys, overrides them at start.
#pragma once

#include <QString>

#include "common/base/error.h"

namespace ui {

struct Settings {
  // The account domain that ends every user name, after a ".".
  QString accountDomain = "corvanta.com";
  // Base address of the subscriber API.
  QString subscriberApiHost = "https://api.corvanta.com";
  // Base address of the client-configuration service (ends with "/").
  QString configApiBase = "https://config.corvanta.com/";
  // The large public web site the internet probe asks (HTTPS).
  QString probeUrl = "https://www.google.com/";
  // The public host name whose look-up time is measured.
  QString latencyLookupHost = "www.google.com";
  // The TCP port that checkLatency connects to.
  int latencyPort = 53;
  // Extra trust anchors (PEM file) beside the system's default trust; empty: none.
  QString extraCaFile;
};

// The settings in force (one per process).
Settings& settings();

// Reads the JSON file `path` (keys as the field names) over the defaults.
// A missing file leaves the defaults; a malformed one fails.
base::Status LoadSettings(const QString& path);

}  // namespace ui
