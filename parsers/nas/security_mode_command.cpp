#include <initializer_list>
#include <string>
#include <string_view>

#include "parsers/nas/body.h"
#include "parsers/nas/identity_secmode.h"
#include "parsers/nas/utils.h"

namespace nas {

namespace {

// The replayed capabilities as the record's fields: "{FiveGEA:{FiveGEA:160
// FiveGEA0:true ... FiveGEA7:false} FiveGIA:{...} IsEutraSup:false EEA:{...} EIA:{...}}".
#define NAS_ALGO_TEXT(c, Pfx) \
  AlgoText(#Pfx, c.Pfx, {c.Pfx##0, c.Pfx##1, c.Pfx##2, c.Pfx##3, c.Pfx##4, c.Pfx##5, c.Pfx##6, c.Pfx##7})

std::string AlgoText(std::string_view name, uint8_t octet, std::initializer_list<bool> flags) {
  std::string s = fmt::format("{{{}:{}", name, octet);
  int i = 0;
  for (bool f : flags) s += fmt::format(" {}{}:{}", name, i++, f);
  return s + "}";
}

std::string SecCapabilityText(const SecCapability& c) {
  return fmt::format("{{FiveGEA:{} FiveGIA:{} IsEutraSup:{} EEA:{} EIA:{}}}", NAS_ALGO_TEXT(c.FiveGEA, FiveGEA),
                     NAS_ALGO_TEXT(c.FiveGIA, FiveGIA), c.IsEutraSup, NAS_ALGO_TEXT(c.EEA, EEA),
                     NAS_ALGO_TEXT(c.EIA, EIA));
}
#undef NAS_ALGO_TEXT

}  // namespace

// Optional elements in the order of TS 24.501 8.2.25: IMEISV request, 0x36,
// 0x78 EAP message, 0x38 ABBA.
base::Result<size_t> SecurityModeCommand::Encode(Span*, std::span<uint8_t> buf) const {
  NAS_TRACE("SecurityModeCommand", "Encode");
  if (SecAlgos.EncAlgo == 255 || SecAlgos.IntAlgo == 255) {
    logger::Error("Mandatory Param Missing. SecAlgos");
    return base::Fail(talerrors::ErrMandParamMissing);
  }
  Writer w(buf);
  NAS_TRY(w.Put(static_cast<uint8_t>(SecAlgos.EncAlgo << 4 | SecAlgos.IntAlgo)));
  NAS_TRY(w.Put(NgKsi & 0x0F));
  if (auto s = w.Add(SecCapability.Encode(w.Rest(), 0)); !s) {
    logger::Error("SecCapability encode failed");
    return EncodeFailed();
  }
  NAS_TRY(w.Put(IMEISVReq ? 0xE1 : 0xE0));
  if (auto s = w.Add(AddlSecInfo.Encode(w.Rest())); !s) {
    logger::Error("AddlSecInfo encode failed");
    return EncodeFailed();
  }
  NAS_TRY(w.Add(EapMessage.Encode(w.Rest(), 0x78)));
  NAS_TRY(w.Add(Abba.Encode(w.Rest(), 0x38, 0)));
  return w.Size();
}

base::Status SecurityModeCommand::Decode(Span* span, std::span<const uint8_t> body) {
  NAS_TRACE("SecurityModeCommand", "Decode");
  if (body.size() < 2) {
    logger::Errorf("SecurityModeCommand:Decode Failed: Length:{}", body.size());
    return TooShort();
  }
  SecAlgos.EncAlgo = Nas5GEncAlgo(body[0] >> 4);
  SecAlgos.IntAlgo = Nas5GIntAlgo(body[0] & 0x0F);
  NgKsi = body[1] & 0x0F;
  logger::Infof("Received NgKsi:{}", NgKsi);
  auto c = SecCapability.Decode(body.subspan(2));
  if (!c) {
    logger::Error("SecCapability:Decode Failed");
    LogEventSpan(span, "SecCapability:Decode Failed");
    return base::Fail(c.error());
  }
  if (logger::IsEnabled(logger::InfoLevel)) {
    logger::Infof("Received SecCapability Result:{}", SecCapabilityText(SecCapability));
  }
  return WalkMmIes(NAS_SECMODE_COMMAND, body.subspan(2 + *c), [&](uint8_t iei, std::span<const uint8_t> after) {
    logger::Debugf("IEIType:{:x}", iei);
    switch (iei) {
      case 0x36: {
        auto r = AddlSecInfo.Decode(after);
        if (!r) {
          logger::Error("AddlSecInfo:Decode Failed");
          LogEventSpan(span, "AddlSecInfo:Decode Failed");
        }
        return Used(r);
      }
      case 0x38: return Used(Abba.Decode(after, 0));
      case 0x78: return Used(EapMessage.Decode(after));
      default:
        if ((iei >> 4) == 0x0E) {
          IMEISVReq = GetPosBitAsBool(iei, 0);
          return Used(0);
        }
        return NotMine();
    }
  });
}

}  // namespace nas
