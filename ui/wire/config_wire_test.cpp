/*
 * Checks how the client's configuration text becomes records, and the forms written back: the
 * cached text and the request body. The document tests start from one complete JSON object, and
 * the table changes a single value per row, so a failure points at one key. The same text is read
 * in two modes: with true the location is taken, with false the server list. Version comparison
 * and the polling interval are tested apart from the document. The tests share no state.
 */
#include "ui/wire/config_wire.h"

#include <gtest/gtest.h>

namespace {

using uiwire::IsOlderVersion;

// A document with every key the client reads.
base::Json WholeDocument() {
  // "speedtest" is a number and "pingtest" a text holding one; both forms must read as whole
  // numbers, so "0" becomes 0. An unknown key such as "other" must not fail the read.
  return base::Json::parse(R"({
    "location_info": {"country_code": "DE"},
    "servers": [{"name": "Frankfurt", "addr": "fra.edge.example", "status": "up"}],
    "app_version": {"version": "1.5.0", "release_date": "2026-11-30", "dl_url": "https://dl.example/c.msi",
                    "min_supported": "1.0.0", "whats_new": ["Faster connect", "Map"]},
    "features": {"speedtest": 1, "pingtest": "0"},
    "msg_codes": {"auth_error_codes": {}},
    "global_params": {"reset_service_countdown_secs": 45, "config_poll_interval": 30},
    "other": true
  })");
}

TEST(ConfigDocument, ReadsEveryKeyInBothModes) {
  const std::string text = WholeDocument().dump();
  auto init = uiwire::ReadConfigDocument(text, true);
  ASSERT_TRUE(init.has_value()) << init.error().Text();
  ASSERT_TRUE(init->location.has_value());
  EXPECT_EQ(init->location->countryCode, "DE");
  EXPECT_FALSE(init->servers.has_value());  // not read in the first fetch
  EXPECT_EQ(init->appVersion.version, "1.5.0");
  EXPECT_EQ(init->appVersion.releaseDate, "2026-11-30");
  EXPECT_EQ(init->appVersion.dlUrl, "https://dl.example/c.msi");
  EXPECT_EQ(init->appVersion.minSupported, "1.0.0");
  EXPECT_EQ(init->appVersion.whatsNew, (std::vector<std::string>{"Faster connect", "Map"}));
  EXPECT_EQ(init->features.speedtest, 1);
  EXPECT_EQ(init->features.pingtest, 0);
  EXPECT_EQ(init->globalParams.resetServiceCountdownSecs, 45);
  // The interval stays raw JSON in the record, which is why a bad one does not fail the document;
  // ReadPollingInterval judges it separately.
  EXPECT_EQ(init->globalParams.configPollInterval, base::Json(30));

  auto periodic = uiwire::ReadConfigDocument(text, false);
  ASSERT_TRUE(periodic.has_value());
  EXPECT_FALSE(periodic->location.has_value());
  ASSERT_TRUE(periodic->servers.has_value());
  EXPECT_EQ((*periodic->servers)[0]["name"], "Frankfurt");
}

// Each row removes or replaces one value of the whole document; "" keeps it valid.
struct DocCase {
  const char* name;
  const char* pointer;  // JSON pointer of the value changed
  const char* value;    // its new JSON text; nullptr removes it
  bool initFails;
  bool periodicFails;
};

