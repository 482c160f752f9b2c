/*
 * Seals and unseals data, manages persistent handles and reads PCRs and properties through the
 * tss2 ESYS library. Channel::Open sets up the transport and the ESYS context that the other
 * methods use. Callers hold plain TPM handles, which objects_ maps to the library's own numbers,
 * so a loaded object or session is known only to the channel that made it. To seal under a policy,
 * a trial session yields the digest for CreateSealed; to unseal, a real session repeats the same
 * policy calls. lastRc_ is 0 after a method succeeds and holds a normalised code after a TPM
 * command fails.
 */
#include "platform/tpm/tpm.h"

#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_rc.h>
#include <tss2/tss2_tctildr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace platform::tpm {

const base::Error ErrTpmNotFound = base::Error::New("TBS_E_TPM_NOT_FOUND (0x8028400F): no TPM was found");
const base::Error ErrTpmAccessDenied =
    base::Error::New("TBS_E_ACCESS_DENIED (0x80284012): access to the TPM is denied");

namespace {

// The library's own diagnostics stay off the service's output unless asked
// for. Set while the program starts, before any task runs: changing the
// environment while other threads read it is not safe.
[[maybe_unused]] const bool kTssLogQuiet = ::setenv("TSS2_LOG", "all+NONE", 0) == 0;

std::mutex g_tctiMu;
std::string g_tcti;

// Reduces a response code to its bare error for comparing. Bit 7 marks format one, where bit 6 and
// bits 8 to 11 tell which parameter, handle or session is meant; the mask clears them, so 0x98E
// (authorisation failed, session 1) becomes 0x8E. Codes with upper bits set come from a software
// layer and stay as they are.
uint32_t Normalise(uint32_t rc) {
  if ((rc & 0xFFFF0000u) != 0) return rc;  // not a TPM response code
  if (rc & 0x80u) return rc & 0xBFu;       // format one: drop the position
  return rc;
}

TPM2B_AUTH Auth(const std::string& s) {
  TPM2B_AUTH a{};
  a.size = static_cast<UINT16>(std::min<std::size_t>(s.size(), sizeof a.buffer));
  if (a.size) std::memcpy(a.buffer, s.data(), a.size);
  return a;
}

// Three select bytes cover PCRs 0 to 23 of the SHA-256 bank, one bit each: PCR 17 is bit 1 of byte
// 2. Numbers out of range are dropped and may leave the selection empty.
TPML_PCR_SELECTION Selection(const std::vector<int>& pcrs) {
  TPML_PCR_SELECTION sel{};
  sel.count = 1;
  sel.pcrSelections[0].hash = TPM2_ALG_SHA256;
  sel.pcrSelections[0].sizeofSelect = 3;
  for (int p : pcrs)
    if (p >= 0 && p < 24) sel.pcrSelections[0].pcrSelect[p / 8] |= static_cast<uint8_t>(1u << (p % 8));
  return sel;
}

// The TPM derives a primary key from the hierarchy's seed and this template, so the same template
// gives the same key again. Any change here, even to the size of the unique field, gives another
// key, under which objects sealed earlier do not load.
TPM2B_PUBLIC PrimaryTemplate(KeyKind kind) {
  TPM2B_PUBLIC t{};
  t.publicArea.nameAlg = TPM2_ALG_SHA256;
  // restricted, decrypt, fixedTPM, fixedParent, sensitiveDataOrigin,
  // userWithAuth, noDA
  t.publicArea.objectAttributes = 0x00030472;
  if (kind == KeyKind::RSA) {
    t.publicArea.type = TPM2_ALG_RSA;
    auto& p = t.publicArea.parameters.rsaDetail;
    p.symmetric.algorithm = TPM2_ALG_AES;
    p.symmetric.keyBits.aes = 128;
    p.symmetric.mode.aes = TPM2_ALG_CFB;
    p.scheme.scheme = TPM2_ALG_NULL;
    p.keyBits = 2048;
    // 0 stands for the default exponent, 65537.
    p.exponent = 0;
    t.publicArea.unique.rsa.size = 256;  // 256 zero bytes
  } else {
    t.publicArea.type = TPM2_ALG_ECC;
    auto& p = t.publicArea.parameters.eccDetail;
    p.symmetric.algorithm = TPM2_ALG_AES;
    p.symmetric.keyBits.aes = 128;
    p.symmetric.mode.aes = TPM2_ALG_CFB;
    p.scheme.scheme = TPM2_ALG_NULL;
    p.curveID = TPM2_ECC_NIST_P256;
    p.kdf.scheme = TPM2_ALG_NULL;
    t.publicArea.unique.ecc.x.size = 32;
    t.publicArea.unique.ecc.y.size = 32;
  }
  return t;
}

}  // namespace

