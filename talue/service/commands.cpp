#include "talue/service/commands.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <utility>

#include "common/base/base64.h"
#include "common/base/gofmt.h"
#include "common/utils/crash.h"
#include "common/utils/short_task.h"
#include "common/utils/logger/log.h"
#include "common/utils/logger/logger.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "talue/common/events.h"
#include "talue/service/configcmds.h"
#include "talue/service/lifecycle.h"
#include "talue/service/logcmds.h"
#include "talue/service/policycmds.h"
#include "talue/service/reset.h"
#include "talue/service/root.h"
#include "talue/service/sessionctl.h"
#include "talue/service/status.h"

namespace talue {

std::atomic<bool> isBusy{false};

namespace {

namespace fs = std::filesystem;

std::mutex g_mu;
std::string g_token;

constexpr uint32_t kError = logger::ErrorLevel;
constexpr uint32_t kInfo = logger::InfoLevel;

// Every action of the UI: its name, how it runs and its handler; a task row
// also has its reply and the line logged as it starts.
constexpr Command kCommands[] = {
    {"Init", Runs::Loop, OnInit},
    {"Config", Runs::Loop, OnConfig},
    {"LogMsg", Runs::Loop, OnLogMsg},
    {"Logout", Runs::Task, OnLogout, "Logout in Progress", {kError, "Logout"}},
    {"Cleanup", Runs::Task, Part<&Root::cleanup>, "Cleanup in Progress", {kError, "Cleanup"}},
    {"Connect", Runs::Task, Call<Connect>, "Connection In Progress"},
    {"GetSupi", Runs::Loop, OnGetSupi},
    {"AlwaysOn", Runs::Loop, OnAlwaysOn},
    {"CheckCli", Runs::Loop, OnCheckCli},
    {"GetStatus", Runs::ShortTask, Call<GetStatus>, "GetStatus in progress", {kInfo, "GetStatus"}},
    {"GetUserId", Runs::Loop, OnGetUserId},
    {"LogConfig", Runs::Loop, OnLogConfig},
    {"ConfigEnv", Runs::Loop, OnConfigEnv},
    {"GetConfig", Runs::Loop, OnGetConfig},
    {"GetVersion", Runs::Loop, OnGetVersion},
    {"EnableTpm", Runs::Loop, OnEnableTpm},
    {"VerifyUser", Runs::Loop, OnVerifyUser},
    {"StartSpeedtest", Runs::Loop, OnStartSpeedtest},
    {"CreateCert", Runs::Loop, OnCreateCert},
    {"Disconnect", Runs::Loop, OnDisconnect},
    {"GetLogLevel", Runs::Loop, OnGetLogLevel},
    {"SplitTunnel", Runs::Loop, OnSplitTunnel},
    {"EnableIkeSvc", Runs::Loop, OnEnableIkeSvc},
    {"GetWorkspace", Runs::Loop, OnGetWorkspace},
    {"ResetService", Runs::Task, Part<&Root::resetService>, "ResetService in progress", {kInfo, "ResetService"}},
    {"GetServerName", Runs::Loop, OnGetServerName},
    {"StartPingTest", Runs::Loop, OnStartPingTest},
    {"GetConnStatus", Runs::Loop, OnGetConnStatus},
    {"GetInitStatus", Runs::Loop, OnGetInitStatus},
    {"ShowLogSetting", Runs::Loop, OnShowLogSetting},
    {"AlwaysConnected", Runs::Loop, OnAlwaysConnected},
    {"EnableUserCerts", Runs::Loop, OnEnableUserCerts},
    {"SpeedtestReport", Runs::Loop, OnSpeedtestReport},
    {"GetStatusForTray", Runs::ShortTask, Call<GetStatusForTray>, "GetStatusForTray in progress",
     {kInfo, "GetStatusForTray"}},
    {"LogCleanupSetting", Runs::ShortTask, OnLogCleanupSetting, ""},
    {"LogRotationSetting", Runs::ShortTask, OnLogRotationSetting, ""},
    {"AutoUploadLogStatus", Runs::Loop, OnAutoUploadLogStatus},
    {"EnableAutoLogUpload", Runs::Loop, OnEnableAutoLogUpload},
    {"EnableSecondaryDNSPing", Runs::Loop, OnEnableSecondaryDNSPing},
    {"GetUserCertificate", Runs::Loop, OnGetUserCertificate},
};

// A task row's work: its failure goes to the log, as no one waits for it.
void RunTask(const Command& c, const base::Json& req) {
  if (auto r = c.handler(req); !r) logger::Errorf("{}: ERROR: {}", c.action, r.error());
}

// Runs a row: a loop row answers with its handler's result; a task row logs
// its line, starts its handler and answers at once.
Answer Run(const Command& c, const base::Json& req) {
  if (c.runs == Runs::Loop) return c.handler(req);
  if (!c.note.text.empty()) logger::Log(c.note.level, c.note.text);
  if (c.runs == Runs::Task)
    utils::GoGuarded([&c, req] { RunTask(c, req); });
  else
    utils::GoShort([&c, req] { RunTask(c, req); });
  return Text(std::string(c.answer));
}

// Counts a kind of refused request and tells the log at most once a second.
class RefusalCounter {
 public:
  // True when the caller should log now, with `*count` refusals since the
  // last line (this one included).
  bool Count(uint64_t* count) {
    std::lock_guard lk(mu_);
    ++n_;
    auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::seconds(1)) return false;
    last_ = now;
    *count = std::exchange(n_, 0);
    return true;
  }

