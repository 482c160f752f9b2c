#include "platform/registry.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "common/base/json.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace platform::registry {

const base::Error ErrNotFound = base::Error::New("The system cannot find the file specified.");

namespace {

std::mutex g_mu;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Normalize(std::string key) {
  for (char& c : key) {
    if (c == '/') c = '\\';
  }
  while (!key.empty() && key.back() == '\\') key.pop_back();
  return key;
}

// Holds the in-process mutex and an flock on the hive's lock file.
class Locked {
 public:
  Locked() : l_(g_mu) {
    std::string path = HivePath();
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~Locked() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
  }
  base::Json Load() {
    auto text = ReadFile(HivePath());
    if (!text || text->empty()) return base::Json::object();
    auto j = base::ParseJson(*text);
    if (!j || !j->is_object()) return base::Json::object();
    return *j;
  }
  base::Status Save(const base::Json& j) { return WriteFileAtomic(HivePath(), j.dump(1), 0600); }

 private:
  std::unique_lock<std::mutex> l_;
  int fd_ = -1;
};

// The stored spelling of `key`, or empty.
std::string FindKeyName(const base::Json& hive, const std::string& key) {
  std::string want = Lower(Normalize(key));
  for (auto it = hive.begin(); it != hive.end(); ++it) {
    if (Lower(it.key()) == want) return it.key();
  }
  return {};
}

const base::Json* FindValue(const base::Json& hive, const std::string& key, const std::string& name) {
  std::string k = FindKeyName(hive, key);
  if (k.empty()) return nullptr;
  const base::Json& vals = hive[k];
  for (auto it = vals.begin(); it != vals.end(); ++it) {
    if (strcasecmp(it.key().c_str(), name.c_str()) == 0) return &it.value();
  }
  return nullptr;
}

base::Status Put(const std::string& key, const std::string& name, base::Json value) {
  Locked l;
  base::Json hive = l.Load();
  std::string k = FindKeyName(hive, key);
  if (k.empty()) {
    k = Normalize(key);
    hive[k] = base::Json::object();
  }
  base::Json& vals = hive[k];
  std::string stored = name;
  for (auto it = vals.begin(); it != vals.end(); ++it) {
    if (strcasecmp(it.key().c_str(), name.c_str()) == 0) stored = it.key();
  }
  vals[stored] = std::move(value);
  return l.Save(hive);
}

template <typename T>
base::Result<T> Get(const std::string& key, const std::string& name, const char* type) {
  Locked l;
  base::Json hive = l.Load();
  const base::Json* v = FindValue(hive, key, name);
  if (!v || !v->is_object() || (*v)["type"] != type) return base::Fail(ErrNotFound);
  try {
    return (*v)["data"].get<T>();
  } catch (const std::exception&) {
    return base::Fail(ErrNotFound);
  }
}

}  // namespace

std::string HivePath() {
  const char* v = std::getenv("CORVANTA_REGISTRY");
  if (v && *v) return v;
  return DataDir() + "/registry/hive.json";
}

base::Result<std::string> GetString(const std::string& key, const std::string& name) {
  return Get<std::string>(key, name, "sz");
}
base::Status SetString(const std::string& key, const std::string& name, const std::string& value) {
  return Put(key, name, {{"type", "sz"}, {"data", value}});
}
base::Result<uint32_t> GetDword(const std::string& key, const std::string& name) {
  return Get<uint32_t>(key, name, "dword");
}
base::Status SetDword(const std::string& key, const std::string& name, uint32_t value) {
  return Put(key, name, {{"type", "dword"}, {"data", value}});
}
base::Result<std::vector<std::string>> GetMultiString(const std::string& key, const std::string& name) {
  return Get<std::vector<std::string>>(key, name, "multi_sz");
}
base::Status SetMultiString(const std::string& key, const std::string& name, const std::vector<std::string>& value) {
  return Put(key, name, {{"type", "multi_sz"}, {"data", value}});
}

base::Status DeleteValue(const std::string& key, const std::string& name) {
  Locked l;
  base::Json hive = l.Load();
  std::string k = FindKeyName(hive, key);
  if (k.empty()) return base::Fail(ErrNotFound);
  base::Json& vals = hive[k];
  for (auto it = vals.begin(); it != vals.end(); ++it) {
    if (strcasecmp(it.key().c_str(), name.c_str()) == 0) {
      vals.erase(it);
      return l.Save(hive);
    }
  }
  return base::Fail(ErrNotFound);
}

base::Status DeleteKey(const std::string& key) {
  Locked l;
  base::Json hive = l.Load();
  std::string want = Lower(Normalize(key));
  bool found = false;
  base::Json kept = base::Json::object();
  for (auto it = hive.begin(); it != hive.end(); ++it) {
    std::string lk = Lower(it.key());
    if (lk == want || lk.rfind(want + "\\", 0) == 0) {
      found = true;
    } else {
      kept[it.key()] = it.value();
    }
  }
  if (!found) return base::Fail(ErrNotFound);
  return l.Save(kept);
}

bool KeyExists(const std::string& key) {
  Locked l;
  base::Json hive = l.Load();
  if (!FindKeyName(hive, key).empty()) return true;
  std::string prefix = Lower(Normalize(key)) + "\\";
  for (auto it = hive.begin(); it != hive.end(); ++it) {
    if (Lower(it.key()).rfind(prefix, 0) == 0) return true;
  }
  return false;
}

std::vector<std::string> SubKeys(const std::string& key) {
  Locked l;
  base::Json hive = l.Load();
  std::string norm = Normalize(key);
  std::string prefix = Lower(norm) + "\\";
  std::vector<std::string> out;
  for (auto it = hive.begin(); it != hive.end(); ++it) {
    std::string lk = Lower(it.key());
    if (lk.rfind(prefix, 0) != 0) continue;
    std::string rest = it.key().substr(prefix.size());
    rest = rest.substr(0, rest.find('\\'));
    bool dup = false;
    for (auto& o : out) dup |= strcasecmp(o.c_str(), rest.c_str()) == 0;
    if (!dup && !rest.empty()) out.push_back(rest);
  }
  return out;
}

std::vector<std::string> ValueNames(const std::string& key) {
  Locked l;
  base::Json hive = l.Load();
  std::string k = FindKeyName(hive, key);
  std::vector<std::string> out;
  if (k.empty()) return out;
  for (auto it = hive[k].begin(); it != hive[k].end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace platform::registry
