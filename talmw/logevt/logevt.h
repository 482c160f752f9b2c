// The middleware's event poster: events, reports and alarms to a log
// collector. Every operation on an absent poster, or on one without a
// collector client, posts nothing and does not fail.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "common/base/error.h"
#include "common/base/json.h"

namespace sessdb {
class Client;
}

namespace logevt {

// The log-collector client behind the poster.
class LogCollector {
 public:
  virtual ~LogCollector() = default;
  virtual base::Status Post(const std::string& tag, const base::Json& message) = 0;
  virtual void Close() = 0;
};

using TalString = std::string;
// The text, or "null" when it is empty.
TalString StringFrom(const std::string& text);

struct CommonEvent {
  std::string Type, Supi, Tenant, UserTag, DevTag, Proctype, Result, Reason, TalcoreName, TaledgeName;
  std::map<std::string, base::Json> AddlInfo;
  base::Json ToJson() const;
};

struct CommonReport {
  std::string Type, Supi, Tenant, UserTag, DevTag, Proctype, TalcoreName, TaledgeName;
  std::map<std::string, base::Json> AddlInfo;
  base::Json ToJson() const;
};

struct CommonAlarm {
  std::string Type, Tenant, AlarmCat, AlarmType, Severity, Reason, TalcoreName, TaledgeName, UUID;
  std::map<std::string, std::string> AddlInfo;
  base::Json ToJson() const;
};

struct CommonSubEventAssocInfo {
  std::string Type, Name, Action;
};

struct CommonSubEvent {
  std::string Type, Tenant, Action, Resource, ResourceName, ResourceUUID, Result, Reason, ModifiedBy;
  std::vector<CommonSubEventAssocInfo> AssocInfo;
  base::Json ToJson() const;
};

// (device tag, tenant, user tag) of a SUPI such as "prefix-user!device@tenant.realm".
std::tuple<std::string, std::string, std::string> getDevTenanatUserTags(const std::string& supi);

class TalLogEvt {
 public:
  std::shared_ptr<LogCollector> FluentLog;
  std::shared_ptr<sessdb::Client> SessDb;
  std::string TalcoreName;
  std::string TaledgeName;
  // Guards TalcoreName once the poster is shared: a configuration task may
  // rename the core while other tasks post.
  mutable std::mutex CoreNameMutex;

  // The core name, read and written under CoreNameMutex (safe on a null
  // poster: empty, nothing set).
  static void SetTalcoreName(TalLogEvt* p, std::string name);
  static std::string GetTalcoreName(const TalLogEvt* p);

  // Each is safe to call on a null poster (the service holds none).
  static void Close(TalLogEvt* p);
  static void Post(TalLogEvt* p, const std::string& tag, const base::Json& message);
  static void PostEvent(TalLogEvt* p, const std::string& tag, const CommonEvent& event);
  static void PostReport(TalLogEvt* p, const std::string& tag, const std::string& supi, const std::string& proctype,
                         const std::map<std::string, base::Json>& addlInfo, const std::string& talcoreName = "",
                         const std::string& taledgeName = "");
  static void PostAlarm(TalLogEvt* p, const std::string& tag, const CommonAlarm& alarm);
  static void ClearAlarm(TalLogEvt* p, const std::string& tag, const CommonAlarm& alarm);
  static std::string RaiseAlarm(TalLogEvt* p, const std::string& tag, const CommonAlarm& alarm);
  static void PostSubEvent(TalLogEvt* p, const std::string& tag, const CommonSubEvent& subEvent);

 private:
  void send(const std::string& tag, const base::Json& msg);
  CommonAlarm defaulted(const CommonAlarm& a) const;
};

}  // namespace logevt
