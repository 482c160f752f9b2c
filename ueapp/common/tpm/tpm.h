// TPM sealing of the secret store's key: the TPM setting (saved as
// "tpm_config" in the user configuration) and the operations that seal data
// into a persistent object under a PCR-and-password policy, unseal it and
// remove it. Also two schemes the service does not call: key blobs sealed to
// the current PCR values and kept in memory, and sealing through tpm2-tools.
//
// Every operation that talks to the TPM holds one lock around its
// open-operate-close sequence and closes its channel at the end.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "common/base/json.h"
#include "platform/tpm/tpm.h"

namespace tpm {

using Bytes = std::vector<uint8_t>;
using platform::tpm::Channel;
using platform::tpm::Handle;

inline constexpr const char* kToolsCertDir = "/etc/talclient/certs";

class TpmConfig {
 public:
  std::unique_ptr<Channel> rwc;  // the channel in use; not saved
  bool Enabled = false;
  std::vector<int> Pcrs{1, 2};
  std::map<std::string, std::string> Data;  // key blobs by name; not saved
  std::string SRKHandle;                    // "0x81..." / "0x80..."
  std::string ObjectHandle;                 // the persistent sealed object; empty when none

  base::Status Init();
  void Close();
  TpmConfig& WithEnabled(bool enabled);
  TpmConfig& WithPcrs(std::vector<int> pcrs);

  base::Status SealV2(const std::string& password, const Bytes& data);
  base::Result<Bytes> UnsealV2(const std::string& password);
  base::Status RemoveSecret();

  // Key blobs sealed to the current values of Pcrs (SHA-256 bank).
  base::Result<std::string> Seal(const std::string& key, const Bytes& data);
  base::Result<Bytes> UnsealFromKeyblob(const std::string& keyblob);
  base::Result<Bytes> UnsealFromKey(const std::string& key);
  bool IsKeyPresent(const std::string& key) const;
  void RemoveKey(const std::string& key);

  // Sealing through tpm2-tools (persistent handle from the text "0x0";
  // `password` is not used).
  base::Status SealV3(const std::string& password, const std::string& data);
  base::Result<std::string> UnsealV3(const std::string& password);

  // "{Enabled:true Pcrs:[1 2] SRKHandle:0x.. ObjectHandle:0x..}" for the logs.
  std::string String() const;

 private:
  base::Status SealV2Locked(const std::string& password, const Bytes& data);
  base::Status RemoveSecretLocked();
};

// The setting's saved form: {"enabled","pcrs","handle1","handle2"}.
void to_json(base::Json& j, const TpmConfig& c);
void from_json(const base::Json& j, TpmConfig& c);

// A new setting: not enabled, PCRs [1, 2], no channel, empty handles.
std::unique_ptr<TpmConfig> newTpmConfig();
// Adopts the saved setting when none is in use yet, then Init().
base::Status LoadTpmConfig(std::unique_ptr<TpmConfig> conf);
// The setting in use. Without an argument it also opens a channel into rwc.
TpmConfig& GetTpmConf();
TpmConfig& GetTpmConf(bool noOpen);
bool IsTpmEnabled();
// Forgets the setting in use (tests).
void ResetTpmConfForTest();

base::Result<std::unique_ptr<Channel>> OpenTpm();
bool IsTpmSupported();
// "TPM Not Supported" / "TPM Access Denied" / the opening error.
base::Status CheckTPMAccess();
// True when one of the five availability properties is 0. The channel given
// (or opened) is closed at the end.
base::Result<bool> IsTPMMemoryFull(std::unique_ptr<Channel> rw);
base::Result<std::vector<Handle>> GetPersistentHandles(Channel& rw);
// A persistent handle of the owner range that the TPM does not list.
base::Result<Handle> GetAvailablePersistentHandle(Channel& rw);
// "0x81000010" / "81000010" -> 0x81000010; empty or malformed -> 0.
Handle getTpmObjectHandle(const std::string& text);

// The folder of the command-line scheme's files (default kToolsCertDir).
void SetToolsCertDir(const std::string& dir);

// The lock every TPM operation holds.
std::recursive_mutex& TpmLock();

}  // namespace tpm
