#include "parsers/nas/sm_ies.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "common/utils/logger/log.h"
#include "parsers/nas/codec.h"
#include "parsers/nas/sm_wire.h"
#include "talmw/talerrors/talerrors.h"

namespace nas {

namespace {

using smwire::Be16;
using smwire::OctetWriter;

base::Result<std::size_t> Refuse(std::string_view text) {
  logger::Error(text);
  return base::Fail(talerrors::ErrTooShortToParse);
}

base::Result<std::size_t> CannotEncode(std::string_view text) {
  logger::Error(text);
  return base::Fail(talerrors::ErrEncodeFailed);
}

base::Result<std::size_t> Done(const OctetWriter& w, const char* name) {
  if (!w.Ok()) {
    logger::Errorf("{}:Encode Failed: buffer too small", name);
    return base::Fail(talerrors::ErrEncodeFailed);
  }
  return w.Pos();
}

}  // namespace

// --- integrity protection maximum data rate ---

base::Result<std::size_t> IntgrProtMaxDataRate::Encode(std::span<uint8_t> buf, IEI iei) const {
  NAS_TRACE("IntgrProtMaxDataRate", "Encode");
  OctetWriter w(buf);
  if (iei != 0) w.U8(iei);
  w.U8(Ul);
  w.U8(Dl);
  return Done(w, "IntgrProtMaxDataRate");
}

base::Result<std::size_t> IntgrProtMaxDataRate::Decode(std::span<const uint8_t> buf) {
  NAS_TRACE("IntgrProtMaxDataRate", "Decode");
  if (buf.size() < 2) return Refuse("IntgrProtMaxDataRate:Decode Failed: Length Id");
  Ul = buf[0];
  Dl = buf[1];
  return 2;
}

// --- 5GSM capability ---

base::Result<std::size_t> SMCapability::Encode(std::span<uint8_t> buf) const {
  NAS_TRACE("SMCapability", "Encode");
  OctetWriter w(buf);
  w.U8(IeiSMCapability);
  w.U8(1);
  w.U8(static_cast<uint8_t>((MH6PduCapability ? 0x02 : 0) | (RqosCapability ? 0x01 : 0)));
  return Done(w, "SMCapability");
}

base::Result<std::size_t> SMCapability::Decode(std::span<const uint8_t> buf) {
  NAS_TRACE("SMCapability", "Decode");
  if (buf.empty() || buf[0] == 0 || buf.size() < std::size_t{buf[0]} + 1) {
    return Refuse("SMCapability:Decode Failed: Length Id");
  }
  RqosCapability = (buf[1] & 0x01) != 0;
  MH6PduCapability = (buf[1] & 0x02) != 0;
  return std::size_t{buf[0]} + 1;
}

// --- maximum number of supported packet filters ---

base::Result<std::size_t> MaxNoOfSupportedPF::Encode(std::span<uint8_t> buf) const {
  NAS_TRACE("MaxNoOfSupportedPF", "Encode");
  if (Value > 0x07FF) return CannotEncode("MaxNoOfSupportedPF:Encode Failed: more than 11 bits");
  logger::Debugf("noOfPF : {}", Value);
  OctetWriter w(buf);
  w.U8(IeiMaxNoOfSupportedPF);
  w.U16(static_cast<uint16_t>(Value << 5));
  return Done(w, "MaxNoOfSupportedPF");
}

base::Result<std::size_t> MaxNoOfSupportedPF::Decode(std::span<const uint8_t> buf) {
  NAS_TRACE("MaxNoOfSupportedPF", "Decode");
  if (buf.size() < 2) return Refuse("MaxNoOfSupportedPF:Decode Failed: Length Id");
  Value = static_cast<uint16_t>(Be16(buf, 0) >> 5);
  logger::Debugf("noOfPF : {}", Value);
  return 2;
}

// --- session AMBR ---

base::Result<std::size_t> SessionAmbr::Encode(std::span<uint8_t> buf, IEI iei) const {
  NAS_TRACE("SessionAmbr", "Encode");
  OctetWriter w(buf);
  if (iei != 0) w.U8(iei);
  w.U8(6);
  w.U8(UnitDownlink);
  w.U16(AmbrDownlink);
  w.U8(UnitUplink);
  w.U16(AmbrUplink);
  return Done(w, "SessionAmbr");
}

base::Result<std::size_t> SessionAmbr::Decode(std::span<const uint8_t> buf) {
  NAS_TRACE("SessionAmbr", "Decode");
  if (buf.size() < 7) return Refuse("SessionAmbr:Decode Failed: Length Id");
  const std::size_t l = buf[0];
  if (l < 6 || buf.size() < l + 1) return Refuse("SessionAmbr:Decode Failed: Length Id");
  UnitDownlink = buf[1];
  AmbrDownlink = Be16(buf, 2);
  UnitUplink = buf[4];
  AmbrUplink = Be16(buf, 5);
  return l + 1;
}

// --- 5GSM cause ---

base::Result<std::size_t> EncodeSmCause(std::span<uint8_t> buf, SmCause cause, IEI iei) {
  NAS_TRACE("SmCause", "Encode");
  OctetWriter w(buf);
  if (iei != 0) w.U8(iei);
  w.U8(cause);
  return Done(w, "SmCause");
}

// --- PDU address ---

namespace {

// The lower 64 bits of an IPv6 address text.
bool InterfaceIdOf(const std::string& text, std::array<uint8_t, 8>& iid) {
  in6_addr a{};
  if (inet_pton(AF_INET6, text.c_str(), &a) != 1) return false;
  std::memcpy(iid.data(), a.s6_addr + 8, 8);
  return true;
}

bool Ipv4Of(const std::string& text, std::array<uint8_t, 4>& out) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  std::memcpy(out.data(), &a.s_addr, 4);
  return true;
}

std::string Ipv4Text(std::span<const uint8_t> o) { return fmt::format("{}.{}.{}.{}", o[0], o[1], o[2], o[3]); }

std::string InterfaceIdText(std::span<const uint8_t> iid) {
  in6_addr a{};
  std::memcpy(a.s6_addr + 8, iid.data(), 8);
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &a, text, sizeof text);
  return text;
}

}  // namespace

