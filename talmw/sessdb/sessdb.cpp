#include "talmw/sessdb/sessdb.h"

#include <hiredis/hiredis.h>
#include <unistd.h>

#include <charconv>

#include "platform/hostinfo/hostinfo.h"

namespace sessdb {

const std::map<std::string, DBType> DBTypeStrMap = {
    {"", 0},       {"defaultdb", 0}, {"configdb", 1}, {"amfdb", 2}, {"smfdb", 3},   {"seafdb", 4},
    {"ausfdb", 5}, {"pcfdb", 6},     {"udmdb", 7},    {"upfdb", 8}, {"n3iwfdb", 9}, {"subdb", 10},
};

struct RedisClient::Reply {
  redisReply* r = nullptr;
  ~Reply() {
    if (r) freeReplyObject(r);
  }
  bool IsNil() const { return r->type == REDIS_REPLY_NIL; }
  std::string Str() const { return r->str ? std::string(r->str, r->len) : std::string(); }
  std::vector<std::string> List() const {
    std::vector<std::string> out;
    if (r->type != REDIS_REPLY_ARRAY) return out;
    for (std::size_t i = 0; i < r->elements; ++i) {
      auto* e = r->element[i];
      out.emplace_back(e->str ? std::string(e->str, e->len) : std::string());
    }
    return out;
  }
};

namespace {
redisContext* Ctx(void* p) { return static_cast<redisContext*>(p); }
const base::Error ErrNil = base::Error::New("redis: nil");
}  // namespace

base::Result<std::shared_ptr<RedisClient>> RedisClient::Connect(const std::string& host, int port, DBType db,
                                                                const std::string& pod, const std::string& svc) {
  std::shared_ptr<RedisClient> c(new RedisClient());
  timeval tv{5, 0};
  redisContext* ctx = redisConnectWithTimeout(host.c_str(), port, tv);
  if (!ctx) return base::Failf("redis: cannot allocate a connection");
  if (ctx->err) {
    std::string e = ctx->errstr;
    redisFree(ctx);
    return base::Failf("redis: {}", e);
  }
  redisSetTimeout(ctx, tv);
  c->ctx_ = ctx;
  if (pod.empty()) {
    c->pod_ = platform::hostinfo::Hostname();
  } else {
    c->pod_ = pod;
  }
  c->svc_ = svc.empty() ? c->pod_ : svc;
  if (db != 0) {
    auto r = c->Cmd({"SELECT", std::to_string(db)});
    if (!r) return base::Fail(r.error());
  }
  return c;
}

RedisClient::~RedisClient() { Close(); }

void RedisClient::Close() {
  std::lock_guard l(mu_);
  if (ctx_) redisFree(Ctx(ctx_));
  ctx_ = nullptr;
}

base::Result<std::shared_ptr<RedisClient::Reply>> RedisClient::Cmd(const std::vector<std::string>& args) {
  std::lock_guard l(mu_);
  if (!ctx_) return base::Failf("redis: client is closed");
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  for (auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  auto* r =
      static_cast<redisReply*>(redisCommandArgv(Ctx(ctx_), static_cast<int>(args.size()), argv.data(), lens.data()));
  if (!r) return base::Failf("redis: {}", Ctx(ctx_)->errstr);
  auto rep = std::make_shared<Reply>();
  rep->r = r;
  if (r->type == REDIS_REPLY_ERROR) return base::Failf("redis: {}", rep->Str());
  return rep;
}

#define CMD_OR_FAIL(var, ...)    \
  auto var = Cmd({__VA_ARGS__}); \
  if (!var) return base::Fail(var.error())

S RedisClient::AddRouteEntry(const std::string& entry) {
  CMD_OR_FAIL(r, "HSET", "route:" + svc_, entry, pod_);
  return {};
}
S RedisClient::AddStatefulSvcEntry() {
  CMD_OR_FAIL(r, "SADD", "svc:" + svc_, pod_);
  return {};
}
S RedisClient::AppendKeyMultiValList(const std::string& key, const std::vector<std::string>& values) {
  if (values.empty()) return {};
  std::vector<std::string> args{"RPUSH", key};
  args.insert(args.end(), values.begin(), values.end());
  auto r = Cmd(args);
  if (!r) return base::Fail(r.error());
  return {};
}
S RedisClient::AppendKeyValList(const std::string& key, const std::string& value) {
  CMD_OR_FAIL(r, "RPUSH", key, value);
  return {};
}
R<bool> RedisClient::CheckHashKeyValue(const std::string& key, const std::string& field) {
  CMD_OR_FAIL(r, "HEXISTS", key, field);
  return (*r)->r->integer == 1;
}
R<bool> RedisClient::CheckKeyValList(const std::string& key, const std::string& value) {
  auto all = GetKeyValList(key);
  if (!all) return base::Fail(all.error());
  for (auto& v : *all)
    if (v == value) return true;
  return false;
}
R<bool> RedisClient::CheckKeyValue(const std::string& key) {
  CMD_OR_FAIL(r, "EXISTS", key);
  return (*r)->r->integer == 1;
}
R<int64_t> RedisClient::DecrKeyVal(const std::string& key, const std::string& field) {
  CMD_OR_FAIL(r, "HINCRBY", key, field, "-1");
  return static_cast<int64_t>((*r)->r->integer);
}
S RedisClient::DelHashKeyValue(const std::string& key, const std::string& field) {
  CMD_OR_FAIL(r, "HDEL", key, field);
  return {};
}
S RedisClient::DelKeyValList(const std::string& key, const std::string& value) {
  CMD_OR_FAIL(r, "LREM", key, "0", value);
  return {};
}
S RedisClient::DelKeyValue(const std::string& key) {
  CMD_OR_FAIL(r, "DEL", key);
  return {};
}
S RedisClient::DelRouteEntry(const std::string& entry) {
  CMD_OR_FAIL(r, "HDEL", "route:" + svc_, entry);
  return {};
}
S RedisClient::DelStatefulSvcEntry() {
  CMD_OR_FAIL(r, "SREM", "svc:" + svc_, pod_);
  return {};
}
R<int64_t> RedisClient::GetCardinality(const std::string& key) {
  CMD_OR_FAIL(r, "LLEN", key);
  return static_cast<int64_t>((*r)->r->integer);
}
R<std::vector<std::string>> RedisClient::GetHashAll(const std::string& key) {
  CMD_OR_FAIL(r, "HGETALL", key);
  return (*r)->List();
}
R<int64_t> RedisClient::GetHashKeyCardinality(const std::string& key) {
  CMD_OR_FAIL(r, "HLEN", key);
  return static_cast<int64_t>((*r)->r->integer);
}
S RedisClient::GetHashKeyJSON(const std::string& key, const std::string& field, base::Json& out) {
  auto v = GetHashKeyValue(key, field);
  if (!v) return base::Fail(v.error());
  auto j = base::ParseJson(*v);
  if (!j) return base::Fail(j.error());
  out = *j;
  return {};
}
R<std::string> RedisClient::GetHashKeyValue(const std::string& key, const std::string& field) {
  CMD_OR_FAIL(r, "HGET", key, field);
  if ((*r)->IsNil()) return base::Fail(ErrNil);
  return (*r)->Str();
}
R<int64_t> RedisClient::GetHashKeyValueByInt(const std::string& key, const std::string& field) {
  auto v = GetHashKeyValue(key, field);
  if (!v) return base::Fail(v.error());
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || p != v->data() + v->size()) return base::Failf("redis: value {} is not a number", *v);
  return n;
}
R<std::vector<std::string>> RedisClient::GetHashKeys(const std::string& key) {
  CMD_OR_FAIL(r, "HKEYS", key);
  return (*r)->List();
}
R<std::vector<std::string>> RedisClient::GetHashValListByKeys(const std::string& key) {
  CMD_OR_FAIL(r, "HVALS", key);
  return (*r)->List();
}
R<std::vector<std::string>> RedisClient::GetHashValListByKeysList(const std::string& key) {
  // The values of every hash whose name starts with the key.
  auto keys = GetKeysListWithPrefix(key);
  if (!keys) return base::Fail(keys.error());
  std::vector<std::string> out;
  for (auto& k : *keys) {
    auto v = GetHashValListByKeys(k);
    if (v) out.insert(out.end(), v->begin(), v->end());
  }
  return out;
}
S RedisClient::GetKeyJSON(const std::string& key, base::Json& out) {
  auto v = GetKeyValue(key);
  if (!v) return base::Fail(v.error());
  auto j = base::ParseJson(*v);
  if (!j) return base::Fail(j.error());
  out = *j;
  return {};
}
R<std::vector<std::string>> RedisClient::GetKeyValList(const std::string& key) {
  CMD_OR_FAIL(r, "LRANGE", key, "0", "-1");
  return (*r)->List();
}
R<std::string> RedisClient::GetKeyValue(const std::string& key) {
  CMD_OR_FAIL(r, "GET", key);
  if ((*r)->IsNil()) return base::Fail(ErrNil);
  return (*r)->Str();
}
R<std::vector<std::string>> RedisClient::GetKeysListWithPrefix(const std::string& prefix) {
  std::string pattern;
  for (char c : prefix) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') pattern += '\\';
    pattern += c;
  }
  CMD_OR_FAIL(r, "KEYS", pattern + "*");
  return (*r)->List();
}
std::string RedisClient::GetPodFqdn() { return pod_; }
R<std::string> RedisClient::GetRouteEntry(const std::string& a, const std::string& b) {
  CMD_OR_FAIL(r, "HGET", "route:" + a, b);
  if ((*r)->IsNil()) return base::Fail(ErrNil);
  return (*r)->Str();
}
R<std::vector<std::string>> RedisClient::GetStatefulSvcEntries(const std::string& svc) {
  CMD_OR_FAIL(r, "SMEMBERS", "svc:" + svc);
  return (*r)->List();
}
R<uint64_t> RedisClient::GetUniqueID(const std::string& key, UUIDType type) {
  CMD_OR_FAIL(r, "INCR", "uuid:" + key + ":" + std::to_string(type));
  return static_cast<uint64_t>((*r)->r->integer);
}
R<std::vector<std::string>> RedisClient::GetValListByKeys(const std::string& key) {
  auto keys = GetKeysListWithPrefix(key);
  if (!keys) return base::Fail(keys.error());
  std::vector<std::string> out;
  for (auto& k : *keys) {
    auto v = GetKeyValue(k);
    if (v) out.push_back(*v);
  }
  return out;
}
R<int64_t> RedisClient::IncrKeyVal(const std::string& key, const std::string& field) {
  CMD_OR_FAIL(r, "HINCRBY", key, field, "1");
  return static_cast<int64_t>((*r)->r->integer);
}
S RedisClient::Ping() {
  CMD_OR_FAIL(r, "PING");
  return {};
}
R<std::string> RedisClient::PopKeyValList(const std::string& key) {
  CMD_OR_FAIL(r, "LPOP", key);
  if ((*r)->IsNil()) return base::Fail(ErrNil);
  return (*r)->Str();
}
S RedisClient::SetHashKeyJSON(const std::string& key, const std::string& field, const base::Json& value, uint8_t opt) {
  return SetHashKeyValue(key, field, value.dump(), opt);
}
S RedisClient::SetHashKeyValue(const std::string& key, const std::string& field, const std::string& value,
                               uint8_t opt) {
  CMD_OR_FAIL(r, opt == 1 ? "HSETNX" : "HSET", key, field, value);
  return {};
}
S RedisClient::SetKeyJSON(const std::string& key, const base::Json& value, uint8_t opt) {
  return SetKeyValue(key, value.dump(), opt);
}
S RedisClient::SetKeyValue(const std::string& key, const std::string& value, uint8_t opt) {
  if (opt == 1) {
    CMD_OR_FAIL(r, "SET", key, value, "NX");
    return {};
  }
  CMD_OR_FAIL(r, "SET", key, value);
  return {};
}

}  // namespace sessdb
