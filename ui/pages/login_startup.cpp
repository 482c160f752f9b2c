// The sign-in screen's start: the two switches read from the preferences, then
// the decision over the provisioned files: the remote-management silent
// sign-in (rmmDetails.txt), the silent sign-in with a provisioned credential
// (usercreds.txt, deleted after the attempt) or the automatic sign-in that
// replays the two Next actions with the last workspace and user name
// (loginDetails.txt). Every wait is a timer of the screen on the process clock.
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>

#include "ui/pages/login_files.h"
#include "ui/pages/login_page.h"
#include "ui/services/auth.h"
#include "ui/services/tallog.h"
#include "ui/services/tprefs.h"

namespace ui {

namespace {

// Gives the answer map as one line of JSON, so that each silent sign-in answer takes a single log
// entry.
QString MapText(const QVariantMap& m) {
  return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(m)).toJson(QJsonDocument::Compact));
}

// The text an Auth failure shows: a network failure has its fixed text;
// every other failure shows its own.
QString FailureText(const AuthFailure& f) {
  return f.kind == AuthFailure::Kind::kSocket ? QString(kInternetText) : f.text;
}

}  // namespace

// Settles both switches in one state change and then starts the decision over the files. That
// order matters: getDataFromLoginDetailsFile reads autoLoginDisabled to decide whether autoLogin
// runs at all.
void LoginPage::initSharePref() {
  hookCalls_ << "initSharePref";
  TPrefs& prefs = TPrefs::getInstance();
  prefs.setBool("private_cert", true);
  auto cert = prefs.getBool("private_cert");
  // Three checks in a row: the read succeeded, a value is stored, and that value is true. A failed
  // read or a missing value therefore counts as off.
  const bool certOn = cert && *cert && **cert;
  TalLog::trace(certOn ? "Private Certificate feature found enabled" : "Private Certificate feature found disabled");
  bool disabled = false;
  bool manual = false;
  if (prefs.containsKey("auto_login")) {
    auto al = prefs.getBool("auto_login");
    // The key exists here, so a value that cannot be read as a bool is handled like a stored
    // false: automatic sign-in is off and the start is manual.
    if (al && *al && **al) {
      TalLog::error("Auto Login enabled.");
    } else {
      disabled = true;
      manual = true;
      TalLog::error("Avoiding Auto Login as this option is disabled.");
    }
  } else {
    // A missing switch is stored as true and leaves both flags false, so a first start goes on to
    // autoLogin.
    prefs.setBool("auto_login", true);
  }
  setState([&] {
    state_.privateCertEnabled = certOn;
    state_.autoLoginDisabled = disabled;
    if (manual) state_.loginProcess = LoginProcess::MANUAL_LOGIN;
  });
  getDataFromLoginDetailsFile();
}

// Looks for the remote-management file first, whatever the auto_login switch says. A missing,
// unreadable or unparsable file falls through to finish; once it parses, usercreds.txt and
// loginDetails.txt are not consulted in this start.
void LoginPage::getDataFromLoginDetailsFile(std::function<void()> done) {
  TalLog::error("LoginPage.getDataFromLoginDetailsFile");
  auto folder = signInFolder();
  TalLog::error("Complete Login Details Directory :" + (folder ? *folder : QString()));
  // Step 5: automatic sign-in unless switched off, then the fields 3 s later.
  auto finish = [this, done] {
    // Handed to autoLogin as its completion, so the 3 s count from the moment that path reports
    // done, not from the start of the screen. It sets AUTO_LOGIN after a manual start too, which
    // is how that start ends with the fields shown.
    auto last = guarded([this, done] {
      after(base::Second * 3, [this, done] {
        setState([&] { state_.loginProcess = LoginProcess::AUTO_LOGIN; });
        if (done) done();
      });
    });
    if (state_.autoLoginDisabled) return last();
    autoLogin(last);
  };
  const QString rmmPath = signInFilePath(kRmmDetailsFile);
  if (!signInFileExists(kRmmDetailsFile)) {
    TalLog::error("RMM Details file not found :" + rmmPath + ", false");
    return finish();
  }
  TalLog::error("Rmm Details file Exists:true");
  auto content = _readRMMDetailFile();
  TalLog::error("RMMData: " + content.value_or(QString()));
  if (!content) {
    TalLog::error("Cannot read data from rmmDetails file.");
    return finish();
  }
  auto rmm = parseRmmDetails(*content);
  if (!rmm) {
    TalLog::error("RMM details file does not contain valid data");
    TalLog::error("Skipping Silent Authentication");
    return finish();
  }
  TalLog::error("Processing RMM based Silent Authentication");
  // Copies the parsed details into the timer's closure, because the local optional is gone when
  // the second has passed. An rmmType that is not accepted is turned down in silentAuthenticateRMM
  // and does not come back to autoLogin.
  after(base::Second, [this, rmm = *rmm, done] { silentAuthenticateRMM(rmm.deviceId, rmm.rmmType, done); });
}

