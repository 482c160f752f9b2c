// User-certificate enrolment and removal: a sealed RSA key and a request for
// the user's identity, sent to the subscriber API, which answers with the
// signed certificate; and the removal of every user's certificate folder and
// the sealed secret. One user's certificates exist at a time.
//
// CreateCert and RemoveUserCerts share one lock: two never overlap.
#pragma once

#include <string>

#include "common/base/error.h"

namespace app {

// The certificate or the key that EAP-TLS needs is not on disk.
extern const base::Error ErrEapTlsCertsMissing;  // "Certifiates required by EAP TLS not found"

// Enrols the user `supi` (the identity; a leading "nai-" is dropped for the
// common name) under the subscriber API's identifier `id`. With `recreate`
// false, a present certificate is kept and nothing is sent. `isProd` is only
// logged.
base::Status CreateCert(const std::string& id, const std::string& supi, bool recreate, bool isProd);

// Removes every folder below the base folder of user certificates (plain
// files stay) and, with TPM use on, the sealed secret.
base::Status RemoveUserCerts();

// True when the folder exists (or its state cannot be read) or was made,
// after removing every user's certificates; mode 0755.
bool createCertDir(const std::string& dirPath);
// False only when `path` certainly does not exist.
bool checkPathExists(const std::string& path);
// Removes each folder directly inside `dir` with its content, logging each.
void removeAllDirFrom(const std::string& dir);

}  // namespace app
