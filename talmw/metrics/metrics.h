// Counters and gauges of the middleware, with labelled families. A node of
// type 1 or 2 keeps its gauge changes in the session database (hash
// "gaugemetrics", fields = metric ids in decimal). Every operation on an
// absent holder does nothing.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "common/base/clock.h"
#include "common/base/error.h"
#include "talmw/sessdb/sessdb.h"

namespace metrics {

using MetricID = int;
using NodeType = int;
using Labels = std::map<std::string, std::string>;

class Counter {
 public:
  void Inc() { v_.fetch_add(1); }
  double Value() const { return v_.load(); }

 private:
  std::atomic<double> v_{0};
};

class Gauge {
 public:
  void Inc() { v_.fetch_add(1); }
  void Dec() { v_.fetch_sub(1); }
  void Set(double v) { v_.store(v); }
  double Value() const { return v_.load(); }

 private:
  std::atomic<double> v_{0};
};

template <typename M>
class Family {
 public:
  explicit Family(std::string name = "") : name_(std::move(name)) {}
  M& With(const Labels& labels) {
    std::lock_guard l(mu_);
    auto& p = members_[labels];
    if (!p) p = std::make_unique<M>();
    return *p;
  }
  const std::string& Name() const { return name_; }
  std::map<Labels, double> Values() {
    std::lock_guard l(mu_);
    std::map<Labels, double> out;
    for (auto& [k, v] : members_) out[k] = v->Value();
    return out;
  }

 private:
  std::string name_;
  std::mutex mu_;
  std::map<Labels, std::unique_ptr<M>> members_;
};

using CounterVec = Family<Counter>;
using GaugeVec = Family<Gauge>;

struct TalMetrics {
  std::map<MetricID, std::shared_ptr<Counter>> CtrMap;
  std::map<MetricID, std::shared_ptr<CounterVec>> CtrVecMap;
  std::map<MetricID, std::shared_ptr<Gauge>> GaugeMap;
  std::map<MetricID, std::shared_ptr<GaugeVec>> GaugeVecMap;
  ::metrics::NodeType NodeType = 0;
  std::shared_ptr<sessdb::Client> SessDb;
  std::shared_mutex MapMutex;

  // Each is safe on a null holder.
  static void IncrementCounter(TalMetrics* m, MetricID id);
  static void IncrementGauge(TalMetrics* m, MetricID id);
  static void DecrementGauge(TalMetrics* m, MetricID id);
  static void ResetGauge(TalMetrics* m, MetricID id);
  static void SetGauge(TalMetrics* m, MetricID id, double value);
  static void SetGaugeAsCtrNode(TalMetrics* m, MetricID id, double value);
  static void IncrementVecCounter(TalMetrics* m, MetricID id, const Labels& labels);
  static void IncrementGaugeVec(TalMetrics* m, MetricID id, const Labels& labels);
  static void DecrementGaugeVec(TalMetrics* m, MetricID id, const Labels& labels);
  static void ResetGaugeVec(TalMetrics* m, MetricID id, const Labels& labels);
  static void SetGaugeVec(TalMetrics* m, MetricID id, double value, const Labels& labels);
  // One round of FetchAndSetGauge: reads "gaugemetrics" and sets the gauges.
  static void FetchAndSetGaugeOnce(TalMetrics* m);
  // Every 5 seconds, for ever (on the process clock).
  static void FetchAndSetGauge(TalMetrics* m);
  // Serves the metrics in text form over HTTP on "host:port" until the
  // server fails; then logs at the fatal level and ends the process.
  static void StartServer(TalMetrics* m, const std::string& listenAddress);
  // The text exposition of every metric.
  static std::string Expose(TalMetrics* m);
};

}  // namespace metrics
