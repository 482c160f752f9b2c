// The UE event receiver: the one reader of the UE event queue. For each
// event it refreshes the service state, forwards the event to the UI,
// removes the temporary host routes to the edge server and reports to the
// cloud when the event is not a success, keeps the connection flags of the
// configuration record, and applies the reconnect policy (which failures
// are retried, after how long, how often, and when the service is reset).
#pragma once

#include <memory>

namespace app {
struct UEConfig;
}

namespace talue {

// Runs until the queue is closed (in the service: for the life of the
// process). A fault inside one event's reaction is logged and the receiver
// goes on with the next event.
void UeEventReceiver(std::shared_ptr<app::UEConfig> ue);

}  // namespace talue
