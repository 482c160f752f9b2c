/*
 * Turns events, reports, alarms and sub-events into JSON records and posts them under a tag to a
 * log collector. Most posting functions are static and take the logger object as a pointer that
 * may be null; they copy the caller's record, fill in the type and missing names, and pass the
 * result of ToJson() to send(). Events and reports also get their tenant and tags from the Supi. A
 * failed post is logged and not returned to the caller. The core name may be changed while others
 * post, so it is read and set under CoreNameMutex.
 */
#include "talmw/logevt/logevt.h"

#include "common/utils/logger/log.h"
#include "talmw/sessdb/sessdb.h"

namespace logevt {

// An empty text becomes the word "null" itself, not an empty value.
TalString StringFrom(const std::string& text) { return text.empty() ? "null" : text; }

namespace {
base::Json MapJson(const std::map<std::string, base::Json>& m) {
  // Starting from an object makes an empty map come out as {}.
  base::Json j = base::Json::object();
  for (auto& [k, v] : m) j[k] = v;
  return j;
}
// The result has at least one part, so callers may read element 0 unchecked: "" gives one empty
// part and "a-" gives "a" and an empty one.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return out;
}
}  // namespace

base::Json CommonEvent::ToJson() const {
  return base::Json{{"type", Type},
                    {"supi", Supi},
                    {"tenant", Tenant},
                    {"usertag", UserTag},
                    {"devtag", DevTag},
                    {"proctype", Proctype},
                    {"result", Result},
                    {"reason", Reason},
                    {"talcorename", TalcoreName},
                    {"taledgename", TaledgeName},
                    {"addlinfo", MapJson(AddlInfo)}};
}

base::Json CommonReport::ToJson() const {
  return base::Json{{"type", Type},
                    {"supi", Supi},
                    {"tenant", Tenant},
                    {"usertag", UserTag},
                    {"devtag", DevTag},
                    {"proctype", Proctype},
                    {"talcorename", TalcoreName},
                    {"taledgename", TaledgeName},
                    {"addlinfo", MapJson(AddlInfo)}};
}

base::Json CommonAlarm::ToJson() const {
  base::Json addl = base::Json::object();
  for (auto& [k, v] : AddlInfo) addl[k] = v;
  return base::Json{
      {"type", Type},         {"tenant", Tenant}, {"alarmcat", AlarmCat},       {"alarmtype", AlarmType},
      {"severity", Severity}, {"reason", Reason}, {"talcorename", TalcoreName}, {"taledgename", TaledgeName},
      {"uuid", UUID},         {"addlinfo", addl}};
}

base::Json CommonSubEvent::ToJson() const {
  // Without associations the field is still written, as an empty array.
  base::Json assoc = base::Json::array();
  for (auto& a : AssocInfo) assoc.push_back(base::Json{{"type", a.Type}, {"name", a.Name}, {"action", a.Action}});
  return base::Json{{"type", Type},
                    {"tenant", Tenant},
                    {"action", Action},
                    {"resource", Resource},
                    {"resourcename", ResourceName},
                    {"resourceuuid", ResourceUUID},
                    {"result", Result},
                    {"reason", Reason},
                    {"modifiedby", ModifiedBy},
                    {"associnfo", assoc}};
}

std::tuple<std::string, std::string, std::string> getDevTenanatUserTags(const std::string& supi) {
  std::string dev = "none", tenant = "system", user = "none";
  if (!supi.empty()) {
    auto at = supi.find('@');
    // Without an '@' the position is npos and the whole text is taken.
    std::string before = supi.substr(0, at);
    auto dash = Split(before, '-');
    // Only the second part between dashes is used, so "a-b-c" gives "b"; without a dash the whole
    // text counts.
    std::string userPart = dash.size() >= 2 ? dash[1] : before;
    auto bang = Split(userPart, '!');
    user = bang[0];
    dev = bang.size() >= 2 ? bang[1] : "none";
    if (at != std::string::npos) {
      std::string after = supi.substr(at + 1);
      // The tenant ends at the first dot, or is all that follows the '@' when there is none.
      tenant = after.substr(0, after.find('.'));
    }
  }
  logger::Debugf("Supi:{}, devTag:{}, tenant:{}, userTag:{}", supi, dev, tenant, user);
  return {dev, tenant, user};
}

void TalLogEvt::send(const std::string& tag, const base::Json& msg) {
  // Without a collector the message is dropped without a log line.
  if (!FluentLog) return;
  auto r = FluentLog->Post(tag, msg);
  if (!r) logger::Errorf("Failed to post to log collector: {}", r.error());
}