base::Result<std::size_t> PduAddress::Encode(std::span<uint8_t> buf) const {
  NAS_TRACE("PduAddress", "Encode");
  OctetWriter w(buf);
  w.U8(IeiPduAddress);
  const std::size_t lenAt = w.Reserve(1);
  w.U8(PduSessionType);
  std::array<uint8_t, 4> v4{};
  std::array<uint8_t, 8> iid{};
  switch (PduSessionType) {
    case PduSessionTypeIPv4:
      if (!Ipv4Of(Ipv4Addr, v4))
        return CannotEncode(fmt::format("PduAddress:Encode Failed: IPv4 address {}", Ipv4Addr));
      logger::Debugf("IP v4 : {}", Ipv4Addr);
      w.Bytes(v4);
      break;
    case PduSessionTypeIPv6:
      if (!InterfaceIdOf(Ipv6Addr, iid)) {
        return CannotEncode(fmt::format("PduAddress:Encode Failed: IPv6 address {}", Ipv6Addr));
      }
      logger::Debugf("IP v6 : {}", Ipv6Addr);
      w.Bytes(iid);
      break;
    case PduSessionTypeIPv4v6:
      if (!InterfaceIdOf(Ipv6Addr, iid) || !Ipv4Of(Ipv4Addr, v4)) {
        return CannotEncode(fmt::format("PduAddress:Encode Failed: IPv4v6 address {} {}", Ipv4Addr, Ipv6Addr));
      }
      logger::Debugf("IP v4 : {} IP v6 : {}", Ipv4Addr, Ipv6Addr);
      w.Bytes(iid);
      w.Bytes(v4);
      break;
    default: break;
  }
  w.Set8(lenAt, static_cast<uint8_t>(w.Pos() - lenAt - 1));
  return Done(w, "PduAddress");
}

