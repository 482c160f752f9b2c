// The UI command channel: one JSON request per datagram on the command
// socket, one answer {"status","message"} back to the sender, "message" in
// standard Base64 (null for no text). Every request carries the command
// token of the conf folder as "token"; only datagrams from 127.0.0.0/8 are
// read.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "common/base/error.h"
#include "common/base/json.h"

namespace talue {

// The busy flag: set by StartPingTest, cleared by the UE event receiver.
extern std::atomic<bool> isBusy;

// The command token: conf/cmd.token under the data folder, 64 hexadecimal
// characters and a line feed. A kept file is used only when it is a regular
// file (not a link) owned by root and writable by no one else; otherwise a
// new one is made and the reason logged. At every start the file gets owner
// root, group CORVANTA_UI_GROUP (default "corvanta") and mode 0640, or 0600
// when that group does not exist; its mode and group are logged.
base::Result<std::string> LoadOrCreateToken(const std::string& confDir);
// The conf folder of the token: while no token is in force (none could be
// written at start), each request tries to make it there again.
void SetCommandTokenDir(const std::string& confDir);
// The token in force (set by the daemon core before the loop starts).
void SetCommandToken(const std::string& token);

// An answer record as sent.
std::string EncodeResponse(bool ok, const std::optional<std::string>& message);

// Handles one request text; the serialised answer.
std::string handleMessage(const std::string& text);

// The action table; nullopt = a null message.
base::Result<std::optional<std::string>> handleUICommands(const base::Json& req);

// The command loop on the bound socket (runs until the socket is closed).
// Requests that do not parse, like refused tokens, are counted and logged at
// most once a second.
void startReceving(int sock);
// Gives the command socket a receive buffer that holds a UI request through
// a flood of other datagrams (32 MiB).
void SizeCommandSocket(int sock);

// Bodies of rows that other parts build (Connect, Logout, GetStatus, ...):
// called with the request when set; the row answers as the table says
// either way.
using ActionBody = std::function<void(const base::Json& req)>;
void SetActionBody(const std::string& action, ActionBody body);
// Bodies whose failure the row reports (Config: a record that could not be
// written); tried before an ActionBody of the same action.
using StatusBody = std::function<base::Status(const base::Json& req)>;
void SetStatusBody(const std::string& action, StatusBody body);
// Bodies that answer or fail in the loop (EnableTpm, VerifyUser, ...).
using LoopBody = std::function<base::Result<std::optional<std::string>>(const base::Json& req)>;
void SetLoopBody(const std::string& action, LoopBody body);

// The CreateCert action's certificate enrolment with the SUPI of the UE
// configuration, and its task: "GetUserCertificateSuccess" 200, or
// "GetUserCertificateFailed" also with 200 (the error only logged).
base::Status CreateCert(const std::string& transId, bool recreate, bool prod);
void handleCreateCertCmd(const std::string& transId, bool prod);

// The connection status as the state part derives it; "SessionDisconnected"
// until that part sets it.
void SetConnStatusFunc(std::function<std::string()> f);
std::string getConnStatus();

// The service's own domain suffix of user names (CORVANTA_DOMAIN_SUFFIX,
// default ".corvanta.cloud").
std::string DomainSuffix();

}  // namespace talue
