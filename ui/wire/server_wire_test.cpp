// The server list reader and the map pictures' names and windows.
#include <gtest/gtest.h>

#include <cmath>

#include "ui/wire/server_wire.h"

namespace {

using base::Json;

// Numbers are judged by how they are written: "x" takes 1.0 but not 1, and "test" takes 0 but not
// 1.0. The value 18446744073709551615 is an integer to the decoder yet exceeds the signed 64-bit
// range, so it fails too. Null passes like a missing key, and "id" is checked although the entry
// does not keep it.
TEST(ServerWire, EntryRules) {
  struct Row {
    const char* json;
    bool ok;
  };
  const Row rows[] = {
      {R"({"id":3,"name":"Frankfurt","addr":"fra.example.net","smf_v4_subnet":"10.45.0.0/16","status":"up",
           "ic":"de","test":0,"x":0.52,"y":0.31,"isprvaccess":true})",
       true},
      {R"({})", true},
      {R"({"x":null,"test":null})", true},
      {R"({"x":1})", false},
      {R"({"y":0})", false},
      {R"({"x":1.0,"y":0.0})", true},
      {R"({"x":"0.5"})", false},
      {R"({"test":"0"})", false},
      {R"({"test":1.0})", false},
      {R"({"test":18446744073709551615})", false},
      {R"({"id":"3"})", false},
      {R"({"id":3.5})", false},
      {R"({"name":5})", false},
      {R"({"status":true})", false},
      {R"({"isprvaccess":1})", false},
      {R"([1])", false},
      {R"("up")", false},
  };
  for (const Row& r : rows) EXPECT_EQ(uiwire::ReadServerEntry(Json::parse(r.json)).has_value(), r.ok) << r.json;
}

TEST(ServerWire, MissingKeysAreAbsentFields) {
  auto e = uiwire::ReadServerEntry(Json::parse(R"({"name":"A","x":0.25,"test":1,"unknown":[1]})"));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->name, "A");
  EXPECT_EQ(e->x, 0.25);
  EXPECT_EQ(e->test, 1);
  // The operands are optionals, so this tests presence, not value: an "isprvaccess" that was read
  // as false would fail the check as well.
  EXPECT_FALSE(e->addr || e->y || e->isprvaccess || e->status || e->ic || e->smf_v4_subnet);
}

// The third entry fails because its "x" is the whole number 1. The fourth is well formed but comes
// after the failure, so it must not appear, and the two before it stay in order.
TEST(ServerWire, ListStopsAtTheFirstFailingEntryKeepingThoseBefore) {
  auto r = uiwire::ReadServerList(
      Json::parse(R"([{"name":"a","x":0.5},{"name":"b"},{"name":"c","x":1},{"name":"d"}])"));
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error.Text().find("\"x\""), std::string::npos) << r.error.Text();
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].name, "a");
  EXPECT_EQ(r.entries[1].name, "b");

  auto whole = uiwire::ReadServerList(Json::parse(R"([{"name":"a"},{"name":"b"}])"));
  EXPECT_FALSE(whole.error);
  EXPECT_EQ(whole.entries.size(), 2u);

  // The first text decodes but is an object, so it is refused as a list; the other three already
  // fail in the decoder. Either way there is an error and no entries.
  for (const char* text : {R"({"servers":[]})", "not json", "[1", ""}) {
    auto t = uiwire::ReadServerListText(text);
    EXPECT_TRUE(t.error) << text;
    EXPECT_TRUE(t.entries.empty()) << text;
  }
  // An empty list is a success, so callers must look at the error, not at the number of entries,
  // to detect a failure.
  EXPECT_FALSE(uiwire::ReadServerListText("[]").error);
}

// The status is compared exactly, so "Up" does not count as up. Any "test" other than 0, or none
// at all, makes the entry not production, and the two answers are independent of each other.
TEST(ServerWire, UpAndProduction) {
  struct Row {
    const char* json;
    bool up, production;
  };
  const Row rows[] = {
      {R"({"status":"up","test":0})", true, true},
      {R"({"status":"down","test":0})", false, true},
      {R"({"status":"Up","test":1})", false, false},
      {R"({"test":2})", false, false},
      {R"({"status":"up"})", true, false},  // no "test": a test server
  };
  for (const Row& r : rows) {
    auto e = uiwire::ReadServerEntry(Json::parse(r.json));
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(uiwire::IsUp(*e), r.up) << r.json;
    EXPECT_EQ(uiwire::IsProduction(*e), r.production) << r.json;
  }
}

