// The session database: a key-value store with hashes and lists. The service
// holds no client; RedisClient is the implementation for components that
// need one (and for tests).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "common/base/json.h"

namespace sessdb {

using DBType = uint8_t;
using UUIDType = uint8_t;

// Database name to number: "" and "defaultdb" 0, "configdb" 1 ... "subdb" 10.
extern const std::map<std::string, DBType> DBTypeStrMap;

template <typename T>
using R = base::Result<T>;
using S = base::Status;

class Client {
 public:
  virtual ~Client() = default;
  virtual S AddRouteEntry(const std::string& entry) = 0;
  virtual S AddStatefulSvcEntry() = 0;
  virtual S AppendKeyMultiValList(const std::string& key, const std::vector<std::string>& values) = 0;
  virtual S AppendKeyValList(const std::string& key, const std::string& value) = 0;
  virtual R<bool> CheckHashKeyValue(const std::string& key, const std::string& field) = 0;
  virtual R<bool> CheckKeyValList(const std::string& key, const std::string& value) = 0;
  virtual R<bool> CheckKeyValue(const std::string& key) = 0;
  virtual void Close() = 0;
  virtual R<int64_t> DecrKeyVal(const std::string& key, const std::string& field) = 0;
  virtual S DelHashKeyValue(const std::string& key, const std::string& field) = 0;
  virtual S DelKeyValList(const std::string& key, const std::string& value) = 0;
  virtual S DelKeyValue(const std::string& key) = 0;
  virtual S DelRouteEntry(const std::string& entry) = 0;
  virtual S DelStatefulSvcEntry() = 0;
  virtual R<int64_t> GetCardinality(const std::string& key) = 0;
  virtual R<std::vector<std::string>> GetHashAll(const std::string& key) = 0;
  virtual R<int64_t> GetHashKeyCardinality(const std::string& key) = 0;
  virtual S GetHashKeyJSON(const std::string& key, const std::string& field, base::Json& out) = 0;
  virtual R<std::string> GetHashKeyValue(const std::string& key, const std::string& field) = 0;
  virtual R<int64_t> GetHashKeyValueByInt(const std::string& key, const std::string& field) = 0;
  virtual R<std::vector<std::string>> GetHashKeys(const std::string& key) = 0;
  virtual R<std::vector<std::string>> GetHashValListByKeys(const std::string& key) = 0;
  virtual R<std::vector<std::string>> GetHashValListByKeysList(const std::string& key) = 0;
  virtual S GetKeyJSON(const std::string& key, base::Json& out) = 0;
  virtual R<std::vector<std::string>> GetKeyValList(const std::string& key) = 0;
  virtual R<std::string> GetKeyValue(const std::string& key) = 0;
  virtual R<std::vector<std::string>> GetKeysListWithPrefix(const std::string& prefix) = 0;
  virtual std::string GetPodFqdn() = 0;
  virtual R<std::string> GetRouteEntry(const std::string& a, const std::string& b) = 0;
  virtual R<std::vector<std::string>> GetStatefulSvcEntries(const std::string& svc) = 0;
  virtual R<uint64_t> GetUniqueID(const std::string& key, UUIDType type) = 0;
  virtual R<std::vector<std::string>> GetValListByKeys(const std::string& key) = 0;
  virtual R<int64_t> IncrKeyVal(const std::string& key, const std::string& field) = 0;
  virtual S Ping() = 0;
  virtual R<std::string> PopKeyValList(const std::string& key) = 0;
  virtual S SetHashKeyJSON(const std::string& key, const std::string& field, const base::Json& value, uint8_t opt) = 0;
  virtual S SetHashKeyValue(const std::string& key, const std::string& field, const std::string& value,
                            uint8_t opt) = 0;
  virtual S SetKeyJSON(const std::string& key, const base::Json& value, uint8_t opt) = 0;
  virtual S SetKeyValue(const std::string& key, const std::string& value, uint8_t opt) = 0;
};

// A Client over Redis (hiredis). Option 1 on the set operations means "only
// when absent" (NX); 0 overwrites. The instance is a pod (its name: the host
// name unless given) of a service (its name: the pod's unless given). Its
// route entries are the fields of the hash "route:<service>", context id ->
// pod, which GetRouteEntry(service, context id) reads; the stateful
// instances of a service are the set "svc:<service>" of pod names, which
// GetStatefulSvcEntries(service) reads.
class RedisClient : public Client {
 public:
  // Connects to host:port and selects database `db`.
  static base::Result<std::shared_ptr<RedisClient>> Connect(const std::string& host, int port, DBType db = 0,
                                                            const std::string& pod = "", const std::string& svc = "");
  ~RedisClient() override;

