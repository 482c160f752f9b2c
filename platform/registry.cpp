#include "platform/registry.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>

#include "common/base/clock.h"
#include "common/base/json.h"
#include "common/utils/logger/log.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace platform::registry {

const base::Error ErrNotFound = base::Error::New("The system cannot find the file specified.");
const base::Error ErrDamaged = base::Error::New("registry hive damaged");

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

template <typename... Args>
std::unexpected<base::Error> Damaged(fmt::format_string<Args...> f, Args&&... args) {
  return base::Fail(base::Error::Wrap(fmt::format(f, std::forward<Args>(args)...), ErrDamaged));
}

// The hive as last read by this process, kept while its file stays the same
// file: same path, device, inode, size, modification and change times, read
// with the same user's rights. A file's change time is the kernel's clock at
// the change and cannot be set by anyone, so a hive another process replaced
// (by rename, a new inode) or rewrote in place has a change time of its own.
// Only a hive whose change time lies well before the read is kept: a change
// within the same tick of the kernel's clock could otherwise leave every
// other figure as it was.
struct Kept {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  timespec mtime{}, ctime{};
  uid_t euid = 0;
  gid_t egid = 0;
  std::optional<base::Json> hive;

  bool Matches(const std::string& p, const struct stat& st) const {
    return hive && path == p && dev == st.st_dev && ino == st.st_ino && size == st.st_size &&
           mtime.tv_sec == st.st_mtim.tv_sec && mtime.tv_nsec == st.st_mtim.tv_nsec &&
           ctime.tv_sec == st.st_ctim.tv_sec && ctime.tv_nsec == st.st_ctim.tv_nsec && euid == ::geteuid() &&
           egid == ::getegid();
  }
};
// Under g_mu; never destroyed, as a task may still read the registry while
// the process ends.
Kept& KeptHive() {
  static auto* k = new Kept();
  return *k;
}

// How long ago a hive's last change must lie for its reading to be kept.
constexpr base::Duration kSettled = base::Second;

bool Settled(const struct stat& st) {
  const auto changed =
      base::TimePoint(std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec));
  return base::Now() - changed >= kSettled;
}

// Holds the in-process mutex and an flock on the hive's lock file, and
// reads the hive under it. Nothing here throws: a folder that cannot be made
// or a hive that cannot be read becomes an error of the call.
class Locked {
 public:
  Locked() : l_(g_mu), path_(HivePath()) {
    const std::string lock = path_ + ".lock";
    fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      // The folder is made with the first use of the hive.
      std::error_code ec;
      std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
      if (ec) {
        err_ = base::Errorf("registry hive folder for {}: {}", path_, ec.message());
        return;
      }
      fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    }
    if (fd_ < 0) {
      err_ = base::Errorf("registry hive lock {}.lock: {}", path_, std::strerror(errno));
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~Locked() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // The hive for reading; an empty one when the file does not exist yet.
  // Valid until the lock is let go or the hive is saved.
  base::Result<const base::Json*> View() {
    if (err_) return base::Fail(err_);
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && KeptHive().Matches(path_, st))
      return &*KeptHive().hive;
    KeptHive().hive.reset();
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) {
        static const base::Json empty = base::Json::object();
        return &empty;
      }
      return Report(fmt::format("cannot be read: {}", std::strerror(errno)));
    }
    std::string text;
    st = {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char buf[65536];
    while (ok) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    int e = errno;
    ::close(fd);
    if (!ok) return Report(fmt::format("cannot be read: {}", S_ISREG(st.st_mode) ? std::strerror(e) : "not a file"));
    if (text.empty()) return Report("is empty");
    auto j = base::ParseJson(text);
    if (!j) return Report(fmt::format("cannot be decoded: {}", j.error()));
    if (!j->is_object()) return Report("does not hold an object of keys");
    read_ = std::move(*j);
    if (Settled(st)) {
      // Read through the descriptor: the figures are those of the text read.
      KeptHive().path = path_;
      KeptHive().dev = st.st_dev;
      KeptHive().ino = st.st_ino;
      KeptHive().size = st.st_size;
      KeptHive().mtime = st.st_mtim;
      KeptHive().ctime = st.st_ctim;
      KeptHive().euid = ::geteuid();
      KeptHive().egid = ::getegid();
      KeptHive().hive = std::move(read_);
      return &*KeptHive().hive;
    }
    return &read_;
  }

  // The hive for changing (a copy); an empty one when the file does not
  // exist yet.
  base::Result<base::Json> Load() {
    auto v = View();
    if (!v) return base::Fail(v.error());
    return **v;
  }

  base::Status Save(const base::Json& j) {
    if (err_) return base::Fail(err_);
    KeptHive().hive.reset();
    return WriteFileAtomic(path_, j.dump(1), 0600);
  }

 private:
  // A hive that exists but is unusable: an error of its own that names the
  // file, logged; the file is left untouched.
  std::unexpected<base::Error> Report(const std::string& why) {
    auto e = Damaged("registry hive {} {}; the file is kept as it is and nothing is written to it", path_, why);
    logger::Errorf("{}", e.error());
    return e;
  }

  std::unique_lock<std::mutex> l_;
  std::string path_;
  base::Error err_;
  int fd_ = -1;
  base::Json read_;  // a reading too fresh to keep
};

