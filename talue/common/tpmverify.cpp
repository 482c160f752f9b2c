/*
 * Switches TPM use on or off and verifies a user against the subscriber API, sending one reply
 * event per command. The TPM path checks the request and the TPM before it touches the
 * configuration, then reads the state back to decide the outcome. The verification path asks for a
 * transaction id, polls its status on the injected clock until a final answer or the time limit,
 * and keeps the SUPI it learned for later callers. Both run their work inside a guard with a
 * failure preset, so a fault still ends in a failure reply. The stored verification strings are
 * shared between threads under one mutex.
 */
#include "talue/common/tpmverify.h"

#include <atomic>
#include <cctype>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "common/utils/crash.h"
#include "common/utils/logger/log.h"
#include "talue/common/replies.h"
#include "ueapp/common/http.h"
#include "ueapp/common/tpm/tpm.h"

namespace tcommon {

common::Shared<std::string> SubApiBaseUrl{std::string("https://") + common::kDefaultSubApiHost};

namespace {

// Guards the two strings below. It is held just for the assignments and copies, not across HTTP
// requests.
std::mutex verifyMu;
std::string g_supi;     // the SUPI of the last verification
std::string g_transId;  // the transaction id of the running verification

constexpr const char* VerifyTenantEndpointPrefix = "/tenant/sso_status/";
constexpr const char* VerifyTransUserEndpointPrefix = "/user/status/client/";
constexpr const char* VerifyTransEndpointPrefix = "/trans/status/client/";

// Merges the members of `body` into `answer`; false when it is no JSON object.
bool MergeAnswer(base::Json& answer, const std::string& body) {
  auto j = base::ParseJson(body);
  if (!j || !j->is_object()) return false;
  // Members of the same name are replaced and the others stay: {"transid":"t-1"} followed by
  // {"status":2} leaves both. An "errcode" from an earlier answer therefore survives until a later
  // one overwrites it.
  for (auto& [k, v] : j->items()) answer[k] = v;
  return true;
}

// A decoded JSON value as Go's %v prints it: maps with sorted keys
// ("map[a:1 b:x]"), lists as "[a b]", whole numbers without a fraction.
std::string Show(const base::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "<nil>";
  if (v.is_number_float()) {
    double d = v.get<double>();
    // 2.0 equals its whole part and prints as "2"; 2.5 does not and falls through to dump().
    if (d == static_cast<double>(static_cast<int64_t>(d))) return std::to_string(static_cast<int64_t>(d));
  }
  if (v.is_object()) {
    // The map sorts the members by key whatever order the JSON object keeps, so the text is
    // stable.
    std::map<std::string, std::string> sorted;
    for (auto& [k, e] : v.items()) sorted[k] = Show(e);
    std::string out = "map[";
    bool first = true;
    for (auto& [k, e] : sorted) {
      out += (first ? "" : " ") + k + ":" + e;
      first = false;
    }
    return out + "]";
  }
  if (v.is_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + Show(v[i]);
    return out + "]";
  }
  return v.dump();
}

// A missing "errcode" becomes JSON null, which Show prints as "<nil>" in the error text.
base::Json ErrCode(const base::Json& answer) {
  auto it = answer.find("errcode");
  return it == answer.end() ? base::Json() : *it;
}

}  // namespace

std::string PathSegment(const std::string& s) {
  std::string out;
  // The unsigned type keeps bytes above 127 valid for isalnum and gives them two hex digits. "a/b
  // c" becomes "a%2Fb%20c".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// The match is exact, so these texts must stay in step with the errors that HandleEnableTPM
// returns. A single trailing space already leads to "Failed".
std::string TpmFailureEvent(const std::string& text) {
  if (text == "TPM Memory Full") return "TPMMemoryFull";
  if (text == "TPM Access Denied") return "TPMAccessDenied";
  if (text == "TPM Not Supported") return "TPMNotSupported";
  return "Failed";
}

base::Status HandleEnableTPM(const base::Json* enable, const WriteBack& write) {
  // A fault caught by the guard is a failure, never a success.
  base::Status result = base::Failf("EnableTpm: failed");
  // Each way out of the lambda sets result first, so the preset text remains only when a fault
  // cuts the work short.
  utils::Guarded(true, [&] {
    if (!enable) {
      result = base::Failf("EnableTpm: {}: enable field not found", "parsing failed");
      return;
    }
    if (!enable->is_boolean()) {
      result = base::Failf("EnableTpm: {}: failed to convert to bool", "parsing failed");
      return;
    }
    bool on = enable->get<bool>();
    // Checked for both directions: switching off also fails when the TPM cannot be reached, and
    // nothing is written then.
    if (auto st = tpm::CheckTPMAccess(); !st) {
      result = st;
      return;
    }
    // Free TPM memory matters only for switching on; a full TPM does not block switching off.
    if (on) {
      auto full = tpm::IsTPMMemoryFull(nullptr);
      if (!full) {
        result = base::Fail(full.error());
        return;
      }
      if (*full) {
        result = base::Failf("TPM Memory Full");
        return;
      }
    }
    auto& conf = tpm::GetTpmConf();
    conf.WithEnabled(on);
    base::Status st = conf.Init();
    // The state read back overrules the status of Init: on = true with now = false gives "Failed
    // to Enable TPM " whatever Init returned. When the state matches, the status of Init stands.
    bool now = tpm::GetTpmConf(true).Enabled;
    if (on && !now) st = base::Failf("Failed to Enable TPM ");
    if (!on && now) st = base::Failf("Failed to Disable TPM ");
    // The write-back runs even if the switch failed, and its own failure does not change the
    // result. An empty function skips it.
    if (write) base::IgnoreError(write(), "the answer is the TPM's state; the settings writer logs its own failure");
    result = st;
  });
  return result;
}

base::Status HandleEnableTPMUDP(const base::Json& members, const WriteBack& write) {
  // The pointer refers into members, which outlives the call. A value that is no object and a
  // missing member both give nullptr and the same "field not found" failure.
  const base::Json* enable = members.is_object() && members.contains("enable") ? &members.at("enable") : nullptr;
  auto st = HandleEnableTPM(enable, write);
  if (!st) {
    logger::Errorf("HandleEnableTPM: ERROR: {}", st.error());
    replies::sendReply(TpmFailureEvent(st.error().Text()), 400);
  } else {
    replies::sendReply("Success", 200);
  }
  return st;
}

// Plain concatenation: the path must begin with "/" and have its values encoded already.
std::string getVerifyUrl(const std::string& path) { return SubApiBaseUrl.Get() + path; }

// Runs the whole exchange: one tenant request, then polls. success and supi are set only on status
// 3 with a text SUPI, so the caller must initialise both. A null result may mean success, a
// timeout, a failed request or an exception; success tells them apart.
base::Json verify(bool& success, std::string& supi, const std::string& workspace, const std::string& userId) {
  base::Json answer = base::Json::object();
  base::Error err;
  base::Json code;
  try {
    auto& clock = base::GetClock();
    // Taken before the tenant request, so the time that request needs counts towards the limit.
    const auto deadline = clock.Now() + kVerifyLimit;
    logger::Infof("Workspace: {}", workspace);
    logger::Infof("userid: {}", userId);
    const std::string cert = common::SubApiCertPath.Get();
    // Each value is one path segment of its own: "/", "?", "#" or "%" in
    // it cannot change the request.
    std::string api = getVerifyUrl(VerifyTenantEndpointPrefix + PathSegment(workspace));
    logger::Infof("API: {}", api);
    auto r = common::DoHttp("GET", api, cert, "");
    // An unusable first answer ends the verification with a null code, even if its HTTP status was
    // an error.
    if (!r || !*r || !MergeAnswer(answer, (*r)->Body)) return base::Json();
    if ((*r)->StatusCode != 200) {
      err = base::Error::New(fmt::format("Response[{}]: {} ", (*r)->Status, Show(answer)));
      code = ErrCode(answer);
    } else {
      auto t = answer.find("transid");
      if (t == answer.end() || !t->is_string()) throw std::runtime_error("transid missing or not a text");
      std::string transId = t->get<std::string>();
      {
        std::lock_guard l(verifyMu);
        g_transId = transId;
      }
      std::string path = VerifyTransUserEndpointPrefix + PathSegment(transId) + "/" + PathSegment(userId);
      bool first = true;
      for (;;) {
        // Polls are paced on the clock instead of back to back.
        if (!first) clock.Sleep(kVerifyPollPause);
        first = false;
        // Checked after the pause and before the request. With instant answers, polls go out at 0,
        // 1, ... 119 s, and the loop ends at 120 s with a null code.
        if (clock.Now() >= deadline) break;
        api = getVerifyUrl(path);
        logger::Infof("API: {}", api);
        auto p = common::DoHttp("GET", api, cert, "");
        if (!p) {
          code = ErrCode(answer);
          break;
        }
        if (!*p) {
          err = base::Error::New("Empty Response received ");
          code = ErrCode(answer);
          break;
        }
        // The result is ignored: a body that is no JSON object leaves the earlier members in
        // place, and on the first poll the missing status then throws below.
        MergeAnswer(answer, (*p)->Body);
        if ((*p)->StatusCode != 200) {
          err = base::Error::New(fmt::format("Response[{}]: {} ", (*p)->Status, Show(answer)));
          code = ErrCode(answer);
          break;
        }
        auto s = answer.find("status");
        if (s == answer.end() || !s->is_number()) throw std::runtime_error("status missing or not a number");
        double status = s->get<double>();
        logger::Infof("status: {}", Show(*s));
        // Status 2 means still pending. From here on the polls go to the transaction endpoint,
        // which takes no user id.
        if (status == 2) {
          path = VerifyTransEndpointPrefix + PathSegment(transId);
          continue;
        }
        if (status == 3) {
          auto sp = answer.find("supi");
          if (sp == answer.end()) {
            err = base::Error::New("Supi Not received ");
          } else if (!sp->is_string()) {
            throw std::runtime_error("supi not a text");
          } else {
            supi = sp->get<std::string>();
            success = true;
            break;
          }
        } else {
          err = base::Error::New(fmt::format("Invalid Status[{}] Received ", Show(*s)));
        }
        // Reached by the final failures with HTTP status 200; the success branch leaves the loop
        // before it, so its code stays null.
        code = ErrCode(answer);
        break;
      }
    }
  } catch (const std::exception& e) {
    logger::Errorf("recovered from panic: {}", e.what());
    success = false;
    return base::Json();
  }
  if (err) logger::Errorf("Verification Failed ERROR: {}", err);
  return code;
}

base::Status VerifyUser(const std::string& workspace, const std::string& userId) {
  // A fault caught by the guard is a failed verification.
  base::Status st = base::Failf("ErrorCode: <nil> ");
  utils::Guarded(true, [&] {
    {
      // Cleared before the requests start, so a caller asking meanwhile gets an empty text and not
      // the previous user's SUPI.
      std::lock_guard l(verifyMu);
      g_supi.clear();
    }
    logger::Info("Verifying User against prod");
    bool success = false;
    std::string supi;
    base::Json code = verify(success, supi, workspace, userId);
    {
      std::lock_guard l(verifyMu);
      g_supi = supi;
    }
    // A status 3 with an empty SUPI also counts as failed, here with "ErrorCode: <nil> ".
    if (!success || supi.empty())
      st = base::Failf("ErrorCode: {} ", Show(code));
    else
      st = base::Ok();
  });
  // The reply is sent outside the guard, so a fault during the verification is still answered.
  if (!st) {
    logger::Errorf("Verification Failed. ERROR: {}", st.error());
    replies::sendReply("Verification Failed", 400);
  } else {
    replies::sendReply("Verified", 200);
  }
  return st;
}

std::string VerifiedSupi() {
  std::lock_guard l(verifyMu);
  return g_supi;
}

}  // namespace tcommon