base::Result<std::size_t> PduAddress::Decode(std::span<const uint8_t> buf) {
  NAS_TRACE("PduAddress", "Decode");
  if (buf.size() < 2 || buf[0] == 0 || buf.size() < std::size_t{buf[0]} + 1) {
    return Refuse("PduAddress:Decode Failed: Length Id");
  }
  const std::size_t l = buf[0];
  // Bit 4 of the type octet announces the SMF's link-local address after the
  // PDU address; the length covers it.
  PduSessionType = buf[1] & 0x07;
  const auto addr = buf.subspan(2, l - 1);
  switch (PduSessionType) {
    case PduSessionTypeIPv4:
      if (addr.size() < 4) return Refuse("PduAddress:Decode Failed: IPv4 address");
      Ipv4Addr = Ipv4Text(addr);
      logger::Debugf("ipv4 address : {}", Ipv4Addr);
      break;
    case PduSessionTypeIPv6:
      if (addr.size() < 8) return Refuse("PduAddress:Decode Failed: IPv6 address");
      Ipv6Addr = InterfaceIdText(addr.first(8));
      logger::Debugf("ipv6 address : {}", Ipv6Addr);
      break;
    case PduSessionTypeIPv4v6:
      if (addr.size() >= 12) {
        Ipv6Addr = InterfaceIdText(addr.first(8));
        Ipv4Addr = Ipv4Text(addr.subspan(8, 4));
      } else if (addr.size() == 11) {
        // Older encoders wrote the IPv4 address first and the IPv6 address
        // as text behind a length of 12; only the IPv4 address is usable.
        Ipv4Addr = Ipv4Text(addr);
      } else {
        return Refuse("PduAddress:Decode Failed: IPv4v6 address");
      }
      logger::Debugf("ipv4 address : {} ipv6 address : {}", Ipv4Addr, Ipv6Addr);
      break;
    default: break;
  }
  return l + 1;
}

// --- allowed SSC mode ---

base::Result<std::size_t> AllowedSScMode::Encode(std::span<uint8_t> buf) const {
  NAS_TRACE("AllowedSScMode", "Encode");
  OctetWriter w(buf);
  w.U8(static_cast<uint8_t>(IeiAllowedSscMode << 4 | (IsSSMode3Allowed ? 0x04 : 0) | (IsSSMode2Allowed ? 0x02 : 0) |
                            (IsSSMode1Allowed ? 0x01 : 0)));
  return Done(w, "AllowedSScMode");
}

base::Result<std::size_t> AllowedSScMode::Decode(std::span<const uint8_t> buf) {
  NAS_TRACE("AllowedSScMode", "Decode");
  if (buf.empty()) return Refuse("AllowedSScMode:Decode Failed: Length Id");
  IsSSMode1Allowed = (buf[0] & 0x01) != 0;
  IsSSMode2Allowed = (buf[0] & 0x02) != 0;
  IsSSMode3Allowed = (buf[0] & 0x04) != 0;
  return 1;
}

// --- DNN ---

