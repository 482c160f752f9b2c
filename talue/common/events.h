// Event and reply messages to the UI and the tray: one JSON datagram per
// message to 127.0.0.1 and the event port (the UI) or the tray port, each
// from a socket of its own. Every message is written by the JSON writer:
//   {"method":"event","args":{"event":{"EventID","UserMsg","DevMsg","Code","Data"}}}
// so a value holding an apostrophe or a double quote arrives as it was.
#pragma once

#include <cstdint>
#include <string>

#include "common/base/json.h"

namespace tcommon {

inline constexpr int kDefaultEventPort = 9384;
inline constexpr int kDefaultTrayPort = 9385;
// CORVANTA_EVENT_PORT and CORVANTA_TRAY_PORT, or the defaults.
int EventPort();
int TrayPort();

// The event object, keys in their order; `data` that is not an object is
// replaced by {} (logged).
base::Json EventObject(const std::string& id, const std::string& userMsg, const std::string& devMsg, int64_t code,
                       const base::Json& data = base::Json::object());
// The envelope {"method":"event","args":{"event":event}} as text.
std::string EventMessage(const base::Json& event);

// The logged copy of a message: the uninstall passcode and the command token
// left out.
std::string RedactForLog(const base::Json& msg);

// Sends one event to the UI (and the tray); logs "msg = %v". Never fails:
// a message that cannot be sent is logged and dropped.
std::string prepareJson(const base::Json& event);
std::string prepareJsonForTray(const base::Json& event);
// A reply: the event with empty messages and data.
void sendReply(const std::string& id, int64_t code);
// The busy notice.
void sendBusy();

// Whether the socket bound on 127.0.0.1:`port` may be sent the service's
// messages (they carry the user's identity): it is root's, or a process
// holding it has CORVANTA_UI_GROUP (default "corvanta") among its groups.
// With nothing bound there the message is sent (and lost). A refusal is
// logged at most once a minute per port. Every sender asks before sending.
bool ReceiverAllowed(int port);

// Raw sends of a message text.
void sendMessage(const std::string& msg);
void sendMessageToTray(const std::string& msg);

// The one sender beneath all of the above and the replies of replies.h. Each
// datagram goes from a socket of its own to 127.0.0.1:`port`, once the
// receiver is allowed; what it logs is the set of lines its caller has always
// written: the service core's ("Established connection to ...", "Error:...")
// or the replies' ("Sending msg to [...]", "Failed to Send Message to remote
// address[...] ERROR: ..."). Never fails: a message that cannot be sent is
// logged and dropped.
enum class SendLines { kService, kReplies };
void SendTo(int port, const std::string& msg, SendLines lines);
// The event in its envelope, logged as "msg = %v" (redacted) and sent;
// answers "Message Sent".
std::string PostEvent(const base::Json& event, int port, SendLines lines);

}  // namespace tcommon
