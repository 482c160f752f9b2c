// Readers of the subscriber API's answers (the sign-in client's side): plain
// functions over base::Json, no Qt, so the fuzz target runs the same code as
// the window. The client converts their results to Qt types at its edge.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/base/json.h"

namespace uiwire {

// The text a refused request fails with when its answer cannot be mapped to
// an entry of the error table.
inline constexpr const char* kGenericRefusal =
    "Unable to process the request now. Please try after some time or contact support";

// The polling duration in force at start, and the one a "verifytimeout"
// below 1 sets back.
inline constexpr int64_t kDefaultPollingDuration = 600;

// An answer's body as a JSON object; fails with the decoder's text, or when
// the value is not an object.
base::Result<base::Json> ReadAuthAnswer(std::string_view body);

// The answer's "status": a whole number; a missing key or another type fails.
base::Result<int64_t> ReadAuthStatus(const base::Json& answer);

// The polling duration an answer sets: none without "verifytimeout", the
// value when it is 1 or more, 600 when below 1. A value that is no whole
// number fails.
base::Result<std::optional<int64_t>> ReadVerifyTimeout(const base::Json& answer);

// The number of the activation poll's rounds: the polling duration / 10,
// rounded to the nearest whole number, halves away from zero.
int64_t PollLimit(int64_t pollingDuration);

// The text value of `key` when the answer has it as text; none otherwise.
std::optional<std::string> TextOf(const base::Json& answer, std::string_view key);

// The user name in a subscriber identity: the identity without the
// characters from its first "!" up to (not including) its first "@" after
// it. An identity without "!" comes back unchanged; one with "!" and no "@"
// behind it fails.
base::Result<std::string> ShortenSupi(std::string_view supi);

// One entry of the error table: the technical text and the user texts by
// language code.
struct AuthErrorEntry {
  std::string errorMsg;                         // "error_msg"
  std::map<std::string, std::string> guiMsg;    // "gui_msg": the text members
};
// An entry from its object: "error_msg" must be text; "gui_msg" is read when
// it is an object (its text members kept); "cli_msg" is not kept.
base::Result<AuthErrorEntry> ReadAuthErrorEntry(const base::Json& entry);

// The table by the code's decimal text.
using AuthErrorTable = std::map<std::string, AuthErrorEntry>;
// The table from the message-code object: its member "auth_error_codes" must
// be an object whose members are all entries.
base::Result<AuthErrorTable> ReadAuthErrorTable(const base::Json& msgCodes);

// What a refused request fails with.
struct Refusal {
  std::string userText;                 // the "en" user text, or kGenericRefusal
  std::optional<std::string> errorMsg;  // the entry's technical text, when one was found
};
// The refusal of an answer whose status is not 200: its body's integer
// "errcode" looked up in `table` (none: not loaded) by its decimal text.
Refusal ReadRefusal(std::string_view body, const AuthErrorTable* table);

// `value` percent-encoded as one path segment, from its UTF-8 bytes: every
// byte but A-Z a-z 0-9 "-" "." "_" "~" becomes %XX (upper-case hex), and
// the dots of a value "." or ".." too, so no value can name another folder.
std::string PathSegment(std::string_view value);

}  // namespace uiwire