void TalLogEvt::SetTalcoreName(TalLogEvt* p, std::string name) {
  if (!p) return;
  std::lock_guard l(p->CoreNameMutex);
  p->TalcoreName = std::move(name);
}

std::string TalLogEvt::GetTalcoreName(const TalLogEvt* p) {
  if (!p) return {};
  // Held until the return value has been copied, so a concurrent SetTalcoreName cannot change the
  // string halfway.
  std::lock_guard l(p->CoreNameMutex);
  return p->TalcoreName;
}

void TalLogEvt::Close(TalLogEvt* p) {
  if (p && p->FluentLog) p->FluentLog->Close();
}

void TalLogEvt::Post(TalLogEvt* p, const std::string& tag, const base::Json& message) {
  // The message goes out as it is, and only here is the tag given the prefix "event.".
  if (p) p->send("event." + tag, message);
}

void TalLogEvt::PostEvent(TalLogEvt* p, const std::string& tag, const CommonEvent& event) {
  if (!p || !p->FluentLog) return;
  CommonEvent e = event;
  e.Type = "event";
  if (e.TalcoreName.empty()) e.TalcoreName = GetTalcoreName(p);
  if (e.TaledgeName.empty()) e.TaledgeName = p->TaledgeName;
  // Overwrites whatever tags and tenant the caller set. The order must match the returned tuple;
  // all three are strings, so the compiler would not notice a swap.
  std::tie(e.DevTag, e.Tenant, e.UserTag) = getDevTenanatUserTags(e.Supi);
  p->send(tag, e.ToJson());
}

void TalLogEvt::PostReport(TalLogEvt* p, const std::string& tag, const std::string& supi, const std::string& proctype,
                           const std::map<std::string, base::Json>& addlInfo, const std::string& talcoreName,
                           const std::string& taledgeName) {
  if (!p || !p->FluentLog) return;
  CommonReport r;
  r.Type = "report";
  r.Supi = supi;
  r.Proctype = proctype;
  r.AddlInfo = addlInfo;
  r.TalcoreName = talcoreName.empty() ? GetTalcoreName(p) : talcoreName;
  r.TaledgeName = taledgeName.empty() ? p->TaledgeName : taledgeName;
  std::tie(r.DevTag, r.Tenant, r.UserTag) = getDevTenanatUserTags(supi);
  p->send(tag, r.ToJson());
}

// Fills only names left empty and works on a copy, so the caller's alarm stays as it was.
CommonAlarm TalLogEvt::defaulted(const CommonAlarm& a) const {
  CommonAlarm c = a;
  if (c.TalcoreName.empty()) c.TalcoreName = GetTalcoreName(this);
  if (c.TaledgeName.empty()) c.TaledgeName = TaledgeName;
  return c;
}

void TalLogEvt::PostAlarm(TalLogEvt* p, const std::string& tag, const CommonAlarm& alarm) {
  if (!p || !p->FluentLog) return;
  CommonAlarm c = p->defaulted(alarm);
  c.Type = "alarm";
  // Replaces any tenant given by the caller.
  c.Tenant = "system";
  p->send(tag, c.ToJson());
}

// The caller's UUID goes out unchanged, so passing the one RaiseAlarm returned ties the two
// records together.
void TalLogEvt::ClearAlarm(TalLogEvt* p, const std::string& tag, const CommonAlarm& alarm) { PostAlarm(p, tag, alarm); }

std::string TalLogEvt::RaiseAlarm(TalLogEvt* p, const std::string& tag, const CommonAlarm& alarm) {
  // Only a null object ends the call here. Without a collector the UUID is still made and
  // returned, and send() drops the record.
  if (!p) return "";
  CommonAlarm c = p->defaulted(alarm);
  if (p->SessDb) {
    c.Type = "alarm";
    auto id = p->SessDb->GetUniqueID("alarm", 2);
    // Tag "x" and id 17 give "x17"; when no id can be had the number is 0. Without SessDb the
    // caller's own UUID is kept.
    c.UUID = tag + std::to_string(id ? *id : 0);
  }
  c.Tenant = "system";
  p->send(tag, c.ToJson());
  return c.UUID;
}

void TalLogEvt::PostSubEvent(TalLogEvt* p, const std::string& tag, const CommonSubEvent& subEvent) {
  if (!p || !p->FluentLog) return;
  CommonSubEvent s = subEvent;
  // Only the type is set here; tenant and result stay as the caller gave them.
  s.Type = "subevent";
  p->send(tag, s.ToJson());
}

}  // namespace logevt
