#include "parsers/nas/qos_rules.h"

#include <string>

#include "common/base/gofmt.h"
#include "common/utils/logger/log.h"
#include "parsers/nas/codec.h"
#include "parsers/nas/sm_wire.h"
#include "talmw/talerrors/talerrors.h"

namespace nas {

namespace {

using smwire::Be16;
using smwire::OctetWriter;

base::Result<std::size_t> Overrun(const char* what) {
  logger::Errorf("{}:Encode Failed: buffer too small", what);
  return base::Fail(talerrors::ErrEncodeFailed);
}

base::Result<std::size_t> Refuse(const char* text) {
  logger::Error(text);
  return base::Fail(talerrors::ErrTooShortToParse);
}

bool CarriesFilters(uint8_t op) { return op == RuleOpCreate || op == RuleOpModifyAddPF || op == RuleOpModifyReplacePF; }

// A parameter with its field names, as the debug lines show it.
std::string ParamText(const QosDescParameters& prm) {
  return fmt::format("{{ParamID:{} ParamLen:{} ParamContent:{}}}", prm.ParamID, prm.ParamLen,
                     base::GoList(prm.ParamContent));
}

bool IsModify(uint8_t op) { return op >= RuleOpModifyAddPF && op <= RuleOpModifyNoPF; }

}  // namespace

base::Result<std::size_t> QosRules::Encode(std::span<uint8_t> buf, IEI iei) const {
  NAS_TRACE("QosRules", "Encode");

  OctetWriter w(buf);
  if (iei != 0) w.U8(IeiQosRules);
  logger::Debugf("Items in QosRules: {}", QosRules.size());
  const std::size_t lenAt = w.Reserve(2);
  for (const QosRulesItem& r : QosRules) {
    const uint8_t op = r.OpCode & 0x07;
    if ((CarriesFilters(op) || op == RuleOpModifyDeletePF) && (r.PFList.size() > 15 || r.PFCount != r.PFList.size())) {
      logger::Errorf("QosRules:Encode Failed: PFCount {} with {} packet filters", r.PFCount, r.PFList.size());
      return base::Fail(talerrors::ErrEncodeFailed);
    }
    w.U8(r.RuleID);
    const std::size_t ruleLenAt = w.Reserve(2);
    const std::size_t opAt = w.Pos();
    w.U8(static_cast<uint8_t>(op << 5 | (r.DQRBit & 0x01) << 4 | (r.PFCount & 0x0F)));
    if (CarriesFilters(op)) {
      for (const PF& pf : r.PFList) {
        if (pf.PFCont.size() > 255) {
          logger::Errorf("QosRules:Encode Failed: packet filter of {} octets", pf.PFCont.size());
          return base::Fail(talerrors::ErrEncodeFailed);
        }
        w.U8(static_cast<uint8_t>((pf.PFDir & 0x03) << 4 | (pf.PFId & 0x0F)));
        w.U8(static_cast<uint8_t>(pf.PFCont.size()));
        w.Bytes(pf.PFCont);
      }
      if (op == RuleOpCreate) {
        w.U8(r.Precedence);
        w.U8(static_cast<uint8_t>((r.Segregation & 0x01) << 6 | (r.Qfi & 0x3F)));
      }
    } else if (op == RuleOpModifyDeletePF) {
      for (const PF& pf : r.PFList) w.U8(pf.PFId & 0x0F);
    }
    if (!w.Ok()) return Overrun("QosRules");
    // The rule length counts the octets after the length field.
    w.Set16(ruleLenAt, static_cast<uint16_t>(w.Pos() - opAt));
  }
  if (!w.Ok() || w.Pos() - lenAt - 2 > 0xFFFF) return Overrun("QosRules");
  w.Set16(lenAt, static_cast<uint16_t>(w.Pos() - lenAt - 2));
  return w.Pos();
}

base::Result<std::size_t> QosRules::Decode(std::span<const uint8_t> buf) {
  if (logger::IsEnabled(logger::TraceLevel)) {
    logger::Tracef("Entering QosRules:Decode buf {}", base::GoList(buf));
  }
  struct Exit {
    ~Exit() { logger::Trace("Exiting QosRules:Decode"); }
  } exitLine;

  if (buf.size() < 2) return Refuse("QosRules:Decode Failed: Length Id");
  const std::size_t l = Be16(buf, 0);
  logger::Debugf("LEN : {}", l);
  const std::size_t end = 2 + l;
  if (end > buf.size()) return Refuse("QosRules:Decode Failed: Length Id");

  std::vector<QosRulesItem> rules;
  std::size_t p = 2;
  while (p < end) {
    if (end - p < 4) return Refuse("QosRules:Decode Failed: rule runs past the element");
    QosRulesItem r;
    r.RuleID = buf[p];
    const std::size_t declared = Be16(buf, p + 1);
    logger::Debugf("LEN : {}", declared);
    if (declared == 0) return Refuse("QosRules:Decode Failed: rule length 0");
    const std::size_t body = p + 3;  // the operation octet
    const uint8_t opOctet = buf[body];
    r.OpCode = opOctet >> 5;
    r.DQRBit = (opOctet >> 4) & 0x01;
    r.PFCount = opOctet & 0x0F;
    logger::Debugf("Op Code {} DQR Bit {} PFCount {}", r.OpCode, r.DQRBit, r.PFCount);
    std::size_t q = body + 1;

    if (CarriesFilters(r.OpCode)) {
      for (unsigned idx = 0; idx < r.PFCount; ++idx) {
        if (end - q < 2) return Refuse("QosRules:Decode Failed: packet filter runs past the element");
        PF pf;
        pf.PFDir = (buf[q] >> 4) & 0x03;
        pf.PFId = buf[q] & 0x0F;
        pf.PFLen = buf[q + 1];
        logger::Debugf("idx {} Pf LEN {}", idx, pf.PFLen);
        if (end - q - 2 < pf.PFLen) return Refuse("QosRules:Decode Failed: packet filter runs past the element");
        pf.PFCont.assign(buf.begin() + q + 2, buf.begin() + q + 2 + pf.PFLen);
        if (logger::IsEnabled(logger::DebugLevel)) {
          logger::Debugf("PF cont {} Pf LEN {}", base::GoList(pf.PFCont), pf.PFLen);
        }
        q += 2 + pf.PFLen;
        r.PFList.push_back(std::move(pf));
      }
    } else if (r.OpCode == RuleOpModifyDeletePF) {
      for (unsigned idx = 0; idx < r.PFCount; ++idx) {
        if (q >= end) return Refuse("QosRules:Decode Failed: packet filter runs past the element");
        PF pf;
        pf.PFId = buf[q] & 0x0F;
        ++q;
        r.PFList.push_back(std::move(pf));
      }
    }

    // Precedence and QFI: always in a new rule, and in a modified rule when
    // its length leaves room for them.
    const bool withPrecedence = r.OpCode == RuleOpCreate || (IsModify(r.OpCode) && declared >= (q - body) + 2);
    if (withPrecedence) {
      if (end - q < 2) return Refuse("QosRules:Decode Failed: rule runs past the element");
      r.Precedence = buf[q];
      logger::Debugf("Precedence {}", r.Precedence);
      r.Qfi = buf[q + 1] & 0x3F;
      r.Segregation = (buf[q + 1] >> 6) & 0x01;
      logger::Debugf("QFI {}", r.Qfi);
      q += 2;
    }

    const std::size_t used = q - body;
    if (declared < used) return Refuse("QosRules:Decode Failed: rule length shorter than its content");
    if (declared == used || declared == used + 1) {
      // The exact length, or the one-octet-longer length of older encoders.
      p = q;
    } else {
      if (end - body < declared) return Refuse("QosRules:Decode Failed: rule runs past the element");
      p = body + declared;
    }
    rules.push_back(std::move(r));
  }
  for (auto& r : rules) QosRules.push_back(std::move(r));
  return p;
}

base::Result<std::size_t> QosDescription::Encode(std::span<uint8_t> buf, IEI iei) const {
  NAS_TRACE("QosDescItem", "Encode");

  OctetWriter w(buf);
  if (iei != 0) w.U8(IeiQosFlowDesc);
  const std::size_t lenAt = w.Reserve(2);
  for (const QosDescItem& d : QosDesc) {
    const uint8_t op = d.OpCode & 0x07;
    const bool withParams = (op == QosDescOpCreate || op == QosDescOpModify) && d.NumParams != 0;
    if (withParams && (d.NumParams > 63 || d.NumParams != d.Params.size())) {
      logger::Errorf("QosDescription:Encode Failed: NumParams {} with {} parameters", d.NumParams, d.Params.size());
      return base::Fail(talerrors::ErrEncodeFailed);
    }
    w.U8(d.Qfi & 0x3F);
    w.U8(static_cast<uint8_t>(op << 5));
    if (op == QosDescOpCreate || op == QosDescOpModify) {
      w.U8(static_cast<uint8_t>((d.Ebit & 0x01) << 6 | (d.NumParams & 0x3F)));
    } else {
      w.U8(0);
    }
    if (withParams) {
      for (const QosDescParameters& prm : d.Params) {
        if (prm.ParamContent.size() > 255) {
          logger::Errorf("QosDescription:Encode Failed: parameter of {} octets", prm.ParamContent.size());
          return base::Fail(talerrors::ErrEncodeFailed);
        }
        w.U8(prm.ParamID);
        w.U8(static_cast<uint8_t>(prm.ParamContent.size()));
        w.Bytes(prm.ParamContent);
      }
    }
    if (!w.Ok()) return Overrun("QosDescription");
  }
  if (!w.Ok() || w.Pos() - lenAt - 2 > 0xFFFF) return Overrun("QosDescription");
  w.Set16(lenAt, static_cast<uint16_t>(w.Pos() - lenAt - 2));
  return w.Pos();
}

base::Result<std::size_t> QosDescription::Decode(std::span<const uint8_t> buf) {
  NAS_TRACE("QosDescription", "Decode");

  if (buf.size() < 2) return Refuse("QosDescription:Decode Failed: Length Id");
  const std::size_t l = Be16(buf, 0);
  logger::Debugf("LEN : {}", l);
  const std::size_t end = 2 + l;
  if (end > buf.size()) return Refuse("QosDescription:Decode Failed: Length Id");

  std::vector<QosDescItem> items;
  std::size_t p = 2;
  while (p < end) {
    if (end - p < 3) return Refuse("QosDescription:Decode Failed: description runs past the element");
    QosDescItem d;
    d.Qfi = buf[p] & 0x3F;
    d.OpCode = buf[p + 1] >> 5;
    d.Ebit = (buf[p + 2] >> 6) & 0x01;
    d.NumParams = buf[p + 2] & 0x3F;
    logger::Debugf("Num Params byte {:x}, value {}", buf[p + 2], d.NumParams);
    p += 3;
    for (unsigned i = 0; i < d.NumParams; ++i) {
      if (end - p < 2) return Refuse("QosDescription:Decode Failed: parameter runs past the element");
      QosDescParameters prm;
      prm.ParamID = buf[p];
      prm.ParamLen = buf[p + 1];
      if (end - p - 2 < prm.ParamLen) {
        return Refuse("QosDescription:Decode Failed: parameter runs past the element");
      }
      prm.ParamContent.assign(buf.begin() + p + 2, buf.begin() + p + 2 + prm.ParamLen);
      if (logger::IsEnabled(logger::DebugLevel)) logger::Debugf("QosDescParam {}", ParamText(prm));
      p += 2 + prm.ParamLen;
      d.Params.push_back(std::move(prm));
    }
    if (logger::IsEnabled(logger::DebugLevel)) {
      std::string params;
      for (const QosDescParameters& prm : d.Params) params += (params.empty() ? "" : " ") + ParamText(prm);
      logger::Debugf("QosDescItem {{FlowLen:{} OpCode:{} Qfi:{} Ebit:{} NumParams:{} Params:[{}]}}", d.FlowLen,
                     d.OpCode, d.Qfi, d.Ebit, d.NumParams, params);
    }
    items.push_back(std::move(d));
  }
  for (auto& d : items) QosDesc.push_back(std::move(d));
  return p;
}

}  // namespace nas
