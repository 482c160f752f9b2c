#include "talmw/metrics/metrics.h"

#include <charconv>
#include <mutex>

#include <httplib.h>

#include "common/utils/logger/log.h"

namespace metrics {

namespace {
const char* kHash = "gaugemetrics";
}

void TalMetrics::IncrementCounter(TalMetrics* m, MetricID id) {
  if (!m) return;
  std::unique_lock l(m->MapMutex);
  if (auto it = m->CtrMap.find(id); it != m->CtrMap.end() && it->second) it->second->Inc();
}

void TalMetrics::IncrementGauge(TalMetrics* m, MetricID id) {
  if (!m) return;
  std::unique_lock l(m->MapMutex);
  if ((m->NodeType == 1 || m->NodeType == 2) && m->SessDb) {
    base::IgnoreError(m->SessDb->IncrKeyVal(kHash, std::to_string(id)), "metrics are best effort");
    return;
  }
  if (auto it = m->GaugeMap.find(id); it != m->GaugeMap.end() && it->second) it->second->Inc();
}

void TalMetrics::DecrementGauge(TalMetrics* m, MetricID id) {
  if (!m) return;
  std::unique_lock l(m->MapMutex);
  if ((m->NodeType == 1 || m->NodeType == 2) && m->SessDb) {
    base::IgnoreError(m->SessDb->DecrKeyVal(kHash, std::to_string(id)), "metrics are best effort");
    return;
  }
  if (auto it = m->GaugeMap.find(id); it != m->GaugeMap.end() && it->second) it->second->Dec();
}

void TalMetrics::ResetGauge(TalMetrics* m, MetricID id) {
  if (!m) return;
  std::unique_lock l(m->MapMutex);
  if (auto it = m->GaugeMap.find(id); it != m->GaugeMap.end() && it->second) it->second->Set(0);
}

void TalMetrics::SetGauge(TalMetrics* m, MetricID id, double value) {
  if (!m) return;
  std::unique_lock l(m->MapMutex);
  if (m->NodeType == 1 && m->SessDb) {
    base::IgnoreError(m->SessDb->SetHashKeyValue(kHash, std::to_string(id), fmt::format("{}", value), 0),
                      "metrics are best effort");
    return;
  }
  if (auto it = m->GaugeMap.find(id); it != m->GaugeMap.end() && it->second) it->second->Set(value);
}

void TalMetrics::SetGaugeAsCtrNode(TalMetrics* m, MetricID id, double value) {
  if (!m) return;
  std::unique_lock l(m->MapMutex);
  if (m->SessDb)
    base::IgnoreError(m->SessDb->SetHashKeyValue(kHash, std::to_string(id), fmt::format("{}", value), 0),
                      "metrics are best effort");
}

#define VEC_OP(Name, MapName, Body)                                         \
  void TalMetrics::Name(TalMetrics* m, MetricID id, const Labels& labels) { \
    if (!m) return;                                                         \
    std::unique_lock l(m->MapMutex);                                        \
    auto it = m->MapName.find(id);                                          \
    if (it == m->MapName.end() || !it->second) return;                      \
    auto& member = it->second->With(labels);                                \
    Body;                                                                   \
  }
VEC_OP(IncrementVecCounter, CtrVecMap, member.Inc())
VEC_OP(IncrementGaugeVec, GaugeVecMap, member.Inc())
VEC_OP(DecrementGaugeVec, GaugeVecMap, member.Dec())
VEC_OP(ResetGaugeVec, GaugeVecMap, member.Set(0))
#undef VEC_OP

void TalMetrics::SetGaugeVec(TalMetrics* m, MetricID id, double value, const Labels& labels) {
  if (!m) return;
  std::unique_lock l(m->MapMutex);
  auto it = m->GaugeVecMap.find(id);
  if (it == m->GaugeVecMap.end() || !it->second) return;
  it->second->With(labels).Set(value);
}

void TalMetrics::FetchAndSetGaugeOnce(TalMetrics* m) {
  if (!m || !m->SessDb) return;
  auto all = m->SessDb->GetHashAll(kHash);
  if (!all) return;
  for (std::size_t i = 0; i + 1 < all->size(); i += 2) {
    const std::string& f = (*all)[i];
    const std::string& v = (*all)[i + 1];
    MetricID id = 0;
    std::from_chars(f.data(), f.data() + f.size(), id);
    double value = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
    if (ec != std::errc() || p != v.data() + v.size() || value < 0) value = 0;
    SetGauge(m, id, value);
  }
}

void TalMetrics::FetchAndSetGauge(TalMetrics* m) {
  for (;;) {
    base::Sleep(5 * base::Second);
    FetchAndSetGaugeOnce(m);
  }
}

std::string TalMetrics::Expose(TalMetrics* m) {
  if (!m) return "";
  std::shared_lock l(m->MapMutex);
  std::string out;
  auto labels = [](const Labels& ls) {
    std::string s;
    for (auto& [k, v] : ls) s += fmt::format("{}{}=\"{}\"", s.empty() ? "" : ",", k, v);
    return s;
  };
  for (auto& [id, c] : m->CtrMap) out += fmt::format("counter_{} {}\n", id, c->Value());
  for (auto& [id, g] : m->GaugeMap) out += fmt::format("gauge_{} {}\n", id, g->Value());
  for (auto& [id, f] : m->CtrVecMap)
    for (auto& [ls, v] : f->Values()) out += fmt::format("counter_{}{{{}}} {}\n", id, labels(ls), v);
  for (auto& [id, f] : m->GaugeVecMap)
    for (auto& [ls, v] : f->Values()) out += fmt::format("gauge_{}{{{}}} {}\n", id, labels(ls), v);
  return out;
}

void TalMetrics::StartServer(TalMetrics* m, const std::string& listenAddress) {
  httplib::Server srv;
  srv.Get("/metrics", [m](const httplib::Request&, httplib::Response& res) {
    res.set_content(Expose(m), "text/plain; version=0.0.4");
  });
  auto colon = listenAddress.rfind(':');
  std::string host = colon == std::string::npos ? listenAddress : listenAddress.substr(0, colon);
  int port = colon == std::string::npos ? 80 : std::atoi(listenAddress.c_str() + colon + 1);
  if (host.empty()) host = "0.0.0.0";
  bool ok = srv.listen(host, port);
  logger::Fatalf("metrics server on {} ended: {}", listenAddress, ok ? "closed" : "listen failed");
}

}  // namespace metrics
