// Fuzzes what the IKE daemon's plug-in hands a session inside an EAP-Request:
// the EAP-5G header and body decoder (5G-Start, 5G-NAS with its NAS PDU,
// 5G-Stop, unknown ids) and, behind it, the NAS front end (unprotection,
// decoding, dispatch) with the handlers and failure handling as far as a
// session without peers reaches them. The first octet chooses the session's
// state and whether its Registration Request was built (the offered
// capabilities a Security Mode Command must replay); the rest is the EAP
// packet.
//
// Nothing leaves the process: the link has heard no plug-in, so nothing is
// sent; UE events are dropped (their queue is closed); the IKE daemon's
// endpoint is a socket path that does not exist; the NAS connection is a
// hook that refuses; certificates live in a temporary folder; the clock
// never fires and its pauses return at once.
//
// Some inputs start the session's detached report tasks, which may still be
// running when the input ends; libFuzzer's leak check after an input would
// take what such a task holds for a leak, so the folder's "flags" turn that
// check off. The leak check when the process ends still runs.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/chan.h"
#include "common/base/clock.h"
#include "common/utils/logger/log.h"
#include "nwu-vici/app/session.h"
#include "ueapp/app/server.h"
#include "ueapp/app/session.h"
#include "ueapp/app/testing/session_testing.h"
#include "ueapp/common/state.h"

namespace {

// A clock that never fires what it schedules and does not wait.
class StillClock : public base::Clock {
 public:
  base::TimePoint Now() override { return base::TimePoint{} + base::Hour * 24 * 365 * 50; }
  void Sleep(base::Duration) override {}
  uint64_t Schedule(base::Duration, std::function<void()>) override { return ++next_; }
  bool Cancel(uint64_t) override { return true; }

 private:
  std::atomic<uint64_t> next_{0};
};

struct World {
  std::shared_ptr<app::UEConfig> config;
  std::shared_ptr<app::UEUDPServer> srv;
  std::shared_ptr<app::UEProfile> profile;
  std::shared_ptr<app::UESess> sess;
};

World& Setup() {
  static World* w = [] {
    logger::SetLevel(logger::PanicLevel);
    base::SetClock(std::make_shared<StillClock>());
    vici::SetViciUri("unix:///nonexistent/corvanta-eapnas-fuzz.vici");
    char tmpl[] = "/tmp/eapnas-fuzz-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    common::NasPrivCertsPath.Set(std::string(dir ? dir : "/nonexistent") + "/certs");
    static std::string made = dir ? dir : "";
    std::atexit([] {
      std::error_code ec;
      if (!made.empty()) std::filesystem::remove_all(made, ec);
    });
    common::IpEchoServices.Set({});
    common::TalClServer.Set("https://127.0.0.1:9");
    auto* out = new World;
    out->config = std::make_shared<app::UEConfig>();
    out->config->UeEvtRecv->Close();
    out->srv = app::NewUDPServer(out->config, "0", "0", "127.0.0.1:9");
    out->profile = std::make_shared<app::UEProfile>();
    out->profile->Supi = "nai-fuzz@corvanta.test";
    out->profile->Suci = "suci-1-corvanta.test-0-0-0-fuzz";
    out->profile->Imei = "41970416360572081";
    out->profile->GuTi = "77572365086292761930";
    out->profile->PermanentKey = "465b5ce8b199b49faa5f0a2ee238a6bc";
    out->profile->OPc = "cd63cb71954a9f4e48a5994e37a02baf";
    out->profile->AuthenticationManagementField = "b9b9";
    out->sess = app::NewUESess(out->srv.get(), "fuzz-context", out->profile);
    out->srv->SetDefUeSess(out->sess);
    app::UESessTesting::nasConnect(*out->sess) = [](const std::string&) { return base::Failf("no NAS connection in the fuzzer"); };
    // Its receiver is not needed: the input goes to the session directly.
    out->sess->CloseItems();
    return out;
  }();
  return *w;
}

constexpr app::UEState kStates[] = {app::REGISTERING,   app::IDLE,          app::TCP_CONNECTING,
                                    app::TCP_CONNECTED, app::REGISTERED,    app::PDU_ESTABLISHED,
                                    app::PDU_RELEASING, app::DE_REGISTERING};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = Setup();
  if (size < 1) return 0;
  // One session for every input (a task of its own per input would cost
  // more than the input), brought back to a fresh one's fields each time;
  // the clean-up at the end releases what the input made.
  app::UESess& s = *w.sess;
  s.Run([&] {
    using T = app::UESessTesting;
    T::ueTimerClose(s) = std::make_shared<base::Chan<bool>>();
    T::IKEParams(s) = {};
    T::identifier(s) = 0;
    T::MsgType(s) = 0;
    T::OfferedSecCap(s) = {};
    T::Eap5gReceived(s) = false;
    if (data[0] & 0x80) base::IgnoreError(s.createNasPdu(app::NasRegReq), "only a crash or a sanitizer report counts here, not whether the octets decode");
    s.changeUeState(kStates[(data[0] & 0x7F) % std::size(kStates)]);
  });
  // A fresh buffer of exactly the packet's length, so a read past its end shows.
  std::vector<uint8_t> pld(data + 1, data + size);
  base::IgnoreError(s.parseEapPayload(static_cast<uint16_t>(pld.size()), pld), "only a crash or a sanitizer report counts here, not whether the octets decode");
  s.Cleanup();
  return 0;
}