 private:
  std::mutex mu_;
  std::chrono::steady_clock::time_point last_;
  uint64_t n_ = 0;
};

RefusalCounter g_unauthorized, g_unparsed;

void LogRefusal() {
  uint64_t n;
  if (g_unauthorized.Count(&n)) logger::Errorf("Unauthorized command requests refused: {}", n);
}

}  // namespace

void SetCommandToken(const std::string& token) {
  std::lock_guard lk(g_mu);
  g_token = token;
}

namespace {

// Why a kept token file is not used, or nullopt when it is: a regular file
// (not a link) of the service's own user (root in service), writable by no
// one else, holding 64 lower-case hexadecimal characters and an optional line
// end. The value goes to `token`.
std::optional<std::string> KeptTokenRefusal(platform::OpenedFile& f, std::string* token) {
  const auto& info = f.Info();
  if (info.uid != ::geteuid()) return fmt::format("owned by uid {}, not {}", info.uid, ::geteuid());
  if (info.mode & 022) return fmt::format("writable by group or others (mode {:04o})", info.mode & 07777);
  auto text = f.ReadAll(4096);
  if (!text) return text.error().Text();
  std::string t = *text;
  if (t.ends_with("\r\n"))
    t.resize(t.size() - 2);
  else if (t.ends_with("\n"))
    t.pop_back();
  if (t.size() != 64 || t.find_first_not_of("0123456789abcdef") != std::string::npos) return "malformed";
  *token = std::move(t);
  return std::nullopt;
}

std::string g_tokenDir;  // under g_mu

}  // namespace

base::Result<std::string> LoadOrCreateToken(const std::string& confDir) {
  const std::string path = confDir + "/cmd.token";
  std::string token;
  std::optional<std::string> refusal;
  if (auto lst = platform::StatFile(path, false); lst && lst->symlink) {
    refusal = "a symbolic link";
  } else if (auto f = platform::OpenedFile::Open(path); f) {
    refusal = KeptTokenRefusal(*f, &token);
  } else if (!f.error().Is(platform::ErrNotExist)) {
    refusal = f.error().Text();
  }
  if (token.empty()) {
    if (refusal) logger::Errorf("command token {} not used: {}; a new one is made", path, *refusal);
    unsigned char raw[32];
    if (RAND_bytes(raw, sizeof raw) != 1) return base::Failf("cannot make the command token");
    token = base::Hex(raw, sizeof raw);
    OPENSSL_cleanse(raw, sizeof raw);
    std::error_code ec;
    fs::create_directories(confDir, ec);
    // The rename puts a new file in place of whatever held the name (a link
    // is replaced, its target left alone).
    if (auto st = platform::WriteFileAtomic(path, token + "\n", 0600); !st) return base::Fail(st.error());
  }
  // At every start: owner root, the window users' group with 0640 when that
  // group exists, else root-only 0600; applied to the file that was read.
  auto f = platform::OpenedFile::Open(path);
  if (!f) return base::Failf("command token {}: {}", path, f.error());
  std::string groupName = platform::EnvVar("CORVANTA_UI_GROUP").value_or("");
  if (groupName.empty()) groupName = "corvanta";
  auto gid = platform::GroupId(groupName);
  base::Status applied = base::Failf("no group {}", groupName);
  if (gid) applied = f->SetOwnerMode(::geteuid(), *gid, 0640);
  if (!applied) {
    if (auto st = f->SetOwnerMode(::geteuid(), ::getegid(), 0600); !st)
      return base::Failf("command token {}: {}", path, st.error());
  }
  logger::Errorf("command token {}: mode {:04o}, group {}", path, f->Info().mode & 07777,
                 platform::GroupName(f->Info().gid));
  return token;
}

void SetCommandTokenDir(const std::string& confDir) {
  std::lock_guard lk(g_mu);
  g_tokenDir = confDir;
}