// The names must match to the character. 0.1 + 0.2 needs 17 digits to read back to the same
// double, 1e-7 is written out instead of as an exponent, and whole values gain ".0".
TEST(ServerWire, MapFileNames) {
  struct Row {
    double x, y;
    const char* name;
  };
  const Row rows[] = {
      {0.5, 0.25, "x0.5y0.25.png"},  {1, 0, "x1.0y0.0.png"},        {0.333, 0.1, "x0.333y0.1.png"},
      {0.4, 0.3, "x0.4y0.3.png"},    {-0.5, 2, "x-0.5y2.0.png"},     {0.1 + 0.2, 1e-7, "x0.30000000000000004y0.0000001.png"},
      {0.26206, 0.1108, "x0.26206y0.1108.png"},
  };
  for (const Row& r : rows) EXPECT_EQ(uiwire::MapFileName(r.x, r.y), r.name);
}

TEST(ServerWire, MapWindow) {
  // A 2000 x 1000 map, a server at 0.4, 0.3: the window from (800, 300),
  // 1000 x 500, the marker's point at its centre (1300, 550).
  auto w = uiwire::MapWindowFor(2000, 1000, 0.4, 0.3);
  EXPECT_EQ(w.px, 800);
  EXPECT_EQ(w.py, 300);
  EXPECT_EQ(w.cw, 1000);
  EXPECT_EQ(w.ch, 500);
  EXPECT_EQ(w.cx, 1300);
  EXPECT_EQ(w.cy, 550);
  // Offsets inside the cut window: 1300 - 5 - 800 = 495 across and 550 - 25 - 300 = 225 down.
  EXPECT_EQ(w.markerLeft() - w.px, 495);
  EXPECT_EQ(w.markerTop() - w.py, 225);

  // Halves go away from zero: 3 · 0.5 = 1.5 → 2, 1.5 / 2 = 0.75 → 1, 2 + 0.5 → 3.
  auto odd = uiwire::MapWindowFor(3, 3, 0.5, -0.5);
  EXPECT_EQ(odd.px, 2);
  // 3 · -0.5 = -1.5 goes to -2, away from zero; the centre below is then -2 + 2 / 2 = -1.
  EXPECT_EQ(odd.py, -2);
  EXPECT_EQ(odd.cw, 2);
  EXPECT_EQ(odd.cx, 3);
  EXPECT_EQ(odd.cy, -1);

  // Far off the map: no overflow.
  auto far = uiwire::MapWindowFor(2000, 1000, 1e300, -1e300);
  // Both the corner and the centre are held at 2^52 in size, so taking the marker's offset from
  // them cannot overflow or change the sign.
  EXPECT_GT(far.markerLeft(), 0);
  EXPECT_LT(far.markerTop(), 0);
}

// The third row loses 100 on the left and 50 at the top, leaving 900 x 450. The last two lie
// beside the map: their width becomes 0 while the height stays 10, so one zero side has to be
// enough for empty().
TEST(ServerWire, ClipToMap) {
  struct Row {
    uiwire::Rect in, out;
  };
  const Row rows[] = {
      {{800, 300, 1000, 500}, {800, 300, 1000, 500}},
      {{1500, 300, 1000, 500}, {1500, 300, 500, 500}},
      {{-100, -50, 1000, 500}, {0, 0, 900, 450}},
      {{2000, 0, 10, 10}, {2000, 0, 0, 10}},
      {{-20, 0, 10, 10}, {0, 0, 0, 10}},
  };
  for (const Row& r : rows) {
    auto c = uiwire::ClipToMap(2000, 1000, r.in);
    EXPECT_EQ(c.left, r.out.left);
    EXPECT_EQ(c.top, r.out.top);
    EXPECT_EQ(c.width, r.out.width);
    EXPECT_EQ(c.height, r.out.height);
    EXPECT_EQ(c.empty(), r.out.width == 0 || r.out.height == 0);
  }
}

// Unlike ClipToMap, the corner is moved onto the map and the size is then measured from there. At
// x = 0.9 the corner is 1800 and 200 of 1000 columns remain; at 1.5 the corner 3000 is held at
// 1999 and one column remains. NaN behaves like a huge positive position because Nearest sends it
// to the upper limit.
TEST(ServerWire, ViewWindowHoldsTheCornerOnTheMap) {
  struct Row {
    double x, y;
    uiwire::Rect want;
  };
  const Row rows[] = {
      {0.4, 0.3, {800, 300, 1000, 500}},
      {0.9, 0.3, {1800, 300, 200, 500}},   // shortened at the right edge
      {0.0, 0.0, {0, 0, 1000, 500}},
      {-0.2, -0.1, {0, 0, 1000, 500}},     // the corner held at the map's origin
      {1.5, 2.0, {1999, 999, 1, 1}},       // held at the last pixel
      {1e300, -1e300, {1999, 0, 1, 500}},  // huge values: no overflow
      {std::nan(""), 0.5, {1999, 500, 1, 500}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.x << "," << r.y);
    auto v = uiwire::ViewWindow(2000, 1000, uiwire::MapWindowFor(2000, 1000, r.x, r.y));
    EXPECT_EQ(v.left, r.want.left);
    EXPECT_EQ(v.top, r.want.top);
    EXPECT_EQ(v.width, r.want.width);
    EXPECT_EQ(v.height, r.want.height);
  }
  // A map without pixels has no place to hold the corner, so this is where an empty view is
  // expected.
  EXPECT_TRUE(uiwire::ViewWindow(0, 0, uiwire::MapWindowFor(0, 0, 0.5, 0.5)).empty());
}