// The stored spelling of `key`, or empty.
std::string FindKeyName(const base::Json& hive, const std::string& key) {
  std::string want = Lower(Normalize(key));
  for (auto it = hive.begin(); it != hive.end(); ++it) {
    if (Lower(it.key()) == want) return it.key();
  }
  return {};
}

// The values of the stored key `k`, which must be an object.
base::Result<base::Json*> KeyValues(base::Json& hive, const std::string& k) {
  base::Json& vals = hive[k];
  if (!vals.is_object()) return Damaged("registry key {} in {} is not a set of values", k, HivePath());
  return &vals;
}
base::Result<const base::Json*> KeyValues(const base::Json& hive, const std::string& k) {
  auto it = hive.find(k);
  if (it == hive.end() || !it->is_object())
    return Damaged("registry key {} in {} is not a set of values", k, HivePath());
  return &*it;
}

// The value `name` of `key`: nullptr when the key or value is missing; an
// error when either has an unexpected shape.
base::Result<const base::Json*> FindValue(const base::Json& hive, const std::string& key, const std::string& name) {
  std::string k = FindKeyName(hive, key);
  if (k.empty()) return nullptr;
  auto vals = KeyValues(hive, k);
  if (!vals) return base::Fail(vals.error());
  for (auto it = (*vals)->begin(); it != (*vals)->end(); ++it) {
    if (strcasecmp(it.key().c_str(), name.c_str()) != 0) continue;
    const base::Json& v = it.value();
    if (!v.is_object() || !v.contains("type") || !v["type"].is_string() || !v.contains("data")) {
      return Damaged("registry value {}\\{} in {} has no type or data", k, it.key(), HivePath());
    }
    return &v;
  }
  return nullptr;
}

std::optional<std::string> ReadSz(const base::Json& d) {
  if (!d.is_string()) return std::nullopt;
  return d.get<std::string>();
}

