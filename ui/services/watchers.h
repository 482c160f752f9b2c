// The start-up's other singletons: the internet reachability watcher
// (ui/services/reachability.h), the ping watcher (ui/services/ping_util.h),
// the global configuration (ui/config/config_service.h) and the certificate
// copy (ui/utils/cert.h), together for the start-up screen.
#pragma once

#include <QString>
#include <QWidget>

#include "ui/config/config_service.h"
#include "ui/services/ping_util.h"
#include "ui/services/reachability.h"
#include "ui/utils/cert.h"
