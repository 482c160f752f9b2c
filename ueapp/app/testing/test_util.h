// Helpers shared by the tests of the registration client: a controller with
// a session on a manual clock, the UE event queue read as the service core
// reads it, log capture and items made from the link's bytes.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <mutex>
#include <set>

#include "common/base/clock.h"
#include "common/base/eventually.h"
#include "common/utils/logger/testing/log_capture.h"
#include "nwu-vici/app/testing/fake_vici_server.h"
#include "nwu-vici/app/testing/test_util.h"
#include "ueapp/app/nas_conn.h"
#include "ueapp/app/observer.h"
#include "ueapp/app/pending.h"
#include "ueapp/app/server.h"
#include "ueapp/app/session.h"
#include "ueapp/common/state.h"

namespace app::testing {

// Waits (real time) until `pred` holds. The bound is base::Eventually's: a
// thread of a loaded machine, its code not yet read from a busy disk, has
// been seen to take more than 5 s over one datagram.
template <typename P>
bool Eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return base::Eventually(std::move(pred), limit, std::chrono::milliseconds(1));
}

// Runs work of another task on `s`'s strand, as it does while one of the
// session's pauses runs, and in it cleans the session up when `cleanup` is
// set. True once that work ran (within the bound of Eventually).
inline bool RunDuringPause(UESess& s, bool cleanup) {
  auto ran = std::make_shared<std::atomic<bool>>(false);
  std::thread([&s, ran, cleanup, self = s.shared_from_this()] {
    self->Run([&] {
      if (cleanup) s.Cleanup();
    });
    ran->store(true);
  }).detach();
  return Eventually([&] { return ran->load(); });
}

// Captures the log at the trace level for the life of the object.
using LogCapture = logger::testing::LogCapture;

// The writing end of a NAS connection as the network's TCP peer reads it:
// every PDU written, or a write failure once Fail() was called.
class RecordingConn : public NasConn {
 public:
  void Close() override {}
  base::Status Write(std::span<const uint8_t> pdu) override {
    std::lock_guard l(mu_);
    if (fail_) return base::Failf("connection reset by peer");
    written_.emplace_back(pdu.begin(), pdu.end());
    return base::Ok();
  }
  base::Result<std::vector<std::vector<uint8_t>>> ReadPdus() override { return base::Failf("closed"); }
  std::string RemoteAddress() const override { return "192.168.124.100:6002"; }
  std::vector<std::vector<uint8_t>> Written() {
    std::lock_guard l(mu_);
    return written_;
  }
  void Fail() {
    std::lock_guard l(mu_);
    fail_ = true;
  }

 private:
  std::mutex mu_;
  bool fail_ = false;
  std::vector<std::vector<uint8_t>> written_;
};

// A scripted IKE daemon: answers list-sas with the SAs given, refuses the
// commands named, and records every request.
class FakeDaemon {
 public:
  FakeDaemon() : server_([this](vici::testing::FakeConn& c) { Serve(c); }), uri_(server_.Uri()) {}
  // SAs listed as ESTABLISHED with the remote host 10.9.9.9.
  void SetSas(const std::vector<std::string>& sas) {
    std::vector<Sa> list;
    for (const auto& n : sas) list.push_back({n, "ESTABLISHED", "10.9.9.9"});
    SetSaList(std::move(list));
  }
  struct Sa {
    std::string name, state, remoteHost;
  };
  void SetSaList(std::vector<Sa> sas) {
    std::lock_guard l(mu_);
    sas_ = std::move(sas);
  }
  void Refuse(std::string cmd) {
    std::lock_guard l(mu_);
    refuse_.insert(std::move(cmd));
  }
  std::vector<std::pair<std::string, vici::Message>> Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }
  std::vector<vici::Message> Requests(const std::string& cmd) {
    std::vector<vici::Message> out;
    for (auto& [n, m] : Requests()) {
      if (n == cmd) out.push_back(m);
    }
    return out;
  }

 private:
  void Serve(vici::testing::FakeConn& c) {
    for (;;) {
      auto p = c.Read();
      if (!p) return;
      if (p->type == vici::kEventRegister || p->type == vici::kEventUnregister) {
        c.Write(vici::kEventConfirm);
        continue;
      }
      if (p->type != vici::kCmdRequest) continue;
      std::vector<Sa> sas;
      bool refused;
      {
        std::lock_guard l(mu_);
        requests_.emplace_back(p->name, p->msg);
        sas = sas_;
        refused = refuse_.count(p->name) > 0;
      }
      if (p->name == "list-sas") {
        for (const auto& sa : sas) {
          c.Write(
              vici::kEvent,
              vici::Message().Set(sa.name, vici::Message().Set("state", sa.state).Set("remote-host", sa.remoteHost)),
              "list-sa");
        }
        c.Write(vici::kCmdResponse, vici::Message());
      } else if (refused) {
        c.Write(vici::kCmdResponse, vici::Message().Set("success", "no").Set("errmsg", p->name + " refused"));
      } else {
        c.Write(vici::kCmdResponse, vici::Message().Set("success", "yes"));
      }
    }
  }

  std::mutex mu_;
  std::vector<Sa> sas_;
  std::set<std::string> refuse_;
  std::vector<std::pair<std::string, vici::Message>> requests_;
  vici::testing::FakeServer server_;
  vici::testing::UriScope uri_;
};