std::optional<uint32_t> ReadDword(const base::Json& d) {
  if (d.is_number_unsigned()) {
    auto u = d.get<uint64_t>();
    if (u <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(u);
  } else if (d.is_number_integer()) {
    auto i = d.get<int64_t>();
    if (i >= 0 && i <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(i);
  }
  return std::nullopt;  // negative, too large, fractional or not a number
}

std::optional<std::vector<std::string>> ReadMultiSz(const base::Json& d) {
  if (!d.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : d) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Sets `name` of `key` in a loaded hive (the caller saves it).
base::Status PutIn(base::Json* hive, const std::string& key, const std::string& name, base::Json value) {
  std::string k = FindKeyName(*hive, key);
  if (k.empty()) {
    k = Normalize(key);
    (*hive)[k] = base::Json::object();
  }
  auto vals = KeyValues(*hive, k);
  if (!vals) return base::Fail(vals.error());
  std::string stored = name;
  for (auto it = (*vals)->begin(); it != (*vals)->end(); ++it) {
    if (strcasecmp(it.key().c_str(), name.c_str()) == 0) stored = it.key();
  }
  (**vals)[stored] = std::move(value);
  return {};
}

base::Status Put(const std::string& key, const std::string& name, base::Json value) {
  Locked l;
  auto before = l.View();
  if (!before) return base::Fail(before.error());
  base::Json hive = **before;
  if (auto st = PutIn(&hive, key, name, std::move(value)); !st) return st;
  // A value stored already as it is asked for: the hive is not written
  // again (each write is a flushed replacement of the whole file).
  if (hive == **before) return {};
  return l.Save(hive);
}

const char kCryptographyKey[] = "HKLM\\SOFTWARE\\Microsoft\\Cryptography";

bool IsMachineGuid(const std::string& key, const std::string& name) {
  return Lower(Normalize(key)) == Lower(kCryptographyKey) && strcasecmp(name.c_str(), "MachineGuid") == 0;
}

// A random (version 4) GUID in the lower-case 8-4-4-4-12 form the system's
// installation writes.
base::Result<std::string> NewGuid() {
  unsigned char b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Failf("getrandom: {}", std::strerror(errno));
    got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string s;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += fmt::format("{:02x}", b[i]);
  }
  return s;
}

// The machine's GUID exists from the system's installation on: the first
// read of a hive without it makes one, under the hive's lock, so every
// process that asks first at the same time gets the same value.
base::Result<std::string> MachineGuid() {
  Locked l;
  auto view = l.View();
  if (!view) return base::Fail(view.error());
  auto v = FindValue(**view, kCryptographyKey, "MachineGuid");
  if (!v) return base::Fail(v.error());
  if (*v) {
    if ((**v)["type"] != "sz") return base::Fail(ErrNotFound);
    auto s = ReadSz((**v)["data"]);
    if (!s) return Damaged("registry value {}\\MachineGuid in {} is not a valid sz", kCryptographyKey, HivePath());
    return std::move(*s);
  }
  auto guid = NewGuid();
  if (!guid) return guid;
  auto hive = l.Load();
  if (!hive) return base::Fail(hive.error());
  if (auto st = PutIn(&*hive, kCryptographyKey, "MachineGuid", {{"type", "sz"}, {"data", *guid}}); !st)
    return base::Fail(st.error());
  if (auto st = l.Save(*hive); !st) return base::Fail(st.error());
  logger::Infof("registry: made the machine GUID in {}", HivePath());
  return guid;
}

// The data of a value of `type` in a read hive, checked by `read`; a value
// of another type is missing, as the registry reports it.
template <typename T, typename Read>
base::Result<T> Typed(const base::Json& hive, const std::string& key, const std::string& name, const char* type,
                      Read read) {
  auto v = FindValue(hive, key, name);
  if (!v) return base::Fail(v.error());
  if (!*v || (**v)["type"] != type) return base::Fail(ErrNotFound);
  std::optional<T> out = read((**v)["data"]);
  if (!out) return Damaged("registry value {}\\{} in {} is not a valid {}", key, name, HivePath(), type);
  return std::move(*out);
}

template <typename T, typename Read>
base::Result<T> Get(const std::string& key, const std::string& name, const char* type, Read read) {
  Locked l;
  auto hive = l.View();
  if (!hive) return base::Fail(hive.error());
  return Typed<T>(**hive, key, name, type, read);
}

}  // namespace

std::string HivePath() {
  const char* v = std::getenv("CORVANTA_REGISTRY");
  if (v && *v) return v;
  return DataDir() + "/registry/hive.json";
}

base::Result<std::string> GetString(const std::string& key, const std::string& name) {
  if (IsMachineGuid(key, name)) return MachineGuid();
  return Get<std::string>(key, name, "sz", ReadSz);
}
base::Status SetString(const std::string& key, const std::string& name, const std::string& value) {
  return Put(key, name, {{"type", "sz"}, {"data", value}});
}
base::Result<uint32_t> GetDword(const std::string& key, const std::string& name) {
  return Get<uint32_t>(key, name, "dword", ReadDword);
}
base::Status SetDword(const std::string& key, const std::string& name, uint32_t value) {
  return Put(key, name, {{"type", "dword"}, {"data", value}});
}
base::Result<std::vector<std::string>> GetMultiString(const std::string& key, const std::string& name) {
  return Get<std::vector<std::string>>(key, name, "multi_sz", ReadMultiSz);
}
base::Status SetMultiString(const std::string& key, const std::string& name, const std::vector<std::string>& value) {
  return Put(key, name, {{"type", "multi_sz"}, {"data", value}});
}

base::Result<KeyReading> ReadKey(const std::string& key) {
  Locked l;
  auto hive = l.View();
  if (!hive) return base::Fail(hive.error());
  auto one = std::make_shared<base::Json>(base::Json::object());
  if (std::string k = FindKeyName(**hive, key); !k.empty()) (*one)[k] = (**hive)[k];
  KeyReading r;
  r.key_ = key;
  r.hive_ = std::move(one);
  return r;
}
base::Result<std::string> KeyReading::String(const std::string& name) const {
  return Typed<std::string>(*hive_, key_, name, "sz", ReadSz);
}
base::Result<uint32_t> KeyReading::Dword(const std::string& name) const {
  return Typed<uint32_t>(*hive_, key_, name, "dword", ReadDword);
}
base::Result<std::vector<std::string>> KeyReading::MultiString(const std::string& name) const {
  return Typed<std::vector<std::string>>(*hive_, key_, name, "multi_sz", ReadMultiSz);
}

base::Status DeleteValue(const std::string& key, const std::string& name) {
  Locked l;
  auto hive = l.Load();
  if (!hive) return base::Fail(hive.error());
  std::string k = FindKeyName(*hive, key);
  if (k.empty()) return base::Fail(ErrNotFound);
  auto vals = KeyValues(*hive, k);
  if (!vals) return base::Fail(vals.error());
  for (auto it = (*vals)->begin(); it != (*vals)->end(); ++it) {
    if (strcasecmp(it.key().c_str(), name.c_str()) == 0) {
      (*vals)->erase(it);
      return l.Save(*hive);
    }
  }
  return base::Fail(ErrNotFound);
}

base::Status DeleteKey(const std::string& key) {
  Locked l;
  auto hive = l.Load();
  if (!hive) return base::Fail(hive.error());
  std::string want = Lower(Normalize(key));
  bool found = false;
  base::Json kept = base::Json::object();
  for (auto it = hive->begin(); it != hive->end(); ++it) {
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
  auto view = l.View();
  if (!view) return false;
  const base::Json* hive = *view;
  if (!FindKeyName(*hive, key).empty()) return true;
  std::string prefix = Lower(Normalize(key)) + "\\";
  for (auto it = hive->begin(); it != hive->end(); ++it) {
    if (Lower(it.key()).rfind(prefix, 0) == 0) return true;
  }
  return false;
}

std::vector<std::string> SubKeys(const std::string& key) {
  Locked l;
  auto view = l.View();
  std::vector<std::string> out;
  if (!view) return out;
  const base::Json* hive = *view;
  std::string prefix = Lower(Normalize(key)) + "\\";
  for (auto it = hive->begin(); it != hive->end(); ++it) {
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
  auto view = l.View();
  std::vector<std::string> out;
  if (!view) return out;
  const base::Json* hive = *view;
  std::string k = FindKeyName(*hive, key);
  if (k.empty()) return out;
  auto vals = KeyValues(*hive, k);
  if (!vals) return out;
  for (auto it = (*vals)->begin(); it != (*vals)->end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace platform::registry