// Takes the first file that exists: usercreds.txt, then loginDetails.txt. A usercreds.txt that
// exists but cannot be read ends the attempt without trying the other file. Each path calls done
// once, if it was given.
void LoginPage::autoLogin(std::function<void()> done) {
  hookCalls_ << "autoLogin";
  auto folder = signInFolder();
  // Drops the last path segment to log the parent folder: "/tmp/Corvanta" gives "/tmp".
  TalLog::error("Temporary Dir:" + (folder ? folder->section('/', 0, -2) : QString()));
  TalLog::error("Complete Login Details Directory :" + (folder ? *folder : QString()));
  auto toAuto = [this] { setState([&] { state_.loginProcess = LoginProcess::AUTO_LOGIN; }); };
  if (signInFileExists(kUserCredsFile)) {
    TalLog::error("userCredDetailsFile file Exists:true");
    auto cred = _readUserCredDetailFile();
    if (!cred) {
      TalLog::error("Cannot read data from usercred file.");
      toAuto();
      if (done) done();
      return;
    }
    // The credential itself never reaches the log.
    TalLog::error(QString("UserCred Details: %1 characters").arg(cred->size()));
    TalLog::error("Processing based Silent Authentication");
    // Trims here so that the line break provisioning tools leave at the end does not become part
    // of the credential sent. loginProcess is left alone during these 5 s, so the progress display
    // stays up.
    after(base::Second * 5, [this, credential = cred->trimmed(), done] {
      silentAuthenticate(credential, guarded([this, done] {
                           TalLog::error("Silent Authentication Done");
                           // Runs after a failed attempt as well as a successful one, and stores
                           // whatever the fields hold then. On status 3 silentAuthenticate has
                           // already filled them from the answer; after a refusal with untouched
                           // fields, empty names are written.
                           updateDataIntoLoginDetailsFile(workspaceField_->text(), usernameField_->text());
                           deleteUserCredFile();
                           TalLog::error("Deleted UserCred file");
                           if (done) done();
                         }));
    });
    return;
  }
  if (signInFileExists(kLoginDetailsFile)) {
    // Switches before the file is read, so the fields are already visible while the two steps are
    // replayed in them.
    toAuto();
    TalLog::error("Login Details file Exists:true");
    auto content = _read();
    TalLog::error("LoginData: " + content.value_or(QString()));
    if (!content) {
      TalLog::error("Cannot read data from loginDetails file.");
      if (done) done();
      return;
    }
    auto details = parseLoginDetails(*content);
    if (!details) {
      TalLog::error("Login details file does not contain valid data");
      TalLog::error("Skipping Auto Login");
      if (done) done();
      return;
    }
    // Must come before the replay, since the two Next actions take no arguments.
    setState([&] {
      workspaceField_->setText(details->workspace);
      usernameField_->setText(details->userName);
    });
    TalLog::error("Processing Auto Login");
    // The second timer starts when the first fires, so the user step comes 1.5 s after the file
    // was read, whether or not the workspace check has answered. done means only that both actions
    // were started.
    after(base::Millisecond * 500, [this, done] {
      onOrganizationNextButtonAction();
      TalLog::error("Processing User validation");
      after(base::Second, [this, done] {
        onUserNameNextButtonAction();
        if (done) done();
      });
    });
    return;
  }
  TalLog::error("usercreds file does not Exists:false");
  toAuto();
  if (done) done();
}

