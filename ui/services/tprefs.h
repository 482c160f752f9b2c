// The UI's one preferences store: typed values (booleans, texts, 64-bit
// integers) under text keys, kept in memory and saved whole to a JSON file
// in the UI's data folder after every change (temporary file + rename).
#pragma once

#include <QString>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/base/error.h"
#include "common/base/json.h"

namespace ui {

// The file-backed key-value map: read once, written back whole after every change.
class PrefsFileStore {
 public:
  explicit PrefsFileStore(std::string path);
  const std::string& path() const { return path_; }
  // The whole key-to-value object as it is now.
  base::Json getAll() const;
  // Sets or removes one entry and writes the file; a failed write is returned
  // (the map in memory keeps the change).
  base::Status set(const std::string& key, base::Json value);
  base::Status remove(const std::string& key);

 private:
  base::Status save();
  std::string path_;
  mutable std::mutex mu_;
  base::Json map_ = base::Json::object();
};

class TPrefs {
 public:
  static TPrefs& getInstance();
  // The file store, taken at first use and kept (<data folder>/shared_preferences.json).
  static PrefsFileStore& getPrefsWindows();

  // No value when the key is absent; a value of another type fails the read.
  base::Result<std::optional<bool>> getBool(const QString& key);
  base::Result<std::optional<QString>> getString(const QString& key);
  base::Result<std::optional<long long>> getInt(const QString& key);
  bool containsKey(const QString& key);

  // Written at once; a failure to save the file is not reported to the caller.
  void setBool(const QString& key, bool value);
  void setString(const QString& key, const QString& value);
  void setInt(const QString& key, long long value);
  void remove(const QString& key);

 private:
  TPrefs() = default;
};

}  // namespace ui
