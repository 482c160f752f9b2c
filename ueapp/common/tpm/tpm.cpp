#include "ueapp/common/tpm/tpm.h"

#include <algorithm>
#include <optional>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "common/base/gofmt.h"
#include "common/utils/logger/log.h"
#include "common/utils/shell.h"

namespace tpm {

namespace {

std::unique_ptr<TpmConfig> g_conf;
std::mutex g_confMu;  // guards g_conf itself

constexpr uint32_t kSealedAttributes = 0x00000012;  // fixedTPM | fixedParent
constexpr uint32_t kUserWithAuth = 0x00000040;
constexpr int kMaxHandleTries = 32;

std::string Hx(uint32_t v) { return fmt::format("0x{:x}", v); }

// Opens a channel into c.rwc when none is held; logs a failure.
base::Status OpenInto(TpmConfig& c) {
  if (c.rwc) return base::Ok();
  auto ch = OpenTpm();
  if (!ch) {
    logger::Errorf("Failed to open TPM channel ERROR: {}", ch.error());
    return base::Fail(ch.error());
  }
  c.rwc = std::move(*ch);
  return base::Ok();
}

struct PolicySession {
  Handle session = 0;
  Bytes digest;
};

// A policy session bound to the value of `pcr` and to the object's password.
base::Result<PolicySession> policyPCRPasswordSession(Channel& rwc, int pcr, const std::string& /*password*/) {
  auto s = rwc.StartPolicySession();
  if (!s) return base::Failf("unable to start session: {}", s.error());
  base::Error err;
  if (auto st = rwc.PolicyPCR(*s, {pcr}); !st) {
    err = base::Errorf("unable to bind PCRs to auth policy: {}", st.error());
  } else if (auto pw = rwc.PolicyPassword(*s); !pw) {
    err = base::Errorf("unable to require password for auth policy: {}", pw.error());
  } else if (auto d = rwc.PolicyGetDigest(*s); !d) {
    err = base::Errorf("unable to get policy digest: {}", d.error());
  } else {
    return PolicySession{*s, *d};
  }
  if (auto f = rwc.Flush(*s); !f) err = base::Errorf("{}\nunable to flush session: {}", err, f.error());
  return base::Fail(err);
}

// The key-blob text: ASCII lines "srk: RSA", "pcrs: N"..., "public: \"hex\"", "private: \"hex\"".
std::string BlobText(platform::tpm::KeyKind kind, const std::vector<int>& pcrs, const platform::tpm::SealedObject& o) {
  std::string s = fmt::format("srk: {}\n", kind == platform::tpm::KeyKind::RSA ? "RSA" : "ECC");
  for (int p : pcrs) s += fmt::format("pcrs: {}\n", p);
  s += fmt::format("public: \"{}\"\n", base::Hex(o.pub));
  s += fmt::format("private: \"{}\"\n", base::Hex(o.priv));
  return s;
}

struct Blob {
  std::string srk;
  std::vector<int> pcrs;
  platform::tpm::SealedObject obj;
};

base::Result<Blob> ParseBlob(const std::string& text) {
  Blob b;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto colon = line.find(": ");
    if (colon == std::string::npos) return base::Failf("malformed key blob line {}", base::GoQuote(line));
    std::string k = line.substr(0, colon), v = line.substr(colon + 2);
    auto unquote = [&](const std::string& q) -> base::Result<Bytes> {
      if (q.size() < 2 || q.front() != '"' || q.back() != '"') return base::Failf("malformed key blob field {}", k);
      auto bytes = base::Unhex(q.substr(1, q.size() - 2));
      if (!bytes) return base::Failf("malformed key blob field {}", k);
      return *bytes;
    };
    if (k == "srk") {
      b.srk = v;
    } else if (k == "pcrs") {
      try {
        b.pcrs.push_back(std::stoi(v));
      } catch (...) {
        return base::Failf("malformed key blob field pcrs");
      }
    } else if (k == "public") {
      auto r = unquote(v);
      if (!r) return base::Fail(r.error());
      b.obj.pub = *r;
    } else if (k == "private") {
      auto r = unquote(v);
      if (!r) return base::Fail(r.error());
      b.obj.priv = *r;
    } else {
      return base::Failf("unknown key blob field {}", k);
    }
  }
  if (b.obj.pub.empty() || b.obj.priv.empty()) return base::Failf("key blob without sealed object");
  return b;
}

std::mutex g_toolsMu;
std::string g_toolsDir = kToolsCertDir;
std::string ToolsDir() {
  std::lock_guard l(g_toolsMu);
  return g_toolsDir;
}

}  // namespace

