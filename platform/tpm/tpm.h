// TPM 2.0 access through tpm2-tss ESAPI. The channel's transport (TCTI) is a
// setting: "device:/dev/tpmrm0" by default, "swtpm:host=...,port=..." for the
// software TPM of the tests (CORVANTA_TPM_TCTI or SetTcti()).
//
// Handles are TPM handles (0x80.. transient, 0x02../0x03.. sessions, 0x81..
// persistent). Every transient object and session a Channel creates is
// flushed when the Channel closes, even when the caller did not flush it:
// a TPM without a resource manager has only three object slots.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/base/error.h"

namespace platform::tpm {

using Handle = uint32_t;
using Bytes = std::vector<uint8_t>;

inline constexpr Handle kOwnerHierarchy = 0x40000001;
inline constexpr Handle kNullHandle = 0x40000007;
inline constexpr Handle kPersistentFirst = 0x81000000;
inline constexpr Handle kOwnerPersistentLast = 0x817FFFFF;

// TPM response codes the callers tell apart.
inline constexpr uint32_t kRcNvDefined = 0x14C;  // a persistent handle is in use
inline constexpr uint32_t kRcValue = 0x084;      // a value is not allowed (format one, without its position)
inline constexpr uint32_t kRcRange = 0x08D;      // a value is out of the allowed range (format one)

// The transport setting.
std::string Tcti();
void SetTcti(const std::string& tcti);

// The TPM is absent (Windows TBS_E_TPM_NOT_FOUND, 0x8028400F) or may not be
// opened by this process (TBS_E_ACCESS_DENIED, 0x80284012). Open() returns
// errors that match these through Is().
extern const base::Error ErrTpmNotFound;
extern const base::Error ErrTpmAccessDenied;

struct SealedObject {
  Bytes pub;   // marshalled TPM2B_PUBLIC
  Bytes priv;  // marshalled TPM2B_PRIVATE
};

// The storage key templates.
enum class KeyKind { RSA, ECC };

class Channel {
 public:
  static base::Result<std::unique_ptr<Channel>> Open(const std::string& tcti = Tcti());
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // The response code of the last failed command (0 after a success); the
  // format-one parameter/handle/session position bits are cleared.
  uint32_t LastRc() const { return lastRc_; }

  // A primary storage key in the owner hierarchy (empty owner authorisation):
  // RSA 2048 (AES-128 CFB, attributes 0x00030472, 256 zero bytes of unique)
  // or ECC NIST P-256, with `auth` as its authorisation value.
  base::Result<Handle> CreatePrimary(KeyKind kind, const std::string& auth);

  // A policy session (no salt, no bind, 16 zero bytes of caller nonce, SHA-256)
  // or a trial session that only computes a digest.
  base::Result<Handle> StartPolicySession(bool trial = false);
  // PolicyPCR over the current values of `pcrs` (SHA-256 bank).
  base::Status PolicyPCR(Handle session, const std::vector<int>& pcrs);
  base::Status PolicyPassword(Handle session);
  base::Result<Bytes> PolicyGetDigest(Handle session);

  // A keyed-hash sealed data object under `parent` (authorised with
  // `parentAuth` by a password session).
  base::Result<SealedObject> CreateSealed(Handle parent, const std::string& parentAuth, const Bytes& data,
                                          const std::string& objectAuth, const Bytes& policy, uint32_t attributes);
  base::Result<Handle> Load(Handle parent, const std::string& parentAuth, const SealedObject& obj);
  // Makes a loaded object persistent at `persistent` (owner hierarchy, empty auth).
  base::Status Persist(Handle loaded, Handle persistent);
  // Removes the persistent object at `persistent`.
  base::Status Evict(Handle persistent);
  // Unseals `object` (a persistent or loaded handle) through a policy session,
  // with `auth` as the object's authorisation value; session 0: a password
  // session (objects that allow user authorisation).
  base::Result<Bytes> Unseal(Handle object, Handle session, const std::string& auth);
  base::Status Flush(Handle h);

  base::Result<std::vector<Handle>> PersistentHandles();
  // One TPM property (TPM_CAP_TPM_PROPERTIES); fails when the answer is not
  // that tagged property.
  base::Result<uint32_t> GetProperty(uint32_t property);
  // The SHA-256 values of `pcrs`.
  base::Result<std::vector<Bytes>> PcrRead(const std::vector<int>& pcrs);

 private:
  Channel() = default;
  // Records `rc` as the last response code and fails with its text.
  std::unexpected<base::Error> Fail(const char* what, uint32_t rc);
  base::Result<uint32_t> Tr(Handle h);  // the ESAPI object of a handle this channel made

  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
  std::map<Handle, uint32_t> objects_;  // TPM handle -> ESAPI object, flushed at close
  uint32_t lastRc_ = 0;
};

// Decoded text of a TSS2/TPM response code.
std::string RcText(uint32_t rc);

}  // namespace platform::tpm
