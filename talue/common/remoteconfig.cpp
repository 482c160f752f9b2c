/*
 * Fetches the client configuration, from a local file or the client service, and merges it into
 * the shared record common::remoteConfig. A "v2" fetch first compares the user's public address
 * with the stored one and reports a change, so that the request carries the location known after
 * the report. An answer replaces the record only if the whole of it decodes. Log settings and the
 * default exclude list are then applied by background tasks, which are counted so that tests can
 * wait for them. A periodic loop repeats the fetch and retries sooner while no server list is
 * held.
 */
#include "talue/common/remoteconfig.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/base/gofmt.h"
#include "common/utils/crash.h"
#include "common/utils/logger/log.h"
#include "common/utils/logger/logger.h"
#include "talue/common/clientrules.h"
#include "talue/common/hooks.h"
#include "talue/common/notifychan.h"
#include "ueapp/app/useraccess.h"
#include "ueapp/common/cloud.h"

namespace tcommon {

common::Shared<std::string> LocalConfig;
common::Shared<std::string> LocalConfigPath;
common::Shared<std::string> UserIpEchoUrl{kDefaultUserIpEchoUrl};
// Replaceable, so a test or another caller can supply its own report. doConfigV2 treats an empty
// function as a failed report and still sends its request.
common::Shared<std::function<base::Status()>> LogUserAccessFunc{
    std::function<base::Status()>([] { return app::LogUserAccess(); })};

namespace {

// Tasks started by fetches, so tests can wait for them.
std::mutex tasksMu;
std::condition_variable tasksCv;
// Guarded by tasksMu. Zero means that every task started so far has ended.
int tasksRunning = 0;
// Whether any answer so far carried an "exclude_list" object (an empty one
// counts: the default task then applies an empty list).
std::atomic<bool> excludeListHeld{false};

// The count is raised before the thread starts. A caller that waits right after a fetch therefore
// cannot see zero while its task is still about to run.
void StartTask(std::function<void()> fn) {
  {
    std::lock_guard l(tasksMu);
    ++tasksRunning;
  }
  utils::GoGuarded([fn = std::move(fn)] {
    // fn has a guard of its own so that a failure inside it does not skip the decrement below; a
    // lost decrement would make every later WaitRemoteConfigTasks time out.
    utils::Guarded(true, fn);
    std::lock_guard l(tasksMu);
    --tasksRunning;
    tasksCv.notify_all();
  });
}

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold for bytes above 127.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Accepts the text only as a whole: "-3.25" gives -3.25, while "12.5N" and the empty text give 0.
// The result cannot tell a real 0 from an unreadable value.
double ParseFloatOrZero(const std::string& s) {
  if (s.empty()) return 0;
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  if (!end || *end != '\0') return 0;
  return d;
}

// Both settings must be filled in. "false" in any letter case turns the override off; any other
// text turns it on.
bool LocalOverride() {
  std::string lc = LocalConfig.Get();
  return !lc.empty() && strcasecmp(lc.c_str(), "false") != 0 && !LocalConfigPath.Get().empty();
}

// The default exclude list task: the record's exclude list as rules, merged
// with the client rules' lists and applied to the access lists.
void DefaultExcludeListTask(std::map<std::string, std::vector<std::string>> excludeList,
                            std::shared_ptr<NotifyChanT> done) {
  std::vector<RuleList> defaults;
  // Makes one rule per address, not per application: an id with two addresses gives two entries
  // with the same Appid.
  for (const auto& [appid, addrs] : excludeList)
    for (const auto& a : addrs) defaults.push_back(RuleList{appid, "", {SdfT{a, "", ""}}});
  ClientRules apply;
  std::size_t opsLen = 0;
  // Stores the new defaults and builds the merged lists in one step under the lock, so a
  // concurrent change to the client rules cannot fall between the two. The include list stays
  // empty unless the client rules hold one.
  ruleLists.Update([&](RuleLists& l) {
    l.defaultExcludeList = defaults;
    apply.Excludelist = defaults;
    apply.Excludelist.insert(apply.Excludelist.end(), l.tOpsExcludeList.begin(), l.tOpsExcludeList.end());
    l.defaultIncludeList.clear();
    if (!l.tOpsIncludeList.empty()) apply.Includelist = l.tOpsIncludeList;
    opsLen = l.tOpsExcludeList.size();
  });
  logger::Infof("defaultExcludeList len[{}], merged excludeList len[{}], tOpsExcludeList len[{}]", defaults.size(),
                apply.Excludelist.size(), opsLen);
  // Works on the local copy, after the lock on ruleLists has been released.
  applySplitTunnelRules(apply);
  // Closed last, so whoever waits on the notifier finds the lists already applied.
  if (done) done->SafeClose();
}

}  // namespace

std::string PlatformWord() {
  std::string os = common::GetOS();
  auto sp = os.find(' ');
  return Lower(sp == std::string::npos ? os : os.substr(0, sp));
}

// Any other version adds no prefix and gives just "/" and the platform word.
std::string getConfigAPI(const std::string& version) {
  std::string path = version == "v1" ? "/config" : version == "v2" ? "/config/v2" : "";
  return path + "/" + PlatformWord();
}

// True just when the echo service gives a non-empty address that differs from the stored one. A
// connected session, a failed request or an unreadable answer counts as unchanged. The new address
// is not stored here, so the function goes on answering true until something else updates the user
// information.
bool userIpChanged() {
  bool changed = false;
  utils::Guarded(true, [&] {
    logger::Info("Checking for User IP change");
    if (isSessionEstablished()) {
      logger::Info("Skipping User IP check as Service is in Connected state");
      return;
    }
    // The echo service is checked against the system's trusted roots.
    auto r = common::DoHttp("GET", UserIpEchoUrl.Get() + "?format=json", "", "");
    if (!r) {
      logger::Errorf("userIpChanged:Failed to get public IP of user..ERROR: {}", r.error());
      return;
    }
    // A successful result can still hold a null response, so both levels are checked before the
    // body is read.
    if (!*r) return;
    auto j = base::ParseJson((*r)->Body);
    std::string ip;
    if (!j || !j->is_object() || !base::ReadKey(*j, "ip", ip)) {
      logger::Errorf("Failed to decode JSON..ERROR: {}",
                     j ? std::string("json: cannot unmarshal into the echo answer") : j.error().Text());
      return;
    }
    std::string current = app::GetUserInfo().UserIp;
    if (!ip.empty() && ip != current) {
      logger::Infof("Change in User Public IP Detected. Current[{}], New[{}]", current, ip);
      changed = true;
      return;
    }
    logger::Infof("No change in User IP[{}]", current);
  });
  return changed;
}

std::string ConfigV2Body(const std::string& userName, const std::string& workspace) {
  common::UserInfo info = app::GetUserInfo();
  base::Json b = base::Json::object();
  b["ln"] = ParseFloatOrZero(info.UserLongitude);
  b["lt"] = ParseFloatOrZero(info.UserLatitude);
  b["tenantname"] = workspace;
  b["userid"] = userName;
  b["userloc"] = Lower(info.UserCountryCode);
  return b.dump();
}

// The report comes before the body is built, because it can change the stored location that
// ConfigV2Body reads. A failed report is logged and does not hold the request back.
common::HttpResult doConfigV2(const std::string& url, const std::string& userName, const std::string& workspace) {
  if (userIpChanged()) {
    // Starts as a failure, so a missing report function is logged like a report that failed.
    base::Status st = base::Failf("user access report not available");
    if (auto f = LogUserAccessFunc.Get()) st = f();
    if (!st) logger::Errorf("Failed to log user access..ERROR: {}", st.error());
  }
  std::string body;
  try {
    body = ConfigV2Body(userName, workspace);
  } catch (const std::exception& e) {
    return base::Failf("Failed to Marshal JSON..ERROR: {} ", e.what());
  }
  return common::DoHttp("POST", url, common::TalClClientCACertPath.Get(), body);
}

base::Result<std::string> GetRemoteConfig(const std::string& version, const std::string& userName,
                                          const std::string& workspace) {
  // Starts as a failure, so a run that ends early inside the guard does not look like a success.
  base::Result<std::string> out = base::Failf("GetRemoteConfig: no result");
  utils::Guarded(true, [&] {
    std::string data;
    bool haveData = false;
    if (LocalOverride()) {
      std::string path = LocalConfigPath.Get();
      std::ifstream f(path, std::ios::binary);
      if (f) {
        std::ostringstream ss;
        ss << f.rdbuf();
        data = ss.str();
        haveData = true;
      } else {
        logger::Errorf("failed to open LocalConfigPath[{}] ERROR: {}", path,
                       "open " + path + ": no such file or directory");
      }
    }
    base::Error err;
    // An override file that does not open leads here too, so the network is the fallback for the
    // local file.
    if (!haveData) {
      std::string api = getConfigAPI(version);
      std::string url = common::TalClServer.Get() + api;
      logger::Infof("fetching config[{}]", api);
      common::HttpResult r = version == "v2" ? doConfigV2(url, userName, workspace)
                                             : common::DoHttp("GET", url, common::TalClClientCACertPath.Get(), "");
      if (!r) {
        err = r.error();
      } else if (!*r) {
        err = base::Error::New("empty response");
      } else if ((*r)->StatusCode != 200) {
        err = base::Error::New(fmt::format("Response Status[{}] Not OK ", (*r)->Status));
      } else {
        data = (*r)->Body;
      }
    }
    if (!err) {
      logger::Tracef("remote config received: {}", data);
      auto j = base::ParseJson(data);
      std::string debugText;
      if (j) {
        // Decoded into a copy that replaces the record only when the whole
        // answer decodes, under the record's lock through step 5.
        common::remoteConfig.Update([&](common::RemoteConfig& rec) {
          try {
            common::RemoteConfig next = rec;
            // Cleared first, so an answer without "logger_config" removes the old log settings.
            // Servers are cleared just when the answer has the key; without it the old list stays.
            // Other tables are merged: error code 200 joins an existing 100.
            next.LoggerConfig.clear();
            if (j->is_object() && base::FindKey(*j, "servers")) next.Servers.clear();
            from_json(*j, next);
            next.LastUpdated = base::Now();
            rec = std::move(next);
          } catch (const std::exception& e) {
            err = base::Error::New(e.what());
            return;
          }
          // Stays true for later answers. An answer without the key then applies the list kept in
          // the record again.
          if (const base::Json* x = base::FindKey(*j, "exclude_list"); x && x->is_object()) excludeListHeld = true;
          // Runs as a task because HandleLoggerConfig reads the record, whose lock is held here.
          StartTask([userName, workspace] { HandleLoggerConfig(userName, workspace); });
          if (excludeListHeld) {
            auto done = getDefaultExcludeListDone.Get();
            // Takes a copy of the list, since the task runs on after the lock is released.
            StartTask([ex = rec.ExcludeList, done] { DefaultExcludeListTask(ex, done); });
          } else if (auto done = getDefaultExcludeListDone.Get()) {
            // With no list to apply there is nothing to wait for, so the waiters are let go at
            // once.
            done->SafeClose();
          }
          base::Json shown = rec;
          debugText = shown.dump();
        });
      } else {
        err = j.error();
      }
      if (err) {
        logger::Errorf("remoteConfig Unmarshal ERROR: {}", err);
        logger::Errorf("received data: {}", data);
      } else {
        logger::Debugf("remoteConfig: {}", debugText);
      }
    }
    if (err) {
      logger::Errorf("Failed to fetch getRemoteConfig ERROR:{}", err);
      out = base::Fail(err);
      return;
    }
    out = std::move(data);
  });
  return out;
}

// Picks one entry, the user's before the workspace's before the generic "-", without mixing their
// fields. An empty name or a null entry falls through to the next choice.
void HandleLoggerConfig(const std::string& userName, const std::string& workspace) {
  utils::Guarded(true, [&] {
    auto entries = common::remoteConfig.Get().LoggerConfig;
    std::shared_ptr<logger::LoggerConfig> entry;
    if (!entries.empty()) {
      std::string shown;
      for (const auto& [k, v] : entries)
        shown += (shown.empty() ? "" : " ") + k + ":" + (v ? v->ToJson().dump() : "null");
      logger::Infof("Remote LoggerConfig: map[{}]", shown);
      if (auto it = entries.find(userName); !userName.empty() && it != entries.end() && it->second) {
        logger::Infof("User[{}] Logger Config present", userName);
        entry = it->second;
      } else if (auto it = entries.find(workspace); !workspace.empty() && it != entries.end() && it->second) {
        logger::Infof("Workspace[{}] Logger Config present", workspace);
        entry = it->second;
      } else if (auto it = entries.find("-"); it != entries.end() && it->second) {
        logger::Info("Generic Logger Config present");
        entry = it->second;
      } else {
        logger::Info("Remote logger config not found");
      }
    }
    if (entry) {
      logger::Infof("Remote logger config: {}", entry->ToJson().dump());
      uint32_t level;
      std::shared_ptr<logger::LogUploadConfig> upload;
      {
        // Level and upload settings are copied under the entry's lock, so the two belong together
        // and the lock is not held while they are applied.
        std::lock_guard l(entry->mu);
        level = entry->LogLevel;
        upload = entry->LogUploadConfig;
      }
      auto lc = logger::GetLoggerConfigInstance();
      // Level 0 is taken as not set and leaves the current level alone.
      if (level != 0 && level != logger::GetLevel()) {
        lc->WithLogLevel(level);
        logger::SetLevel(level);
      }
      if (upload) {
        int64_t secs = upload->DurationSec;
        logger::LogUploadFunc fn;
        if (auto up = GetLogUploaderFunc()) fn = up;
        // The duration is taken over, but automatic upload is switched off whatever the entry
        // says.
        lc->WithLogUploadDurationSec(secs).WithLogUploadFunc(fn).WithLogUploadAuto(false);
        lc->Init();
      }
    }
    // Runs even when no entry was found, so a pass writes the local configuration whether or not a
    // setting changed.
    base::IgnoreError(updateConf(), "the settings writer logs its own failure");
  });
}

void PeriodicFetchRemoteConfig(const std::string& version, std::function<std::string()> userName,
                               std::function<std::string()> workspace, std::function<std::string()> supi,
                               std::function<bool()> stop) {
  auto get = [](const std::function<std::string()>& f) { return f ? f() : std::string(); };
  logger::Infof("Starting PeriodicFetchRemoteConfig every {},userid - [{}], ws - [{}], supi - [{}]",
                base::FormatDuration(kRemoteConfigPeriod), get(userName), get(workspace), get(supi));
  // Created before the first pass, so the ticks count from the start and not from the end of a
  // pass. After three retries, 60 s in, the next tick is 240 s away.
  auto ticker = base::Ticker::New(kRemoteConfigPeriod);
  for (;;) {
    utils::Guarded(true, [&] {
      for (;;) {
        bool haveServers = !common::remoteConfig.Get().Servers.empty();
        // Without a server list the fetch goes ahead even when nobody is signed in. The functions
        // are called anew on each round, so a later sign-in is noticed.
        if (haveServers && get(supi).empty()) {
          logger::Info("Skipping remote config fetch, as user not logged in");
          return;
        }
        auto r = GetRemoteConfig(version, get(userName), get(workspace));
        if (r) return;
        logger::Errorf("Failed to GetRemoteConfig ERROR: {}", r.error());
        // A failure while servers are held waits for the next tick; the 20-s retry is for an empty
        // list.
        if (!common::remoteConfig.Get().Servers.empty()) return;
        base::Sleep(kRemoteConfigRetry);
      }
    });
    // Asked after a pass and before the wait, so a stop requested during the wait takes effect
    // after one more pass.
    if (stop && stop()) {
      ticker->Stop();
      return;
    }
    ticker->C().Recv();
  }
}

// Returns false if tasks are still running at the limit. It waits for the tasks of every fetch so
// far, not just the latest.
bool WaitRemoteConfigTasks(std::chrono::milliseconds limit) {
  std::unique_lock l(tasksMu);
  return tasksCv.wait_for(l, limit, [] { return tasksRunning == 0; });
}

// Leaves the rule lists and the exclude list notifier as they are, and does not wait for running
// tasks.
void ResetRemoteConfigForTest() {
  common::remoteConfig.Set(common::RemoteConfig{});
  excludeListHeld = false;
}

}  // namespace tcommon
