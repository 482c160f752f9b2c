/*
 * Logs the call, then flushes and closes in that order; a failed or timed-out flush does not stop
 * the close.
 */
#include "common/cfgtables/natsconn.h"

#include "common/utils/logger/log.h"

namespace cfgtables {

void CloseNatsConnection(natsConnection* conn) {
  logger::Trace("Entering cfgtables:CloseNatsConnection");
  if (conn == nullptr) return;
  (void)natsConnection_FlushTimeout(conn, 10 * 1000);
  natsConnection_Close(conn);
}

}  // namespace cfgtables
