// The readers of what the service sends the window, and the text forms of
// what the window sends it. Plain records over base::Json, no Qt, so the
// fuzz targets (built without Qt) run the same code as the window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/base/json.h"

namespace uiwire {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool IsUtf8(std::string_view bytes);

// One event of the service, every one of its five keys present with its type.
struct Event {
  std::string eventID;
  int64_t code = 0;
  std::string userMsg;
  std::string devMsg;
  base::Json data = base::Json::object();
};

// What one datagram on the event port carries.
struct Datagram {
  enum class Kind {
    kEvent,      // a complete event
    kBusy,       // the busy event, in either of its forms
    kIncomplete, // an event object lacking one of its five keys or with one of a wrong type
    kSpeedtest,  // speed-test progress
    kOther,      // another "method"
  };
  Kind kind = Kind::kOther;
  Event event;                                 // kEvent, kBusy (as far as present)
  base::Json object = base::Json::object();    // the "event" object, or the "args" of kSpeedtest
};

// Reads a datagram: a JSON object whose "method" is text; "event" carries
// "args" (object) with "event" (object), "speedtest" carries "args" (object).
// Anything else fails with the reason.
base::Result<Datagram> ReadDatagram(std::string_view text);

// An event object to a complete event, or none when a key is missing or of
// the wrong type ("Code" must be a whole number).
std::optional<Event> ReadEvent(const base::Json& eventObject);

// The busy event: "EventID" "Busy", or no "EventID" and "id" "Busy".
bool IsBusy(const base::Json& eventObject);

// What the dispatch does with an event of this id.
struct Dispatch {
  enum class Kind {
    kNone,
    kAnswerSuccess,  // completes the pending `action` with success
    kAnswerFailed,   // completes the pending `action` with failure
    kBusy,
    kDataSessionReleased,
    kReconnectSession,
    kUeappUninitialised,
    kStatus,
    kKvdmVersion,
    kAutoLogUpload,
    kDisconnectAccept,
  };
  Kind kind = Kind::kNone;
  std::string action;
};
Dispatch ChooseDispatch(std::string_view eventID);

// The service's answer on the sending socket: {"status","message"} with the
// message in Base64 (null or "" for none).
struct Answer {
  std::string status;
  std::string message;
};
base::Result<Answer> ReadAnswer(std::string_view text);


// The name of a JSON value's kind as a type failure of the status names it:
// "String", "int", "double", "bool", "Null", "List<dynamic>", "Map<String, dynamic>".
std::string KindName(const base::Json& v);

// One key of the status data: missing, present with its kind (`value`), or
// present with another kind (`found` names that kind). A whole number that
// does not fit 64 bits counts as a "double", as a JSON reader with doubles
// holds it.
template <typename T>
struct StatusValue {
  bool present = false;
  std::optional<T> value;
  std::string found;

  bool wrongKind() const { return present && !value; }
  // The failure text of a value of the wrong kind, naming the key.
  std::string failure(std::string_view key, std::string_view want) const {
    return "type '" + found + "' is not a subtype of type '" + std::string(want) + "' (" + std::string(key) + ")";
  }
};

// The status event's data as the window reads it: each key the home screen
// takes, read on its own, so the screen can apply what it reads in its own
// order and stop at the first value of the wrong kind.
struct StatusData {
  StatusValue<std::string> state;            // "State"
  StatusValue<int64_t> duration;             // "Duration", seconds
  StatusValue<std::string> server;           // "Server"
  StatusValue<std::string> smfIp;            // "SmfIp"
  StatusValue<bool> alwaysConnected;         // "always_connected"
  StatusValue<bool> autoUploadLogStatus;     // "AutoUploadLogStatus"
  StatusValue<int64_t> unInstallCode;        // "UnInstallCode"
  StatusValue<bool> ikeService;              // "IkeService"
  StatusValue<bool> servicesIsReady;         // "servicesIsReady"
};
// Any value reads; data that is not an object reads as every key missing.
StatusData ReadStatusData(const base::Json& data);

// The command token file's contents to the token: one final LF or CRLF
// stripped, then exactly 64 lowercase hex characters.
base::Result<std::string> ReadToken(std::string_view contents);

// The request's text as sent: compact JSON, UTF-8, "token" last.
std::string RequestText(const base::Json& request, const std::string& token);

// A copy fit for a log line: the token and the uninstall passcode as "***".
base::Json Redacted(const base::Json& j);
std::string RedactedText(const base::Json& j);

// The largest datagram the service reads.
inline constexpr std::size_t kMaxRequestBytes = 1024;

}  // namespace uiwire
