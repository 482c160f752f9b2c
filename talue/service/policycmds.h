// The command channel's actions carried out by the service's common package
// (split tunnel, certificate, TPM, user verification) and the test actions
// (ping test, speed-test report, speed-test progress sequence), registered
// as the command loop's bodies at start.
#pragma once

#include <string>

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

// Registers every body above with the command loop; takes the subscriber
// API's base URL from CORVANTA_SUBAPI_URL when it is an https address, and the
// speed-test service's from CORVANTA_SPEEDTEST_URL.
void InstallPolicyCommands();

}  // namespace talue
