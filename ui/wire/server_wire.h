// Readers of the server lists (the subscriber API's master list, the global
// configuration's "servers", the built-in smart-location list) and the
// arithmetic of the map pictures: plain functions without Qt, so the fuzz
// target runs the same code as the window. The server list module converts
// the entries to TalServer at its edge.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/base/json.h"

namespace uiwire {

// One entry of a server list. A missing key (or null) leaves its field
// absent; "id" is checked and not kept.
struct ServerEntry {
  std::optional<std::string> name;
  std::optional<std::string> addr;
  std::optional<std::string> smf_v4_subnet;
  std::optional<std::string> status;
  std::optional<std::string> ic;
  std::optional<int64_t> test;
  std::optional<double> x, y;
  std::optional<bool> isprvaccess;

  bool operator==(const ServerEntry&) const = default;
};

// An entry from its object. A value of the wrong kind fails the entry: a
// text that is not text, "id" or "test" that is no whole number, "x" or "y"
// without a fraction part as written (1, not 1.0), "isprvaccess" that is no
// boolean.
base::Result<ServerEntry> ReadServerEntry(const base::Json& entry);

// A list read entry by entry, in order: `entries` holds those read before
// the first failing one, `error` that one's failure (or a list that is no
// JSON array).
struct ServerListRead {
  std::vector<ServerEntry> entries;
  base::Error error;
};
ServerListRead ReadServerList(const base::Json& list);
// The same from text (the stored master list); text that does not decode
// fails with the decoder's message and no entries.
ServerListRead ReadServerListText(std::string_view text);

// Offered to the user: "status" is "up".
bool IsUp(const ServerEntry& e);
// A production server: "test" is 0. An entry without "test" is a test server.
bool IsProduction(const ServerEntry& e);

// A number as the map pictures' names write it: the shortest decimal form
// that reads back to the same value, always with a decimal point (0.5 →
// "0.5", 1 → "1.0", 0 → "0.0").
std::string MapNumber(double v);
// "x" + MapNumber(x) + "y" + MapNumber(y) + ".png".
std::string MapFileName(double x, double y);

// v to the nearest whole number, halves away from zero.
int64_t Nearest(double v);

// Where a server's picture lies on a map of width W and height H: the cut
// rectangle (px, py, cw, ch) and the marker's point (cx, cy); the marker's
// top-left corner is (cx − 5, cy − 25).
struct MapWindow {
  int64_t px = 0, py = 0, cw = 0, ch = 0, cx = 0, cy = 0;
  int64_t markerLeft() const { return cx - 5; }
  int64_t markerTop() const { return cy - 25; }
};
MapWindow MapWindowFor(int64_t W, int64_t H, double x, double y);

// The drawn marker's size in pixels.
inline constexpr int kMarkerWidth = 33;
inline constexpr int kMarkerHeight = 50;

// The rectangle (left, top, width, height) cut to a W × H map; width or
// height 0 when nothing of it lies on the map.
struct Rect {
  int64_t left = 0, top = 0, width = 0, height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
};
Rect ClipToMap(int64_t W, int64_t H, const Rect& r);

// The part of a W × H map the map view shows for a server: the window's
// corner (px, py) held inside the map (0 … W − 1, 0 … H − 1), its size
// (cw, ch) shortened so that it ends at the map's edge. Empty only for an
// empty map.
Rect ViewWindow(int64_t W, int64_t H, const MapWindow& w);

// The first two dotted parts of an address joined with "." ("10.45" of
// 10.45.0.7); no value when the address has fewer than two parts.
std::optional<std::string> SmfIpPrefix(std::string_view address);
// An IPv4 CIDR block ("10.45.0.0/16"): the network and the prefix length.
struct Ipv4Block {
  uint32_t network = 0;
  int bits = 0;
};
std::optional<Ipv4Block> ReadIpv4Block(std::string_view text);
std::optional<uint32_t> ReadIpv4(std::string_view text);
// The server that serves an inner address, as the index of its subnet text
// in `subnets` (the list's order): the first entry whose subnet, read as an
// IPv4 CIDR block, contains the address, or whose subnet text, when it is no
// CIDR block, starts with SmfIpPrefix(address). No value when the address
// has fewer than two parts or no entry serves it.
std::optional<size_t> FindBySmfIp(std::string_view address, const std::vector<std::optional<std::string>>& subnets);

}  // namespace uiwire
