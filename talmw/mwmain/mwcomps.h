// The process-wide record of middleware components. The client never makes
// a component: every field stays empty, and an operation on an absent
// component does nothing.
#pragma once

#include <memory>

#include "talmw/cfglib/subscriber.h"
#include "talmw/logevt/logevt.h"
#include "talmw/metrics/metrics.h"
#include "talmw/mwmain/mwconfig.h"
#include "talmw/sessdb/sessdb.h"
#include "talmw/timer/taltimer.h"
#include "talmw/tracer/tracer.h"

namespace mwmain {

struct MWComps {
  std::shared_ptr<sessdb::Client> Sessdb;
  std::shared_ptr<taltimer::TalTimer> Timer;
  std::shared_ptr<tracer::TalTracer> Tracer;
  std::shared_ptr<metrics::TalMetrics> Metrics;
  std::shared_ptr<MWConfig> Config;
  std::shared_ptr<cfglib::Subscriber> CfgMgrAgent;
  std::shared_ptr<logevt::TalLogEvt> LogEvt;
};

MWComps* GetMWCompsInstance();

}  // namespace mwmain
