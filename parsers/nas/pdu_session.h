// 5GSM message bodies of the PDU session procedures: establishment (request
// 0xC1, accept 0xC2, reject 0xC3), modification (request 0xC9, reject 0xCA,
// command 0xCB, complete 0xCC, command reject 0xCD) and release (request 0xD1,
// reject 0xD2, command 0xD3, complete 0xD4). The parser writes and reads the
// four-octet 5GSM header; these records are the bodies behind it.
#pragma once

#include <optional>

#include "parsers/nas/ie_defs.h"
#include "parsers/nas/parser.h"
#include "parsers/nas/qos_rules.h"
#include "parsers/nas/sm_ies.h"

namespace nas {

// ---- establishment ----

class PduSessionEstReq : public MessageBase {
 public:
  nas::IntgrProtMaxDataRate IntgrProtMaxDataRate;
  std::optional<PduSessionType> PduSessType;
  std::optional<SscModeType> SscMode;
  std::optional<SMCapability> X5GSmCap;
  std::optional<MaxNoOfSupportedPF> MaxNumSuppPF;
  std::optional<AlwaysOnPduRequested> AlwaysOnPduReq;
  ByteBuffer PduDnContainer;                                  // written when not empty
  std::optional<ExtendedProtocolConfigOptionsMSToNW> ExtPco;  // read only

  base::Status Decode(Span* span, std::span<const uint8_t> body) override;
  base::Result<size_t> Encode(Span* span, std::span<uint8_t> buf) const override;
  bool operator==(const PduSessionEstReq&) const = default;
};

class PduSessionEstAccept : public MessageBase {
 public:
  PduSessionType PduSessType = 0;
  SscModeType SscMode = 0;
  QosRules AuthQosRules;
  nas::SessionAmbr SessionAmbr;
  std::optional<SmCause> X5GSMCause;
  std::optional<PduAddress> PduAddr;
  std::optional<nas::SNssai> SNssai;
  std::optional<AlwaysOnPduIndication> AlwaysOnPduInd;
  ByteBuffer EapMessage;  // written when not empty
  std::optional<QosDescription> QosDesc;
  std::optional<DNN> Dnn;
  std::optional<ExtendedProtocolConfigOptionsNWToMS> ExtPco;

  base::Status Decode(Span* span, std::span<const uint8_t> body) override;
  base::Result<size_t> Encode(Span* span, std::span<uint8_t> buf) const override;
  bool operator==(const PduSessionEstAccept&) const = default;
};

class PduSessionEstReject : public MessageBase {
 public:
  SmCause X5GSMCause = SmCause(0);
  std::optional<nas::AllowedSScMode> AllowedSScMode;
  ByteBuffer EapMessage;
  std::optional<ExtendedProtocolConfigOptionsNWToMS> ExtPco;

  base::Status Decode(Span* span, std::span<const uint8_t> body) override;
  base::Result<size_t> Encode(Span* span, std::span<uint8_t> buf) const override;
  bool operator==(const PduSessionEstReject&) const = default;
};

// ---- modification ----

class PduSessionModRequest : public MessageBase {
 public:
  std::optional<SMCapability> X5GSmCap;
  std::optional<SmCause> X5GSMCause;
  std::optional<MaxNoOfSupportedPF> MaxNumSuppPF;  // read only
  std::optional<AlwaysOnPduRequested> AlwaysOnPduReq;
  std::optional<nas::IntgrProtMaxDataRate> IntgrProtMaxDataRate;
  std::optional<QosRules> RequestedQosRules;
  std::optional<QosDescription> RequestedQosDesc;
  std::optional<ExtendedProtocolConfigOptionsMSToNW> ExtPco;  // read only

  base::Status Decode(Span* span, std::span<const uint8_t> body) override;
  base::Result<size_t> Encode(Span* span, std::span<uint8_t> buf) const override;
  bool operator==(const PduSessionModRequest&) const = default;
};

class PduSessionModReject : public MessageBase {
 public:
  SmCause X5GSMCause = SmCause(0);
  std::optional<ExtendedProtocolConfigOptionsNWToMS> ExtPco;  // written only

  base::Status Decode(Span* span, std::span<const uint8_t> body) override;
  base::Result<size_t> Encode(Span* span, std::span<uint8_t> buf) const override;
  bool operator==(const PduSessionModReject&) const = default;
};

class PduSessionModCmd : public MessageBase {
 public:
  std::optional<SmCause> X5GSMCause;
  std::optional<nas::SessionAmbr> SessionAmbr;
  std::optional<AlwaysOnPduIndication> AlwaysOnPduInd;
  std::optional<QosRules> AuthQosRules;
  std::optional<QosDescription> QosDesc;
  std::optional<ExtendedProtocolConfigOptionsNWToMS> ExtPco;  // written only

  base::Status Decode(Span* span, std::span<const uint8_t> body) override;
  base::Result<size_t> Encode(Span* span, std::span<uint8_t> buf) const override;
  bool operator==(const PduSessionModCmd&) const = default;
};

class PduSessionModComplete : public MessageBase {
 public:
  std::optional<SmCause> X5GSMCause;
  std::optional<ExtendedProtocolConfigOptionsMSToNW> ExtPco;  // read only

  base::Status Decode(Span* span, std::span<const uint8_t> body) override;
  base::Result<size_t> Encode(Span* span, std::span<uint8_t> buf) const override;
  bool operator==(const PduSessionModComplete&) const = default;
};

class PduSessionModCmdReject : public MessageBase {
 public:
  SmCause X5GSMCause = SmCause(0);
  std::optional<ExtendedProtocolConfigOptionsMSToNW> ExtPco;  // read only

  base::Status Decode(Span* span, std::span<const uint8_t> body) override;
  base::Result<size_t> Encode(Span* span, std::span<uint8_t> buf) const override;
  bool operator==(const PduSessionModCmdReject&) const = default;
};

// ---- release ----

class PduSessionRelReq : public MessageBase {
 public:
  std::optional<SmCause> X5GSMCause;
  std::optional<ExtendedProtocolConfigOptionsMSToNW> ExtPco;  // read only

  base::Status Decode(Span* span, std::span<const uint8_t> body) override;
  base::Result<size_t> Encode(Span* span, std::span<uint8_t> buf) const override;
  bool operator==(const PduSessionRelReq&) const = default;
};

class PduSessionRelRej : public MessageBase {
 public:
  SmCause X5GSMCause = SmCause(0);
  std::optional<ExtendedProtocolConfigOptionsNWToMS> ExtPco;  // written only

  base::Status Decode(Span* span, std::span<const uint8_t> body) override;
  base::Result<size_t> Encode(Span* span, std::span<uint8_t> buf) const override;
  bool operator==(const PduSessionRelRej&) const = default;
};

class PduSessionRelCmd : public MessageBase {
 public:
  SmCause X5GSMCause = SmCause(0);
  std::optional<ExtendedProtocolConfigOptionsNWToMS> ExtPco;  // written only

  base::Status Decode(Span* span, std::span<const uint8_t> body) override;
  base::Result<size_t> Encode(Span* span, std::span<uint8_t> buf) const override;
  bool operator==(const PduSessionRelCmd&) const = default;
};

class PduSessionRelCmpl : public MessageBase {
 public:
  std::optional<SmCause> X5GSMCause;
  std::optional<ExtendedProtocolConfigOptionsMSToNW> ExtPco;  // read only

  base::Status Decode(Span* span, std::span<const uint8_t> body) override;
  base::Result<size_t> Encode(Span* span, std::span<uint8_t> buf) const override;
  bool operator==(const PduSessionRelCmpl&) const = default;
};

}  // namespace nas