// Only the location rows differ between the modes, since that key is read in the first fetch
// alone. A missing server list fails neither mode, while app_version, features, msg_codes and
// global_params are required in both. A count-down of the wrong kind fails the read; a polling
// interval of the wrong kind does not.
TEST(ConfigDocument, MissingOrWrongKeys) {
  const DocCase cases[] = {
      {"no location_info", "/location_info", nullptr, true, false},
      {"location_info not an object", "/location_info", "\"DE\"", true, false},
      {"country_code null", "/location_info/country_code", "null", false, false},
      {"country_code a number", "/location_info/country_code", "49", true, false},
      {"no servers", "/servers", nullptr, false, false},
      {"no app_version", "/app_version", nullptr, true, true},
      {"version a number", "/app_version/version", "15", true, true},
      {"no min_supported", "/app_version/min_supported", nullptr, true, true},
      {"whats_new empty", "/app_version/whats_new", "[]", false, false},
      {"whats_new holds a number", "/app_version/whats_new", "[\"a\", 2]", true, true},
      {"no features", "/features", nullptr, true, true},
      {"speedtest as text", "/features/speedtest", "\"12\"", false, false},
      {"speedtest 1.0", "/features/speedtest", "1.0", true, true},
      {"speedtest \"x\"", "/features/speedtest", "\"x\"", true, true},
      {"no pingtest", "/features/pingtest", nullptr, true, true},
      {"no msg_codes", "/msg_codes", nullptr, true, true},
      {"no global_params", "/global_params", nullptr, true, true},
      {"no reset count-down", "/global_params/reset_service_countdown_secs", nullptr, false, false},
      {"reset count-down text", "/global_params/reset_service_countdown_secs", "\"60\"", true, true},
      {"no polling interval", "/global_params/config_poll_interval", nullptr, false, false},
      {"polling interval text", "/global_params/config_poll_interval", "\"x\"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Json doc = WholeDocument();
    base::Json::json_pointer p(c.pointer);
    // Replacing works through the pointer itself, but removal goes through the parent: for
    // "/features/pingtest" the parent is "/features" and the key erased is "pingtest".
    if (c.value)
      doc[p] = base::Json::parse(c.value);
    else
      doc[p.parent_pointer()].erase(p.back());
    EXPECT_EQ(!uiwire::ReadConfigDocument(doc.dump(), true).has_value(), c.initFails);
    EXPECT_EQ(!uiwire::ReadConfigDocument(doc.dump(), false).has_value(), c.periodicFails);
  }
}

TEST(ConfigDocument, NotAnObject) {
  for (const char* text : {"", "[]", "\"{}\"", "{\"a\":", "null"}) {
    EXPECT_FALSE(uiwire::ReadConfigObject(text).has_value()) << text;
  }
  // This mode needs no location, so an empty object is reported for app_version. The message is
  // compared word for word.
  auto missing = uiwire::ReadConfigDocument("{}", false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "the configuration has no \"app_version\"");
}

// Whole numbers from 5 up are accepted: 5 passes, 4 gives no value. Unlike the feature values, a
// number in quotes is refused, and 30.0 fails because it is written as a floating-point number.
// The last row is 2^64 - 1, too large for a signed 64-bit integer.
TEST(ConfigDocument, PollingIntervalRule) {
  struct Row {
    const char* json;
    std::optional<int64_t> stored;
  };
  const Row rows[] = {{"30", 30}, {"5", 5}, {"4", std::nullopt}, {"0", std::nullopt}, {"-3", std::nullopt},
                      {"\"x\"", std::nullopt}, {"\"30\"", std::nullopt}, {"30.0", std::nullopt},
                      {"null", std::nullopt}, {"18446744073709551615", std::nullopt}};
  for (const auto& r : rows) {
    auto got = uiwire::ReadPollingInterval(base::Json::parse(r.json));
    EXPECT_EQ(got.has_value() ? std::optional<int64_t>(*got) : std::nullopt, r.stored) << r.json;
  }
}

TEST(ConfigCache, IsTheJsonStringOfTheText) {
  // The added tail makes the answer invalid as JSON, yet it must survive the round trip: the cache
  // keeps the text as it came, with line break, tab, quote and backslash escaped.
  const std::string answer = WholeDocument().dump() + "\n\t\"\\ ü";
  const std::string stored = uiwire::CacheText(answer);
  ASSERT_EQ(stored.front(), '"');
  ASSERT_EQ(stored.back(), '"');
  EXPECT_EQ(base::Json::parse(stored).get<std::string>(), answer);
  auto back = uiwire::ReadCacheText(stored);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, answer);
  // The object itself is not the cache form.
  EXPECT_FALSE(uiwire::ReadCacheText(WholeDocument().dump()).has_value());
  EXPECT_FALSE(uiwire::ReadCacheText("\"unterminated").has_value());
}

TEST(ConfigPostBody, OneBlankAfterEachColonAndValuesAsJsonStrings) {
  EXPECT_EQ(uiwire::ConfigPostBody("alice@acme.corvanta.cloud", "any", "acme"),
            R"({"userid": "alice@acme.corvanta.cloud","userloc": "any","tenantname": "acme"})");
  // A quote or a backslash in a value cannot end the string early.
  const std::string body = uiwire::ConfigPostBody("a\"b\\c@x.corvanta.cloud", "DE", "x\",\"admin\": \"1");
  EXPECT_EQ(body, R"({"userid": "a\"b\\c@x.corvanta.cloud","userloc": "DE","tenantname": "x\",\"admin\": \"1"})");
  base::Json j = base::Json::parse(body);
  // Three members and no "admin": the quotes inside the tenant value stayed part of its text.
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j["userid"], "a\"b\\c@x.corvanta.cloud");
  EXPECT_EQ(j["tenantname"], "x\",\"admin\": \"1");
}

// Components are compared as numbers from the left and the first difference decides: 1.4.2 is
// older than 1.10.0 because 4 < 10, though text order would say otherwise. A component is read
// only when reached, so 1.2 against 1.3.0 is settled at the second, while 1.2 against 1.2.1 needs
// a third and fails.
TEST(VersionComparison, Table) {
  struct Row {
    const char* own;
    const char* other;
    int want;  // 1 older, 0 not older, -1 fails
    const char* error;
  };
  const Row rows[] = {
      {"1.4.2", "1.10.0", 1, nullptr},
      {"1.10.0", "1.4.2", 0, nullptr},
      {"2.0.0", "1.9.9", 0, nullptr},
      {"2.0.0", "2.0.0", 0, nullptr},
      {"2.0.0", "2.0.1", 1, nullptr},
      {"1.2", "1.3.0", 1, nullptr},
      {"1.2", "1.2.1", -1, "version \"1.2\" has no component 3"},
      {"1.2.3.9", "1.2.3.1", 0, nullptr},  // components after the third are never read
      {"2.x.0", "1.0.0", 0, nullptr},      // the second component is never reached
      {"a.b.c", "1.0.0", -1, "component 1 of version \"a.b.c\" is not a whole number: \"a\""},
      {"1.0.0", "a.b.c", -1, "component 1 of version \"a.b.c\" is not a whole number: \"a\""},
      {"1.0.0", "", -1, "component 1 of version \"\" is not a whole number: \"\""},
      {"01.0.0", "1.0.1", 1, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.own) + " vs " + r.other);
    auto got = IsOlderVersion(r.own, r.other);
    if (r.want < 0) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), r.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, r.want == 1);
    }
  }
}

}  // namespace
