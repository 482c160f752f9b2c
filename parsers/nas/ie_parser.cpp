#include "common/utils/logger/log.h"
#include "parsers/nas/codec.h"
#include "parsers/nas/ie_defs.h"
#include "parsers/nas/utils.h"

namespace nas {

// ---- HexString ----

base::Result<size_t> HexString::Encode(std::span<uint8_t> buf, IEI iei, size_t fixedLen) const {
  NAS_TRACE("HexString", "Encode");
  if (empty()) return 0;
  auto oct = HexToBytes(*this);
  if (fixedLen != 0 && oct.size() != fixedLen) {
    logger::Error("Mandatory Param Missing");
    return base::Fail(talerrors::ErrMandParamMissing);
  }
  if (fixedLen == 0 && oct.size() > 255) return EncodeFailed();
  Writer w(buf);
  NAS_TRY(w.PutIei(iei));
  if (fixedLen == 0) NAS_TRY(w.Put(static_cast<uint8_t>(oct.size())));
  NAS_TRY(w.PutBytes(oct));
  return w.Size();
}

base::Result<size_t> HexString::Decode(std::span<const uint8_t> data, size_t fixedLen) {
  NAS_TRACE("HexString", "Decode");
  if (data.empty()) {
    logger::Errorf("HexString:Decode Failed: Length of Buf:{} ", 0);
    return TooShort();
  }
  size_t l = fixedLen, start = 0;
  if (fixedLen == 0) {
    l = data[0];
    start = 1;
  }
  if (data.size() < start + l) {
    logger::Errorf("HexString:Decode Failed: Length of Buf:{}, LenIEI:{}", data.size(), l);
    return TooShort();
  }
  assign(GetStringFromBytes(data.subspan(start, l)));
  return start + l;
}

// ---- ByteBuffer ----

base::Result<size_t> ByteBuffer::Encode(std::span<uint8_t> buf, IEI iei) const {
  NAS_TRACE("ByteBuffer", "Encode");
  if (empty()) return 0;
  if (size() > 0xFFFF) return EncodeFailed();
  Writer w(buf);
  NAS_TRY(w.PutIei(iei));
  NAS_TRY(w.PutU16(static_cast<uint16_t>(size())));
  NAS_TRY(w.PutBytes(*this));
  return w.Size();
}

base::Result<size_t> ByteBuffer::Decode(std::span<const uint8_t> data) {
  NAS_TRACE("ByteBuffer", "Decode");
  if (data.size() < 2) {
    logger::Error("ByteBuffer:Decode Failed: Length Id");
    return TooShort();
  }
  size_t l = ConvertBytesToU16(data);
  if (data.size() < l + 2) {
    logger::Errorf("ByteBuffer:Decode Failed: Lengthof Buf:{}, LenIEI:{}", data.size(), l);
    return TooShort();
  }
  assign(data.begin() + 2, data.begin() + 2 + l);
  return l + 2;
}

// ---- DotString ----

base::Result<size_t> DotString::Encode(std::span<uint8_t> buf, IEI iei) const {
  NAS_TRACE("DotString", "Encode");
  Writer w(buf);
  NAS_TRY(w.PutIei(iei));
  auto lenAt = w.Reserve();
  if (!lenAt) return base::Fail(lenAt.error());
  size_t body = 0;
  for (const auto& label : SplitString(*this, '.')) {
    if (label.size() > 255) return EncodeFailed();
    NAS_TRY(w.Put(static_cast<uint8_t>(label.size())));
    NAS_TRY(w.PutBytes(std::span(reinterpret_cast<const uint8_t*>(label.data()), label.size())));
    body += 1 + label.size();
  }
  if (body > 255) return EncodeFailed();
  w.Set(*lenAt, static_cast<uint8_t>(body));
  return w.Size();
}

base::Result<size_t> DotString::Decode(std::span<const uint8_t> data) {
  NAS_TRACE("DotString", "Decode");
  if (data.empty()) {
    logger::Error("DotString:Decode Failed: Length Id");
    return TooShort();
  }
  size_t l = data[0];
  if (data.size() < l + 1) {
    logger::Errorf("DotString:Decode Failed: Lengthof Buf:{}, LenIEI:{}", data.size(), l);
    return TooShort();
  }
  std::string name;
  size_t used = 0;
  while (used < l) {
    size_t a = data[1 + used];
    if (used + 1 + a > l) {
      logger::Error("DotString:Decode Failed: Length Id");
      return TooShort();
    }
    if (a > 0) {
      if (!name.empty()) name.push_back('.');
      name.append(reinterpret_cast<const char*>(data.data()) + 2 + used, a);
    }
    used += 1 + a;
  }
  logger::Debugf("DotString:Decode: {}", name);
  assign(std::move(name));
  return l + 1;
}

// ---- MMCapability ----

base::Result<size_t> MMCapability::Encode(std::span<uint8_t> buf) const {
  NAS_TRACE("MMCapability", "Encode");
  Writer w(buf);
  NAS_TRY(w.Put(0x10));
  NAS_TRY(w.Put(1));
  NAS_TRY(w.Put(static_cast<uint8_t>(LPPCapability << 2 | HOAttachCapability << 1 | S1ModeCapability)));
  return w.Size();
}

namespace {
// The frame shared by the one-octet LV elements: L, then L octets (L > 0).
base::Status LvFrame(std::span<const uint8_t> data, const char* name) {
  if (data.empty() || data[0] == 0 || data.size() < size_t(data[0]) + 1) {
    logger::Errorf("{}:Decode Failed: Length Id", name);
    return TooShort();
  }
  return {};
}
}  // namespace

base::Result<size_t> MMCapability::Decode(std::span<const uint8_t> data) {
  NAS_TRACE("MMCapability", "Decode");
  NAS_TRY(LvFrame(data, "MMCapability"));
  LPPCapability = GetPosBitAsBool(data[1], 2);
  HOAttachCapability = GetPosBitAsBool(data[1], 1);
  S1ModeCapability = GetPosBitAsBool(data[1], 0);
  return size_t(data[0]) + 1;
}

// ---- SecCapability ----

base::Result<size_t> SecCapability::Encode(std::span<uint8_t> buf, IEI iei) const {
  NAS_TRACE("SecCapability", "Encode");
  Writer w(buf);
  NAS_TRY(w.PutIei(iei));
  NAS_TRY(w.Put(IsEutraSup ? 4 : 2));
  NAS_TRY(w.Put(FiveGEA.Octet()));
  NAS_TRY(w.Put(FiveGIA.Octet()));
  if (IsEutraSup) {
    NAS_TRY(w.Put(EEA.Octet()));
    NAS_TRY(w.Put(EIA.Octet()));
  }
  return w.Size();
}

base::Result<size_t> SecCapability::Decode(std::span<const uint8_t> data) {
  NAS_TRACE("SecCapability", "Decode");
  if (data.empty() || data[0] < 2 || data.size() < size_t(data[0]) + 1) {
    logger::Error("SecCapability:Decode Failed: Length Id");
    return TooShort();
  }
  FiveGEA.SetOctet(data[1]);
  FiveGIA.SetOctet(data[2]);
  if (data[0] >= 4) {
    IsEutraSup = true;
    EEA.SetOctet(data[3]);
    EIA.SetOctet(data[4]);
  }
  return size_t(data[0]) + 1;
}

// ---- SNssai ----

base::Result<size_t> SNssai::Encode(std::span<uint8_t> buf, IEI iei) const {
  NAS_TRACE("SNssai", "Encode");
  Writer w(buf);
  NAS_TRY(w.PutIei(iei));
  NAS_TRY(w.Put(IsSdPres ? 4 : 1));
  NAS_TRY(w.Put(Sst));
  if (IsSdPres) {
    NAS_TRY(w.Put(static_cast<uint8_t>(Sd >> 16)));
    NAS_TRY(w.Put(static_cast<uint8_t>(Sd >> 8)));
    NAS_TRY(w.Put(static_cast<uint8_t>(Sd)));
  }
  return w.Size();
}

base::Result<size_t> SNssai::Decode(std::span<const uint8_t> data) {
  NAS_TRACE("SNssai", "Decode");
  NAS_TRY(LvFrame(data, "SNssai"));
  Sst = data[1];
  // The SD follows the SST whenever the value holds it: length 4 (SST, SD),
  // 5 (SST, SD, mapped HPLMN SST) and 8 (SST, SD, mapped HPLMN SST and SD).
  // The mapped HPLMN values are not kept.
  if (data[0] >= 4) {
    IsSdPres = true;
    Sd = uint32_t(data[2]) << 16 | uint32_t(data[3]) << 8 | data[4];
  }
  return size_t(data[0]) + 1;
}

// ---- FiveGRegRes ----

base::Result<size_t> FiveGRegRes::Encode(std::span<uint8_t> buf) const {
  NAS_TRACE("FiveGRegRes", "Encode");
  Writer w(buf);
  NAS_TRY(w.Put(1));
  NAS_TRY(w.Put(static_cast<uint8_t>((NSSAAPerfomed ? 0x10 : 0) | (SMSOverNasAllowed ? 0x08 : 0) |
                                     (RegisterResult & numbitsMask[3]))));
  return w.Size();
}

base::Result<size_t> FiveGRegRes::Decode(std::span<const uint8_t> data) {
  NAS_TRACE("FiveGRegRes", "Decode");
  NAS_TRY(LvFrame(data, "FiveGRegRes"));
  NSSAAPerfomed = GetPosBitAsBool(data[1], 4);
  SMSOverNasAllowed = GetPosBitAsBool(data[1], 3);
  RegisterResult = data[1] & numbitsMask[3];
  return size_t(data[0]) + 1;
}

// ---- TAI list ----

base::Result<size_t> FiveGTAI::Encode(std::span<uint8_t> buf, bool firstTacOnly) const {
  NAS_TRACE("FiveGTAI", "Encode");
  Writer w(buf);
  auto plmn = ConvertPlmnIDStrToBytes(PlmnID);
  if (plmn.size() != 3) return EncodeFailed();
  NAS_TRY(w.PutBytes(plmn));
  for (size_t i = 0; i < Tac.size() && (!firstTacOnly || i == 0); ++i) {
    NAS_TRY(w.Put(static_cast<uint8_t>(Tac[i] >> 16)));
    NAS_TRY(w.Put(static_cast<uint8_t>(Tac[i] >> 8)));
    NAS_TRY(w.Put(static_cast<uint8_t>(Tac[i])));
  }
  return w.Size();
}

base::Result<size_t> FiveGTAI::Decode(std::span<const uint8_t> data, size_t nTacs) {
  NAS_TRACE("FiveGTAI", "Decode");
  if (data.size() < 3) {
    logger::Errorf("FiveGTAI:Decode Failed: Lengthof Buf:{}, LenIEI:{}", data.size(), 3);
    return TooShort();
  }
  PlmnID = ConvertPlmnIDBytesToStr(data.first(3));
  logger::Infof("FiveGTAI: Decode PlmnID: {}", PlmnID);
  size_t idx = 3;
  for (size_t i = 0; i < nTacs; ++i, idx += 3) {
    if (data.size() < idx + 3) {
      logger::Errorf("FiveGTAI:Decode Failed: Lengthof Buf:{}, Idx:{}", data.size(), idx);
      return TooShort();
    }
    Tac.push_back(uint32_t(data[idx]) << 16 | uint32_t(data[idx + 1]) << 8 | data[idx + 2]);
  }
  return idx;
}

// The list carries one partial list of TS 24.501 9.11.3.9: type 0 is one PLMN
// with every TAC, type 1 one PLMN with the first of a run of consecutive TACs,
// type 2 one PLMN and TAC per element.
base::Result<size_t> FiveGTAIList::Encode(std::span<uint8_t> buf) const {
  NAS_TRACE("FiveGTAIList", "Encode");
  if (TAI.empty()) {
    logger::Error("Mandatory Param Missing: TAI List");
    return base::Fail(talerrors::ErrMandParamMissing);
  }
  if (Type != 2 && TAI[0].Tac.empty()) {
    logger::Error("Mandatory Param Missing: TAC List");
    return base::Fail(talerrors::ErrMandParamMissing);
  }
  size_t count = 0;
  if (Type == 2) {
    for (const auto& t : TAI) count += t.Tac.empty() ? 0 : t.Tac.size();
  } else {
    count = TAI[0].Tac.size();
  }
  if (count == 0 || count > 32) return EncodeFailed();
  Writer w(buf);
  NAS_TRY(w.Put(0x54));
  auto lenAt = w.Reserve();
  if (!lenAt) return base::Fail(lenAt.error());
  NAS_TRY(w.Put(static_cast<uint8_t>((Type & 0x03) << 5 | (count - 1))));
  auto put = [&](const FiveGTAI& t, bool firstOnly) -> base::Status {
    auto r = t.Encode(w.Rest(), firstOnly);
    if (!r) {
      logger::Error("Encode FiveGTAI failed");
      return base::Fail(r.error());
    }
    return w.Add(r);
  };
  if (Type == 2) {
    for (const auto& t : TAI) {
      for (uint32_t tac : t.Tac) NAS_TRY(put(FiveGTAI{t.PlmnID, {tac}}, true));
    }
  } else {
    NAS_TRY(put(TAI[0], Type == 1));
  }
  if (w.Size() - 2 > 255) return EncodeFailed();
  w.Set(*lenAt, static_cast<uint8_t>(w.Size() - 2));
  return w.Size();
}

base::Result<size_t> FiveGTAIList::Decode(std::span<const uint8_t> data) {
  NAS_TRACE("FiveGTAIList", "Decode");
  if (data.empty() || data[0] == 0 || data.size() < size_t(data[0]) + 1) {
    logger::Error("FiveGTAIList:Decode Failed: Length Id");
    return TooShort();
  }
  const size_t l = data[0];
  Type = (data[1] >> 5) & 0x03;
  const size_t count = (data[1] & 0x1F) + 1;
  auto elems = data.subspan(2, l - 1);  // bounded by the element's own length
  auto fail = [](const base::Error& e) {
    logger::Error("FiveGTAI:Decode failed");
    return base::Fail(e);
  };
  if (Type == 2) {
    size_t pos = 0;
    for (size_t i = 0; i < count; ++i) {
      FiveGTAI t;
      auto r = t.Decode(elems.subspan(pos), 1);
      if (!r) return fail(r.error());
      pos += *r;
      TAI.push_back(std::move(t));
    }
  } else if (Type == 1) {
    FiveGTAI t;
    auto r = t.Decode(elems, 1);
    if (!r) return fail(r.error());
    for (size_t i = 1; i < count; ++i) t.Tac.push_back((t.Tac[0] + i) & 0xFFFFFF);
    TAI.push_back(std::move(t));
  } else {
    FiveGTAI t;
    auto r = t.Decode(elems, count);
    if (!r) return fail(r.error());
    TAI.push_back(std::move(t));
  }
  return l + 1;
}

// ---- AddlSecInfo ----

base::Result<size_t> AddlSecInfo::Encode(std::span<uint8_t> buf) const {
  NAS_TRACE("AddlSecInfo", "Encode");
  Writer w(buf);
  NAS_TRY(w.Put(0x36));
  NAS_TRY(w.Put(1));
  NAS_TRY(w.Put(static_cast<uint8_t>((RetransInitialNasRequested ? 0x02 : 0) | (HDPRequired ? 0x01 : 0))));
  return w.Size();
}

base::Result<size_t> AddlSecInfo::Decode(std::span<const uint8_t> data) {
  NAS_TRACE("AddlSecInfo", "Decode");
  if (data.size() < 2) {
    logger::Errorf("AddlSecInfo:Decode Failed: Lengthof Buf:{}", data.size());
    return TooShort();
  }
  RetransInitialNasRequested = GetPosBitAsBool(data[1], 1);
  HDPRequired = GetPosBitAsBool(data[1], 0);
  logger::Infof("Byte:{}, RetransInitialNasRequested:{}, HDPRequired:{}", data[1], RetransInitialNasRequested,
                HDPRequired);
  return 2;
}

}  // namespace nas