// A value given to SetTcti wins over the environment, and that over the device path; an empty one
// brings the environment back.
std::string Tcti() {
  std::lock_guard l(g_tctiMu);
  if (!g_tcti.empty()) return g_tcti;
  const char* env = std::getenv("CORVANTA_TPM_TCTI");
  return env && *env ? env : "device:/dev/tpmrm0";
}

void SetTcti(const std::string& tcti) {
  std::lock_guard l(g_tctiMu);
  g_tcti = tcti;
}

std::string RcText(uint32_t rc) { return Tss2_RC_Decode(rc); }

struct Channel::Ctx {
  TSS2_TCTI_CONTEXT* tcti = nullptr;
  ESYS_CONTEXT* esys = nullptr;
};

// Device paths are checked first, so that a missing or forbidden device gives one of the two named
// errors instead of a library code. An early return destroys ch, whose destructor releases what is
// already open; hence the pointers set to null after a failed step.
base::Result<std::unique_ptr<Channel>> Channel::Open(const std::string& tcti) {
  if (tcti.rfind("device:", 0) == 0 || tcti == "device") {
    // Both "device" and "device:" mean the default path; "device:/dev/tpm0" gives "/dev/tpm0".
    std::string path = tcti.size() > 7 ? tcti.substr(7) : "/dev/tpmrm0";
    if (::access(path.c_str(), F_OK) != 0) return base::Fail(base::Error::Wrap(ErrTpmNotFound.Text(), ErrTpmNotFound));
    if (::access(path.c_str(), R_OK | W_OK) != 0 && errno == EACCES)
      return base::Fail(base::Error::Wrap(ErrTpmAccessDenied.Text(), ErrTpmAccessDenied));
  }
  std::unique_ptr<Channel> ch(new Channel());
  ch->ctx_ = std::make_unique<Ctx>();
  TSS2_RC rc = Tss2_TctiLdr_Initialize(tcti.c_str(), &ch->ctx_->tcti);
  if (rc != TSS2_RC_SUCCESS) {
    ch->ctx_->tcti = nullptr;
    return base::Failf("open TPM [{}]: {}", tcti, RcText(rc));
  }
  rc = Esys_Initialize(&ch->ctx_->esys, ch->ctx_->tcti, nullptr);
  if (rc != TSS2_RC_SUCCESS) {
    ch->ctx_->esys = nullptr;
    return base::Failf("open TPM [{}]: {}", tcti, RcText(rc));
  }
  return ch;
}

// Order matters: loaded objects and sessions are flushed while the context still works, then the
// context goes, then the transport under it. Persistent objects are not in objects_ and survive.
Channel::~Channel() {
  if (!ctx_) return;
  if (ctx_->esys) {
    for (auto& [h, tr] : objects_) {
      ESYS_TR t = tr;
      Esys_FlushContext(ctx_->esys, t);
    }
    Esys_Finalize(&ctx_->esys);
  }
  if (ctx_->tcti) Tss2_TctiLdr_Finalize(&ctx_->tcti);
}

// The text comes from the raw code, which still tells the parameter or session; lastRc_ gets the
// reduced one.
std::unexpected<base::Error> Channel::Fail(const char* what, uint32_t rc) {
  lastRc_ = Normalise(rc);
  return base::Failf("{}: {}", what, RcText(rc));
}

