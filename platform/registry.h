// The machine's registry of settings, kept in a file-backed hive under the
// data folder (CORVANTA_REGISTRY overrides its path). Keys are paths such as
// "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\{guid}",
// matched without regard to case. Every change is written by temporary file
// and rename, under a lock shared with other processes. DWORD values outside
// 0..2^32-1 or not whole numbers are refused on reading, never wrapped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "common/base/json.h"

namespace platform::registry {

// The hive file in use.
std::string HivePath();

// The machine's "MachineGuid" under HKLM\SOFTWARE\Microsoft\Cryptography
// exists from the first read on, as from the system's installation: reading it
// from a hive without it makes a random GUID (lower-case 8-4-4-4-12) under the
// hive's lock and keeps it there.
//
// A write replaces the hive file whole (see WriteFileAtomic), flushed to the
// disk before it returns: the hive holds every key at once (the machine's
// GUID among them), so no write may leave it to the system's flush. A value
// set to what it holds already is not written at all.
base::Result<std::string> GetString(const std::string& key, const std::string& name);
base::Status SetString(const std::string& key, const std::string& name, const std::string& value);
base::Result<uint32_t> GetDword(const std::string& key, const std::string& name);
base::Status SetDword(const std::string& key, const std::string& name, uint32_t value);
base::Result<std::vector<std::string>> GetMultiString(const std::string& key, const std::string& name);
base::Status SetMultiString(const std::string& key, const std::string& name, const std::vector<std::string>& value);

// The values of one key as they were at one reading of the hive, for a
// caller that wants several of them: one access to the hive instead of one
// per value. Each getter answers as GetString, GetDword or GetMultiString
// would have at the moment of the reading (a missing key: every value is
// missing). The machine's GUID is not made here.
class KeyReading {
 public:
  base::Result<std::string> String(const std::string& name) const;
  base::Result<uint32_t> Dword(const std::string& name) const;
  base::Result<std::vector<std::string>> MultiString(const std::string& name) const;

 private:
  friend base::Result<KeyReading> ReadKey(const std::string& key);
  std::string key_;
  std::shared_ptr<const base::Json> hive_;  // the key alone, under its stored name
};
// An error only for a hive that cannot be read.
base::Result<KeyReading> ReadKey(const std::string& key);

// Removes one value; a missing value is an error ("value not found").
base::Status DeleteValue(const std::string& key, const std::string& name);
// Removes a key with its values and every key below it.
base::Status DeleteKey(const std::string& key);
bool KeyExists(const std::string& key);
// Names of the keys directly below `key`.
std::vector<std::string> SubKeys(const std::string& key);
// Names of the values of `key`.
std::vector<std::string> ValueNames(const std::string& key);
// KeyExists, SubKeys and ValueNames answer false or nothing for a hive that
// cannot be read (and log why).

// The error texts for a missing key or value, so callers can tell them apart.
extern const base::Error ErrNotFound;
// A hive that exists but cannot be read or decoded, or a key or value of an
// unexpected shape. The errors of such calls wrap it (test with Is()); the
// text names the file. A hive that could not be read is never written: the
// damaged file stays as it is for someone to repair or restore.
extern const base::Error ErrDamaged;

}  // namespace platform::registry
