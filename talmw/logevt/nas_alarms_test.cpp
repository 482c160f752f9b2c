#include "talmw/logevt/nas_alarms.h"

#include <gtest/gtest.h>

#include "parsers/nas/authentication.h"
#include "parsers/nas/parser.h"
#include "talmw/talerrors/talerrors.h"

namespace {

struct Recorder : logevt::LogCollector {
  std::vector<std::pair<std::string, base::Json>> posted;
  base::Status Post(const std::string& tag, const base::Json& m) override {
    posted.emplace_back(tag, m);
    return {};
  }
  void Close() override {}
};

// Installs a poster for the life of the scope.
struct PosterScope {
  explicit PosterScope(std::shared_ptr<nas::AlarmPoster> p) : old(nas::SetAlarmPoster(std::move(p))) {}
  ~PosterScope() { nas::SetAlarmPoster(old); }
  std::shared_ptr<nas::AlarmPoster> old;
};

TEST(NasAlarmPoster, CodecFailuresArePostedAsParserAlarms) {
  auto collector = std::make_shared<Recorder>();
  logevt::TalLogEvt poster;
  poster.FluentLog = collector;
  PosterScope scope(std::make_shared<logevt::NasAlarmPoster>(&poster));
  nas::Parser p;
  EXPECT_FALSE(p.Decode(nullptr, std::vector<uint8_t>{0x7E, 0x00, 0x49}));
  EXPECT_FALSE(p.Decode(nullptr, std::vector<uint8_t>{0x7E, 0x00, 0x56}));
  auto& posted = collector->posted;
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_NE(posted[0].first.find("NAS.PARSER"), std::string::npos);
  const std::string a = posted[0].second.dump();
  EXPECT_EQ(a.find("PARSER\""), std::string::npos);  // the posted category is not the logged one
  EXPECT_NE(a.find("\"EXTERNALCOMM\""), std::string::npos);
  EXPECT_NE(a.find("\"NasParser\""), std::string::npos);
  EXPECT_NE(a.find("\"Major\""), std::string::npos);
  EXPECT_NE(a.find("\"Unknown message\""), std::string::npos);
  EXPECT_NE(a.find("\"appmsgtype\":\"\""), std::string::npos);
  EXPECT_NE(a.find("\"type\":\"Decoding\""), std::string::npos);
  EXPECT_NE(posted[1].second.dump().find("\"PDU too short to decode\""), std::string::npos);
  EXPECT_NE(posted[1].second.dump().find("\"appmsgtype\":\"NAS_AUTH_REQUEST\""), std::string::npos);

  nas::Message m{nas::Header{0x7E, 0, 0, nas::NAS_AUTH_RESULT}, std::make_unique<nas::AuthenticationResult>()};
  EXPECT_EQ(p.Encode(nullptr, m).error(), talerrors::ErrMandParamMissing);
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_NE(posted[2].second.dump().find("\"type\":\"Encoding\""), std::string::npos);
  EXPECT_NE(posted[2].second.dump().find("\"appmsgtype\":\"NAS_AUTH_RESULT\""), std::string::npos);
}

// With no middleware poster, or one without a collector, a codec failure
// reaches its caller exactly as with no alarm poster at all, and nothing is
// posted (a collector joined afterwards finds nothing queued).
TEST(NasAlarmPoster, WithoutAMiddlewarePosterNothingIsPosted) {
  const std::vector<uint8_t> unknown{0x7E, 0x00, 0x49}, tooShort{0x7E, 0x00, 0x56};
  nas::Parser p;
  base::Error plainUnknown, plainShort;
  {
    PosterScope none(nullptr);
    plainUnknown = p.Decode(nullptr, unknown).error();
    plainShort = p.Decode(nullptr, tooShort).error();
  }
  logevt::TalLogEvt withoutCollector;
  for (logevt::TalLogEvt* mw : {static_cast<logevt::TalLogEvt*>(nullptr), &withoutCollector}) {
    SCOPED_TRACE(mw ? "no collector" : "no middleware poster");
    PosterScope scope(std::make_shared<logevt::NasAlarmPoster>(mw));
    auto r = p.Decode(nullptr, unknown);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), plainUnknown.Text());
    r = p.Decode(nullptr, tooShort);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), plainShort.Text());
    logevt::NasAlarmPoster(mw).PostCodecAlarm({"Decoding", "", "x"});
  }
  auto collector = std::make_shared<Recorder>();
  withoutCollector.FluentLog = collector;
  EXPECT_TRUE(collector->posted.empty());
}

}  // namespace