base::Result<uint32_t> Channel::Tr(Handle h) {
  auto it = objects_.find(h);
  if (it == objects_.end()) return base::Failf("handle 0x{:x} is not loaded on this channel", h);
  return it->second;
}

// Makes a storage key in the owner hierarchy, whose own auth stays at the library's empty default.
// auth becomes the password for using the new key as a parent.
base::Result<Handle> Channel::CreatePrimary(KeyKind kind, const std::string& auth) {
  TPM2B_SENSITIVE_CREATE sens{};
  sens.sensitive.userAuth = Auth(auth);
  TPM2B_PUBLIC tmpl = PrimaryTemplate(kind);
  TPM2B_DATA outside{};
  TPML_PCR_SELECTION creation{};
  ESYS_TR obj = ESYS_TR_NONE;
  TSS2_RC rc = Esys_CreatePrimary(ctx_->esys, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sens,
                                  &tmpl, &outside, &creation, &obj, nullptr, nullptr, nullptr, nullptr);
  if (rc != TSS2_RC_SUCCESS) return Fail("TPM2_CreatePrimary", rc);
  TPM2_HANDLE h = 0;
  Esys_TR_GetTpmHandle(ctx_->esys, obj, &h);
  Esys_TR_SetAuth(ctx_->esys, obj, &sens.sensitive.userAuth);
  objects_[h] = obj;
  lastRc_ = 0;
  return h;
}

// The session hash has to match the name algorithm of the object to be opened, which CreateSealed
// sets to SHA-256. A trial session only computes a digest and cannot authorise anything.
base::Result<Handle> Channel::StartPolicySession(bool trial) {
  TPM2B_NONCE nonce{};
  nonce.size = 16;  // 16 zero bytes
  TPMT_SYM_DEF sym{};
  sym.algorithm = TPM2_ALG_NULL;
  ESYS_TR s = ESYS_TR_NONE;
  TSS2_RC rc = Esys_StartAuthSession(ctx_->esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                     &nonce, trial ? TPM2_SE_TRIAL : TPM2_SE_POLICY, &sym, TPM2_ALG_SHA256, &s);
  if (rc != TSS2_RC_SUCCESS) return Fail("TPM2_StartAuthSession", rc);
  TPM2_HANDLE h = 0;
  Esys_TR_GetTpmHandle(ctx_->esys, s, &h);
  objects_[h] = s;
  lastRc_ = 0;
  return h;
}

base::Status Channel::PolicyPCR(Handle session, const std::vector<int>& pcrs) {
  auto s = Tr(session);
  if (!s) return base::Fail(s.error());
  // An empty digest makes the TPM take the present PCR values, so unsealing works only while the
  // selected PCRs match those behind the sealed policy.
  TPM2B_DIGEST none{};
  TPML_PCR_SELECTION sel = Selection(pcrs);
  TSS2_RC rc = Esys_PolicyPCR(ctx_->esys, *s, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &none, &sel);
  if (rc != TSS2_RC_SUCCESS) return Fail("TPM2_PolicyPCR", rc);
  lastRc_ = 0;
  return base::Ok();
}

// Each policy call extends the session's digest, so sealing and unsealing need the same calls in
// the same order. This one makes Unseal need the object's auth as well.
base::Status Channel::PolicyPassword(Handle session) {
  auto s = Tr(session);
  if (!s) return base::Fail(s.error());
  TSS2_RC rc = Esys_PolicyPassword(ctx_->esys, *s, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE);
  if (rc != TSS2_RC_SUCCESS) return Fail("TPM2_PolicyPassword", rc);
  lastRc_ = 0;
  return base::Ok();
}

base::Result<Bytes> Channel::PolicyGetDigest(Handle session) {
  auto s = Tr(session);
  if (!s) return base::Fail(s.error());
  TPM2B_DIGEST* d = nullptr;
  TSS2_RC rc = Esys_PolicyGetDigest(ctx_->esys, *s, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &d);
  if (rc != TSS2_RC_SUCCESS) return Fail("TPM2_PolicyGetDigest", rc);
  Bytes out(d->buffer, d->buffer + d->size);
  Esys_Free(d);
  lastRc_ = 0;
  return out;
}