void SetToolsCertDir(const std::string& dir) {
  std::lock_guard l(g_toolsMu);
  g_toolsDir = dir;
}

std::recursive_mutex& TpmLock() {
  static std::recursive_mutex mu;
  return mu;
}

// ------------------------------------------------------------------ setting

std::unique_ptr<TpmConfig> newTpmConfig() { return std::make_unique<TpmConfig>(); }

static TpmConfig& Instance() {
  std::lock_guard l(g_confMu);
  if (!g_conf) g_conf = newTpmConfig();
  return *g_conf;
}

base::Status LoadTpmConfig(std::unique_ptr<TpmConfig> conf) {
  logger::Errorf("LoadTpmConfig: conf: {}", conf ? conf->String() : "<nil>");
  {
    std::lock_guard l(g_confMu);
    if (!g_conf && conf) g_conf = std::move(conf);
  }
  std::lock_guard l(TpmLock());
  return Instance().Init();
}

TpmConfig& GetTpmConf() {
  TpmConfig& c = Instance();
  base::IgnoreError(OpenInto(c), "a record that could not be opened stays closed, which every use checks");
  return c;
}

TpmConfig& GetTpmConf(bool /*noOpen*/) { return Instance(); }

bool IsTpmEnabled() {
  std::lock_guard l(TpmLock());
  return Instance().Enabled;
}

void ResetTpmConfForTest() {
  std::lock_guard l(g_confMu);
  g_conf.reset();
}

std::string TpmConfig::String() const {
  return fmt::format("{{Enabled:{} Pcrs:{} SRKHandle:{} ObjectHandle:{}}}", base::GoBool(Enabled), base::GoList(Pcrs),
                     SRKHandle, ObjectHandle);
}

void to_json(base::Json& j, const TpmConfig& c) {
  j = base::Json::object();
  j["enabled"] = c.Enabled;
  j["pcrs"] = c.Pcrs;
  j["handle1"] = c.SRKHandle;
  j["handle2"] = c.ObjectHandle;
}

void from_json(const base::Json& j, TpmConfig& c) {
  base::ReadKey(j, "enabled", c.Enabled);
  base::ReadKey(j, "pcrs", c.Pcrs);
  base::ReadKey(j, "handle1", c.SRKHandle);
  base::ReadKey(j, "handle2", c.ObjectHandle);
}

base::Status TpmConfig::Init() {
  logger::Errorf("Init: tpmConf: {}", String());
  if (Enabled && !rwc) {
    auto ch = OpenTpm();
    if (!ch) return base::Fail(ch.error());
  }
  return base::Ok();
}

void TpmConfig::Close() {
  if (!rwc) return;
  logger::Debug("Closing TPM read/write device channel");
  rwc.reset();
}

TpmConfig& TpmConfig::WithEnabled(bool enabled) {
  std::lock_guard l(TpmLock());
  if (enabled && !rwc && !IsTpmSupported()) {
    logger::Error("TPM is not enabled in system");
    Enabled = false;
    return *this;
  }
  if (Enabled && !enabled) {
    base::IgnoreError(RemoveSecretLocked(), "turning the TPM off goes on without the old secret either way");
  }
  Enabled = enabled;
  return *this;
}

TpmConfig& TpmConfig::WithPcrs(std::vector<int> pcrs) {
  std::lock_guard l(TpmLock());
  Pcrs = std::move(pcrs);
  return *this;
}

// ------------------------------------------------------------------- checks

base::Result<std::unique_ptr<Channel>> OpenTpm() { return Channel::Open(platform::tpm::Tcti()); }

bool IsTpmSupported() {
  auto ch = OpenTpm();
  if (!ch) return false;
  logger::Debugf("r: {}", platform::tpm::Tcti());
  return true;
}

base::Status CheckTPMAccess() {
  auto ch = OpenTpm();
  if (ch) return base::Ok();
  if (ch.error().Is(platform::tpm::ErrTpmNotFound)) return base::Failf("TPM Not Supported");
  if (ch.error().Is(platform::tpm::ErrTpmAccessDenied)) return base::Failf("TPM Access Denied");
  return base::Fail(ch.error());
}