TEST(ServerWire, AddressesAndBlocks) {
  // The first part is the highest byte: 10 is 0x0A, 45 is 0x2D, then 0x00 and 0x07.
  EXPECT_EQ(uiwire::ReadIpv4("10.45.0.7"), std::optional<uint32_t>(0x0A2D0007u));
  EXPECT_EQ(uiwire::ReadIpv4("255.255.255.255"), std::optional<uint32_t>(0xFFFFFFFFu));
  // Exactly four parts of one to three digits are accepted, with nothing around them: a trailing
  // blank, a sign, an empty part, a fifth part, 256 and the four-digit "0010" are each refused.
  for (const char* bad : {"", "10", "10.45.0", "10.45.0.7.1", "10.45.0.256", "10.45..7", "a.b.c.d", "10.45.0.7 ",
                          "-1.0.0.0", "0010.0.0.1"})
    EXPECT_FALSE(uiwire::ReadIpv4(bad)) << bad;
  auto b = uiwire::ReadIpv4Block("10.45.0.0/16");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->network, 0x0A2D0000u);
  EXPECT_EQ(b->bits, 16);
  for (const char* bad : {"10.45", "10.45.0.0", "10.45.0.0/", "10.45.0.0/33", "10.45.0.0/x", "10.45/16", "/16"})
    EXPECT_FALSE(uiwire::ReadIpv4Block(bad)) << bad;

  // The prefix is cut as text without checking for numbers. One dot is enough, even with nothing
  // after it, so "10." comes back whole while "10" gives no value.
  EXPECT_EQ(uiwire::SmfIpPrefix("10.45.0.7"), "10.45");
  EXPECT_EQ(uiwire::SmfIpPrefix("10.45"), "10.45");
  EXPECT_EQ(uiwire::SmfIpPrefix("10."), "10.");
  EXPECT_FALSE(uiwire::SmfIpPrefix("10"));
  EXPECT_FALSE(uiwire::SmfIpPrefix(""));
}

TEST(ServerWire, FindBySmfIp) {
  using Subnets = std::vector<std::optional<std::string>>;
  const std::optional<size_t> none;
  struct Row {
    const char* address;
    Subnets subnets;
    std::optional<size_t> want;
  };
  const Row rows[] = {
      // The block that contains the address wins, not the first whose text
      // starts with its two first parts.
      {"10.4.1.2", {"10.45.0.0/16", "10.4.0.0/16"}, 1},
      {"10.45.0.7", {"10.45.0.0/16", "10.4.0.0/16"}, 0},
      // First in list order among those that contain it.
      {"10.4.1.2", {"10.0.0.0/8", "10.4.0.0/16"}, 0},
      {"10.4.1.2", {"10.4.2.0/24", "10.4.1.0/24"}, 1},
      {"192.168.3.4", {"0.0.0.0/0"}, 0},
      {"10.4.1.2", {"10.4.1.2/32"}, 0},
      {"10.4.1.3", {"10.4.1.2/32"}, none},
      // A subnet text that is no block matches by its two first parts, as text.
      {"10.45.0.7", {"10.45"}, 0},
      {"10.45.0.7", {"10.4"}, none},
      {"10.4.1.2", {"10.45"}, 0},  // the text rule adds no dot
      {"10.45.0.7", {std::nullopt, "10.45.x"}, 1},
      // No block holds it, or the address cannot be read.
      {"172.16.0.1", {"10.45.0.0/16", "10.4.0.0/16"}, none},
      {"10", {"10.45.0.0/16", "10"}, none},  // no dot
      {"", {"10.45.0.0/16"}, none},
      {"10.45", {"10.45.0.0/16"}, none},  // not an address: blocks cannot hold it
      {"10.45", {"10.45"}, 0},
      {"10.45.0.7", {}, none},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.address);
    EXPECT_EQ(uiwire::FindBySmfIp(r.address, r.subnets), r.want);
  }
}

}  // namespace