// Sealed data is a keyed-hash object with a null scheme and data as its sensitive part. attributes
// goes to the TPM unchanged; as the data comes from the caller, sensitiveDataOrigin must be clear
// in it. The object is not loaded afterwards: the caller gets its public and encrypted private
// parts for Load.
base::Result<SealedObject> Channel::CreateSealed(Handle parent, const std::string& parentAuth, const Bytes& data,
                                                 const std::string& objectAuth, const Bytes& policy,
                                                 uint32_t attributes) {
  auto p = Tr(parent);
  if (!p) return base::Fail(p.error());
  TPM2B_AUTH pa = Auth(parentAuth);
  Esys_TR_SetAuth(ctx_->esys, *p, &pa);
  TPM2B_SENSITIVE_CREATE sens{};
  sens.sensitive.userAuth = Auth(objectAuth);
  if (data.size() > sizeof sens.sensitive.data.buffer)
    return base::Failf("sealed data too long ({} bytes)", data.size());
  sens.sensitive.data.size = static_cast<UINT16>(data.size());
  if (!data.empty()) std::memcpy(sens.sensitive.data.buffer, data.data(), data.size());
  TPM2B_PUBLIC pub{};
  pub.publicArea.type = TPM2_ALG_KEYEDHASH;
  pub.publicArea.nameAlg = TPM2_ALG_SHA256;
  pub.publicArea.objectAttributes = attributes;
  if (policy.size() > sizeof pub.publicArea.authPolicy.buffer) return base::Failf("policy digest too long");
  pub.publicArea.authPolicy.size = static_cast<UINT16>(policy.size());
  if (!policy.empty()) std::memcpy(pub.publicArea.authPolicy.buffer, policy.data(), policy.size());
  pub.publicArea.parameters.keyedHashDetail.scheme.scheme = TPM2_ALG_NULL;
  TPM2B_DATA outside{};
  TPML_PCR_SELECTION creation{};
  TPM2B_PRIVATE* outPriv = nullptr;
  TPM2B_PUBLIC* outPub = nullptr;
  TSS2_RC rc = Esys_Create(ctx_->esys, *p, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sens, &pub, &outside,
                           &creation, &outPriv, &outPub, nullptr, nullptr, nullptr);
  std::memset(&sens, 0, sizeof sens);
  if (rc != TSS2_RC_SUCCESS) return Fail("TPM2_Create", rc);
  SealedObject o;
  uint8_t buf[sizeof(TPM2B_PUBLIC) + sizeof(TPM2B_PRIVATE)];
  size_t off = 0;
  // Marshalling writes at off and advances it, so off ends as the byte count and must return to 0
  // before buf is used again.
  Tss2_MU_TPM2B_PUBLIC_Marshal(outPub, buf, sizeof buf, &off);
  o.pub.assign(buf, buf + off);
  off = 0;
  Tss2_MU_TPM2B_PRIVATE_Marshal(outPriv, buf, sizeof buf, &off);
  o.priv.assign(buf, buf + off);
  Esys_Free(outPriv);
  Esys_Free(outPub);
  lastRc_ = 0;
  return o;
}

