// QoS rules and QoS flow descriptions of the 5GSM messages: lists of
// variable-length items carried as LV-E or TLV-E. Packet filter components and
// flow parameters are kept as octets and not interpreted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/base/error.h"
#include "parsers/nas/header.h"

namespace nas {

using RuleOpCode = uint8_t;
using PFDir = uint8_t;
using QosDescOpCode = uint8_t;
using QosDescParameterID = uint8_t;

// QoS rule operation codes.
inline constexpr RuleOpCode RuleOpCreate = 1;
inline constexpr RuleOpCode RuleOpDelete = 2;
inline constexpr RuleOpCode RuleOpModifyAddPF = 3;
inline constexpr RuleOpCode RuleOpModifyReplacePF = 4;
inline constexpr RuleOpCode RuleOpModifyDeletePF = 5;
inline constexpr RuleOpCode RuleOpModifyNoPF = 6;

// QoS flow description operation codes.
inline constexpr QosDescOpCode QosDescOpCreate = 1;
inline constexpr QosDescOpCode QosDescOpDelete = 2;
inline constexpr QosDescOpCode QosDescOpModify = 3;

inline constexpr uint8_t IeiQosRules = 0x7A;
inline constexpr uint8_t IeiQosFlowDesc = 0x79;

// One packet filter: direction (2 bits), identifier (4 bits) and its
// components. PFLen is set by decoding; encoding writes the size of PFCont.
struct PF {
  uint8_t PFDir = 0;
  uint8_t PFId = 0;
  uint8_t PFLen = 0;
  std::vector<uint8_t> PFCont;

  bool operator==(const nas::PF&) const = default;
};

struct QosRulesItem {
  uint8_t RuleID = 0;
  uint16_t RuleLen = 0;  // not used: encoding computes it, decoding leaves 0
  uint8_t OpCode = 0;    // RuleOpCode, 3 bits
  uint8_t DQRBit = 0;    // 1 bit
  uint8_t PFCount = 0;   // 4 bits
  std::vector<PF> PFList;
  uint8_t Precedence = 0;
  uint8_t Segregation = 0;  // 1 bit
  uint8_t Qfi = 0;          // 6 bits

  bool operator==(const nas::QosRulesItem&) const = default;
};

struct QosRules {
  std::vector<QosRulesItem> QosRules;

  // Writes the IE (0x7A first when iei is not 0), the two-octet length and
  // the rules; returns the octets written.
  base::Result<std::size_t> Encode(std::span<uint8_t> buf, IEI iei) const;
  // Reads the IE from its length octets on, appending to the list; returns
  // the octets used.
  base::Result<std::size_t> Decode(std::span<const uint8_t> buf);

  bool operator==(const nas::QosRules&) const = default;
};

struct QosDescParameters {
  uint8_t ParamID = 0;  // QosDescParameterID
  uint8_t ParamLen = 0;
  std::vector<uint8_t> ParamContent;

  bool operator==(const nas::QosDescParameters&) const = default;
};

struct QosDescItem {
  uint8_t FlowLen = 0;    // neither written nor read
  uint8_t OpCode = 0;     // QosDescOpCode, 3 bits
  uint8_t Qfi = 0;        // 6 bits
  uint8_t Ebit = 0;       // 1 bit
  uint8_t NumParams = 0;  // 6 bits
  std::vector<QosDescParameters> Params;

  bool operator==(const nas::QosDescItem&) const = default;
};

struct QosDescription {
  std::vector<QosDescItem> QosDesc;

  // Writes the IE (0x79 first when iei is not 0), the two-octet length and
  // the descriptions; returns the octets written.
  base::Result<std::size_t> Encode(std::span<uint8_t> buf, IEI iei) const;
  // Reads the IE from its length octets on, appending to the list.
  base::Result<std::size_t> Decode(std::span<const uint8_t> buf);

  bool operator==(const nas::QosDescription&) const = default;
};

}  // namespace nas