namespace {

// Labels with binary length octets that fill the value exactly.
bool BinaryLabels(std::span<const uint8_t> v, std::string& out) {
  std::string text;
  std::size_t i = 0;
  while (i < v.size()) {
    const std::size_t a = v[i];
    if (a == 0 || v.size() - i - 1 < a) return false;
    if (!text.empty()) text += '.';
    text.append(reinterpret_cast<const char*>(v.data() + i + 1), a);
    i += 1 + a;
  }
  out = std::move(text);
  return true;
}

// Labels whose lengths are decimal digits ("3ims6mnc001"). A length may take
// one to three digits; the first split that uses the value exactly is taken.
bool DecimalLabels(std::span<const uint8_t> v, std::string& out) {
  const std::size_t n = v.size();
  auto isDigit = [&](std::size_t i) { return v[i] >= '0' && v[i] <= '9'; };
  // ok[i]: the octets from i to the end split into labels.
  std::vector<char> ok(n + 1, 0);
  std::vector<uint8_t> digits(n + 1, 0);
  ok[n] = 1;
  for (std::size_t i = n; i-- > 0;) {
    std::size_t len = 0;
    for (std::size_t k = 1; k <= 3 && i + k <= n && isDigit(i + k - 1); ++k) {
      len = len * 10 + (v[i + k - 1] - '0');
      if (len > 0 && i + k + len <= n && ok[i + k + len]) {
        ok[i] = 1;
        digits[i] = static_cast<uint8_t>(k);
        break;
      }
    }
  }
  if (!ok[0]) return false;
  std::string text;
  std::size_t i = 0;
  while (i < n) {
    const std::size_t k = digits[i];
    std::size_t len = 0;
    for (std::size_t j = 0; j < k; ++j) len = len * 10 + (v[i + j] - '0');
    if (!text.empty()) text += '.';
    text.append(reinterpret_cast<const char*>(v.data() + i + k), len);
    i += k + len;
  }
  out = std::move(text);
  return true;
}

}  // namespace

base::Result<std::size_t> DNN::Encode(std::span<uint8_t> buf) const {
  NAS_TRACE("DNN", "Encode");
  OctetWriter w(buf);
  w.U8(IeiDnn);
  const std::size_t lenAt = w.Reserve(1);
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = Value.find('.', start);
    const std::string_view label =
        std::string_view(Value).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // An empty label (an empty DNN, a leading, trailing or doubled dot) has
    // no wire form that a decoder could read back.
    if (label.empty() || label.size() > 63) {
      return CannotEncode(fmt::format("DNN:Encode Failed: label of {} octets in {}", label.size(), Value));
    }
    w.U8(static_cast<uint8_t>(label.size()));
    w.Bytes(std::span(reinterpret_cast<const uint8_t*>(label.data()), label.size()));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  const std::size_t l = w.Pos() - lenAt - 1;
  if (l > 255) return CannotEncode(fmt::format("DNN:Encode Failed: value of {} octets", l));
  w.Set8(lenAt, static_cast<uint8_t>(l));
  return Done(w, "DNN");
}

base::Result<std::size_t> DNN::Decode(std::span<const uint8_t> buf) {
  NAS_TRACE("DNN", "Decode");
  if (buf.empty() || buf.size() < std::size_t{buf[0]} + 1) return Refuse("DNN:Decode Failed: Length Id");
  const auto v = buf.subspan(1, buf[0]);
  std::string text;
  if (!v.empty() && !BinaryLabels(v, text) && !DecimalLabels(v, text)) {
    return Refuse("DNN:Decode Failed: labels");
  }
  Value = std::move(text);
  logger::Debugf("DNN {}", Value);
  return v.size() + 1;
}

// --- extended protocol configuration options ---

base::Result<std::size_t> ExtendedProtocolConfigOptionsNWToMS::Encode(std::span<uint8_t> buf) const {
  NAS_TRACE("ExtendedProtocolConfigOptionsNWToMS", "Encode");
  OctetWriter w(buf);
  w.U8(IeiExtPco);
  const std::size_t lenAt = w.Reserve(2);
  // Extension bit set, configuration protocol 0 (PPP with IP).
  w.U8(0x80);
  for (const AdditionalParameterList& c : AdditionalParamList) {
    if (c.ContainerContent.size() > 255) {
      return CannotEncode(fmt::format("ExtendedProtocolConfigOptionsNWToMS:Encode Failed: container of {} octets",
                                      c.ContainerContent.size()));
    }
    w.U16(c.ContainerID);
    w.U8(static_cast<uint8_t>(c.ContainerContent.size()));
    w.Bytes(c.ContainerContent);
  }
  const std::size_t l = w.Pos() - lenAt - 2;
  if (l > 0xFFFF) return CannotEncode("ExtendedProtocolConfigOptionsNWToMS:Encode Failed: too long");
  w.Set16(lenAt, static_cast<uint16_t>(l));
  return Done(w, "ExtendedProtocolConfigOptionsNWToMS");
}