// parent must be the key the object was created under. Blobs that do not parse fail here before a
// command is sent; a wrong parent is refused by the TPM.
base::Result<Handle> Channel::Load(Handle parent, const std::string& parentAuth, const SealedObject& obj) {
  auto p = Tr(parent);
  if (!p) return base::Fail(p.error());
  TPM2B_AUTH pa = Auth(parentAuth);
  Esys_TR_SetAuth(ctx_->esys, *p, &pa);
  TPM2B_PUBLIC pub{};
  TPM2B_PRIVATE priv{};
  size_t off = 0;
  if (Tss2_MU_TPM2B_PUBLIC_Unmarshal(obj.pub.data(), obj.pub.size(), &off, &pub) != TSS2_RC_SUCCESS)
    return base::Failf("malformed public area");
  off = 0;
  if (Tss2_MU_TPM2B_PRIVATE_Unmarshal(obj.priv.data(), obj.priv.size(), &off, &priv) != TSS2_RC_SUCCESS)
    return base::Failf("malformed private area");
  ESYS_TR o = ESYS_TR_NONE;
  TSS2_RC rc = Esys_Load(ctx_->esys, *p, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &priv, &pub, &o);
  if (rc != TSS2_RC_SUCCESS) return Fail("TPM2_Load", rc);
  TPM2_HANDLE h = 0;
  Esys_TR_GetTpmHandle(ctx_->esys, o, &h);
  objects_[h] = o;
  lastRc_ = 0;
  return h;
}

// The TPM stores a copy under the persistent handle; the loaded object stays in objects_ until
// Flush or the destructor.
base::Status Channel::Persist(Handle loaded, Handle persistent) {
  auto o = Tr(loaded);
  if (!o) return base::Fail(o.error());
  ESYS_TR out = ESYS_TR_NONE;
  TSS2_RC rc = Esys_EvictControl(ctx_->esys, ESYS_TR_RH_OWNER, *o, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                                 persistent, &out);
  if (rc != TSS2_RC_SUCCESS) return Fail("TPM2_EvictControl", rc);
  // Drops just the library's record of the new handle, not the object in the TPM.
  Esys_TR_Close(ctx_->esys, &out);
  lastRc_ = 0;
  return base::Ok();
}

// EvictControl on an object that is already persistent removes it, the reverse of Persist. Such a
// handle is not in objects_, so the library first reads its public area to get a number for it.
base::Status Channel::Evict(Handle persistent) {
  ESYS_TR o = ESYS_TR_NONE;
  TSS2_RC rc = Esys_TR_FromTPMPublic(ctx_->esys, persistent, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &o);
  if (rc != TSS2_RC_SUCCESS) return Fail("TPM2_ReadPublic", rc);
  ESYS_TR out = ESYS_TR_NONE;
  rc = Esys_EvictControl(ctx_->esys, ESYS_TR_RH_OWNER, o, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, persistent,
                         &out);
  if (rc != TSS2_RC_SUCCESS) {
    Esys_TR_Close(ctx_->esys, &o);
    return Fail("TPM2_EvictControl", rc);
  }
  lastRc_ = 0;
  return base::Ok();
}

// A session of 0 means password authorisation with auth; otherwise it must be a policy session
// that has been through the policy calls. object may be loaded here or persistent.
base::Result<Bytes> Channel::Unseal(Handle object, Handle session, const std::string& auth) {
  base::Result<uint32_t> s = static_cast<uint32_t>(ESYS_TR_PASSWORD);
  if (session != 0) s = Tr(session);
  if (!s) return base::Fail(s.error());
  ESYS_TR o = ESYS_TR_NONE;
  // Marks a library object made just for this call; it is closed before rc is checked, so a failed
  // unseal leaves none behind.
  bool own = false;
  if (auto it = objects_.find(object); it != objects_.end()) {
    o = it->second;
  } else {
    TSS2_RC rc = Esys_TR_FromTPMPublic(ctx_->esys, object, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &o);
    if (rc != TSS2_RC_SUCCESS) return Fail("TPM2_ReadPublic", rc);
    own = true;
  }
  TPM2B_AUTH a = Auth(auth);
  Esys_TR_SetAuth(ctx_->esys, o, &a);
  TPM2B_SENSITIVE_DATA* out = nullptr;
  TSS2_RC rc = Esys_Unseal(ctx_->esys, o, *s, ESYS_TR_NONE, ESYS_TR_NONE, &out);
  if (own) Esys_TR_Close(ctx_->esys, &o);
  if (rc != TSS2_RC_SUCCESS) return Fail("TPM2_Unseal", rc);
  Bytes data(out->buffer, out->buffer + out->size);
  std::memset(out->buffer, 0, out->size);
  Esys_Free(out);
  lastRc_ = 0;
  return data;
}

