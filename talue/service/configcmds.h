// The commands on the configuration record and the UE configuration: the
// window's start-up (Init), the settings it turns on and off, and the
// values it asks for.
#pragma once

#include "common/base/json.h"
#include "talue/service/request.h"

namespace talue {

Answer OnInit(const base::Json& req);
Answer OnGetSupi(const base::Json& req);
Answer OnAlwaysOn(const base::Json& req);
Answer OnCheckCli(const base::Json& req);
Answer OnGetUserId(const base::Json& req);
Answer OnConfigEnv(const base::Json& req);
Answer OnGetConfig(const base::Json& req);
Answer OnGetVersion(const base::Json& req);
Answer OnGetWorkspace(const base::Json& req);
Answer OnGetServerName(const base::Json& req);
Answer OnGetInitStatus(const base::Json& req);
Answer OnAlwaysConnected(const base::Json& req);
Answer OnEnableUserCerts(const base::Json& req);
Answer OnAutoUploadLogStatus(const base::Json& req);
Answer OnEnableAutoLogUpload(const base::Json& req);
Answer OnEnableSecondaryDNSPing(const base::Json& req);

// Production or staging base of the client service; user data never moves
// to plain HTTP.
void ConfigServerEnv(bool prod);

}  // namespace talue