base::Result<bool> IsTPMMemoryFull(std::unique_ptr<Channel> rw) {
  if (!rw) {
    auto ch = OpenTpm();
    if (!ch) {
      logger::Errorf("Failed to open TPM read/write channel...ERROR: {}", ch.error());
      return base::Fail(ch.error());
    }
    rw = std::move(*ch);
  }
  static const std::pair<const char*, uint32_t> kProps[] = {
      {"HRTransientAvail", 0x207}, {"AvailPersistent", 0x209}, {"HRActiveAvail", 0x206},
      {"HRLoadedAvail", 0x204},    {"NVCountersAvail", 0x20B},
  };
  for (const auto& [name, prop] : kProps) {
    auto v = rw->GetProperty(prop);
    if (!v) {
      if (rw->LastRc() != 0) return base::Failf("GetCapability: {}: ERROR: {}", name, v.error());
      return base::Failf("Failed to convert to tpmPropertyValue ");
    }
    logger::Infof("{} val: {}", name, *v);
    if (*v == 0) return true;
  }
  return false;
}

base::Result<std::vector<Handle>> GetPersistentHandles(Channel& rw) { return rw.PersistentHandles(); }

base::Result<Handle> GetAvailablePersistentHandle(Channel& rw) {
  auto handles = GetPersistentHandles(rw);
  if (!handles) return base::Fail(handles.error());
  logger::Infof("All Persistent Handles: {}", base::GoList(*handles));
  static std::mt19937 rng{std::random_device{}()};
  // The owner's persistent range: 0x81000000 to 0x817FFFFF.
  std::uniform_int_distribution<uint32_t> dist(0,
                                               platform::tpm::kOwnerPersistentLast - platform::tpm::kPersistentFirst);
  for (;;) {
    Handle h = platform::tpm::kPersistentFirst + dist(rng);
    logger::Infof("handle: {}", h);
    if (std::find(handles->begin(), handles->end(), h) == handles->end()) return h;
  }
}

Handle getTpmObjectHandle(const std::string& text) {
  logger::Infof("TPM Object handle[{}]", text);
  std::string t = text;
  if (t.rfind("0x", 0) == 0 || t.rfind("0X", 0) == 0) t = t.substr(2);
  if (t.empty()) return 0;
  uint64_t v = 0;
  for (char c : t) {
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0 || v > 0xFFFFFFFull) {
      logger::Errorf("Failed to parse tpm handle from conf file...ERROR: strconv.ParseUint: parsing {}: invalid syntax",
                     base::GoQuote(t));
      return 0;
    }
    v = v * 16 + static_cast<uint64_t>(d);
  }
  return static_cast<Handle>(v);
}

// ------------------------------------------------------------ sealing in use

base::Status TpmConfig::SealV2(const std::string& password, const Bytes& data) {
  std::lock_guard l(TpmLock());
  auto st = SealV2Locked(password, data);
  Close();
  return st;
}

