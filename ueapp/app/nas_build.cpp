// Building the NAS messages the UE sends (createNasPdu): each one plain, from
// the profile and the configuration switches, encoded by the NAS codec.
#include <fmt/format.h>

#include "common/utils/logger/log.h"
#include "parsers/nas/deregistration.h"
#include "parsers/nas/identity_secmode.h"
#include "parsers/nas/nas_transport.h"
#include "parsers/nas/pdu_session.h"
#include "parsers/nas/registration.h"
#include "ueapp/app/nas_util.h"
#include "ueapp/app/server.h"
#include "ueapp/app/session.h"

namespace app {

namespace {

// The PDU session every 5GSM message of the UE names, and the procedure
// transaction identity it uses.
constexpr uint8_t kPduSessionID = 1;
constexpr uint8_t kPti = 0;

// Takes the body by value and moves it into the heap object the message owns. Nothing here ties
// `t` to T, so the caller must pass the type number that belongs to the body.
template <typename T>
nas::Message MmMsg(nas::MsgType t, T body) {
  return nas::Message{nas::Header{nas::kEpd5GMM, 0, 0, t}, std::make_unique<T>(std::move(body))};
}

// As MmMsg, but the two middle header fields carry the session and transaction identities where a
// 5GMM header has zeros.
template <typename T>
nas::Message SmMsg(nas::MsgType t, T body) {
  return nas::Message{nas::Header{nas::kEpd5GSM, kPduSessionID, kPti, t}, std::make_unique<T>(std::move(body))};
}

// `what` appears only in the log line and tells which layer failed: "pdumsg" for an inner session
// message, "msg" for an outer one. The error itself goes back unchanged.
base::Result<std::vector<uint8_t>> Encode(const nas::Message& m, const char* what) {
  nas::Parser p;
  auto r = p.Encode(nullptr, m);
  if (!r) {
    logger::Errorf("Failed to Encode {} Type[{}] ERROR: {}", what, static_cast<unsigned>(m.Header.MsgType), r.error());
    return base::Fail(r.error());
  }
  return r;
}

// A 5GSM message inside a UL NAS Transport with payload container type 1 and
// the UE's PDU session; `fill` adds what else the transport carries.
template <typename T, typename F>
base::Result<std::vector<uint8_t>> SmInUlTransport(nas::MsgType t, T body, F fill) {
  // The inner message is encoded first because its bytes become the payload; if that fails, no
  // transport is built.
  auto inner = Encode(SmMsg(t, std::move(body)), "pdumsg");
  if (!inner) return inner;
  nas::ULNasTransport ul;
  ul.PayloadType = 1;
  ul.Payload = std::move(*inner);
  ul.PduSessID = kPduSessionID;
  // Runs after the fixed fields are set, so `fill` could also replace them. Fields it leaves alone
  // keep their defaults.
  fill(ul);
  return Encode(MmMsg(nas::NAS_ULNAS_TRANSPORT, std::move(ul)), "msg");
}

}  // namespace

base::Result<std::vector<uint8_t>> UESess::createNasPdu(NasMsgType code) {
  logger::Errorf("UE_LOG: Creating NAS PDU Message[{}]", static_cast<unsigned>(code));
  static const UEConfig kDefaults;
  // A session without a server or configuration falls back to a default-built configuration, and
  // one without a profile to an empty profile, so the pointers are not dereferenced when null.
  const UEConfig& cfg = Server && Server->UeConfig ? *Server->UeConfig : kDefaults;
  // The type is qualified because the member UEProfile hides its name inside this class. `empty`
  // must outlive the reference on the next line.
  const app::UEProfile empty;
  const app::UEProfile& profile = UEProfile ? *UEProfile : empty;

  switch (code) {
    case NasRegReq: {
      nas::RegistrationRequest r;
      r.RegType = {.FORSet = true, .RegType = nas::RegType(1)};
      r.NgKsi = 0;
      r.MobileID = {1, profile.Suci};
      r.MMCapability = nas::MMCapability{};
      // One flag per switch, in this order; the last algorithm offered is the
      // pair the context derives with until the Security Mode Command.
      nas::SecCapability cap;
      // Changes go to a copy first. If both switches of a kind are off, nothing of that kind is
      // offered and the copy keeps the context's earlier value.
      SecurityAlgos algos = SecCtxt->SecAlgos;
      if (!cfg.NullIntegProtDisabled) {
        cap.FiveGIA.FiveGIA0 = true;
        algos.IntAlgo = 0;
      }
      if (!cfg.NullCipherDisabled) {
        cap.FiveGEA.FiveGEA0 = true;
        algos.EncAlgo = 0;
      }
      // Must follow the null checks: with both integrity switches on, IntAlgo is set to 0 and then
      // to 2. Swapping the blocks would leave the null algorithm chosen.
      if (!cfg.IntegProtDisabled) {
        cap.FiveGIA.FiveGIA2 = true;
        algos.IntAlgo = 2;
      }
      if (!cfg.CipherDisabled) {
        cap.FiveGEA.FiveGEA2 = true;
        algos.EncAlgo = 2;
      }
      // Octet() packs the single flags into the raw byte, so it has to come after the last flag is
      // set.
      cap.FiveGEA.FiveGEA = cap.FiveGEA.Octet();
      cap.FiveGIA.FiveGIA = cap.FiveGIA.Octet();
      r.SecCapability = cap;
      r.ReqSNssai = {nas::SNssai{.Sst = 1, .IsSdPres = true, .Sd = 1}};
      auto out = Encode(MmMsg(nas::NAS_REGISTER_REQUEST, std::move(r)), "msg");
      if (!out) return out;
      // Stored only once encoding has succeeded, so a failed request leaves the context and the
      // kept offer as they were.
      SecCtxt->SecAlgos = algos;
      OfferedSecCap = cap;
      return out;
    }
    case NasSecModeRsp: {
      nas::SecurityModeComplete c;
      c.ImeiSV = nas::MobileID{3, profile.Imei};
      return Encode(MmMsg(nas::NAS_SECMODE_COMPLETE, std::move(c)), "msg");
    }
    case NasRegComp: return Encode(MmMsg(nas::NAS_REGISTER_COMPLETE, nas::RegistrationComplete{}), "msg");
    case NasDeregReq: {
      nas::UEOrigDeregistrationRequest d;
      d.DeregType = {.IsSwitchOff = false, .ReRegReqd = false, .AccessType = 2};
      d.NgKsi = 0;
      d.MobileID = nas::MobileID{2, profile.GuTi};
      return Encode(MmMsg(nas::NAS_UEORIG_DEREGISTER_REQUEST, std::move(d)), "msg");
    }
    case NasDeregAcc: return Encode(MmMsg(nas::NAS_UETERM_DEREGISTER_ACCEPT, nas::UETermDeregistrationAccept{}), "msg");
    case NasPduEstReq: {
      nas::PduSessionEstReq req;
      req.IntgrProtMaxDataRate = {.Ul = 0xFF, .Dl = 0xFF};
      req.PduSessType = cfg.IPv6Enabled ? 2 : 1;
      req.SscMode = 1;
      req.X5GSmCap = nas::SMCapability{.MH6PduCapability = false, .RqosCapability = true};
      req.MaxNumSuppPF = nas::MaxNoOfSupportedPF{34};
      // The same switch picks the session type above and the DNN below, keeping the two
      // consistent: type 2 with dnn2, type 1 with dnn1.
      const bool v6 = cfg.IPv6Enabled;
      auto out = SmInUlTransport(nas::NAS_PDU_SESS_EST_REQ, std::move(req), [v6](nas::ULNasTransport& ul) {
        ul.ReqType = 1;
        // With IsSdPres false the Sd value is not sent, unlike the slice in the registration
        // request.
        ul.SNssai = nas::SNssai{.Sst = 1, .IsSdPres = false, .Sd = 1};
        ul.DNN = v6 ? "dnn2" : "dnn1";
      });
      if (out) {
        logger::Debugf(" NAS PDU Session Establishment Request  created, len :{}, buffer: {}", out->size(),
                       SpacedHex(*out));
      }
      return out;
    }
    case NasPduRelCmp:
      // An empty `fill`: a release message carries no request type, slice or DNN.
      return SmInUlTransport(nas::NAS_PDU_SESS_REL_CMPL, nas::PduSessionRelCmpl{}, [](nas::ULNasTransport&) {});
    case NasPduRelReq:
      return SmInUlTransport(nas::NAS_PDU_SESS_REL_REQ, nas::PduSessionRelReq{}, [](nas::ULNasTransport&) {});
  }
  // Reached by any code without a case above, since those cases all return.
  base::Error err = base::Errorf("Unknown Message Type[{}]", static_cast<unsigned>(code));
  logger::Error(err.Text());
  return base::Fail(err);
}

}  // namespace app
