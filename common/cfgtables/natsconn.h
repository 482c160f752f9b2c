// Closing the configuration agent's publish/subscribe connection.
#pragma once

#include <nats/nats.h>

namespace cfgtables {

// Flushes what is pending (waiting at most 10 s; the outcome is not looked
// at) and closes the connection, which the caller still destroys. With no
// connection nothing is flushed or closed.
void CloseNatsConnection(natsConnection* conn);

}  // namespace cfgtables
