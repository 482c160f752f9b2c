// The certificate command of the common package: the user's client
// certificate through the UE application's enrolment, reported to the UI.
#pragma once

#include <string>

#include "common/base/error.h"

namespace tcommon {

// "GetUserCertificateSuccess" 200, or "GetUserCertificateFailed" 400 with
// the error only logged.
void HandleCreateCertCmd(const std::string& userId, bool prodEnv);
// The UE application's CreateCert with the SUPI of the UE configuration.
base::Status CreateCert(const std::string& userId, bool recreate, bool prodEnv);

}  // namespace tcommon
