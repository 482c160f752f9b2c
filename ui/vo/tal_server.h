// One entry of a server list.
#pragma once

#include <QString>
#include <optional>

#include "common/base/error.h"
#include "common/base/json.h"
#include "ui/wire/server_wire.h"

namespace ui {

struct TalServer {
  std::optional<QString> name;
  std::optional<QString> addr;           // host name or address of the edge server
  std::optional<QString> smf_v4_subnet;  // the server's inner IPv4 subnet
  std::optional<QString> status;         // for example "up"
  std::optional<QString> ic;             // country code of the flag image, or "default"
  std::optional<long long> test;         // not 0: a test server
  std::optional<double> x, y;            // fractions of the world map's width and height
  std::optional<bool> isprvaccess;       // private-access server

  // Each field from the JSON key of its name; a missing key leaves the field
  // absent, a value of the wrong kind fails ("id" is checked, not kept).
  // The entry rules are the list reader's (uiwire::ReadServerEntry).
  static base::Result<TalServer> fromJson(const base::Json& j);
  // The record of an entry the list reader gave.
  static TalServer fromEntry(const uiwire::ServerEntry& e);

  bool operator==(const TalServer&) const = default;
};

}  // namespace ui
