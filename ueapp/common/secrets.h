// The sealed secret store: one secret per file, encrypted with AES-GCM
// (12-byte nonce, ciphertext, 16-byte tag; no additional data), and the
// per-user certificate folders.
//
// With TPM use on, every write takes a fresh random 256-bit key and seals its
// hexadecimal text in the TPM under the passcode. With TPM use off, the key is
// derived from the passcode and a random machine key kept in a root-only
// (0600) file under the data folder, never from readable identifiers alone.
// Files are written to a temporary file and renamed, mode 0600.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/base/error.h"

namespace common {

using SecretBytes = std::vector<uint8_t>;

// A sealed secret whose tag does not verify under the key at hand (a key
// sealed under another passcode, or a damaged file).
extern const base::Error ErrMessageAuthFailed;  // "cipher: message authentication failed"

// The passcode for `key` (the SUPI): 32 lowercase hex characters, MD5 of the
// hex HMAC-SHA-256 of `key` under the machine's identity. Empty on failure.
std::string GetProtectedPasscode(const std::string& key);

base::Status PersistSecret(const std::string& pass, const std::string& path, const SecretBytes& secret);
base::Result<SecretBytes> ReadSecret(const std::string& pass, const std::string& keyPath);

base::Result<SecretBytes> GenerateRandomBytes(std::size_t n);
// nonce(12) | AES-GCM(data) | tag(16); keys of 16, 24 or 32 bytes.
base::Result<SecretBytes> Encrypt(const SecretBytes& key, const SecretBytes& data);
base::Result<SecretBytes> Decrypt(const SecretBytes& key, const SecretBytes& data);

// TPM sealing of the file key under the passcode, on the TPM setting.
base::Status StoreSecret(const std::string& pass, const SecretBytes& data);
base::Result<SecretBytes> LoadSecret(const std::string& pass);
base::Status DeleteSecret();

// The machine key file used with TPM use off (default <data>/conf/machine.key).
std::string MachineKeyPath();
void SetMachineKeyPath(const std::string& path);  // empty: the default

std::string GetNasCertsBasePath();
// <NasPrivCertsPath>/<sha1 hex of username>; the base itself for an empty name.
std::string GetNasCertPath(const std::string& username);
std::string GetNasCertKeyPath(const std::string& username);
std::string GetNasCertCsrPath(const std::string& username);
std::string GetNasCertPemPath(const std::string& username);

}  // namespace common
