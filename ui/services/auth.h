// The sign-in client of the subscriber API.
//
// Every request operation is asynchronous: it returns at once and calls
// `done` once, later, on the Qt event loop (never inside the call), with the
// result or an AuthFailure. The callbacks do not depend on the Auth that
// started them: a screen may drop its Auth while a request runs, and the
// result still arrives (guard the screen with a QPointer in the callback).
//
//   auto auth = std::make_shared<ui::Auth>();
//   auth->validateUsername(user, transId, [this, auth](ui::AuthResult<int> r) {
//     if (!r) { show(r.error().kind == ui::AuthFailure::Kind::kSocket
//                        ? "Please check internet connection." : r.error().text); return; }
//     if (*r == 2) showOtpEntry(auth->description());
//   });
//
// Operations that the API's Parts complete at once (the setter, the sign-out,
// the e-mail checks, the error table, extractDataToPrefs) are synchronous.
// Answers of the API are JSON objects, read by the plain readers of
// ui/wire/auth_wire.h; answer objects reach the screens as QVariantMap
// (whole numbers as qlonglong). Log lines name the operation and its status
// only: never an address, an answer body, a code, a credential, a session id
// or the sign-up token.
#pragma once

#include <QMap>
#include <QString>
#include <QVariantMap>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "common/base/error.h"
#include "common/base/json.h"
#include "ui/config/tal_auth.h"
#include "ui/vo/error_codes.h"

namespace ui {

// How a request failed; the screens pick their texts by kind.
struct AuthFailure {
  enum class Kind {
    kSocket,    // refused, unreachable, name not found, connection time-out: the platform's text
    kArgument,  // an address the client cannot form: its text
    kRefused,   // the API refused (status other than 200): the user text of the error
                // table ("en"), or "Unable to process the request now. Please try after
                // some time or contact support"
    kOther,     // anything else with its own text: certificate, malformed answer,
                // malformed UTF-8, a subscriber identity that cannot be shortened
  };
  Kind kind = Kind::kOther;
  QString text;
};

template <typename T>
using AuthResult = std::expected<T, AuthFailure>;
template <typename T>
using AuthDone = std::function<void(AuthResult<T>)>;

class Auth {
 public:
  Auth();
  ~Auth();
  Auth(const Auth&) = delete;
  Auth& operator=(const Auth&) = delete;

  // The workspace description: empty at first; set by validateUsername and
  // the two silent authentications from the answer's "description".
  QString description() const;
  void setdescription(const QString& description);

  // Seconds the activation poll may last, process-wide: 600 at start; an
  // answer's "verifytimeout" of 1 or more replaces it, one below 1 sets 600.
  static inline int pollingDuration = 600;

  // The answer object, whatever its "status" (the screen reads "ssotype",
  // "transid", "redirecturl").
  void validateOrganisation(const QString& workspace, AuthDone<QVariantMap> done);
  // "status"; for 2 or 3 stores "session_id", "supi" and "username".
  void validateUsername(const QString& username, const QString& transId, AuthDone<int> done);
  // "status" (2: a code was sent).
  void sendOtp(const QString& transId, AuthDone<int> done);
  // "status" (3: verified); stores the session, "supi", "is_verified_20210908"
  // and the workspace data whatever the status.
  void verifyOtp(const QString& transId, const QString& code, AuthDone<int> done);
  // The activation poll: 3 when signed in, else 408 after pollingDuration / 10
  // − 1 requests 10 s apart (waits on the process clock).
  void checkUserActivationStatus(const QString& transId, const QString& username, AuthDone<int> done);
  // {"status" (qlonglong), "transId", "tenant", "user"}; a key the answer
  // lacks is absent.
  void silentAuthentication(const QString& credential, AuthDone<QVariantMap> done);
  // {"status" (qlonglong), "transId"}.
  void silentAuthenticationRMMType(const QString& deviceId, AuthDone<QVariantMap> done);
  // The answer body text whatever the status (the screen reads "errcode" and
  // "errmsg"); only a failure of the request itself fails.
  void signup(const QString& firstName, const QString& lastName, const QString& email, const QString& username,
              AuthDone<QString> done);

  // The client's GET: the body of a 200 answer; other statuses fail as
  // kRefused through the error table.
  static void getWithHttpsUrl(const QString& url, AuthDone<QString> done);

  // Stores answer[key] when it is non-empty text, else `defaultVal` when that
  // is not empty, else removes the key.
  static void extractDataToPrefs(const base::Json& answer, const QString& key, const QString& defaultVal = QString());

  // Replaces the error table from the global configuration's "msg_codes";
  // fails, keeping the old table, when "auth_error_codes" is missing or no
  // object, or an entry is no object or its "error_msg" no text.
  static base::Result<QMap<QString, AuthErrorCode>> initWithErrorsList(const base::Json& msgCodes);
  // The table in force; none until initWithErrorsList has succeeded.
  static std::optional<QMap<QString, AuthErrorCode>> authErrorCodes();
  // Forgets the table (tests).
  static void resetErrorsList();

  // Writes "signOut" to the debug console; sends nothing.
  void signOut();
  // Writes "isEmailVerified" to the debug console; true.
  bool isEmailVerified();
  // Writes "sendEmailVerification" to the debug console.
  void sendEmailVerification();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace ui