std::string EncodeResponse(bool ok, const std::optional<std::string>& message) {
  // Written directly: Base64 text needs no JSON escaping, so this is the
  // writer's own output {"status":"OK","message":"..."} without building a
  // document per answer.
  std::string out;
  out.reserve(40 + (message ? 4 * ((message->size() + 2) / 3) : 0));
  out += ok ? R"({"status":"OK","message":)" : R"({"status":"FAIL","message":)";
  if (message) {
    out += '"';
    if (!message->empty()) out += base::EncodeBase64(*message);
    out += '"';
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

base::Result<std::optional<std::string>> handleUICommands(const base::Json& req) {
  base::Result<std::optional<std::string>> result = std::optional<std::string>();
  utils::Guarded(true, [&] {
    if (isBusy) {
      tcommon::sendBusy();
      result = std::optional<std::string>();
      return;
    }
    try {
      std::string action = RequiredText(req, "action");
      logger::Infof("action : {}", action);
      const Command* c = FindCommand(action);
      if (!c) {
        result = base::Fail(base::Error::New("Invalid Command"));
        return;
      }
      result = Run(*c, req);
    } catch (const FieldError& e) {
      logger::Errorf("{}", e.text);
      result = base::Fail(base::Error::New(e.text));
    }
  });
  return result;
}

namespace {

std::string AnswerTo(const base::Result<base::Json>& parsed, std::string_view text) {
  if (!parsed || !parsed->is_object()) {
    // A flood of these must not flood the log: counted, one line a second.
    if (uint64_t n; g_unparsed.Count(&n)) {
      logger::Infof("Message Received : [{}]", text.substr(0, 256));
      logger::Errorf("UnMarshal err = {} (requests not parsed: {})",
                     parsed ? std::string("not an object") : parsed.error().Text(), n);
    }
    return EncodeResponse(false, std::string("Parsing Error"));
  }
  // The logged copy (secrets left out) is made only when the line is written.
  if (logger::IsEnabled(logger::InfoLevel))
    logger::Infof("Message Received : [{}]", tcommon::RedactForLog(*parsed));
  const base::Json* tok = Field(*parsed, "token");
  const std::string* given = tok && tok->is_string() ? &tok->get_ref<const std::string&>() : nullptr;
  auto matches = [given](const std::string& want) {
    return given && !want.empty() && given->size() == want.size() &&
           CRYPTO_memcmp(given->data(), want.data(), want.size()) == 0;
  };
  // Compared in place under the lock: no copy of the token per request.
  bool authorized = false;
  std::string dir;
  {
    std::lock_guard lk(g_mu);
    if (!g_token.empty())
      authorized = matches(g_token);
    else
      dir = g_tokenDir;
  }
  if (!dir.empty()) {
    // No token could be written at start (a full disk): made at the first
    // request that finds it writable.
    if (auto made = LoadOrCreateToken(dir)) {
      std::lock_guard lk(g_mu);
      if (g_token.empty()) g_token = *made;
      authorized = matches(g_token);
    } else {
      logger::Errorf("command token: {}", made.error());
    }
  }
  if (!authorized) {
    LogRefusal();
    return EncodeResponse(false, std::string("Unauthorized"));
  }
  auto r = handleUICommands(*parsed);
  if (!r) return EncodeResponse(false, r.error().Text());
  if (*r) logger::Debugf("Reply: {}", **r);
  return EncodeResponse(true, *r);
}

}  // namespace

std::string handleMessage(std::string_view text, base::Json* request) {
  auto parsed = base::ParseJsonFast(text);
  std::string answer = AnswerTo(parsed, text);
  if (request && parsed) *request = std::move(*parsed);
  return answer;
}

void SizeCommandSocket(int sock) {
  if (auto r = platform::SetReceiveBuffer(sock, 32 << 20); !r)
    logger::Errorf("command socket receive buffer: {}", r.error());
}

void startReceving(int sock) {
  SizeCommandSocket(sock);
  utils::Guarded(true, [&] {
    char buf[1024];
    for (;;) {
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      // With MSG_TRUNC the datagram's whole length comes back, so one longer
      // than the buffer shows in n. (recvfrom, not recvmsg: no message header
      // for the kernel to copy in and out on every request.)
      ssize_t n = ::recvfrom(sock, buf, sizeof buf, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EBADF || errno == ENOTSOCK) return;  // closed at stop
        logger::Errorf("Failed to read from UDP ERROR: {}", std::strerror(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (n == 0 && from.sin_family == 0) return;  // shut down at stop
      if (n > static_cast<ssize_t>(sizeof buf)) {
        logger::Errorf("Failed to read from UDP ERROR: datagram of {} bytes is longer than {}", n, sizeof buf);
        continue;
      }
      if ((ntohl(from.sin_addr.s_addr) >> 24) != 127) continue;  // only local senders
      if (logger::IsEnabled(logger::InfoLevel)) {
        char addr[INET_ADDRSTRLEN] = "";
        ::inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
        logger::Infof("UDP client : {}:{}", addr, ntohs(from.sin_port));
      }
      base::Json request;  // freed after the answer is on its way
      std::string answer = handleMessage(std::string_view(buf, static_cast<std::size_t>(n)), &request);
      if (::sendto(sock, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from) < 0)
        logger::Errorf("Failed to write to UDP conn ERROR: {}", std::strerror(errno));
    }
  });
}

std::span<const Command> Commands() { return kCommands; }

const Command* FindCommand(std::string_view action) {
  for (const auto& c : kCommands)
    if (c.action == action) return &c;
  return nullptr;
}

std::string getConnStatus() {
  auto root = CurrentRoot();
  return root->connStatus ? root->connStatus() : "SessionDisconnected";
}

std::string DomainSuffix() { return platform::EnvVar("CORVANTA_DOMAIN_SUFFIX").value_or(".corvanta.cloud"); }

}  // namespace talue