// A controller (no listeners) with one current session on a manual clock,
// the VICI client pointed at a scripted daemon.
class SessionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<base::ManualClock>();
    // Tasks of a finished test (a receiver on its way out) may still read
    // the process clock: every test clock lives to the end of the process,
    // and past it (the list is never destroyed, so no task still running at
    // exit reads a clock whose list is being torn down).
    static auto* keep = new std::vector<std::shared_ptr<base::ManualClock>>();
    keep->push_back(clock_);
    base::SetClock(clock_);
    common::IpEchoServices.Set({});
    Pending().Clear();
    Pending().SetHook(nullptr);
    // Each local message a session takes is recorded, so that tests can
    // follow the items in the order the session handled them.
    SetEap5gMessageObserver([](const N3iwfEap5gUDPMsg& m) {
      std::string ctx = m.aTLV.empty() ? "" : std::string(m.aTLV[0].aVal.begin(), m.aTLV[0].aVal.end());
      base::IgnoreError(Pending().Record("ProcessEAP5GMessage", fmt::format("{} {}", m.msgID, ctx)),
                        "only the order is wanted here; no test programs a failure for this name");
    });
    daemon_ = std::make_unique<FakeDaemon>();
    config_ = std::make_shared<UEConfig>();
    srv_ = NewUDPServer(config_, "0", "0", "127.0.0.1:6000");
    sess_ = NewUESess(srv_.get(), "", std::make_shared<UEProfile>());
    srv_->SetDefUeSess(sess_);
  }
  void TearDown() override {
    SetEap5gMessageObserver(nullptr);
    Pending().SetHook(nullptr);
    // An event nobody will read no longer holds its sender.
    config_->UeEvtRecv->Close();
    // A procedure a failed test left in a pause ends it, and the rest it
    // posts to the session's strand runs now, while the server is still
    // there (a rest may pause again: the teardown of a child SA does).
    for (int i = 0; i < 3; ++i) {
      clock_->Advance(base::Hour);
      if (sess_) (void)sess_->WaitIdle(std::chrono::milliseconds(2000));
    }
    // A rest that paused again (or whose pause is still waiting) runs to its
    // end before what it uses (the controller) goes.
    for (int i = 0; sess_ && i < 5 && !sess_->WaitSettled(std::chrono::milliseconds(500)); ++i) {
      clock_->Advance(base::Hour);
    }
    if (sess_) sess_->Cleanup();
    if (sess_) (void)sess_->WaitIdle(std::chrono::milliseconds(2000));
    sess_.reset();
    // A rest whose pause woke but whose post is still on its way reaches
    // the server through the session's plain pointer: the server stops
    // listening here but lives to the end of the process, as the clocks do.
    if (srv_) srv_->StopUDPServers();
    static auto* servers = new std::vector<std::shared_ptr<UEUDPServer>>();
    servers->push_back(std::move(srv_));
    server.Set(nullptr);
    daemon_.reset();
    base::SetClock(nullptr);
  }

  // Puts an item on the session's queue as the link or the event sink does;
  // true when the session took it.
  bool Post(std::shared_ptr<UEMsg> item) { return sess_->PostItem(std::move(item)); }
  // Runs the session's strand until it has nothing left to do.
  bool Drain() { return sess_->WaitIdle(); }
  static std::shared_ptr<UEMsg> EapItem(uint8_t msgID, const std::string& ctx) {
    auto m = std::make_shared<N3iwfEap5gUDPMsg>(NewTwoTlvMsg(msgID, ctx, TlvEmpty, {}));
    auto item = std::make_shared<UEMsg>();
    item->eapMsg = m;
    return item;
  }
  static std::shared_ptr<UEMsg> ChildItem(const std::string& status, uint64_t connID) {
    auto item = std::make_shared<UEMsg>();
    item->viciMsg = std::make_shared<ViciEventMsg>();
    item->viciMsg->eventType = vici::EventChildUpDown;
    item->viciMsg->childStatus = {"taledge", "taledge", status, status == "UP" ? "INSTALLED" : "DELETED", connID, 7};
    return item;
  }
  static std::shared_ptr<UEMsg> IkeItem(vici::ViciEventType t, const std::string& status) {
    auto item = std::make_shared<UEMsg>();
    item->viciMsg = std::make_shared<ViciEventMsg>();
    item->viciMsg->eventType = t;
    item->viciMsg->ikeStatus = {"taledge", status, 7, "edge"};
    return item;
  }
  // The next UE event, read as the service core reads it (real-time limit).
  std::shared_ptr<UeEvent> NextEvent(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto ev = config_->UeEvtRecv->RecvFor(limit);
    return ev ? *ev : nullptr;
  }
  // An event is offered on the UE event queue now (taken if so); no wait.
  bool EventWaiting() {
    bool ready = false;
    config_->UeEvtRecv->TryRecv(&ready);
    return ready;
  }
  // Posts a marker item and waits until the receiver handled it: everything
  // posted before has been handled to its end. False when the marker was
  // dropped (the queue closed) or not handled in time.
  bool Settle() {
    std::string tag = "marker-" + std::to_string(++markers_);
    if (!Post(EapItem(250, tag))) return false;
    return Eventually([&] {
      for (const auto& c : Pending().Calls("ProcessEAP5GMessage")) {
        if (c.detail == "250 " + tag) return true;
      }
      return false;
    });
  }

  std::shared_ptr<base::ManualClock> clock_;
  std::unique_ptr<FakeDaemon> daemon_;
  std::shared_ptr<UEConfig> config_;
  std::shared_ptr<UEUDPServer> srv_;
  std::shared_ptr<UESess> sess_;
  int markers_ = 0;
};

}  // namespace app::testing
