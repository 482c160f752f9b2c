// The command channel's actions carried out by the service's common package
// (split tunnel, certificate, TPM, user verification) and the test actions
// (ping test, speed-test report, speed-test progress sequence).
#pragma once

#include <string>

#include "common/base/error.h"
#include "common/base/json.h"
#include "talue/service/request.h"

namespace talue {

// Sets the busy flag and starts the controller's ping test as a task; the
// UE event that ends it clears the flag.
std::string startPingTest();
// Starts the controller's user speed test as a task; no event follows.
std::string getSpeedTestReport();
// Plays the progress sequence, then answers.
std::string startSpeedTest();
void sendDummySpeedTestDataToUI();
// `args` in apostrophe form, e.g. {'type':'ping','ping':28}.
void sendSpeedTestProgressToUI(const std::string& args);

// Takes the subscriber API's base URL from CORVANTA_SUBAPI_URL when it is an
// https address, and the speed-test service's from CORVANTA_SPEEDTEST_URL.
void LoadPolicySettings();

// The CreateCert action's certificate enrolment with the SUPI of the UE
// configuration, and its task: "GetUserCertificateSuccess" 200, or
// "GetUserCertificateFailed" also with 200 (the error only logged).
base::Status CreateCert(const std::string& transId, bool recreate, bool prod);
void handleCreateCertCmd(const std::string& transId, bool prod);

// ---- the commands ----

Answer OnStartPingTest(const base::Json& req);
Answer OnSpeedtestReport(const base::Json& req);
Answer OnStartSpeedtest(const base::Json& req);
// The TPM's use on or off ("enable"); answers nothing either way.
Answer OnEnableTpm(const base::Json& req);
// The subscriber API's check of "workspace" and "userId".
Answer OnVerifyUser(const base::Json& req);
// SplitTunnel: "method" add, get, delete or update on the client policy.
Answer OnSplitTunnel(const base::Json& req);
// CreateCert: "id" and "isProd"; the enrolment runs in a task.
Answer OnCreateCert(const base::Json& req);
// GetUserCertificate: the user and workspace of "supi" configured, then the
// certificate of "transId" enrolled.
Answer OnGetUserCertificate(const base::Json& req);

}  // namespace talue