void LoginPage::silentAuthenticate(const QString& credential, std::function<void()> done) {
  setState([&] {
    state_.loginSucceeded = true;
    state_.showUsername = true;
    // A layoutHeight of 640 gives 640 * 0.05 + 60 = 92.
    state_.usernameAreaHeight = state_.layoutHeight * 0.05 + 60;
  });
  TalLog::error("silentAuthenticate");
  _goToElement(1);
  auto auth = std::make_shared<Auth>();  // each attempt has its own
  // The callback holds the shared pointer, which keeps the Auth object alive after this method
  // returns and until the answer arrives.
  auth->silentAuthentication(credential, guarded([this, auth, done](AuthResult<QVariantMap> r) {
                               // Stays -1 on an error or when the answer has no status, so neither
                               // can pass the check for 3 below.
                               int status = -1;
                               QString transId;
                               QVariantMap answer;
                               if (r) {
                                 answer = *r;
                                 TalLog::error("silentAuthenticate.ReturnDataMap :" + MapText(answer));
                                 status = answer.value("status", -1).toInt();
                                 transId = answer.value("transId").toString();
                                 setState([&] { state_.transId = transId; });
                               } else {
                                 TalLog::trace("silentAuthentication.validateUsername error");
                                 TalLog::debug("silentAuthentication.validateUsername error");
                                 // The toast gets the fixed text for a network failure, while the
                                 // log line below keeps the failure's own text.
                                 QString text = FailureText(r.error());
                                 setState([&] { state_.loginProcess = LoginProcess::AUTO_LOGIN; });
                                 TalLog::error("silentAuthentication error : " + r.error().text);
                                 showToastMessage(text);
                                 _goToElement(0);
                                 setState([&] {
                                   state_.loginSucceeded = false;
                                   state_.showUsername = false;
                                   state_.usernameAreaHeight = 0;
                                 });
                               }
                               TalLog::debug("silentAuthentication status : " + QString::number(status));
                               if (status == 3) {
                                 setState([&] {
                                   workspaceField_->setText(answer.value("tenant").toString());
                                   usernameField_->setText(answer.value("user").toString());
                                 });
                                 TalLog::debug("silentAuthentication moveToUserCertificateVerification");
                                 TalLog::debug("silentAuthentication transId:" + transId);
                                 // The fields are filled at once, but the certificate step waits 5
                                 // s, and done waits with it. In the autoLogin path this means
                                 // usercreds.txt is deleted only after that step has been called.
                                 // The empty second argument stands for no device.
                                 after(base::Second * 5, [this, transId, done] {
                                   moveToUserCertificateVerification(transId, "", 2);
                                   if (done) done();
                                 });
                                 // Leaves here so that done is not called a second time below.
                                 return;
                               }
                               TalLog::debug("SilentAuthentication Failed.");
                               if (done) done();
                             }));
}

// Differs from silentAuthenticate in three ways: it checks the product name before sending
// anything, passes the device id on to the certificate step, and starts that step without a
// further wait.
void LoginPage::silentAuthenticateRMM(const QString& deviceId, const QString& rmmType, std::function<void()> done) {
  auto toAuto = [this, done] {
    setState([&] { state_.loginProcess = LoginProcess::AUTO_LOGIN; });
    if (done) done();
  };
  // An exact, case-sensitive match. For "Kaseya" no request is sent and the screen goes straight
  // to the fields.
  if (rmmType != "ConnectWise") {
    TalLog::debug("RMMType was not valid : " + rmmType);
    return toAuto();
  }
  setState([&] {
    state_.loginSucceeded = true;
    state_.showUsername = true;
    state_.usernameAreaHeight = state_.layoutHeight * 0.05 + 60;
  });
  TalLog::error("Rmm based silentAuthenticate");
  _goToElement(1);
  auto auth = std::make_shared<Auth>();
  // deviceId is captured by value because the parameter is only a reference into the caller's
  // timer closure, while the answer comes later.
  auth->silentAuthenticationRMMType(
      deviceId, guarded([this, auth, deviceId, toAuto, done](AuthResult<QVariantMap> r) {
        int status = -1;
        QString transId;
        if (r) {
          TalLog::error("Rmm based silentAuthenticate.ReturnDataMap :" + MapText(*r));
          status = r->value("status", -1).toInt();
          transId = r->value("transId").toString();
          setState([&] { state_.transId = transId; });
        } else {
          TalLog::trace("Rmm based silentAuthentication.validateUsername error");
          TalLog::debug("Rmm based silentAuthentication.validateUsername error");
          TalLog::error("silentAuthentication error : " + r.error().text);
          showToastMessage(FailureText(r.error()));
          _goToElement(0);
          setState([&] {
            state_.loginSucceeded = false;
            state_.showUsername = false;
            state_.usernameAreaHeight = 0;
          });
        }
        TalLog::debug("silentAuthentication status : " + QString::number(status));
        if (status == 3) {
          TalLog::debug("Rmm based silentAuthentication moveToUserCertificateVerification");
          TalLog::debug("Rmm based silentAuthentication transId:" + transId);
          moveToUserCertificateVerification(transId, deviceId, 2);
          if (done) done();
          return;
        }
        TalLog::debug("Rmm based SilentAuthentication Failed.");
        // Reached after an error and after any status other than 3, so the error branch above need
        // not set AUTO_LOGIN itself. toAuto also calls done.
        toAuto();
      }));
}

}  // namespace ui