base::Status TpmConfig::SealV2Locked(const std::string& password, const Bytes& data) {
  if (Pcrs.empty()) return base::Failf("no PCR is configured for the sealing policy");
  if (auto st = OpenInto(*this); !st) return base::Failf("can't create primary key: {}", st.error());
  Channel& c = *rwc;
  auto srk = c.CreatePrimary(platform::tpm::KeyKind::RSA, password);
  if (!srk) return base::Failf("can't create primary key: {}", srk.error());
  SRKHandle = Hx(*srk);
  logger::Infof("Created parent key with handle[{}]: 0x{:x}", *srk, *srk);

  base::Status result = [&]() -> base::Status {
    auto pol = policyPCRPasswordSession(c, Pcrs.front(), password);
    if (!pol) return base::Failf("unable to get policy: {}", pol.error());
    if (auto f = c.Flush(pol->session); !f)
      logger::Errorf("unable to flush sessionHandle[0x{:x}]: {}", pol->session, f.error());
    logger::Infof("Created authorization policy: 0x{}", base::Hex(pol->digest));

    auto sealed = c.CreateSealed(*srk, password, data, password, pol->digest, kSealedAttributes);
    if (!sealed) return base::Failf("unable to seal data: {}", sealed.error());
    auto loaded = c.Load(*srk, password, *sealed);
    if (!loaded) return base::Failf("unable to load data: {}", loaded.error());
    logger::Infof("Loaded sealed data with handle[{}]: 0x{:x}", *loaded, *loaded);

    Handle previous = getTpmObjectHandle(ObjectHandle);
    for (int attempt = 0;; ++attempt) {
      auto ph = GetAvailablePersistentHandle(c);
      if (!ph) return base::Failf("failed to get available persistent handle..ERROR: {}", ph.error());
      logger::Infof("persistent handle [0x{:x}] is available", *ph);
      auto p = c.Persist(*loaded, *ph);
      if (p) {
        auto f = c.Flush(*loaded);
        logger::Infof("flushContext objectHandle[0x{:x}] ERROR: {}", *loaded, f ? base::Error() : f.error());
        ObjectHandle = Hx(*ph);
        logger::Infof("ObjectHandle: {}", ObjectHandle);
        // The object sealed before is no longer named by the setting: remove
        // it, so the persistent area does not fill up with orphans.
        if (previous != 0 && previous != *ph) {
          if (auto e = c.Evict(previous); !e)
            logger::Errorf("Failed in evict persistent key 0x{:x} ERROR: {}", previous, e.error());
        }
        return base::Ok();
      }
      auto err = base::Errorf("Failed in make key persistent 0x{:x}, 0x{:x} ERROR: {} ", *loaded, *ph, p.error());
      // Another object took the handle meanwhile, or the TPM refuses the
      // value: draw another one.
      bool retry = c.LastRc() == platform::tpm::kRcNvDefined || c.LastRc() == platform::tpm::kRcRange ||
                   c.LastRc() == platform::tpm::kRcValue;
      if (!retry || attempt + 1 >= kMaxHandleTries) return base::Fail(err);
    }
  }();

  logger::Info("Flushing SRK handle");
  if (auto f = c.Flush(*srk); !f) {
    std::string so_far = result ? "<nil>" : result.error().Text();
    result = base::Failf("{}\nunable to flush SRK handle {}: {}", so_far, base::GoQuote(SRKHandle), f.error());
  }
  return result;
}

base::Result<Bytes> TpmConfig::UnsealV2(const std::string& password) {
  std::lock_guard l(TpmLock());
  Handle h = getTpmObjectHandle(ObjectHandle);
  base::Result<Bytes> out = [&]() -> base::Result<Bytes> {
    if (Pcrs.empty()) return base::Failf("no PCR is configured for the sealing policy");
    if (auto st = OpenInto(*this); !st) return base::Failf("unable to get auth session: {}", st.error());
    Channel& c = *rwc;
    auto pol = policyPCRPasswordSession(c, Pcrs.front(), password);
    if (!pol) return base::Failf("unable to get auth session: {}", pol.error());
    auto data = c.Unseal(h, pol->session, password);
    base::Result<Bytes> r = data ? base::Result<Bytes>(std::move(*data))
                                 : base::Result<Bytes>(base::Failf("unable to unseal data: {}", data.error()));
    if (auto f = c.Flush(pol->session); !f) {
      std::string so_far = r ? "<nil>" : r.error().Text();
      r = base::Failf("{}\nunable to flush session: {}", so_far, f.error());
    }
    return r;
  }();
  Close();
  if (!out) return base::Failf("unable to unseal data: 0x{:x}, {}", h, out.error());
  return out;
}

base::Status TpmConfig::RemoveSecret() {
  std::lock_guard l(TpmLock());
  return RemoveSecretLocked();
}

base::Status TpmConfig::RemoveSecretLocked() {
  Handle h = getTpmObjectHandle(ObjectHandle);
  logger::Infof("ObjectHandle To be removed: 0x{:x}", h);
  if (h == 0) {
    logger::Error("Invalid ObjectHandle returned");
    Close();
    return base::Ok();
  }
  base::Status st = OpenInto(*this);
  if (st) {
    if (auto ev = rwc->Evict(h); !ev) st = base::Fail(ev.error());
  }
  if (!st) logger::Errorf("Failed in evict persistent key 0x{:x} ERROR: {}", h, st.error());
  SRKHandle.clear();
  ObjectHandle.clear();
  Close();
  return st;
}

// ------------------------------------------------------------ key-blob scheme

