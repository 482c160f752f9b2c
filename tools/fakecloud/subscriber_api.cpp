#include "tools/fakecloud/subscriber_api.h"

namespace fakecloud {

namespace {

Reply Json(int status, const ApiJson& j) { return Reply{status, j.dump(), "application/json"}; }
Reply Refused(int status, int errcode) { return Json(status, ApiJson{{"errcode", errcode}}); }

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string SubscriberApi::Decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out.push_back(char(Hex(s[i + 1]) * 16 + Hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::vector<std::string> SubscriberApi::Segments(const std::string& rawPath) {
  std::vector<std::string> out;
  std::size_t start = rawPath.starts_with('/') ? 1 : 0;
  while (start <= rawPath.size()) {
    std::size_t slash = rawPath.find('/', start);
    if (slash == std::string::npos) slash = rawPath.size();
    out.push_back(Decode(rawPath.substr(start, slash - start)));
    start = slash + 1;
  }
  return out;
}

SubscriberApi::SubscriberApi(FakeCloud& cloud, std::string base) : cloud_(cloud), base_(std::move(base)) {
  auto h = [this](const Request& r) { return Answer(r); };
  for (const char* p : {"/tenant/", "/user/", "/otp/", "/trans/", "/sso/", "/system/taledgeinfo"})
    cloud_.HandlePrefix("GET", p, h);
  cloud_.Handle("POST", "/subscriber/user/talvoios", h);
  cloud_.Handle("POST", "/user/client/logout", h);
}

void SubscriberApi::AddWorkspace(const std::string& name, Workspace w) {
  std::lock_guard l(mu_);
  workspaces_[name] = std::move(w);
}
void SubscriberApi::AddUser(const std::string& username, User u) {
  std::lock_guard l(mu_);
  users_[username] = std::move(u);
}
void SubscriberApi::AddCredential(const std::string& credential, ApiJson answer) {
  std::lock_guard l(mu_);
  credentials_[credential] = std::move(answer);
}
void SubscriberApi::AddDevice(const std::string& deviceId, ApiJson answer) {
  std::lock_guard l(mu_);
  devices_[deviceId] = std::move(answer);
}
void SubscriberApi::SetSignupToken(const std::string& token) {
  std::lock_guard l(mu_);
  signupToken_ = token;
}
void SubscriberApi::SetServerList(ApiJson list) {
  std::lock_guard l(mu_);
  serverList_ = std::move(list);
}
void SubscriberApi::Refuse(const std::string& prefix, int status, int errcode, int count, std::string body) {
  std::lock_guard l(mu_);
  if (body.empty()) body = ApiJson{{"errcode", errcode}}.dump();
  refusals_.push_back({prefix, status, std::move(body), count});
}

std::vector<SubscriberApi::Seen> SubscriberApi::Requests() const {
  std::lock_guard l(mu_);
  return seen_;
}
std::vector<Request> SubscriberApi::Signups() const {
  std::lock_guard l(mu_);
  return signups_;
}
std::vector<Request> SubscriberApi::Logouts() const {
  std::lock_guard l(mu_);
  return logouts_;
}
int SubscriberApi::Polls(const std::string& transid) const {
  std::lock_guard l(mu_);
  auto it = transactions_.find(transid);
  return it == transactions_.end() ? 0 : it->second.polls;
}

Reply SubscriberApi::SignedIn(const std::string& transid, const Workspace& w, const User& u) {
  ApiJson j = {{"status", 3}, {"sessionid", u.sessionid}, {"supi", u.supi}, {"transid", transid}};
  for (const auto& [k, v] : w.data.items()) j[k] = v;
  return Json(200, j);
}

Reply SubscriberApi::Answer(const Request& r) {
  std::string raw = r.target.substr(0, r.target.find('?'));
  std::vector<std::string> seg = Segments(raw);
  std::lock_guard l(mu_);
  seen_.push_back({r.method, raw, seg});
  std::string path = Decode(raw);
  for (auto it = refusals_.begin(); it != refusals_.end(); ++it) {
    if (!path.starts_with(it->prefix)) continue;
    Reply rep{it->status, it->body, "application/json"};
    if (--it->count <= 0) refusals_.erase(it);
    return rep;
  }
  auto is = [&](std::initializer_list<const char*> head, std::size_t n) {
    if (seg.size() != n) return false;
    std::size_t i = 0;
    for (const char* h : head)
      if (seg[i++] != h) return false;
    return true;
  };
  const User none{};

  if (r.method == "POST" && is({"subscriber", "user", "talvoios"}, 3)) {
    signups_.push_back(r);
    if (!signupToken_.empty() && r.Header("X-AUTH-TOKEN") != signupToken_)
      return Json(401, {{"errcode", kBadToken}, {"errmsg", "Invalid access token"}});
    auto body = ApiJson::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("username") || !body["username"].is_string())
      return Json(400, {{"errcode", kUnknownUser}, {"errmsg", "Invalid request"}});
    std::string name = body["username"];
    if (users_.contains(name)) return Json(400, {{"errcode", kUserExists}, {"errmsg", "User already exists"}});
    users_[name] = User{.status = 2, .supi = name};
    return Json(200, {{"status", 200}, {"username", name}});
  }
  if (r.method == "POST" && is({"user", "client", "logout"}, 3)) {
    logouts_.push_back(r);
    return Json(200, ApiJson::object());
  }
  if (is({"system", "taledgeinfo"}, 2)) return Json(200, serverList_);

  if (is({"tenant", "sso_status"}, 4) && seg[3] == "v3") {
    auto w = workspaces_.find(seg[2]);
    if (w == workspaces_.end()) return Refused(400, kUnknownWorkspace);
    // Each workspace check starts the sign-in again: no user bound, no polls,
    // not signed in (a person may sign in again in the same world).
    transactions_[w->second.transid] = Transaction{.workspace = w->first};
    std::string redirect = w->second.redirecturl;
    if (redirect.empty()) redirect = (base_.empty() ? cloud_.Url("") : base_) + "/sso/login/" + w->second.transid;
    return Json(200, {{"status", 200},
                      {"ssotype", w->second.ssotype},
                      {"transid", w->second.transid},
                      {"redirecturl", redirect}});
  }
  if (is({"user", "status", "client"}, 5)) {
    auto u = users_.find(seg[4]);
    if (u == users_.end()) return Refused(400, kUnknownUser);
    auto t = transactions_.find(seg[3]);
    if (t == transactions_.end()) return Refused(400, kUnknownTransaction);
    t->second.user = u->first;
    ApiJson j = {{"status", u->second.status}};
    if (u->second.verifytimeout) j["verifytimeout"] = *u->second.verifytimeout;
    if (!u->second.description.empty()) j["description"] = u->second.description;
    if (u->second.status == 2 || u->second.status == 3) {
      j["sessionid"] = u->second.sessionid;
      j["supi"] = u->second.supi;
    }
    return Json(200, j);
  }
  if (is({"otp", "send"}, 3)) {
    if (!transactions_.contains(seg[2])) return Refused(400, kUnknownTransaction);
    return Json(200, {{"status", 2}});
  }
  if (is({"otp", "verify"}, 4)) {
    auto t = transactions_.find(seg[2]);
    if (t == transactions_.end()) return Refused(400, kUnknownTransaction);
    auto u = users_.find(t->second.user);
    if (u == users_.end() || u->second.otp != seg[3]) return Refused(401, kWrongCode);
    t->second.signedIn = true;
    return SignedIn(t->first, workspaces_[t->second.workspace], u->second);
  }
  auto signedInAnswer = [&](Transaction& t, const std::string& id) {
    const Workspace& w = workspaces_[t.workspace];
    std::string user = t.user.empty() ? w.ssoUser : t.user;
    auto u = users_.find(user);
    return SignedIn(id, w, u == users_.end() ? none : u->second);
  };
  if (is({"trans", "status", "client"}, 4)) {
    auto t = transactions_.find(seg[3]);
    if (t == transactions_.end()) return Refused(400, kUnknownTransaction);
    ++t->second.polls;
    int until = workspaces_[t->second.workspace].pollsUntilSignedIn;
    if (until > 0 && t->second.polls >= until) t->second.signedIn = true;
    if (!t->second.signedIn) return Json(200, {{"status", 2}});
    return signedInAnswer(t->second, t->first);
  }
  if (is({"sso", "login"}, 3)) {
    auto t = transactions_.find(seg[2]);
    if (t == transactions_.end()) return Reply{404, "unknown sign-in"};
    t->second.signedIn = true;
    return Reply{200, "<html><body>Signed in. You may close this page.</body></html>", "text/html"};
  }
  if (is({"tenant", "talsilentauth"}, 4) && seg[3] == "windows") {
    auto c = credentials_.find(seg[2]);
    if (c == credentials_.end()) return Refused(401, kUnknownCredential);
    return Json(200, c->second);
  }
  if (is({"tenant", "silentauth"}, 3)) {
    auto d = devices_.find(seg[2]);
    if (d == devices_.end()) return Refused(401, kUnknownCredential);
    return Json(200, d->second);
  }
  return Reply{404, "404 page not found\n"};
}

}  // namespace fakecloud