  S AddRouteEntry(const std::string& entry) override;
  S AddStatefulSvcEntry() override;
  S AppendKeyMultiValList(const std::string& key, const std::vector<std::string>& values) override;
  S AppendKeyValList(const std::string& key, const std::string& value) override;
  R<bool> CheckHashKeyValue(const std::string& key, const std::string& field) override;
  R<bool> CheckKeyValList(const std::string& key, const std::string& value) override;
  R<bool> CheckKeyValue(const std::string& key) override;
  void Close() override;
  R<int64_t> DecrKeyVal(const std::string& key, const std::string& field) override;
  S DelHashKeyValue(const std::string& key, const std::string& field) override;
  S DelKeyValList(const std::string& key, const std::string& value) override;
  S DelKeyValue(const std::string& key) override;
  S DelRouteEntry(const std::string& entry) override;
  S DelStatefulSvcEntry() override;
  R<int64_t> GetCardinality(const std::string& key) override;
  R<std::vector<std::string>> GetHashAll(const std::string& key) override;
  R<int64_t> GetHashKeyCardinality(const std::string& key) override;
  S GetHashKeyJSON(const std::string& key, const std::string& field, base::Json& out) override;
  R<std::string> GetHashKeyValue(const std::string& key, const std::string& field) override;
  R<int64_t> GetHashKeyValueByInt(const std::string& key, const std::string& field) override;
  R<std::vector<std::string>> GetHashKeys(const std::string& key) override;
  R<std::vector<std::string>> GetHashValListByKeys(const std::string& key) override;
  R<std::vector<std::string>> GetHashValListByKeysList(const std::string& key) override;
  S GetKeyJSON(const std::string& key, base::Json& out) override;
  R<std::vector<std::string>> GetKeyValList(const std::string& key) override;
  R<std::string> GetKeyValue(const std::string& key) override;
  R<std::vector<std::string>> GetKeysListWithPrefix(const std::string& prefix) override;
  std::string GetPodFqdn() override;
  R<std::string> GetRouteEntry(const std::string& a, const std::string& b) override;
  R<std::vector<std::string>> GetStatefulSvcEntries(const std::string& svc) override;
  R<uint64_t> GetUniqueID(const std::string& key, UUIDType type) override;
  R<std::vector<std::string>> GetValListByKeys(const std::string& key) override;
  R<int64_t> IncrKeyVal(const std::string& key, const std::string& field) override;
  S Ping() override;
  R<std::string> PopKeyValList(const std::string& key) override;
  S SetHashKeyJSON(const std::string& key, const std::string& field, const base::Json& value, uint8_t opt) override;
  S SetHashKeyValue(const std::string& key, const std::string& field, const std::string& value, uint8_t opt) override;
  S SetKeyJSON(const std::string& key, const base::Json& value, uint8_t opt) override;
  S SetKeyValue(const std::string& key, const std::string& value, uint8_t opt) override;

 private:
  struct Reply;
  RedisClient() = default;
  // Runs one command (arguments binary-safe) and returns its reply.
  base::Result<std::shared_ptr<Reply>> Cmd(const std::vector<std::string>& args);
  std::mutex mu_;
  void* ctx_ = nullptr;  // redisContext
  std::string pod_;
  std::string svc_;
};

}  // namespace sessdb