base::Result<std::string> TpmConfig::Seal(const std::string& key, const Bytes& data) {
  std::lock_guard l(TpmLock());
  logger::Infof("Sealing to PCRs: {}", base::GoList(Pcrs));
  base::Result<std::string> out = [&]() -> base::Result<std::string> {
    if (auto st = OpenInto(*this); !st) return base::Failf("sealing data: {}", st.error());
    Channel& c = *rwc;
    auto srk = c.CreatePrimary(platform::tpm::KeyKind::RSA, "");
    if (!srk) return base::Failf("sealing data: {}", srk.error());
    Bytes policy;
    uint32_t attrs = kSealedAttributes;
    if (!Pcrs.empty()) {
      auto trial = c.StartPolicySession(true);
      if (!trial) return base::Failf("sealing data: {}", trial.error());
      auto st = c.PolicyPCR(*trial, Pcrs);
      if (!st) return base::Failf("sealing data: {}", st.error());
      auto d = c.PolicyGetDigest(*trial);
      if (!d) return base::Failf("sealing data: {}", d.error());
      policy = *d;
      base::IgnoreError(c.Flush(*trial), "a handle not flushed goes with the TPM context");
    } else {
      attrs |= kUserWithAuth;  // no PCR binding
    }
    auto sealed = c.CreateSealed(*srk, "", data, "", policy, attrs);
    base::IgnoreError(c.Flush(*srk), "a handle not flushed goes with the TPM context");
    if (!sealed) return base::Failf("sealing data: {}", sealed.error());
    logger::Info("Marshalling sealed data");
    std::string text = BlobText(platform::tpm::KeyKind::RSA, Pcrs, *sealed);
    Data[key] = text;
    logger::Infof("Sealed data to PCRs: {}", base::GoList(Pcrs));
    return text;
  }();
  Close();
  return out;
}

base::Result<Bytes> TpmConfig::UnsealFromKeyblob(const std::string& keyblob) {
  std::lock_guard l(TpmLock());
  logger::Info("Reading sealed data");
  auto blob = ParseBlob(keyblob);
  if (!blob) return base::Fail(blob.error());
  platform::tpm::KeyKind kind;
  if (blob->srk == "RSA") {
    kind = platform::tpm::KeyKind::RSA;
  } else if (blob->srk == "ECC") {
    kind = platform::tpm::KeyKind::ECC;
  } else {
    return base::Failf("unsupported storage key kind {}", base::GoQuote(blob->srk));
  }
  base::Result<Bytes> out = [&]() -> base::Result<Bytes> {
    if (auto st = OpenInto(*this); !st) return base::Failf("unsealing data: {}", st.error());
    Channel& c = *rwc;
    logger::Info("Loading SRK");
    auto srk = c.CreatePrimary(kind, "");
    if (!srk) return base::Failf("unsealing data: {}", srk.error());
    auto obj = c.Load(*srk, "", blob->obj);
    base::IgnoreError(c.Flush(*srk), "a handle not flushed goes with the TPM context");
    if (!obj) return base::Failf("unsealing data: {}", obj.error());
    logger::Info("Unsealing data");
    Handle session = 0;
    if (!blob->pcrs.empty()) {
      auto s = c.StartPolicySession();
      if (!s) return base::Failf("unsealing data: {}", s.error());
      session = *s;
      if (auto st = c.PolicyPCR(session, Pcrs); !st) return base::Failf("unsealing data: {}", st.error());
    }
    auto data = c.Unseal(*obj, session, "");
    if (!data) return base::Failf("unsealing data: {}", data.error());
    return data;
  }();
  Close();  // flushes the loaded object and the session
  return out;
}

base::Result<Bytes> TpmConfig::UnsealFromKey(const std::string& key) {
  std::string blob;
  {
    std::lock_guard l(TpmLock());
    auto it = Data.find(key);
    if (it == Data.end()) return base::Failf("data not found");
    blob = it->second;
  }
  return UnsealFromKeyblob(blob);
}

bool TpmConfig::IsKeyPresent(const std::string& key) const {
  std::lock_guard l(TpmLock());
  return Data.count(key) > 0;
}

void TpmConfig::RemoveKey(const std::string& key) {
  std::lock_guard l(TpmLock());
  Data.erase(key);
}

// ------------------------------------------------------- command-line scheme

