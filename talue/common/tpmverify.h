// The TPM and user-verification commands: "EnableTpm" switches the sealing
// of the service's secrets in the TPM on or off; "VerifyUser" checks a user
// of a workspace against the subscriber API and learns the user's SUPI.
// Both answer with a reply event of the common package.
#pragma once

#include <functional>
#include <string>

#include "common/base/clock.h"
#include "common/base/error.h"
#include "common/base/json.h"
#include "ueapp/common/state.h"

namespace tcommon {

using WriteBack = std::function<base::Status()>;

// `enable` is the request's member (nullptr: absent).
base::Status HandleEnableTPM(const base::Json* enable, const WriteBack& write);
// HandleEnableTPM with the member "enable" of `members`, answered with the
// event of its outcome.
base::Status HandleEnableTPMUDP(const base::Json& members, const WriteBack& write);
// The event id of an EnableTpm failure text.
std::string TpmFailureEvent(const std::string& errorText);

// The subscriber API's base URL (a setting; https://<SubApiHost> by default).
extern common::Shared<std::string> SubApiBaseUrl;
// The pause between two polls of a verification and its limit.
inline constexpr base::Duration kVerifyPollPause = base::Second;
inline constexpr base::Duration kVerifyLimit = base::Second * 120;

std::string getVerifyUrl(const std::string& path);
// The "errcode" of the last answer (null when none).
base::Json verify(bool& success, std::string& supi, const std::string& workspace, const std::string& userId);
base::Status VerifyUser(const std::string& workspace, const std::string& userId);
// The SUPI learned by the last verification.
std::string VerifiedSupi();

// One path segment: every byte outside the unreserved set percent-encoded.
std::string PathSegment(const std::string& s);

}  // namespace tcommon
