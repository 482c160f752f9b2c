#include "talue/service/logcmds.h"

#include "common/utils/duration.h"
#include "common/utils/logger/log.h"
#include "common/utils/logger/logger.h"
#include "common/utils/short_task.h"
#include "talue/common/events.h"
#include "talue/service/lifecycle.h"

namespace talue {

std::string LevelTitle(uint32_t level) {
  switch (level) {
    case 0: return "Panic";
    case 1: return "Fatal";
    case 2: return "Error";
    case 3: return "Warning";
    case 4: return "Info";
    case 5: return "Debug";
    case 6: return "Trace";
  }
  return "Unknown";
}

Answer OnLogMsg(const base::Json& req) {
  logger::Error(RequiredText(req, "msg"));
  return Text("");
}

Answer OnLogConfig(const base::Json& req) {
  logger::Error("LogConfig");
  double level = RequiredNumber(req, "loglevel");  // checked before the task starts
  utils::GoShort([level] {
    auto l = static_cast<uint32_t>(Truncated<int64_t>(level));
    logger::SetLevel(l);
    if (auto lc = logger::GetLoggerConfigInstance()) lc->WithLogLevel(l);
    GetUserConfig()->With([&](auto& c) { c.LogLevel = static_cast<int64_t>(l); });
    base::IgnoreError(WriteRecord(), "updateConfig logs its own failure; the record in memory stays right");
    tcommon::sendReply("ConfigUpdated", 200);
  });
  return Text("Log Config Update in progress");
}

Answer OnGetLogLevel(const base::Json&) { return Text(LevelTitle(logger::GetLevel())); }

Answer OnShowLogSetting(const base::Json&) {
  auto s = logger::GetLoggerConfigInstance()->ToJSONSlice();
  if (!s) return base::Fail(s.error());
  return Text(*s);
}

Answer OnLogCleanupSetting(const base::Json& req) {
  auto lc = logger::GetLoggerConfigInstance();
  bool ok = true;
  [&] {
    if (const base::Json* v = Field(req, "num")) {
      if (!v->is_number()) return void(ok = false);
      lc->WithMaxNumOfLogFiles(Truncated<int>(v->get<double>()));
    }
    if (const base::Json* v = Field(req, "age"); v && v->is_string()) {
      auto d = utils::ToDuration(v->get<std::string>());
      if (!d) return void(ok = false);
      lc->WithLogCleanupOlderThan(*d);
    }
    if (const base::Json* v = Field(req, "duration")) {
      if (!v->is_string()) return void(ok = false);
      std::string s = v->get<std::string>();
      if (s == "daily")
        lc->WithDailyLogCleanup();
      else if (s == "hourly")
        lc->WithHourlyLogCleanup();
      else if (s == "minute")
        lc->WithEveryMinuteLogCleanup();
      else if (s == "weekly")
        lc->WithWeeklyLogCleanup();
      else {
        auto d = utils::ToDuration(s);
        if (!d) return void(ok = false);
        lc->WithLogCleanupDuration(*d);
      }
    }
    if (const base::Json* v = Field(req, "enable")) {
      if (!v->is_boolean()) return void(ok = false);
      lc->WithLogCleanup(v->get<bool>());
      lc->Init();
    }
  }();
  tcommon::sendReply(ok ? "Done" : "Failed", 200);
  return std::optional<std::string>();
}

Answer OnLogRotationSetting(const base::Json& req) {
  auto lc = logger::GetLoggerConfigInstance();
  bool ok = true;
  [&] {
    if (const base::Json* v = Field(req, "size")) {
      if (!v->is_number()) return void(ok = false);
      lc->WithLogRotationSize(Truncated<int64_t>(v->get<double>()));
    }
    if (const base::Json* v = Field(req, "duration")) {
      if (!v->is_string()) return void(ok = false);
      auto d = utils::ToDuration(v->get<std::string>());
      if (!d) return void(ok = false);
      lc->WithLogRotationDuration(*d);
    }
    if (const base::Json* v = Field(req, "enable")) {
      if (!v->is_boolean()) return void(ok = false);
      lc->WithLogRotate(v->get<bool>());
      lc->Init();
    }
  }();
  tcommon::sendReply(ok ? "Done" : "Failed", 200);
  return std::optional<std::string>();
}

}  // namespace talue
