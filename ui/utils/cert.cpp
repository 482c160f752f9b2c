/*
 * Leaves one trace line in the log and copies nothing.
 */
#include "ui/utils/cert.h"

#include "ui/services/tallog.h"

namespace ui {

void Cert::copyCertToDir() { TalLog::trace("Cert.copyCertToDir: nothing to copy on this platform"); }

}  // namespace ui
