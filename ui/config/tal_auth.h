// The subscriber API's environment and the addresses of the sign-in client.
//
// Three base addresses (settings, scheme and host without a final "/"):
// production (subscriberApiHost), staging (subscriberApiStagingHost) and the
// staging base of silent authentication (subscriberApiStagingSilentAuthHost).
// In environment 1 every address uses production. In environment 2 the
// sign-in addresses use staging and silent authentication its own staging
// base; a staging base that is empty, or was refused at start because it is
// not an https address, leaves production in force. Remote-management
// silent authentication, sign-up and the server list always use production.
#pragma once

#include <QString>

namespace ui {

class TalAuth {
 public:
  // 1 production (at start), 2 staging.
  static inline int env = 1;

  // Starts setEnv on the event loop and returns at once.
  static void init();
  // "auth_api_env" 1 or 2 becomes env; any other value, none, or a failed
  // read leaves it. Refuses (with a log line) a staging base that is not https.
  static void setEnv();
  // env, with the debug line "TalAuth.getEnv = " and the value.
  static int getEnv();

  static QString getTenantSSOCheckURI();           // "/tenant/sso_status/"
  static QString getTenantSSOVersion();            // "/v3" itself, no base
  static QString getUsernameCheckURI();            // "/user/status/client/"
  static QString getSendOTPURI();                  // "/otp/send/"
  static QString getVerifyOTPURI();                // "/otp/verify/"
  static QString getUserActivationStatusURI();     // "/trans/status/client/"
  static QString getUserLogoutURI();               // "/user/client/logout"
  static QString getSilentAuthenticationURI();     // "/tenant/talsilentauth" (staging silent-auth base in 2)
  static QString getSilentAuthenticationRmmURI();  // "/tenant/silentauth", production always
  static QString getTalvoIosSignupURI();           // "/subscriber/user/talvoios", production always
  static QString getServerListURI();               // "/system/taledgeinfo", production always

  // The base addresses in force now (for env 2, after the https check).
  static QString productionBase();
  static QString stagingBase();
  static QString stagingSilentAuthBase();
};

}  // namespace ui
