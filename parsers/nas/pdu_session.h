// 5GSM message bodies of the PDU session procedures: establishment (request
// 0xC1, accept 0xC2, reject 0xC3), modification (request 0xC9, reject 0xCA,
// command 0xCB, complete 0xCC, command reject 0xCD) and release (request 0xD1,
// reject 0xD2, command 0xD3, complete 0xD4). The parser writes and reads the
// four-octet 5GSM header; these records are the bodies behind it.
#pragma once

#include <optional>
#include <tuple>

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
  bool operator==(const PduSessionEstReq& o) const { return std::tie(IntgrProtMaxDataRate, PduSessType, SscMode, X5GSmCap, MaxNumSuppPF, AlwaysOnPduReq, PduDnContainer, ExtPco) == std::tie(o.IntgrProtMaxDataRate, o.PduSessType, o.SscMode, o.X5GSmCap, o.MaxNumSuppPF, o.AlwaysOnPduReq, o.PduDnContainer, o.ExtPco); }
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
  bool operator==(const PduSessionEstAccept& o) const { return std::tie(PduSessType, SscMode, AuthQosRules, SessionAmbr, X5GSMCause, PduAddr, SNssai, AlwaysOnPduInd, EapMessage, QosDesc, Dnn, ExtPco) == std::tie(o.PduSessType, o.SscMode, o.AuthQosRules, o.SessionAmbr, o.X5GSMCause, o.PduAddr, o.SNssai, o.AlwaysOnPduInd, o.EapMessage, o.QosDesc, o.Dnn, o.ExtPco); }
};

class PduSessionEstReject : public MessageBase {
 public:
  SmCause X5GSMCause = SmCause(0);
  std::optional<nas::AllowedSScMode> AllowedSScMode;
  ByteBuffer EapMessage;
  std::optional<ExtendedProtocolConfigOptionsNWToMS> ExtPco;

  base::Status Decode(Span* span, std::span<const uint8_t> body) override;
  base::Result<size_t> Encode(Span* span, std::span<uint8_t> buf) const override;
  bool operator==(const PduSessionEstReject& o) const { return std::tie(X5GSMCause, AllowedSScMode, EapMessage, ExtPco) == std::tie(o.X5GSMCause, o.AllowedSScMode, o.EapMessage, o.ExtPco); }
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
  bool operator==(const PduSessionModRequest& o) const { return std::tie(X5GSmCap, X5GSMCause, MaxNumSuppPF, AlwaysOnPduReq, IntgrProtMaxDataRate, RequestedQosRules, RequestedQosDesc, ExtPco) == std::tie(o.X5GSmCap, o.X5GSMCause, o.MaxNumSuppPF, o.AlwaysOnPduReq, o.IntgrProtMaxDataRate, o.RequestedQosRules, o.RequestedQosDesc, o.ExtPco); }
};

class PduSessionModReject : public MessageBase {
 public:
  SmCause X5GSMCause = SmCause(0);
  std::optional<ExtendedProtocolConfigOptionsNWToMS> ExtPco;  // written only

  base::Status Decode(Span* span, std::span<const uint8_t> body) override;
  base::Result<size_t> Encode(Span* span, std::span<uint8_t> buf) const override;
  bool operator==(const PduSessionModReject& o) const { return std::tie(X5GSMCause, ExtPco) == std::tie(o.X5GSMCause, o.ExtPco); }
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
  bool operator==(const PduSessionModCmd& o) const { return std::tie(X5GSMCause, SessionAmbr, AlwaysOnPduInd, AuthQosRules, QosDesc, ExtPco) == std::tie(o.X5GSMCause, o.SessionAmbr, o.AlwaysOnPduInd, o.AuthQosRules, o.QosDesc, o.ExtPco); }
};

class PduSessionModComplete : public MessageBase {
 public:
  std::optional<SmCause> X5GSMCause;
  std::optional<ExtendedProtocolConfigOptionsMSToNW> ExtPco;  // read only

  base::Status Decode(Span* span, std::span<const uint8_t> body) override;
  base::Result<size_t> Encode(Span* span, std::span<uint8_t> buf) const override;
  bool operator==(const PduSessionModComplete& o) const { return std::tie(X5GSMCause, ExtPco) == std::tie(o.X5GSMCause, o.ExtPco); }
};

class PduSessionModCmdReject : public MessageBase {
 public:
  SmCause X5GSMCause = SmCause(0);
  std::optional<ExtendedProtocolConfigOptionsMSToNW> ExtPco;  // read only

  base::Status Decode(Span* span, std::span<const uint8_t> body) override;
  base::Result<size_t> Encode(Span* span, std::span<uint8_t> buf) const override;
  bool operator==(const PduSessionModCmdReject& o) const { return std::tie(X5GSMCause, ExtPco) == std::tie(o.X5GSMCause, o.ExtPco); }
};

// ---- release ----

class PduSessionRelReq : public MessageBase {
 public:
  std::optional<SmCause> X5GSMCause;
  std::optional<ExtendedProtocolConfigOptionsMSToNW> ExtPco;  // read only

  base::Status Decode(Span* span, std::span<const uint8_t> body) override;
  base::Result<size_t> Encode(Span* span, std::span<uint8_t> buf) const override;
  bool operator==(const PduSessionRelReq& o) const { return std::tie(X5GSMCause, ExtPco) == std::tie(o.X5GSMCause, o.ExtPco); }
};

class PduSessionRelRej : public MessageBase {
 public:
  SmCause X5GSMCause = SmCause(0);
  std::optional<ExtendedProtocolConfigOptionsNWToMS> ExtPco;  // written only

  base::Status Decode(Span* span, std::span<const uint8_t> body) override;
  base::Result<size_t> Encode(Span* span, std::span<uint8_t> buf) const override;
  bool operator==(const PduSessionRelRej& o) const { return std::tie(X5GSMCause, ExtPco) == std::tie(o.X5GSMCause, o.ExtPco); }
};

class PduSessionRelCmd : public MessageBase {
 public:
  SmCause X5GSMCause = SmCause(0);
  std::optional<ExtendedProtocolConfigOptionsNWToMS> ExtPco;  // written only

  base::Status Decode(Span* span, std::span<const uint8_t> body) override;
  base::Result<size_t> Encode(Span* span, std::span<uint8_t> buf) const override;
  bool operator==(const PduSessionRelCmd& o) const { return std::tie(X5GSMCause, ExtPco) == std::tie(o.X5GSMCause, o.ExtPco); }
};

class PduSessionRelCmpl : public MessageBase {
 public:
  std::optional<SmCause> X5GSMCause;
  std::optional<ExtendedProtocolConfigOptionsMSToNW> ExtPco;  // read only

  base::Status Decode(Span* span, std::span<const uint8_t> body) override;
  base::Result<size_t> Encode(Span* span, std::span<uint8_t> buf) const override;
  bool operator==(const PduSessionRelCmpl& o) const { return std::tie(X5GSMCause, ExtPco) == std::tie(o.X5GSMCause, o.ExtPco); }
};

}  // namespace nas