namespace {

// Runs one tool with its arguments (no shell); `input` goes to its standard input.
base::Result<std::string> RunTool(const std::string& program, const std::vector<std::string>& args,
                                  const std::optional<std::string>& input, bool logOutput = true) {
  auto cmd = utils::NewShellCommandArgs(program, args);
  cmd->WithProcAttr({{{"TPM2TOOLS_TCTI", platform::tpm::Tcti()}}, ""});
  cmd->Stdin = input;
  base::Status st = cmd->Start();
  if (st) st = cmd->Wait();
  std::string out = cmd->GetStdout();
  if (logOutput) logger::Infof("output: {}", out);
  if (!st) {
    auto e = cmd->Error();
    return base::Failf("{}{}", st.error(), e ? std::string() : " " + e.error().Text());
  }
  return out;
}

void FlushToolObjects() {
  for (const char* what : {"--transient-object", "--loaded-session"})
    base::IgnoreError(RunTool("tpm2_flushcontext", {what}, std::nullopt, false), "nothing to flush is no fault");
}

std::mutex g_v3Mu;
std::string g_v3Handle;  // the persistent handle the tools chose

}  // namespace

base::Status TpmConfig::SealV3(const std::string& /*password*/, const std::string& data) {
  std::lock_guard l(TpmLock());
  logger::Info("SealV3: Starting");
  if (data.size() > 128) return base::Failf("ERROR: Invalid data length");
  const std::string dir = ToolsDir();
  const std::string root = dir + "/root.ctx", pub = dir + "/seal.pub", priv = dir + "/seal.priv",
                    name = dir + "/seal.name", ctx = dir + "/seal.ctx";
  struct Step {
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string> input;
  } steps[] = {
      {"tpm2_createprimary", {"-Q", "--hierarchy=o", "--key-context=" + root}, std::nullopt},
      // The data goes to the tool's standard input, never onto its command line.
      {"tpm2_create",
       {"--hash-algorithm=sha256", "--public=" + pub, "--private=" + priv, "--parent-context=" + root,
        "--sealing-input=-"},
       data},
      {"tpm2_load",
       {"-Q", "--parent-context=" + root, "--public=" + pub, "--private=" + priv, "--name=" + name,
        "--key-context=" + ctx},
       std::nullopt},
      // Without a handle the tool picks a free persistent one and names it.
      {"tpm2_evictcontrol", {"--hierarchy=o", "--object-context=" + ctx}, std::nullopt},
  };
  std::string out;
  for (const auto& s : steps) {
    auto r = RunTool(s.program, s.args, s.input);
    // The tools leave their objects and sessions loaded; a TPM without a
    // resource manager runs out of slots unless they are flushed.
    FlushToolObjects();
    std::string line = s.program;
    for (const auto& a : s.args) line += " " + a;
    if (!r) return base::Failf("ERROR: {}: {}", line, r.error());
    out = *r;
  }
  // "persistent-handle: 0x81000000"
  auto at = out.find("persistent-handle: ");
  if (at == std::string::npos) return base::Failf("ERROR: no persistent handle in {}", base::GoQuote(out));
  std::string h = out.substr(at + 19);
  h = h.substr(0, h.find_first_of("\r\n"));
  std::lock_guard l2(g_v3Mu);
  g_v3Handle = h;
  return base::Ok();
}

base::Result<std::string> TpmConfig::UnsealV3(const std::string& /*password*/) {
  std::lock_guard l(TpmLock());
  std::string handle;
  {
    std::lock_guard l2(g_v3Mu);
    handle = g_v3Handle;
  }
  if (handle.empty()) return base::Failf("ERROR: nothing sealed");
  // The unsealed text comes back on the tool's output; nothing is written to disk.
  std::vector<std::string> args{"--object-context=" + handle};
  auto r = RunTool("tpm2_unseal", args, std::nullopt, /*logOutput=*/false);
  FlushToolObjects();
  if (!r) return base::Failf("ERROR: tpm2_unseal --object-context={}: {}", handle, r.error());
  std::string text = *r;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  auto nl = text.rfind('\n');
  std::string last = nl == std::string::npos ? text : text.substr(nl + 1);
  if (last.size() > 128) return base::Failf("ERROR: Unseal data length is invalid");
  return last;
}

}  // namespace tpm
