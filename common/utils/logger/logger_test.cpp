/*
 * Runs the log manager against real files in a temporary folder, with a manual clock and an
 * in-memory log output in place of the process ones. The fixture swaps in the clock, output and
 * level and puts them back, since these are shared by the whole process. Cases with a routine
 * follow one pattern: wait until its timers are armed, advance the clock, then poll in real time
 * for the effect, because the routine works on another task. Archives are checked with the unzip
 * and gzip programs, which must be installed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <zlib.h>

#include "common/base/eventually.h"
#include "common/base/gofmt.h"
#include "common/base/timetext.h"
#include "common/utils/logger/logger.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using logger::LoggerConfig;

namespace {

// 2026-12-16 (a Wednesday) 09:00:00 UTC.
const base::TimePoint kWed0900{std::chrono::seconds(1797411600)};

// The limit is real time, independent of the manual clock, so waiting here does not bring a timer
// closer.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 3000ms) {
  return base::Eventually(pred, limit);
}

// Reads a field of the record under its lock (its routines write it meanwhile).
template <typename F>
auto Locked(LoggerConfig& c, F f) {
  // The result is returned by value, so a field is copied while the lock is held. f must not lock
  // mu again.
  std::lock_guard l(c.mu);
  return f();
}

// A missing file gives an empty string, so a check that a text is present fails plainly instead of
// crashing.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each case gets its own folder, clock and memory output. Init and the logInit methods move the
// process output to a file, so many cases set it back to mem_ afterwards.
class LogManager : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected file names and time texts are in UTC; tzset makes the C library take up the new
    // zone.
    setenv("TZ", "UTC", 1);
    tzset();
    clock_ = std::make_shared<base::ManualClock>(kWed0900);
    // A task of a finished case (a periodic upload logging its outcome) may
    // still read the process clock: every case's clock lives to the end.
    static std::vector<std::shared_ptr<base::ManualClock>> keep;
    keep.push_back(clock_);
    base::SetClock(clock_);
    char tmpl[] = "/tmp/corvanta-log-XXXXXX";
    // mkdtemp replaces the X characters in place, so the template must be a writable array. The
    // folder it makes has mode 0700, which the mode test relies on.
    dir_ = mkdtemp(tmpl);
    mem_ = std::make_shared<logger::MemoryOutput>();
    old_out_ = logger::SetOutput(mem_);
    old_level_ = logger::GetLevel();
    // The lowest threshold lets trace lines such as "Log Rotate Triggered" through; some cases
    // wait for them.
    logger::SetLevel(logger::TraceLevel);
  }
  void TearDown() override {
    // The output is put back before the folder is removed, because it may still be a live file
    // inside it.
    logger::SetOutput(old_out_);
    logger::SetLevel(old_level_);
    base::SetClock(nullptr);
    fs::remove_all(dir_);
  }
  std::shared_ptr<LoggerConfig> Make() {
    auto c = LoggerConfig::Create();
    c->WithLogDir(dir_.string());
    return c;
  }
  // Switches a routine off and ticks the clock until it has ended (it looks
  // at its switch every 10 s).
  void StopRotation(const std::shared_ptr<LoggerConfig>& c) {
    c->WithLogRotate(false);
    // Gives up after three ticks, 30 s of manual time, without failing the test; callers check
    // IsLogRotationRunning themselves.
    for (int i = 0; i < 3 && c->IsLogRotationRunning(); ++i) {
      clock_->Advance(10s);
      WaitUntil([&] { return !c->IsLogRotationRunning(); }, 300ms);
    }
  }
  void StopCleanup(const std::shared_ptr<LoggerConfig>& c) {
    c->WithLogCleanup(false);
    // The clean-up routine may still be in its pause after a pass when the switch goes off, so the
    // first tick need not end it; five rounds are allowed.
    for (int i = 0; i < 5 && c->IsLogCleanupRunning(); ++i) {
      clock_->Advance(10s);
      WaitUntil([&] { return !c->IsLogCleanupRunning(); }, 300ms);
    }
  }
  // Waits until a routine's 10 s ticker is armed: the record's own trigger
  // timers exist from its making, so a count of waiting timers does not show
  // that the routine has reached its wait; the earliest deadline does.
  bool WaitForRoutineTicker() {
    // Works only while no other timer is due within 10 s. The callers set the clean-up trigger to
    // 1 h, and the rotation trigger is a minute away, so the ticker comes first.
    return WaitUntil([&] { return clock_->NextDeadline() == clock_->Now() + 10s; });
  }
  // Lines the process logger wrote anywhere (memory output or files).
  bool Logged(const std::string& text) {
    // Both places are searched because the output moves between memory and files during a case. A
    // line that is already inside a .zip or .gz is not found.
    for (auto& l : mem_->Lines())
      if (l.find(text) != std::string::npos) return true;
    for (auto& e : fs::directory_iterator(dir_))
      if (e.is_regular_file() && Slurp(e.path()).find(text) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> Files() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // Sorting fixes the positions the cases rely on: '.' comes before '_', so "talvo.log" is first
    // and a rotated file follows as the second entry.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Creates or overwrites the file, then dates it relative to the manual clock. Left alone, its
  // time would come from the real clock, and its age as the clean-up sees it would be meaningless.
  void TouchOld(const std::string& name, base::Duration age) {
    fs::path p = dir_ / name;
    std::ofstream(p) << "old";
    auto ns = (clock_->Now() - age).time_since_epoch().count();
    struct timespec ts[2];
    // Splits the nanosecond count into whole seconds and the rest; both entries, access and
    // modification time, get the same value.
    ts[0].tv_sec = ts[1].tv_sec = ns / 1000000000;
    ts[0].tv_nsec = ts[1].tv_nsec = ns % 1000000000;
    ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
  }

  std::shared_ptr<base::ManualClock> clock_;
  fs::path dir_;
  std::shared_ptr<logger::MemoryOutput> mem_;
  std::shared_ptr<logger::Output> old_out_;
  uint32_t old_level_;
};

// Compares the key order as well as the names, so moving an assignment in a ToJson method fails
// here even though the values stay the same.
TEST_F(LogManager, DefaultsAndSavedFormKeyOrder) {
  auto c = LoggerConfig::Create();
  auto j = c->ToJson();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"log_rotate_enabled", "log_cleanup_enabled", "log_dir", "log_level",
                                            "log_file_prefix", "last_log_file_creation_time", "log_file_time_format",
                                            "log_rotation_config", "log_upload_config"}));
  std::vector<std::string> rkeys;
  for (auto it = j["log_rotation_config"].begin(); it != j["log_rotation_config"].end(); ++it)
    rkeys.push_back(it.key());
  EXPECT_EQ(rkeys, (std::vector<std::string>{"log_rotate_version", "last_log_rotate_time", "log_rotate_next_trigger",
                                             "log_rotate_size", "log_rotate_duration", "last_log_cleanup_time",
                                             "log_cleanup_next_trigger", "log_cleanup_older_than", "max_num_files",
                                             "compression_type"}));
  // A new record has LogLevel 0, and that level's name is "panic".
  EXPECT_EQ(j["log_level"], "panic");
  EXPECT_EQ(j["log_file_prefix"], "talvo");
  EXPECT_EQ(j["log_rotation_config"]["log_rotate_size"], 10485760);
  EXPECT_EQ(j["log_rotation_config"]["log_rotate_duration"], std::chrono::nanoseconds(12h).count());
  EXPECT_EQ(j["log_rotation_config"]["log_cleanup_older_than"], std::chrono::nanoseconds(168h).count());
  EXPECT_EQ(j["log_rotation_config"]["log_rotate_next_trigger"], std::chrono::nanoseconds(1min).count());
  // 09:00 UTC -> the next daily instant is 11:11:11 the same day.
  EXPECT_EQ(j["log_rotation_config"]["log_cleanup_next_trigger"], std::chrono::nanoseconds(2h + 11min + 11s).count());
  EXPECT_EQ(j["log_rotation_config"]["max_num_files"], 30);
  EXPECT_EQ(j["log_upload_config"]["duration_sec"], 86400);
}

// WithLogLevel also changes the level of the process logger, which TearDown restores.
TEST_F(LogManager, LevelNamesRoundTripThroughSavedForm) {
  for (uint32_t level = 0; level <= 6; ++level) {
    auto c = Make();
    c->WithLogLevel(level);
    EXPECT_EQ(logger::GetLevel(), level);
    auto back = LoggerConfig::FromSaved(c->ToJson());
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)->LogLevel, level);
    // Comparing the whole text shows that nothing in the saved form changes on the way through
    // FromSaved, times and durations included.
    EXPECT_EQ((*back)->ToJson().dump(), c->ToJson().dump());
  }
  // Three kinds of refusal: a level name that does not exist, a field of the wrong type, and a
  // value that is not an object.
  EXPECT_FALSE(LoggerConfig::FromSaved(base::Json::parse(R"({"log_level":"loud"})")));
  EXPECT_FALSE(LoggerConfig::FromSaved(base::Json::parse(R"({"log_dir":5})")));
  EXPECT_FALSE(LoggerConfig::FromSaved(base::Json::parse("[]")));
}

TEST_F(LogManager, StatusJsonKeysAndValues) {
  auto c = Make();
  auto text = c->ToJSONSlice();
  ASSERT_TRUE(text);
  // ordered_json keeps the order found in the text. The plain json type sorts keys itself and
  // would hide a wrong order.
  auto j = nlohmann::ordered_json::parse(*text);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"last_log_file_creation_time", "log_cleanup_enabled", "log_dir", "log_file",
                                      "log_level", "log_rotate_enabled", "log_rotation_config", "log_upload_config"}));
  std::vector<std::string> rkeys;
  for (auto it = j["log_rotation_config"].begin(); it != j["log_rotation_config"].end(); ++it)
    rkeys.push_back(it.key());
  EXPECT_EQ(rkeys, (std::vector<std::string>{"last_log_cleanup_time", "last_log_rotate_time", "log_cleanup_active",
                                             "log_cleanup_next_trigger", "log_cleanup_older_than",
                                             "log_rotate_duration", "log_rotate_next_trigger", "log_rotate_size",
                                             "log_rotation_active", "max_num_files"}));
  std::vector<std::string> ukeys;
  for (auto it = j["log_upload_config"].begin(); it != j["log_upload_config"].end(); ++it) ukeys.push_back(it.key());
  EXPECT_EQ(ukeys, (std::vector<std::string>{"auto", "duration", "last_trigger", "next_trigger", "running"}));
  EXPECT_EQ(j["log_level"], "panic");  // a fresh record reports panic while info lines are written
  EXPECT_EQ(j["log_file"], "");
  EXPECT_EQ(j["log_upload_config"]["duration"], 86400);
  EXPECT_EQ(j["log_rotation_config"]["log_rotate_duration"], "12h0m0s");
  EXPECT_EQ(j["log_rotation_config"]["log_cleanup_older_than"], "168h0m0s");
  EXPECT_EQ(j["log_rotation_config"]["log_rotate_next_trigger"], "1m0s");
  EXPECT_EQ(j["log_rotation_config"]["last_log_rotate_time"], "2026-12-16 09:00:00 +0000 UTC");
  // No routine runs in this case, so nothing rearms the one-minute trigger: 60 s less 90 s leaves
  // -30 s.
  clock_->Advance(90s);
  j = nlohmann::json::parse(*c->ToJSONSlice());
  EXPECT_EQ(j["log_rotation_config"]["log_rotate_next_trigger"], "-30s");  // overdue
  // Level 9 has no name, and both the status JSON and String must cope with that.
  c->WithLogLevel(9);
  EXPECT_EQ(nlohmann::json::parse(*c->ToJSONSlice())["log_level"], "unknown");
  EXPECT_NE(c->String().find("LogLevel: unknown"), std::string::npos);
  EXPECT_NE(c->String().find("LogUploadConfig: &{Auto:false DurationSec:86400"), std::string::npos);
  EXPECT_NE(c->String().find(",\nLogRotationActive: false"), std::string::npos);
}

TEST_F(LogManager, InitWithoutRotationOpensLiveFileAndReplacesLink) {
  auto c = Make();
  EXPECT_EQ(c->GetCurrentLogFilePath(), "");
  fs::path live = dir_ / "talvo.log";
  std::ofstream(dir_ / "old_target.log") << "x";
  // Puts a link under the live name, as the switching scheme leaves it. Init must replace it with
  // a regular file instead of writing into old_target.log.
  fs::create_symlink(dir_ / "old_target.log", live);
  c->Init();
  EXPECT_EQ(c->GetCurrentLogFilePath(), live.string());
  EXPECT_FALSE(fs::is_symlink(live));
  EXPECT_TRUE(fs::is_regular_file(live));
  logger::Error("into the live file");
  EXPECT_NE(Slurp(live).find("msg=\"into the live file\""), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(*c->ToJSONSlice())["log_file"], live.string());

  auto bad = LoggerConfig::Create();
  // Folders cannot be created under /proc, not even by root, so opening the live file fails
  // whoever runs the tests.
  bad->WithLogDir("/proc/corvanta-cannot-exist");
  logger::SetOutput(mem_);
  bad->Init();
  EXPECT_EQ(bad->GetCurrentLogFilePath(), "");
  EXPECT_TRUE(Logged("failed to open log file..ERROR: "));
}

// The live file is 0644 however wide the process's umask, and a file left
// writable by everyone is narrowed when it is opened again: other local
// users read it, only the service writes it.
TEST_F(LogManager, LiveFileIsReadableByAllAndWritableByTheServiceOnly) {
  auto mode = [](const fs::path& p) {
    struct stat st {};
    // The mask drops the file type bits and keeps the permission bits; a missing file gives 0,
    // which matches no expected mode.
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  fs::path live = dir_ / "talvo.log";
  // With a umask of 0 nothing is masked away, so 0644 has to come from the code under test. The
  // umask belongs to the whole process and is put back at the end.
  mode_t old = ::umask(0);
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing 0666 file" : "new file");
    fs::remove(live);
    if (existing) {
      std::ofstream(live) << "x";
      fs::permissions(live, fs::perms(0666));
    }
    auto c = Make();
    c->Init();
    EXPECT_EQ(mode(live), 0644u);
    // mkdtemp made the folder 0700, so 0755 shows that opening the log widened it.
    EXPECT_EQ(mode(dir_), 0755u);
  }
  ::umask(old);
}

TEST_F(LogManager, AdoptionClampsRotateIntervalAndStartsTimers) {
  // 30000000000 ns is 30 s, below the one-minute floor, so it is raised. The clean-up interval of
  // 0 is kept, and the upload settings are missing on purpose.
  auto saved = base::Json::parse(R"({"log_dir":"/x","log_level":"debug","log_rotation_config":{
      "log_rotate_version":1,"log_rotate_next_trigger":30000000000,"log_cleanup_next_trigger":0,
      "log_rotate_size":100,"max_num_files":5,"compression_type":1}})");
  auto c = LoggerConfig::FromSaved(saved);
  ASSERT_TRUE(c);
  (*c)->fillDefaultsForAdoption();
  auto& r = *(*c)->LogRotationConfig;
  EXPECT_EQ(r.NextRotateTime, base::Minute);
  ASSERT_TRUE(r.CleanupTriggerTimer);
  // Time stays at 09:00; a wait of zero is due without it moving on.
  clock_->Advance(0s);
  bool ready = false;
  r.CleanupTriggerTimer->C().TryRecv(&ready);
  EXPECT_TRUE(ready) << "a saved clean-up interval of zero fires at once";
  EXPECT_TRUE((*c)->LogUploadConfig) << "missing upload settings are completed";
  EXPECT_EQ((*c)->LogUploadConfig->DurationSec, 86400);
  EXPECT_EQ((*c)->LogLevel, logger::DebugLevel);
}

// The process instance lives on between cases, so this checks only that one and the same object
// comes back. That holds whether or not an earlier case created it.
TEST_F(LogManager, ProcessInstanceIsMadeOnceAndAdoptionAfterwardsIsIgnored) {
  auto first = logger::GetLoggerConfigInstance();
  EXPECT_EQ(first, logger::newLoggerConfig());
  auto other = LoggerConfig::Create();
  EXPECT_EQ(logger::SetLoggerConfigInstance(other), first);
}

// One row per clock reading and kind, with the wait expected from that instant; the kinds are case
// sensitive, so "Daily" expects 0.
struct NextRow {
  const char* when;  // RFC 3339 UTC
  const char* kind;
  base::Duration want;
};

TEST_F(LogManager, TriggerInstants) {
  NextRow rows[] = {
      {"2026-12-16T10:20:05Z", "minute", 6s},
      {"2026-12-16T10:20:30Z", "minute", 41s},
      {"2026-12-16T10:20:00Z", "hourly", 51min + 11s},
      {"2026-12-16T12:00:00Z", "daily", 23h + 11min + 11s},
      {"2026-12-16T09:00:00Z", "weekly", 2h + 11min + 11s},             // Wednesday before 11:11:11
      {"2026-12-16T12:00:00Z", "weekly", 3 * 24h + 23h + 11min + 11s},  // Wednesday after: Sunday
      {"2026-12-20T12:00:00Z", "weekly", 23h + 11min + 11s},            // Sunday after: Monday
      {"2026-12-16T12:00:00Z", "Daily", 0s},
      {"2026-12-16T12:00:00Z", "", 0s},
  };
  for (auto& r : rows) {
    // getNextDuration reads the process clock, so the clock is set for each row. At 12:00 the
    // daily instant 11:11:11 has passed, and the next one is 24 h less 48 min 49 s away, or 23 h
    // 11 min 11 s.
    clock_->Set(*base::ParseRFC3339(r.when));
    EXPECT_EQ(logger::getNextDuration(r.kind), r.want) << r.when << " " << r.kind;
  }
  // Inside the target second the result is slightly negative.
  clock_->Set(*base::ParseRFC3339("2026-12-16T10:20:11.5Z"));
  // Second 11 is not less than second 11, so the target is not moved on: 11 s less 11.5 s gives
  // -500 ms.
  EXPECT_EQ(logger::getNextDuration("minute"), -500ms);
}

// The weekday and the zone belong to the layout, so a text without them is refused, as is the
// empty text an upload record holds while no trigger is set.
TEST_F(LogManager, TriggerTimeTextRoundTrip) {
  auto t = *base::ParseRFC3339("2026-12-16T10:20:05Z");
  EXPECT_EQ(base::FormatTriggerTime(t), "Wed 2026-12-16 10:20:05 UTC");
  EXPECT_EQ(*base::ParseTriggerTime("Wed 2026-12-16 10:20:05 UTC"), t);
  EXPECT_FALSE(base::ParseTriggerTime("2026-12-16 10:20:05"));
  EXPECT_FALSE(base::ParseTriggerTime(""));
}

// The content of a gzip file, read in process (a child process per archive is slow under ASan).
std::string Gunzip(const fs::path& p) {
  // gzopen gives null for a file it cannot open, and the result is then empty. gzread returns 0 at
  // the end and a negative number on error; both end the loop, so a damaged archive shows up as
  // missing text.
  gzFile gz = gzopen(p.c_str(), "rb");
  std::string out;
  char buf[65536];
  int n;
  while (gz && (n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  if (gz) gzclose(gz);
  return out;
}

std::vector<std::string> ZipNames(const fs::path& z) {
  // With -Z1 unzip prints the entry names alone, one to a line, so splitting at newlines gives the
  // list.
  auto r = platform::Run("unzip", {"-Z1", z.string()});
  std::vector<std::string> names;
  std::string cur;
  for (char ch : r->out) {
    if (ch == '\n') {
      names.push_back(cur);
      cur.clear();
    } else {
      cur += ch;
    }
  }
  return names;
}

// Calls logRotate directly, with no routine and no timers, once for each archive type.
TEST_F(LogManager, SchemeOneRotationLeavesEmptyLiveFileAndOneArchive) {
  for (auto type : {logger::ZipCompressionType, logger::GzipCompressionType}) {
    // The clock does not move between the two rounds. If the first round's .zip were still there,
    // the second copy would get a "-1" name instead of the expected one.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto c = Make();
    c->WithLogFileTimeFormat(logger::ServiceLogFileTimeFormat).WithCompressionType(type);
    c->logInitV1();
    logger::Error("before rotation");
    c->logRotate();
    fs::path rotated = dir_ / "talvo_2026-12-16_09-00-00.log";
    fs::path archive = rotated.string() + (type == logger::ZipCompressionType ? ".zip" : ".gz");
    // The archive appears under its name before it is complete. The copy is removed after the
    // archive has been finished, so both conditions together mean it can be read.
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(archive) && !fs::exists(rotated); }))
        << ::testing::PrintToString(Files());
    EXPECT_EQ(fs::file_size(dir_ / "talvo.log"), 0u);
    if (type == logger::ZipCompressionType) {
      EXPECT_EQ(platform::Run("unzip", {"-t", archive.string()})->exit_code, 0);
      EXPECT_EQ(ZipNames(archive), std::vector<std::string>{"talvo_2026-12-16_09-00-00.log"});
      EXPECT_NE(platform::Run("unzip", {"-p", archive.string()})->out.find("before rotation"), std::string::npos);
    } else {
      EXPECT_EQ(platform::Run("gzip", {"-t", archive.string()})->exit_code, 0);
      EXPECT_NE(platform::Run("gzip", {"-dc", archive.string()})->out.find("before rotation"), std::string::npos);
    }
    // Nothing was reopened since the rotation: the line must arrive through the output that was
    // open before the file was emptied.
    logger::Error("after rotation");
    EXPECT_NE(Slurp(dir_ / "talvo.log").find("after rotation"), std::string::npos);
    // Moves the output off the live file before the next round deletes the folder.
    logger::SetOutput(mem_);
  }
}

TEST_F(LogManager, SchemeZeroSwitchesLinkAndArchivesPreviousFile) {
  auto c = Make();
  // The first switch has no previous file, so it makes the dated file and the link but no archive.
  c->logInit();
  fs::path first = dir_ / "talvo_20261216T090000.log";
  EXPECT_TRUE(fs::is_symlink(dir_ / "talvo.log"));
  EXPECT_EQ(fs::read_symlink(dir_ / "talvo.log"), first);
  logger::Error("in the first file");
  // Five seconds give the second file a name of its own without the counter: 090005 instead of
  // 090000.
  clock_->Advance(5s);
  c->logInit();
  fs::path second = dir_ / "talvo_20261216T090005.log";
  EXPECT_EQ(fs::read_symlink(dir_ / "talvo.log"), second);
  EXPECT_EQ(c->GetCurrentLogFilePath(), second.string());
  // Compression runs as a separate task, so logInit returns before the first file has become an
  // archive.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(first.string() + ".zip") && !fs::exists(first); }));
  EXPECT_NE(platform::Run("unzip", {"-p", first.string() + ".zip"})->out.find("in the first file"), std::string::npos);
  EXPECT_TRUE(Logged("logfile created: " + second.string()));
  EXPECT_TRUE(Logged("closing logfile: " + first.string()));
}

// With rotation on, the live file is open when Init returns: the line logged
// right after it (the service logs what it refused of its record there) is
// in the file, not on the standard error the routine has not yet replaced.
TEST_F(LogManager, LineRightAfterInitWithRotationIsInTheLiveFile) {
  for (auto version : {logger::LogRotateVersion1, logger::LogRotateVersion0}) {
    SCOPED_TRACE(version);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto c = Make();
    // With a trigger one hour away no rotation takes place during the case, so the line cannot
    // have moved to another file.
    c->WithLogRotate(true).WithLogRotateVersion(version).WithLogRotateTrigger(1h);
    c->Init();
    logger::Error("right after Init");
    // Under scheme 0 this name is a link, and reading it follows the link to the dated file, so
    // one check serves both schemes.
    EXPECT_NE(Slurp(dir_ / "talvo.log").find("msg=\"right after Init\""), std::string::npos)
        << ::testing::PrintToString(Files());
    for (auto& l : mem_->Lines()) EXPECT_EQ(l.find("right after Init"), std::string::npos) << l;
    StopRotation(c);
    EXPECT_FALSE(c->IsLogRotationRunning());
    logger::SetOutput(mem_);
  }
}

// Each round needs the routine to be waiting before the clock moves, and proof that a check took
// place before the files are looked at.
TEST_F(LogManager, RotationRoutineRotatesBySizeAndStopsWhenSwitchedOff) {
  auto c = Make();
  c->WithLogRotate(true)
      .WithLogRotateVersion(logger::LogRotateVersion1)
      .WithLogRotationSize(200)
      .WithCompressionType(logger::GzipCompressionType)
      .WithLogRotateTrigger(1min);
  c->Init();
  ASSERT_TRUE(WaitUntil([&] { return c->IsLogRotationRunning() && !c->GetCurrentLogFilePath().empty(); }));
  ASSERT_TRUE(WaitUntil([&] { return Logged("Starting Log Rotation V1 routine"); }));
  fs::path live = dir_ / "talvo.log";
  logger::SetLevel(logger::ErrorLevel);  // nothing more is written to the live file meanwhile
  // Exactly the limit: no rotation.
  {
    // Holding the output lock keeps a log line from being written while the size is set, so the
    // file is exactly 200 bytes long.
    auto hold = logger::LockOutput();
    fs::resize_file(live, 200);
  }
  ASSERT_TRUE(clock_->WaitForPending(3));
  clock_->Advance(1min);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard l(c->mu);
    // LastRotateTime is set at each check, rotated or not, so it proves that the routine looked at
    // the file even though nothing changed on disk.
    return c->LogRotationConfig->LastRotateTime == clock_->Now();
  }));
  // The trigger is armed again after the decision, so three waiting timers mean that the check is
  // over and the file list can be trusted to show its outcome.
  ASSERT_TRUE(clock_->WaitForPending(3));
  EXPECT_EQ(Files(), std::vector<std::string>{"talvo.log"});
  // One byte more: rotated at the next check.
  {
    auto hold = logger::LockOutput();
    fs::resize_file(live, 201);
  }
  ASSERT_TRUE(clock_->WaitForPending(3));  // ticker, rotation and clean-up timers
  clock_->Advance(1min);
  ASSERT_TRUE(WaitUntil([&] {
    auto f = Files();
    // While the uncompressed copy is still there the folder holds more than these two names, or no
    // .gz yet, so this waits for the finished archive.
    return f.size() == 2 && f[1].ends_with(".log.gz");
  })) << ::testing::PrintToString(Files());
  // Switching off ends the routine at the next 10 s tick.
  StopRotation(c);
  EXPECT_FALSE(c->IsLogRotationRunning());
  EXPECT_TRUE(Logged("Stopping Log Rotation V1 routine"));
}

// The size limit stays at its 10 MiB default, far above what is written here, which leaves age as
// the sole cause of rotation.
TEST_F(LogManager, RotationRoutineRotatesByAge) {
  auto c = Make();
  c->WithLogRotate(true)
      .WithLogRotateVersion(logger::LogRotateVersion1)
      .WithLogRotationDuration(2h)
      .WithCompressionType(logger::GzipCompressionType)
      .WithLogRotateTrigger(1h);
  c->Init();
  ASSERT_TRUE(WaitUntil([&] { return Logged("Starting Log Rotation V1 routine"); }));
  ASSERT_TRUE(clock_->WaitForPending(3));
  clock_->Advance(1h);  // one hour old: kept
  ASSERT_TRUE(WaitUntil([&] { return Logged("Log Rotate Triggered"); }));
  ASSERT_TRUE(clock_->WaitForPending(3));
  EXPECT_EQ(Files(), std::vector<std::string>{"talvo.log"});
  // Created at 09:00 and checked at 11:00, the file is exactly as old as its 2 h limit, and
  // reaching the limit is enough. The rotated name carries the time of rotation, 110000, not that
  // of creation.
  clock_->Advance(1h);  // two hours old: rotated
  ASSERT_TRUE(WaitUntil([&] {
    auto f = Files();
    return f.size() == 2 && f[1] == "talvo_20261216T110000.log.gz";
  })) << ::testing::PrintToString(Files());
  StopRotation(c);
  EXPECT_FALSE(c->IsLogRotationRunning());
}

// The limit is 5, so the rows stand one below it, on it and two above it; in the last one the two
// oldest files must go.
TEST_F(LogManager, CleanupRemovesOnlyOwnSurplusOldestFirst) {
  struct Row {
    int old_files;
    std::vector<std::string> removed;
  } rows[] = {
      {4, {}},
      {5, {}},
      {7, {"talvo_06.log.zip", "talvo_05.log.zip"}},
  };
  for (auto& row : rows) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::set<std::string> made;
    for (int i = 0; i < row.old_files; ++i) {
      std::string name = fmt::format("talvo_{:02}.log.zip", i);
      TouchOld(name, 48h + std::chrono::hours(i));  // higher i is older
      made.insert(name);
    }
    TouchOld("adapter.log", 30 * 24h);  // another program's file in the folder
    TouchOld("talvo.log", 20 * 24h);    // the live file, old but in use
    auto c = Make();
    c->logInitV1();
    c->WithMaxNumOfLogFiles(5).WithLogCleanupOlderThan(24h).WithLogCleanup(true).WithLogCleanupDuration(1h);
    mem_->Clear();
    // The live file must not be written to, or it would become young and drop out of the search.
    // Init sends the output to it again, hence the second switch below.
    logger::SetOutput(mem_);
    c->Init();
    logger::SetOutput(mem_);
    ASSERT_TRUE(WaitUntil([&] { return Logged("Starting Log Cleanup routine"); }));
    ASSERT_TRUE(WaitForRoutineTicker());
    // Sets off one clean-up pass, whose trigger was set to 1 h above.
    clock_->Advance(1h);
    ASSERT_TRUE(WaitUntil([&] { return Logged("Log Cleanup Triggered"); }));
    std::set<std::string> want = made;
    for (auto& r : row.removed) want.erase(r);
    want.insert("adapter.log");
    want.insert("talvo.log");
    auto same = [&] {
      auto files = Files();
      return std::set<std::string>(files.begin(), files.end()) == want;
    };
    EXPECT_TRUE(WaitUntil(same)) << row.old_files << ::testing::PrintToString(Files());
    // With nothing to remove, the folder matches want before the pass has done its work; this line
    // is what shows that the pass came to its decision.
    if (row.removed.empty()) {
      EXPECT_TRUE(WaitUntil([&] { return Logged("***Found no logfiles eligible for cleanup***"); }));
    }
    StopCleanup(c);
    EXPECT_FALSE(c->IsLogCleanupRunning());
  }
}

TEST_F(LogManager, CleanupSkipsTheLiveFileByName) {
  // All three archives have the same age, so with a limit of 1 two of them go. The case checks the
  // number of files left and that the live one is among them.
  for (int i = 0; i < 3; ++i) TouchOld(fmt::format("talvo_{}.log.zip", i), 48h);
  auto c = Make();
  c->logInitV1();
  logger::SetOutput(mem_);
  c->WithMaxNumOfLogFiles(1).WithLogCleanupOlderThan(24h).WithLogCleanup(true).WithLogCleanupDuration(1h);
  c->Init();
  logger::SetOutput(mem_);
  ASSERT_TRUE(WaitUntil([&] { return Logged("Starting Log Cleanup routine"); }));
  // The routine's first line may have reached the live file before the output
  // went back to memory, and a write makes the file young: it is aged once
  // nothing more is written to it.
  TouchOld("talvo.log", 72h);
  ASSERT_TRUE(WaitForRoutineTicker());
  clock_->Advance(1h);
  ASSERT_TRUE(
      WaitUntil([&] { return Logged("Skipping removing current log file[" + (dir_ / "talvo.log").string() + "]"); }))
      << ::testing::PrintToString(mem_->Lines());
  // The live file stays, and so does the newest archive.
  EXPECT_TRUE(WaitUntil([&] { return Files().size() == 2u; })) << ::testing::PrintToString(Files());
  EXPECT_TRUE(fs::exists(dir_ / "talvo.log"));
  StopCleanup(c);
}

// The rows are a saved trigger still ahead, one already missed, one that does not parse and one
// that is empty; the last two fall back to the full period of 24 h.
TEST_F(LogManager, UploadWaitsForSavedTriggerOrTenSecondsWhenMissed) {
  struct Row {
    std::string saved;
    base::Duration first_wait;
    const char* line;
  } rows[] = {
      {base::FormatTriggerTime(kWed0900 + 1h), 1h, "currentime["},
      {base::FormatTriggerTime(kWed0900 - 1h), 10s,
       "auto log upload trigger was missed, trying log upload after 10s"},
      {"not a time", 24h, "StartPeriodicLogUpload: Failed to parse NextTriggerTimer ERROR: "},
      {"", 24h, "Starting Periodic Log Upload routine every 24h0m0s"},
  };
  for (auto& row : rows) {
    clock_->Set(kWed0900);
    mem_->Clear();
    auto c = Make();
    std::atomic<int> uploads{0};
    // The function captures a local of this loop by reference, so the routine has to end before
    // the round does; the wait after switching auto off sees to that.
    c->WithLogUploadFunc([&] {
      ++uploads;
      return base::Status(base::Fail(base::Error::New("collector down")));
    });
    // Set without the lock because no routine is running yet for this record.
    c->LogUploadConfig->NextTriggerTime = row.saved;
    c->uploadStartPoll = 1ms;
    c->WithLogUploadAuto(true);
    c->Init();
    EXPECT_TRUE(c->IsLogUploaderRunning());
    EXPECT_TRUE(Logged(row.line)) << row.line;
    // Stops one second short of the expected trigger to show that the upload does not come early;
    // for the 10 s row that is after 9 s.
    clock_->Advance(row.first_wait - 1s);
    EXPECT_EQ(clock_->NextDeadline(), clock_->Now() + 1s) << row.saved << ": the upload timer is no longer waiting";
    EXPECT_EQ(uploads.load(), 0) << row.saved;
    clock_->Advance(1s);
    ASSERT_TRUE(WaitUntil([&] { return uploads.load() == 1; })) << row.saved;
    ASSERT_TRUE(WaitUntil([&] { return Logged("logUploadFunc returned ERROR: collector down"); }));
    ASSERT_TRUE(WaitUntil([&] { return Logged("Resetting AutoLogUpload Timer with duration 24h0m0s"); }));
    ASSERT_TRUE(WaitUntil([&] {
      // The next trigger counts from the moment this one fired, even though the upload returned an
      // error: a first wait of 10 s gives 09:00:10 on the following day.
      return Locked(*c, [&] { return c->LogUploadConfig->NextTriggerTime; }) ==
             base::FormatTriggerTime(kWed0900 + row.first_wait + 24h);
    }));
    EXPECT_EQ(Locked(*c, [&] { return c->LogUploadConfig->LastTriggerTime; }),
              base::FormatTriggerTime(kWed0900 + row.first_wait));
    clock_->Advance(24h);
    ASSERT_TRUE(WaitUntil([&] { return uploads.load() == 2; }));
    // Auto off: both texts emptied, the routine ends.
    c->WithLogUploadAuto(false);
    c->Init();
    ASSERT_TRUE(WaitUntil([&] { return !c->IsLogUploaderRunning(); }));
    EXPECT_EQ(Locked(*c, [&] { return c->LogUploadConfig->NextTriggerTime; }), "");
    EXPECT_TRUE(Logged("Periodic Log Upload routine stopped"));
  }
}

TEST_F(LogManager, UploadActionThatFailsIsGuardedAndTheScheduleGoesOn) {
  auto c = Make();
  std::atomic<int> calls{0};
  c->WithLogUploadFunc([&]() -> base::Status {
    ++calls;
    // Throws instead of returning an error, so it is the guard around the call that is tested here
    // and not the handling of a failed status.
    throw std::runtime_error("upload blew up");
  });
  c->uploadStartPoll = 1ms;
  c->WithLogUploadAuto(true);
  c->Init();
  logger::SetOutput(mem_);
  ASSERT_TRUE(c->IsLogUploaderRunning());
  for (int round = 1; round <= 2; ++round) {
    clock_->Advance(24h);
    ASSERT_TRUE(WaitUntil([&] { return calls.load() == round; }));
    // The routine re-arms its timer before the next day is simulated.
    ASSERT_TRUE(WaitUntil([&] {
      return Locked(*c, [&] { return c->LogUploadConfig->NextTriggerTime; }) ==
             base::FormatTriggerTime(clock_->Now() + 24h);
    }));
  }
  // Each round's crash report has ended (its last line reads the clock too).
  ASSERT_TRUE(WaitUntil([&] {
    const auto lines = mem_->Lines();
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.find("mustRecover: true") != std::string::npos; }) == 2;
  }));
  EXPECT_TRUE(Logged("HandleCrash: upload blew up"));
  EXPECT_TRUE(c->IsLogUploaderRunning());
  // The function refers to the local counter, so the routine is stopped and its end awaited before
  // the case returns.
  c->StopPeriodicLogUpload();
  ASSERT_TRUE(WaitUntil([&] { return !c->IsLogUploaderRunning(); }));
}

// A new period is first noted by WithLogUploadDurationSec and takes effect when
// EnableAutoLogUpload is called; the two steps are checked one after the other.
TEST_F(LogManager, UploadPeriodChangeRearmsFromNow) {
  auto c = Make();
  std::atomic<int> uploads{0};
  c->WithLogUploadFunc([&] {
    ++uploads;
    return base::Status{};
  });
  c->uploadStartPoll = 1ms;
  c->WithLogUploadAuto(true);
  c->Init();
  logger::SetOutput(mem_);
  ASSERT_TRUE(c->IsLogUploaderRunning());
  mem_->Clear();
  // Zero and negative periods are ignored without a log line, which the empty memory output shows.
  c->WithLogUploadDurationSec(0).WithLogUploadDurationSec(-5);
  EXPECT_TRUE(mem_->Lines().empty());
  c->WithLogUploadDurationSec(86400);
  EXPECT_EQ(mem_->Lines().size(), 1u);  // only the debug line
  clock_->Advance(1h);
  c->WithLogUploadDurationSec(600);
  EXPECT_TRUE(Logged("LogUpload Timer reset required, current[86400], new[600]"));
  // The new wait counts from the present time, 10:00, and not from the start at 09:00: with 600 s
  // the next upload is due at 10:10.
  c->EnableAutoLogUpload();
  EXPECT_TRUE(Logged("Resetting log upload duration to 600s"));
  EXPECT_EQ(Locked(*c, [&] { return c->LogUploadConfig->NextTriggerTime; }),
            base::FormatTriggerTime(kWed0900 + 1h + 10min));
  clock_->Advance(10min);
  ASSERT_TRUE(WaitUntil([&] { return uploads.load() == 1; }));
  c->StopPeriodicLogUpload();
  ASSERT_TRUE(WaitUntil([&] { return !c->IsLogUploaderRunning(); }));
}

TEST_F(LogManager, NoLineLostWhileEightThreadsLogDuringRotations) {
  auto c = Make();
  c->WithCompressionType(logger::GzipCompressionType);
  c->logInitV1();
  // The writers log at error level, so their lines pass while the manager's own info lines are
  // kept out of the files.
  logger::SetLevel(logger::ErrorLevel);
  constexpr int kThreads = 8, kLines = 1500;
  std::atomic<int> done{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        logger::Errorf("w{} n{}", t, i);
        // Short pauses spread the writing out, so that it overlaps with many rotations instead of
        // finishing before the first few.
        if (i % 16 == 0) std::this_thread::sleep_for(100us);
      }
      ++done;
    });
  }
  // Rotate while the writers run, and at least 100 times.
  int rotations = 0;
  // Goes on until the writers are done and 100 rotations have been made, whichever comes later.
  // The clock stands still, so the copies share one time stamp and the counter in rotatedName has
  // to keep them apart.
  while (done.load() < kThreads || rotations < 100) {
    c->logRotate();
    ++rotations;
    std::this_thread::sleep_for(200us);
  }
  for (auto& w : writers) w.join();
  const int written = kThreads * kLines;
  // Every copy is archived and removed by its task.
  ASSERT_TRUE(WaitUntil(
      [&] {
        // A file that is neither the live one nor a .gz is a copy whose task has not finished;
        // reading before then could miss its lines or count them twice.
        for (auto& f : Files())
          if (f != "talvo.log" && !f.ends_with(".gz")) return false;
        return true;
      },
      10000ms));
  std::string all = Slurp(dir_ / "talvo.log");
  int archives = 0;
  for (auto& f : Files()) {
    if (!f.ends_with(".gz")) continue;
    ++archives;
    all += Gunzip(dir_ / f);
  }
  // A rotation of an empty live file makes an archive too, so the numbers must match exactly; two
  // rotations sharing a name would leave fewer archives.
  EXPECT_EQ(archives, rotations);
  int lines = 0;
  std::set<std::string> seen;
  std::size_t start = 0;
  while (start < all.size()) {
    auto nl = all.find('\n', start);
    std::string line = all.substr(start, nl - start);
    start = nl + 1;
    std::string msg;
    // Picks out the writers' lines by thread and number, so other lines in the files do not affect
    // the count.
    if (RE2::PartialMatch(line, R"re(msg="(w\d n\d+)")re", &msg)) {
      ++lines;
      seen.insert(msg);
    }
  }
  // The two counts together mean that each of the 8 * 1500 = 12000 lines is there exactly once: a
  // lost line lowers the distinct count, and a line copied twice raises the total.
  EXPECT_EQ(lines, written);
  EXPECT_EQ(static_cast<int>(seen.size()), written);
}

}  // namespace