base::Result<std::size_t> ExtendedProtocolConfigOptionsNWToMS::Decode(std::span<const uint8_t> buf) {
  NAS_TRACE("ExtendedProtocolConfigOptionsNWToMS", "Decode");
  if (buf.size() < 3) return Refuse("ExtendedProtocolConfigOptionsNWToMS:Decode Failed: Length Id");
  const std::size_t l = Be16(buf, 0);
  logger::Infof("lenExtPco : {}", l);
  const std::size_t end = l + 2;
  if (buf.size() < end) return Refuse("ExtendedProtocolConfigOptionsNWToMS:Decode Failed: Length Id");
  std::vector<AdditionalParameterList> found;
  std::size_t p = l == 0 ? 2 : 3;  // past the configuration octet
  while (p < end) {
    if (end - p < 3) return Refuse("ExtendedProtocolConfigOptionsNWToMS:Decode Failed: container header");
    AdditionalParameterList c;
    c.ContainerID = Be16(buf, p);
    c.LengthContainerContents = buf[p + 2];
    logger::Infof("ID : {:x}", c.ContainerID);
    logger::Infof("LEN : {}", c.LengthContainerContents);
    if (end - p - 3 < c.LengthContainerContents) {
      return Refuse("ExtendedProtocolConfigOptionsNWToMS:Decode Failed: container runs past the element");
    }
    c.ContainerContent.assign(buf.begin() + p + 3, buf.begin() + p + 3 + c.LengthContainerContents);
    p += 3 + c.LengthContainerContents;
    found.push_back(std::move(c));
  }
  for (auto& c : found) AdditionalParamList.push_back(std::move(c));
  return end;
}

base::Result<std::size_t> ExtendedProtocolConfigOptionsMSToNW::Decode(std::span<const uint8_t> buf) {
  NAS_TRACE("ExtendedProtocolConfigOptionsMSToNW", "Decode");
  if (buf.size() < 3) return Refuse("ExtendedProtocolConfigOptionsMSToNW:Decode Failed: Length Id");
  const std::size_t l = Be16(buf, 0);
  const std::size_t end = l + 2;
  if (buf.size() < end) return Refuse("ExtendedProtocolConfigOptionsMSToNW:Decode Failed: Length Id");
  if (l == 0) return end;
  uint8_t flags = 0;
  std::size_t p = 3;
  while (p < end) {
    if (end - p < 3) return Refuse("ExtendedProtocolConfigOptionsMSToNW:Decode Failed: container header");
    const uint16_t id = Be16(buf, p);
    const std::size_t n = buf[p + 2];
    if (end - p - 3 < n) {
      return Refuse("ExtendedProtocolConfigOptionsMSToNW:Decode Failed: container runs past the element");
    }
    switch (id) {
      case ContainerPcscfIPv6: flags |= RequestPcscfIPv6; break;
      case ContainerDnsServerIPv6: flags |= RequestDnsServerIPv6; break;
      case ContainerPcscfIPv4: flags |= RequestPcscfIPv4; break;
      case ContainerDnsServerIPv4: flags |= RequestDnsServerIPv4; break;
      case ContainerMsisdn: flags |= RequestMsisdn; break;
      default: break;
    }
    p += 3 + n;
  }
  ConfigurationProtocol = buf[2] & 0x0F;
  AddlParamReqestFlag |= flags;
  return end;
}

}  // namespace nas
