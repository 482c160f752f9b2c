// For tests: tunnels that record every call the session makes on them, in
// order, instead of touching adapters. A TunnelRecorder installs itself as
// the tunnel maker for its life.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ueapp/app/tunnel.h"

namespace app::testing {

class TunnelRecorder {
 public:
  TunnelRecorder() {
    SetTalVPNMaker([st = st_](const std::string& a, const std::string& b, const std::string& c, const std::string& d) {
      return Make(st, a, b, c, d);
    });
  }
  ~TunnelRecorder() { SetTalVPNMaker(nullptr); }
  TunnelRecorder(const TunnelRecorder&) = delete;
  TunnelRecorder& operator=(const TunnelRecorder&) = delete;

  // Every call on every tunnel made, in order ("NewTalVPN(ue, up, inner,
  // edge)", "SetDNS([a, b])", "SetTalVPN", "Configure", "Stop",
  // "RemoveRoutesSet2", "UnSetTalVpn", "GetInterfaceName",
  // "CleanupRoute(inner)").
  std::vector<std::string> Calls() {
    std::lock_guard l(st_->mu);
    return st_->calls;
  }
  void Clear() {
    std::lock_guard l(st_->mu);
    st_->calls.clear();
  }
  // What Configure returns next; the adapter name tunnels report.
  void FailConfigure(std::string text) {
    std::lock_guard l(st_->mu);
    st_->configureError = std::move(text);
  }
  void SetInterfaceName(std::string name) {
    std::lock_guard l(st_->mu);
    st_->interfaceName = std::move(name);
  }
  // The release reporter the last Configure was given.
  std::function<void(const std::string&)> Reporter() {
    std::lock_guard l(st_->mu);
    return st_->reporter;
  }
  // A tunnel recording here, made as the maker makes one.
  std::shared_ptr<TalVPN> Make(const std::string& ue, const std::string& up, const std::string& inner,
                               const std::string& edge) {
    return Make(st_, ue, up, inner, edge);
  }

 private:
  // Shared with the tunnels, which may outlive the recorder.
  struct State {
    std::mutex mu;
    std::vector<std::string> calls;
    std::string configureError;
    std::string interfaceName = "TalvoVirtualAdapter-2";
    std::function<void(const std::string&)> reporter;
    void Record(std::string call) {
      std::lock_guard hold(mu);
      calls.push_back(std::move(call));
    }
  };
  class Tunnel final : public TalVPN {
   public:
    explicit Tunnel(std::shared_ptr<State> r) : r_(std::move(r)) {}
    void SetDNS(std::vector<std::string> list) override {
      r_->Record(fmt::format("SetDNS([{}])", fmt::join(list, ", ")));
    }
    void SetTalVPN() override { r_->Record("SetTalVPN"); }
    base::Status Configure(std::function<void(const std::string&)> reporter) override {
      std::lock_guard l(r_->mu);
      r_->calls.push_back("Configure");
      r_->reporter = std::move(reporter);
      if (!r_->configureError.empty()) return base::Failf("{}", r_->configureError);
      return base::Ok();
    }
    void Stop() override { r_->Record("Stop"); }
    base::Status RemoveRoutesSet2() override {
      r_->Record("RemoveRoutesSet2");
      return base::Ok();
    }
    void UnSetTalVpn() override { r_->Record("UnSetTalVpn"); }
    std::string GetInterfaceName() const override {
      std::lock_guard l(r_->mu);
      r_->calls.push_back("GetInterfaceName");
      return r_->interfaceName;
    }
    void CleanupRoute(const std::string& inner) override { r_->Record(fmt::format("CleanupRoute({})", inner)); }

   private:
    std::shared_ptr<State> r_;
  };

  static std::shared_ptr<TalVPN> Make(const std::shared_ptr<State>& st, const std::string& ue, const std::string& up,
                                      const std::string& inner, const std::string& edge) {
    st->Record(fmt::format("NewTalVPN({}, {}, {}, {})", ue, up, inner, edge));
    return std::make_shared<Tunnel>(st);
  }

  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace app::testing
