// Fuzzes the requests of the session manager to a CONNECTED session: any
// code, any AppInfo. Recording stand-ins take the router client's sends and
// the IKE daemon commands; the session's strand runs on a queue emptied here.
// Whatever the request, nothing crashes; a request the session must refuse
// (an undecodable, empty or flow-less message, a failed name lookup, a code
// it does not serve) starts no timer, no command and changes no state, and
// an accepted one starts exactly one of each and reaches its waiting state.
//
// Input: octet 0 selects the code (0..7), octet 1 bit 0 how the session came
// to CONNECTED (an IKE event, or an NWu message: the name is then looked up)
// and bit 1 whether the lookup succeeds; the rest is the AppInfo.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "common/base/clock.h"
#include "common/utils/logger/log.h"
#include "nwu-vici/app/vicisession.h"
#include "tale-common/app-proto/taledge/taledgeproto.h"
#include "talmw/timer/taltimer.h"

namespace {

struct Queue {
  std::deque<std::function<void()>> q;
  void RunAll() {
    while (!q.empty()) {
      auto t = std::move(q.front());
      q.pop_front();
      t();
    }
  }
};

struct Cmds : vici::VICISessCmds {
  bool lookupOk = true;
  int started = 0;
  base::Status GetIKESAName(uint64_t, std::string& name) override {
    if (!lookupOk) return base::Failf("IKE-SA not found");
    name = "taledge-3";
    return base::Ok();
  }
  base::Status SetupChildSA(const std::string&, const std::string&, uint32_t) override {
    ++started;
    return base::Ok();
  }
  base::Status SetupIKEConn(const std::string&, const std::string&, uint32_t, uint64_t) override {
    ++started;
    return base::Ok();
  }
};

// What the session must do with the request, worked out from the message
// alone: the state it reaches, or CONNECTED for a refusal.
vici::VICIState Expected(uint32_t code, const std::string& info, bool lookupOk) {
  if (!lookupOk || info.empty()) return vici::VICIStateConnected;
  switch (code) {
    case vici::TaleSvcViciSessMsgTypeCreateChildSAReq: {
      taledgeproto::CreateChildSAReq m;
      if (!m.ParseFromString(info) || !m.has_qosflowitem()) return vici::VICIStateConnected;
      return vici::VICIStateWaitForCreateChildStatus;
    }
    case vici::TaleSvcViciSessMsgTypeDeleteChildSAReq: {
      taledgeproto::DeleteChildSAReq m;
      return m.ParseFromString(info) ? vici::VICIStateWaitForDeleteChildStatus : vici::VICIStateConnected;
    }
    case vici::TaleSvcViciSessMsgTypeDeleteIKESAReq: {
      taledgeproto::DeleteIKESAReq m;
      return m.ParseFromString(info) ? vici::VICIStateWaitForDeleteIkeSa : vici::VICIStateConnected;
    }
  }
  return vici::VICIStateConnected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto clock = [] {
    logger::SetLevel(logger::PanicLevel);
    auto c = std::make_shared<base::ManualClock>();
    base::SetClock(c);
    return c;
  }();
  static auto timer = std::make_shared<taltimer::TalTimer>();
  if (size < 2) return 0;
  const uint32_t code = data[0] % 8;
  const bool viaNwu = data[1] & 1;
  const bool lookupOk = !viaNwu || (data[1] & 2);
  const std::string info(reinterpret_cast<const char*>(data + 2), size - 2);

  Queue queue;
  auto cmds = std::make_shared<Cmds>();
  cmds->lookupOk = lookupOk;
  int sent = 0;
  auto owner = std::make_shared<vici::VICISessOwner>();
  owner->SendMessage = [&sent](const msgrouter::StreamReq& r) -> base::Result<msgrouter::StreamRsp> {
    ++sent;
    if (r.src().svcname() != vici::kTaleVICISessServiceName) std::abort();
    msgrouter::StreamRsp rsp;
    rsp.set_status(msgrouter::Ok);
    return rsp;
  };
  owner->Cmds = cmds;
  owner->Timer = timer;
  owner->Pool = [&queue](base::Strand::Task t) { queue.q.push_back(std::move(t)); };
  owner->CmdRunner = owner->Pool;

  auto s = vici::VICISession::NewVICISession(owner, 7, "ue1");
  if (viaNwu) {
    s->PostNwuMsg(vici::NewVICIUDPMsg(vici::NWuCreateChildStatus, 7, std::vector<uint8_t>(9, 0)), vici::UDPAddr{});
  } else {
    s->PostIKEEvent({std::nullopt, vici::IKENetStatus{"taledge-0", "UP", 7, "ue1"}});
  }
  queue.RunAll();
  if (s->CurState() != vici::VICIStateConnected) std::abort();

  msgrouter::Message m;
  m.PeerSvcName = vici::kN3iwfSessServiceName;
  m.Msg.mutable_src()->set_svcname(vici::kN3iwfSessServiceName);
  m.Msg.mutable_src()->set_svcctxtid("70");
  m.Msg.set_appmsgtype(code);
  m.Msg.set_appinfo(info);
  s->PostRequest(std::move(m));
  queue.RunAll();

  const vici::VICIState want = Expected(code, info, lookupOk);
  if (s->CurState() != want) std::abort();
  const bool accepted = want != vici::VICIStateConnected;
  if ((s->TimerID() != 0) != accepted) std::abort();
  if (timer->Running() != (accepted ? 1u : 0u)) std::abort();
  if (cmds->started != (accepted ? 1 : 0)) std::abort();
  if (sent != 0) std::abort();
  if (s->SessCtxtID() != 70) std::abort();

  s->PostClear();
  queue.RunAll();
  if (timer->Running() != 0 || s->FsmActive()) std::abort();
  (void)clock;
  return 0;
}
