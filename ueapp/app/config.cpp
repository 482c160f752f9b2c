/*
 * Turns environment variables, with built-in defaults, into the UE's starting configuration and
 * its port and endpoint strings.
 */
#include "ueapp/app/config.h"

#include "talmw/utils/env.h"

namespace app {

std::shared_ptr<UEConfig> NewUEConfigFromEnv() {
  auto c = std::make_shared<UEConfig>();
  c->TalClient = true;
  c->NullIntegProtDisabled = mwutils::GetEnvBool("DISABLE_NULL_INTEG_PROT", true);
  c->NullCipherDisabled = mwutils::GetEnvBool("DISABLE_NULL_CIPHER", true);
  c->IntegProtDisabled = mwutils::GetEnvBool("DISABLE_INTEG_PROT", false);
  c->CipherDisabled = mwutils::GetEnvBool("DISABLE_CIPHER", false);
  c->SuciID = mwutils::GetEnvInt("SUCI_ID", 1200);
  c->PduEstWaitTimer = mwutils::GetEnvInt("PDUEST_WAIT_TIMER", 1);
  c->DeregWaitTimer = mwutils::GetEnvInt("DEREG_WAIT_TIMER", 1);
  // The timer starts before the one-second pause ahead of the IKE initiation, so about 39 of these
  // 40 seconds remain for the exchange. startRegistration repeats 40 as its fallback without a
  // configuration.
  c->RegTimerVal = 40;
  c->PduEstTimerVal = 40;
  c->PduRelTimerVal = 6;
  c->DeregTimerVal = 5;
  c->PreDefKeySet = false;
  c->EnableSecondaryDNS = true;
  c->EnableAutoLogUpload = true;
  // IkeServer is still empty here; LoadIPSecConfig sets it once the connections load.
  return c;
}

std::string UeSimPort() { return mwutils::GetEnvString("UESIM_PORT", "6001"); }
std::string UeSimSvcViciPort() { return mwutils::GetEnvString("UESIM_SVCVICI_PORT", "6011"); }
std::string PluginEndpoint() {
  return mwutils::GetEnvString("EAP5G_SERVER_IP", "127.0.0.1") + ":" +
         mwutils::GetEnvString("EAP5G_SERVER_PORT", "6000");
}

}  // namespace app
