/*
 * Exercises the stored configuration from outside: a file is placed in a scratch folder, read into
 * a `UserConfig`, changed through `With` or the setters, and the file on disk is examined again.
 * Each test builds its own `Dir` first and hands its path to the record, so no state passes
 * between tests through the file. A plain setter changes memory alone, while `updateConfig`,
 * `SetTalvoServer`, a flagged `CheckResetService` and the log upload hook also write, and the
 * tests tell the two apart by `Writes()` or by rereading the file. The last two tests put the
 * write path under load, from eight threads and from a process killed in mid-loop.
 */
#include "talue/common/userconfig.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "common/utils/logger/log.h"
#include "common/utils/logger/testing/log_capture.h"
#include "common/utils/logger/logger.h"
#include "platform/registry.h"
#include "talue/common/hooks.h"
#include "talue/common/upgrade.h"

namespace fs = std::filesystem;
using tcommon::UserConfig;

namespace {

// A scratch folder that lives as long as one test. The constructor does not create `conf`; it
// appears through `Write` or through the record itself. CORVANTA_REGISTRY is set for the whole
// process and stays set afterwards, so the newest `Dir` decides its value.
struct Dir {
  fs::path root;
  Dir() {
    // mkdtemp replaces the X's in place, so the template must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/corvanta-userconf-XXXXXX";
    root = ::mkdtemp(tmpl);
    ::setenv("CORVANTA_REGISTRY", (root / "hive.json").c_str(), 1);
  }
  ~Dir() {
    std::error_code ec;
    // Owner rights are given back first, as remove_all could not empty a `conf` folder that had
    // lost them. Both calls take an error code, so a missing folder does not throw out of the
    // destructor.
    fs::permissions(root / "conf", fs::perms::owner_all, ec);
    fs::remove_all(root, ec);
  }
  std::string Conf() const { return (root / "conf/talclient.conf").string(); }
  void Write(const std::string& text) const {
    fs::create_directories(root / "conf");
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // text is on disk before the caller goes on.
    std::ofstream(Conf()) << text;
  }
  // Parses the file anew on each call, so a check sees what the last write stored and not the
  // record in memory.
  base::Json Read() const {
    std::ifstream in(Conf());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return base::Json::parse(text);
  }
  // The raw text, for checks that parsing would hide, such as a line break or a half-written
  // record.
  std::string Text() const {
    std::ifstream in(Conf());
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
};

// The keys of a record with nothing set. `logger_config`, `tpm_config`, `upgrade_config` and
// `always_connected_config` are missing because they are left out when absent, whereas
// `speed_lat_test_config` is written as null and so stays. The comparison is order-sensitive: a
// new field that is written even when unset needs its key here, at its place in the file.
const std::vector<std::string> kKeyOrder = {"workspace",
                                            "username",
                                            "servername",
                                            "loglevel",
                                            "logfile",
                                            "id",
                                            "user_disconnected",
                                            "connected",
                                            "ipv6",
                                            "always_on",
                                            "always_connected",
                                            "enable_user_certs",
                                            "enable_auto_log_upload",
                                            "reset_service",
                                            "last_connected_server",
                                            "auto_upload_log_status",
                                            "EnableIkeExtSvc",
                                            "uninstallcode",
                                            "enable_hrot",
                                            "allow_lan_traffic",
                                            "devposurl",
                                            "tun_mtu",
                                            "speed_lat_test_config"};

TEST(UserConfig, EmptyRecordWritesEveryKeyInOrderOnOneLineMode0600) {
  Dir d;
  UserConfig c(d.Conf());
  ASSERT_TRUE(c.ReadConfig());
  EXPECT_TRUE(fs::exists(d.Conf()));  // created empty
  ASSERT_TRUE(c.updateConfig());
  std::string text = d.Text();
  EXPECT_EQ(text.find('\n'), std::string::npos);
  std::vector<std::string> keys;
  // Held in a named variable because items() refers to the object it was called on; a temporary in
  // the loop header could be gone before the first pass.
  const base::Json stored = d.Read();
  for (auto& [k, v] : stored.items()) keys.push_back(k);
  EXPECT_EQ(keys, kKeyOrder);
  EXPECT_TRUE(d.Read()["speed_lat_test_config"].is_null());
  struct stat st;
  ASSERT_EQ(::stat(d.Conf().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Each case goes the full way round: stored text, `ReadConfig`, `updateConfig`, then `check` on
// the rewritten file. The checks therefore show reading and writing together, not the record in
// between.
TEST(UserConfig, StoredFilesAndWhatTheFirstWriteHolds) {
  struct Case {
    std::string name, stored;
    std::function<void(const base::Json&)> check;
  };
  const Case cases[] = {
      {"key case", R"({"Workspace":"acme","USERNAME":"bob"})",
       [](const base::Json& j) {
         // Keys are matched without regard to case but written back in their one fixed spelling,
         // so the old spelling disappears with the first write.
         EXPECT_EQ(j["workspace"], "acme");
         EXPECT_EQ(j["username"], "bob");
         EXPECT_FALSE(j.contains("Workspace"));
       }},
      {"wrong type skipped", R"({"workspace":5,"username":"bob","connected":"yes","tun_mtu":1400})",
       [](const base::Json& j) {
         // A value of the wrong type leaves its field at the default and does not stop the read:
         // `username` and `tun_mtu` from the same object still arrive.
         EXPECT_EQ(j["workspace"], "");
         EXPECT_EQ(j["username"], "bob");
         EXPECT_EQ(j["connected"], false);
         EXPECT_EQ(j["tun_mtu"], 1400);
       }},
      {"unknown keys ignored", R"({"nothing":1,"id":"imsi-001010000000001"})",
       [](const base::Json& j) {
         EXPECT_FALSE(j.contains("nothing"));
         EXPECT_EQ(j["id"], "imsi-001010000000001");
       }},
      {"always_connected follows the rules' flag", R"({"always_connected":true})",
       [](const base::Json& j) { EXPECT_EQ(j["always_connected"], false); }},
      {"uninstall code never written", R"({"uninstallcode":4321})",
       [](const base::Json& j) { EXPECT_EQ(j["uninstallcode"], 0); }},
      {"tpm setting kept", R"({"tpm_config":{"enabled":true,"pcrs":[7],"handle1":"0x81000001","handle2":""}})",
       [](const base::Json& j) {
         EXPECT_EQ(j["tpm_config"]["enabled"], true);
         EXPECT_EQ(j["tpm_config"]["pcrs"], base::Json::array({7}));
       }},
      {"nested records of other parts kept",
       R"({"speed_lat_test_config":{"speed_test_interval":5},"always_connected_config":{"duration_sec":60,"vpn_check":true}})",
       [](const base::Json& j) {
         EXPECT_EQ(j["speed_lat_test_config"]["speed_test_interval"], 5);
         EXPECT_EQ(j["always_connected_config"]["duration_sec"], 60);
       }},
      {"upgrade settings kept", R"({"upgrade_config":{"version_check":true,"auto":true,"duration_sec":3600}})",
       [](const base::Json& j) {
         EXPECT_EQ(j["upgrade_config"]["duration_sec"], 3600);
         EXPECT_EQ(j["upgrade_config"]["auto"], true);
       }},
      {"logger settings without rotation taken as absent",
       R"({"logger_config":{"log_dir":"/x","log_rotation_config":null}})",
       [](const base::Json& j) { EXPECT_FALSE(j.contains("logger_config")); }},
      {"empty file", "", [](const base::Json& j) { EXPECT_EQ(j["workspace"], ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dir d;
    d.Write(c.stored);
    UserConfig uc(d.Conf());
    ASSERT_TRUE(uc.ReadConfig());
    // Just one case contains 4321, and there the code must be nonzero in memory after the read.
    // This proves that the 0 found in the file later comes from the writing side and not from a
    // skipped key.
    EXPECT_EQ(uc.With([](auto& r) { return r.UnInstallCode; }) != 0, c.stored.find("4321") != std::string::npos);
    ASSERT_TRUE(uc.updateConfig());
    c.check(d.Read());
    // Wrong types, unknown keys and even an empty file count as decodable, so no copy is set
    // aside.
    EXPECT_FALSE(fs::exists(d.Conf() + ".bad"));
  }
}

TEST(UserConfig, UndecodableFileIsKeptAsBad) {
  Dir d;
  d.Write("{not json");
  UserConfig uc(d.Conf());
  // The read still succeeds on text that is not JSON; the record keeps its defaults, and the next
  // write puts a complete record in place of the damaged text.
  ASSERT_TRUE(uc.ReadConfig());
  ASSERT_TRUE(uc.updateConfig());
  std::ifstream bad(d.Conf() + ".bad");
  std::string kept((std::istreambuf_iterator<char>(bad)), {});
  EXPECT_EQ(kept, "{not json");
  EXPECT_EQ(d.Read()["always_on"], false);
}

// A number out of its field's range (a hand-edited or damaged file) is
// refused field by field: the field keeps its value, the others are read,
// and the refusal is a notice that the service logs once its log is open.
TEST(UserConfig, NumbersOutOfRangeAreRefusedFieldByField) {
  // `notices` holds fragments to search for, not whole lines, so a case can name just the part
  // that matters to it.
  struct Case {
    std::string stored;
    int64_t logLevel;
    uint32_t mtu;
    std::vector<std::string> notices;  // one line each, in order
  };
  // The `tun_mtu` values sit where a careless conversion to 32 bits would mislead: -1 would wrap
  // to 4294967295, and 4294967296 would become 0, which is accepted. 0 passes although it lies
  // outside 576..65535, and 1400.0 counts as whole while 1400.5 does not. With `loglevel` 7 and
  // `tun_mtu` -5 there are two notices, `loglevel` first.
  const Case cases[] = {
      {R"({"tun_mtu":-1,"workspace":"acme"})", 0, 0, {"tun_mtu = -1 is out of its range 576..65535; 0 kept"}},
      {R"({"tun_mtu":4294967295})", 0, 0, {"tun_mtu = 4294967295 is out of its range"}},
      {R"({"tun_mtu":4294967296})", 0, 0, {"tun_mtu = 4294967296 is out of its range"}},
      {R"({"tun_mtu":100})", 0, 0, {"tun_mtu = 100 is out of its range"}},
      {R"({"tun_mtu":1400.5})", 0, 0, {"tun_mtu = 1400.5 is not a whole number"}},
      {R"({"tun_mtu":1400.0,"loglevel":6})", 6, 1400, {}},
      {R"({"tun_mtu":0,"loglevel":0})", 0, 0, {}},
      {R"({"loglevel":-1,"tun_mtu":1300})", 0, 1300, {"loglevel = -1 is out of its range 0..6; 0 kept"}},
      {R"({"loglevel":7,"tun_mtu":-5})", 0, 0, {"loglevel = 7 is out of its range", "tun_mtu = -5"}},
      {R"({"loglevel":"4"})", 0, 0, {"loglevel = \"4\" is not a whole number"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    Dir d;
    d.Write(c.stored);
    UserConfig uc(d.Conf());
    {
      // The enclosing block closes this capture before the second one opens, so the lines of
      // `ReadConfig` and those of `LogReadNotices` are counted apart.
      logger::testing::LogCapture log;
      ASSERT_TRUE(uc.ReadConfig());
      auto lines = log.With("Configuration field");
      // Equal counts also catch a notice too many, as for `tun_mtu` 0, where none may appear.
      ASSERT_EQ(lines.size(), c.notices.size());
      for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_NE(logger::testing::MessageOf(lines[i]).find(c.notices[i]), std::string::npos) << lines[i];
    }
    EXPECT_EQ(uc.With([](auto& r) { return r.LogLevel; }), c.logLevel);
    EXPECT_EQ(uc.GetTunMtu(), c.mtu);
    if (c.stored.find("acme") != std::string::npos) {
      EXPECT_EQ(uc.CurrentWorkspace(), "acme");
    }
    logger::testing::LogCapture log;
    uc.LogReadNotices();
    uc.LogReadNotices();  // once only
    // The total over both calls: two refused fields give 2 lines, not 4, because the first call
    // empties the list.
    EXPECT_EQ(log.LinesAt("error").size(), c.notices.size());
  }
}

// The notice of a file that does not decode, too, waits for the service log.
TEST(UserConfig, UndecodableFileNoticeIsKeptForTheLog) {
  Dir d;
  d.Write("{not json");
  UserConfig uc(d.Conf());
  ASSERT_TRUE(uc.ReadConfig());
  // Opened after `ReadConfig`, so the line counted below can come from `LogReadNotices` alone.
  logger::testing::LogCapture log;
  uc.LogReadNotices();
  auto lines = log.LinesAt("error");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(logger::testing::MessageOf(lines[0]).find("does not decode; kept as " + d.Conf() + ".bad (saved)"),
            std::string::npos);
}

// The mode is set by chmod after the file is made, since the umask would otherwise decide it. The
// write replaces the file by rename, so the result carries the mode of the new file and not 0644.
TEST(UserConfig, LooseModeOfAnOlderFileIsTightened) {
  Dir d;
  d.Write(R"({"id":"imsi-1"})");
  ::chmod(d.Conf().c_str(), 0644);
  UserConfig uc(d.Conf());
  ASSERT_TRUE(uc.ReadConfig());
  ASSERT_TRUE(uc.updateConfig());
  struct stat st;
  ASSERT_EQ(::stat(d.Conf().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(UserConfig, WriteIntoReadOnlyFolderFailsAndKeepsOldContent) {
  Dir d;
  d.Write(R"({"workspace":"old"})");
  UserConfig uc(d.Conf());
  ASSERT_TRUE(uc.ReadConfig());
  // Changes memory only; without an `updateConfig` on this record the file keeps "old".
  uc.With([](auto& r) { r.Workspace = "new"; });
  // A folder where the temporary file would go makes every write fail, as a
  // read-only folder does for a user other than root.
  UserConfig blocked((d.root / "conf/sub/talclient.conf").string());
  fs::create_directories(d.root / "conf");
  // With a regular file at `conf/sub`, no path below it can be created, and that holds for root as
  // well, whom folder permissions would not stop.
  std::ofstream(d.root / "conf/sub") << "a file, not a folder";
  auto st = blocked.updateConfig();
  ASSERT_FALSE(st);
  // rfind with position 0 matches at the start or not at all, so this tests for a prefix; the
  // system's reason after it may vary.
  EXPECT_EQ(st.error().Text().rfind("Failed to write to config ERROR: ", 0), 0u) << st.error().Text();
  EXPECT_EQ(d.Read()["workspace"], "old");
}

TEST(UserConfig, ConfigerSlotsAndWrites) {
  Dir d;
  UserConfig uc(d.Conf());
  ASSERT_TRUE(uc.ReadConfig());
  uc.With([](auto& r) {
    r.Supi = "imsi-9";
    r.Workspace = "ws";
    r.UserName = "u";
    r.LastConnectedServer = "edge-1";
  });
  // One row per slot: `call` acts, `check` looks at the result, and `writes` is how much
  // `Writes()` must grow. A 0 on a setter fixes the rule that its caller has to call
  // `UpdateConfig` to store the change.
  struct Slot {
    std::string name;
    std::function<void()> call;
    std::function<bool()> check;
    int writes;
  };
  const Slot slots[] = {
      {"AddTrustPathRoutesStatus", [] {}, [&] { return !uc.AddTrustPathRoutesStatus(); }, 0},
      {"CurrentSupi", [] {}, [&] { return uc.CurrentSupi() == "imsi-9"; }, 0},
      {"CurrentWorkspace", [] {}, [&] { return uc.CurrentWorkspace() == "ws"; }, 0},
      {"GetAlwaysConnectedConfig", [] {}, [&] { return uc.GetAlwaysConnectedConfig() == nullptr; }, 0},
      {"GetServiceName", [] {}, [&] { return uc.GetServiceName().empty(); }, 0},
      {"GetServiceResetFunc", [] {}, [&] { return !uc.GetServiceResetFunc(); }, 0},
      {"GetSpeedLatTestConfig", [] {}, [&] { return uc.GetSpeedLatTestConfig() == nullptr; }, 0},
      {"GetUsername", [] {}, [&] { return uc.GetUsername() == "u"; }, 0},
      {"HandleResetServiceFlag", [&] { uc.HandleResetServiceFlag(true); },
       [&] { return uc.With([](auto& r) { return r.ResetService; }); }, 0},
      {"IsVPNConnected", [] {}, [&] { return !uc.IsVPNConnected(); }, 0},
      {"LastRecentConnectedServer", [] {}, [&] { return uc.LastRecentConnectedServer() == "edge-1"; }, 0},
      {"SetTalvoServer", [&] { uc.SetTalvoServer("edge-2"); }, [&] { return uc.GetTalvoServer() == "edge-2"; }, 1},
      {"SetTunMtu", [&] { uc.SetTunMtu(1300); }, [&] { return uc.GetTunMtu() == 1300; }, 0},
      {"UpdateAllowLanTraffic", [&] { uc.UpdateAllowLanTraffic(true); }, [&] { return uc.IsAllowLanTraffic(); }, 0},
      {"UpdateAutoUploadLogStatus", [&] { uc.UpdateAutoUploadLogStatus(true); },
       [&] { return uc.With([](auto& r) { return r.AutoUploadLogStatus; }); }, 0},
      {"UpdateConfig", [&] { (void)uc.UpdateConfig(); }, [] { return true; }, 1},
      {"UpdateDevPosUrl", [&] { uc.UpdateDevPosUrl("https://p"); },
       [&] { return uc.With([](auto& r) { return r.DevPosUrl; }) == "https://p"; }, 0},
      {"UpdateHrotFlag", [&] { uc.UpdateHrotFlag(true); },
       [&] { return uc.With([](auto& r) { return r.EnableHROT; }); }, 0},
      {"UpdateIkeServiceFlag", [&] { uc.UpdateIkeServiceFlag(true); },
       [&] { return uc.With([](auto& r) { return r.EnableIkeExtSvc; }); }, 0},
      {"UpdateUninstallCode", [&] { uc.UpdateUninstallCode(77); },
       [&] { return uc.With([](auto& r) { return r.UnInstallCode; }) == 77u; }, 0},
      {"HandleAlwaysConnectedFlag without settings", [&] { uc.HandleAlwaysConnectedFlag(true); }, [] { return true; },
       0},
  };
  // The rows share one record and run in order, so a value set by one row is still there for the
  // next. `Writes()` is compared as a difference for that reason.
  for (const auto& s : slots) {
    SCOPED_TRACE(s.name);
    auto before = uc.Writes();
    s.call();
    EXPECT_TRUE(s.check());
    EXPECT_EQ(uc.Writes() - before, static_cast<uint64_t>(s.writes));
  }
  EXPECT_EQ(d.Read()["uninstallcode"], 0);
  // Stored by the `SetTalvoServer` row's own write and kept by the later `UpdateConfig` row.
  EXPECT_EQ(d.Read()["servername"], "edge-2");
}

TEST(UserConfig, CheckResetServiceResetsOnlyWhenFlagged) {
  Dir d;
  UserConfig uc(d.Conf());
  ASSERT_TRUE(uc.ReadConfig());
  int resets = 0;
  uc.SetResetAllSvcFunc([&] { ++resets; });
  uc.With([](auto& r) { r.UserDisconnected = true; });
  uc.CheckResetService();
  // The disconnect mark alone triggers nothing: without the reset flag there is neither a reset
  // nor a write.
  EXPECT_EQ(resets, 0);
  EXPECT_EQ(uc.Writes(), 0u);
  uc.HandleResetServiceFlag(true);
  // The user's disconnect outlives the reset: the restart does not connect.
  uc.CheckResetService();
  EXPECT_EQ(resets, 1);
  // No `updateConfig` is called here, so these values were written by `CheckResetService` itself.
  // `connected` is stored as the opposite of `user_disconnected`: true gives false here, and false
  // gives true in the second round.
  auto j = d.Read();
  EXPECT_EQ(j["connected"], false);
  EXPECT_EQ(j["user_disconnected"], true);
  EXPECT_EQ(j["reset_service"], true);
  // Without it the restarted service connects again.
  uc.With([](auto& r) { r.UserDisconnected = false; });
  // Resets again without the flag being raised anew, as the first reset leaves `reset_service`
  // true.
  uc.CheckResetService();
  EXPECT_EQ(resets, 2);
  j = d.Read();
  EXPECT_EQ(j["connected"], true);
  EXPECT_EQ(j["user_disconnected"], false);
}

TEST(UserConfig, LogUploadHookDumpsAndMarksTheStatus) {
  Dir d;
  UserConfig uc(d.Conf());
  ASSERT_TRUE(uc.ReadConfig());
  int dumps = 0;
  uc.SetDumpRouteAndDnsFunc([&] { ++dumps; });
  // The first pair of parentheses fetches the hook, the second runs it. The hook stores the status
  // itself, which is why the file can be checked without a further write.
  ASSERT_TRUE(uc.GetLogUploaderFunc()());
  EXPECT_EQ(dumps, 1);
  EXPECT_EQ(d.Read()["auto_upload_log_status"], true);
}

TEST(UserConfig, UninstallValueFromTheRegistry) {
  Dir d;
  // `Dir` has just pointed CORVANTA_REGISTRY at a hive.json in a new folder, so the value does not
  // exist yet and reads as an empty string.
  EXPECT_EQ(tcommon::checkUninstallRegistry(), "");
  ASSERT_TRUE(platform::registry::SetString(tcommon::kSessionEnvKey, tcommon::kUninstallingValue, "true"));
  EXPECT_EQ(tcommon::checkUninstallRegistry(), "true");
}

TEST(UserConfig, SettersAndWritesFromEightThreads) {
  Dir d;
  UserConfig uc(d.Conf());
  ASSERT_TRUE(uc.ReadConfig());
  std::vector<std::thread> ts;
  // `i` is captured by value, since the loop changes it while the threads run; the rest is shared
  // by reference and outlives them through the join below.
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      for (int n = 0; n < 20; ++n) {
        uc.SetTunMtu(1200 + i);
        uc.UpdateDevPosUrl("https://p/" + std::to_string(i));
        uc.UpdateHrotFlag(n % 2);
        // A failed ASSERT leaves this thread's lambda only, not the test; the other threads carry
        // on and the final count then falls short.
        ASSERT_TRUE(uc.UpdateConfig());
        // Other threads may be writing at this moment. The text must still parse, because a rename
        // swaps whole files and a reader sees either the old one or the new one.
        auto j = base::ParseJson(d.Text());
        ASSERT_TRUE(j) << d.Text();
      }
    });
  for (auto& t : ts) t.join();
  // 8 threads times 20 rounds, one write each; the setters add none. The count is final because
  // all threads are joined.
  EXPECT_EQ(uc.Writes(), 160u);
}

// A child writes the record in a loop and is killed at random moments: the
// file always holds one complete record.
TEST(UserConfig, KilledWriterNeverLeavesAHalfFile) {
  Dir d;
  // The fixed seed repeats the same delays in each run, though where a kill lands still depends on
  // scheduling.
  std::mt19937 rng(11);
  for (int round = 0; round < 50; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child must not leave this block: its loop has no exit, so it neither runs the parent's
    // code below nor removes the shared folder through `Dir`'s destructor. SIGKILL ends it without
    // any cleanup.
    if (pid == 0) {
      logger::SetLevel(logger::ErrorLevel);
      // No `ReadConfig` here: it would create a missing file empty, and a kill right after that
      // would leave text that does not parse.
      UserConfig uc(d.Conf());
      uc.With([](auto& r) {
        // The long value makes the record several thousand bytes, which gives a kill more chance
        // to land inside a write.
        r.Workspace = std::string(4000, 'w');
        r.Supi = "imsi-001010000000001";
      });
      for (uint32_t n = 0;; ++n) {
        uc.SetTunMtu(n);
        (void)uc.updateConfig();
      }
    }
    // Waits 200 to 3199 microseconds, so kills fall both before the first rename and during later
    // writes.
    std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 3000));
    ::kill(pid, SIGKILL);
    // kill only sends the signal; waitpid makes sure the child has ended before the file is read,
    // and reaps it.
    int st;
    ::waitpid(pid, &st, 0);
    // The folder is kept across rounds, so once any child has completed a rename, each later round
    // is checked.
    if (!fs::exists(d.Conf())) continue;  // killed before its first rename
    auto j = base::ParseJson(d.Text());
    ASSERT_TRUE(j) << "round " << round;
    EXPECT_EQ((*j)["id"], "imsi-001010000000001");
    // The last key this record writes, so its presence shows that the text reaches its end.
    EXPECT_TRUE(j->contains("speed_lat_test_config"));
  }
}

}  // namespace