base::Status Channel::Flush(Handle h) {
  auto it = objects_.find(h);
  if (it == objects_.end()) return base::Failf("handle 0x{:x} is not loaded on this channel", h);
  ESYS_TR t = it->second;
  TSS2_RC rc = Esys_FlushContext(ctx_->esys, t);
  if (rc != TSS2_RC_SUCCESS) return Fail("TPM2_FlushContext", rc);
  // Erased only after the TPM agreed; otherwise the entry stays and the destructor tries again.
  objects_.erase(it);
  lastRc_ = 0;
  return base::Ok();
}

// Reads the list page by page: after a page ending in 0x81000005 the next query starts at
// 0x81000006.
base::Result<std::vector<Handle>> Channel::PersistentHandles() {
  std::vector<Handle> out;
  UINT32 next = kPersistentFirst;
  for (;;) {
    TPMI_YES_NO more = TPM2_NO;
    TPMS_CAPABILITY_DATA* data = nullptr;
    TSS2_RC rc = Esys_GetCapability(ctx_->esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_HANDLES, next,
                                    TPM2_MAX_CAP_HANDLES, &more, &data);
    if (rc != TSS2_RC_SUCCESS) return Fail("TPM2_GetCapability", rc);
    const auto& hl = data->data.handles;
    for (UINT32 i = 0; i < hl.count; ++i) {
      if ((hl.handle[i] >> 24) != 0x81) continue;
      out.push_back(hl.handle[i]);
      next = hl.handle[i] + 1;
    }
    // An empty page ends the loop even if more is claimed. hl refers into data, so this comes
    // before the free.
    bool again = more == TPM2_YES && hl.count > 0;
    Esys_Free(data);
    if (!again) break;
  }
  lastRc_ = 0;
  return out;
}

base::Result<uint32_t> Channel::GetProperty(uint32_t property) {
  TPMI_YES_NO more = TPM2_NO;
  TPMS_CAPABILITY_DATA* data = nullptr;
  TSS2_RC rc = Esys_GetCapability(ctx_->esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_TPM_PROPERTIES,
                                  property, 1, &more, &data);
  if (rc != TSS2_RC_SUCCESS) return Fail("TPM2_GetCapability", rc);
  // The TPM answers with the first property at or above the one asked for, so an unknown number
  // could bring another property's value; the comparison turns that into an error.
  bool ok = data->capability == TPM2_CAP_TPM_PROPERTIES && data->data.tpmProperties.count >= 1 &&
            data->data.tpmProperties.tpmProperty[0].property == property;
  uint32_t v = ok ? data->data.tpmProperties.tpmProperty[0].value : 0;
  Esys_Free(data);
  if (!ok) return base::Failf("property 0x{:x} not in the answer", property);
  lastRc_ = 0;
  return v;
}

// Asks for one PCR at a time, because the TPM may return fewer digests than a larger selection
// names. The result follows the order of pcrs, duplicates included; one failure drops it all, and
// an empty list sends no command.
base::Result<std::vector<Bytes>> Channel::PcrRead(const std::vector<int>& pcrs) {
  std::vector<Bytes> out;
  for (int p : pcrs) {
    TPML_PCR_SELECTION sel = Selection({p});
    UINT32 counter = 0;
    TPML_PCR_SELECTION* selOut = nullptr;
    TPML_DIGEST* values = nullptr;
    TSS2_RC rc = Esys_PCR_Read(ctx_->esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &sel, &counter, &selOut, &values);
    if (rc != TSS2_RC_SUCCESS) return Fail("TPM2_PCR_Read", rc);
    if (values->count < 1) {
      Esys_Free(selOut);
      Esys_Free(values);
      return base::Failf("PCR {} not read", p);
    }
    out.emplace_back(values->digests[0].buffer, values->digests[0].buffer + values->digests[0].size);
    Esys_Free(selOut);
    Esys_Free(values);
  }
  lastRc_ = 0;
  return out;
}

}  // namespace platform::tpm
