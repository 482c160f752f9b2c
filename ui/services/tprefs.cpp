#include "ui/services/tprefs.h"

#include <QtDebug>
#include <filesystem>

#include "platform/fs.h"
#include "ui/utils/utils.h"

namespace ui {

PrefsFileStore::PrefsFileStore(std::string path) : path_(std::move(path)) {
  auto text = platform::ReadFile(path_);
  if (!text) return;  // no file yet: an empty store
  try {
    base::Json j = base::Json::parse(*text);
    if (j.is_object()) map_ = std::move(j);
  } catch (const std::exception& e) {
    qWarning("preferences file %s is not valid JSON (%s); starting empty", path_.c_str(), e.what());
  }
}

base::Json PrefsFileStore::getAll() const {
  std::lock_guard<std::mutex> l(mu_);
  return map_;
}

base::Status PrefsFileStore::set(const std::string& key, base::Json value) {
  std::lock_guard<std::mutex> l(mu_);
  map_[key] = std::move(value);
  return save();
}

base::Status PrefsFileStore::remove(const std::string& key) {
  std::lock_guard<std::mutex> l(mu_);
  map_.erase(key);
  return save();
}

base::Status PrefsFileStore::save() {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
  return platform::WriteFileAtomic(path_, map_.dump(), 0600);
}

TPrefs& TPrefs::getInstance() {
  static TPrefs instance;
  return instance;
}

PrefsFileStore& TPrefs::getPrefsWindows() {
  static PrefsFileStore store(getAppDocsDir().toStdString() + "/shared_preferences.json");
  return store;
}

namespace {

template <typename T>
base::Result<std::optional<T>> Get(const QString& key, bool (base::Json::*is)() const noexcept, const char* type) {
  base::Json all = TPrefs::getPrefsWindows().getAll();
  auto it = all.find(key.toStdString());
  if (it == all.end()) return std::optional<T>();
  if (!((*it).*is)())
    return base::Failf("type error: the preference \"{}\" holds {}, not {}", key.toStdString(), it->type_name(), type);
  if constexpr (std::is_same_v<T, QString>)
    return std::optional<T>(QString::fromStdString(it->template get<std::string>()));
  else
    return std::optional<T>(it->template get<T>());
}

void Report(const base::Status& st) {
  if (!st) qWarning("preferences not saved: %s", st.error().Text().c_str());
}

}  // namespace

base::Result<std::optional<bool>> TPrefs::getBool(const QString& key) {
  return Get<bool>(key, &base::Json::is_boolean, "bool");
}
base::Result<std::optional<QString>> TPrefs::getString(const QString& key) {
  return Get<QString>(key, &base::Json::is_string, "string");
}
base::Result<std::optional<long long>> TPrefs::getInt(const QString& key) {
  return Get<long long>(key, &base::Json::is_number_integer, "int");
}
bool TPrefs::containsKey(const QString& key) { return getPrefsWindows().getAll().contains(key.toStdString()); }

void TPrefs::setBool(const QString& key, bool value) { Report(getPrefsWindows().set(key.toStdString(), value)); }
void TPrefs::setString(const QString& key, const QString& value) {
  Report(getPrefsWindows().set(key.toStdString(), value.toStdString()));
}
void TPrefs::setInt(const QString& key, long long value) { Report(getPrefsWindows().set(key.toStdString(), value)); }
void TPrefs::remove(const QString& key) { Report(getPrefsWindows().remove(key.toStdString())); }

}  // namespace ui
