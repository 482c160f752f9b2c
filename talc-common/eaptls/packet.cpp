#include "talc-common/eaptls/packet.h"

#include <algorithm>
#include <cstring>

#include "common/utils/logger/log.h"

namespace eaptls {

std::string String(Code c) {
  switch (c) {
    case Code::Request: return "EAP Request";
    case Code::Response: return "EAP Response";
    case Code::Success: return "EAP Success";
    case Code::Failure: return "EAP Failure";
  }
  return "unknow EapCode " + std::to_string(static_cast<unsigned>(c));
}

std::string String(Type t) {
  switch (t) {
    case Type::TLS: return "EAP-TLS";
    case Type::AKAPrime: return "EAP-AKA'";
  }
  return "unknow EapType " + std::to_string(static_cast<unsigned>(t));
}

std::string Flags::String() const {
  std::string s;
  if (Has(S)) s += "FlagStart|";
  if (Has(M)) s += "FlagMoreFragments|";
  if (Has(L)) s += "FlagLengthIncluded";
  return s;
}

base::Result<Bytes> Packet::Encode() const {
  switch (Code) {
    case eaptls::Code::Request:
    case eaptls::Code::Response: {
      if (Payload.size() > kMaxPayload) {
        return base::Failf("Encode failed: payload of {} octets does not fit the EAP length field", Payload.size());
      }
      const std::size_t len = kHeaderLen + Payload.size();
      Bytes out;
      out.reserve(len);
      out.push_back(static_cast<uint8_t>(Code));
      out.push_back(ID);
      out.push_back(static_cast<uint8_t>(len >> 8));
      out.push_back(static_cast<uint8_t>(len));
      out.push_back(static_cast<uint8_t>(Type));
      out.push_back(Flags.v);
      out.insert(out.end(), Payload.begin(), Payload.end());
      logger::Debugf("Encoding EAP-Message, Code:{}, ID: {}, Length: {}, Type: {}, Flags: {}", Code, ID, Length, Type,
                     Flags);
      return out;
    }
    case eaptls::Code::Success:
    case eaptls::Code::Failure:
      if (!Payload.empty()) {
        return base::Failf("Encode failed: payload data field should be empty for eap code: {}", Code);
      }
      logger::Debugf("Encoding EAP-Message, Code:{}, ID: {}, Length: {}", Code, ID, Length);
      return Bytes{static_cast<uint8_t>(Code), ID, 0x00, 0x04};
  }
  return base::Failf("Encode failed: invalid eap code: {}", static_cast<unsigned>(Code));
}

base::Status Packet::Decode(const uint8_t* data, std::size_t n) {
  if (n < 4) return base::Failf("EAP length {} too short", n);
  Code = static_cast<eaptls::Code>(data[0]);
  ID = data[1];
  Length = static_cast<uint16_t>((data[2] << 8) | data[3]);
  if (Length > n) return base::Failf("EAP length {} too short, {} expected", n, Length);
  if (Length == 4) {
    Type = eaptls::Type{};
    Payload.clear();
  } else if (Length < 4 || Length == 5) {
    return base::Failf("invalid EAP length {}", Length);
  } else {
    Type = static_cast<eaptls::Type>(data[4]);
    Flags = eaptls::Flags(data[5]);
    // Octets past the length field are link-layer padding (RFC 3748 section 4).
    Payload.assign(data + kHeaderLen, data + Length);
  }
  logger::Debugf("Decoded EAP-Message, Code:{}, ID: {}, Length: {}, Type: {}, Flags: {}", Code, ID, Length, Type,
                 Flags);
  return {};
}

namespace {
std::atomic<uint16_t> g_maxFragSize{kDefaultFragSize};
}

uint16_t maxFragSize() { return g_maxFragSize.load(std::memory_order_relaxed); }
void setMaxFragSize(uint16_t v) { g_maxFragSize.store(v, std::memory_order_relaxed); }

base::Status fragBuffer::hold(Bytes msg) {
  if (msg.size() > kMaxTLSMessage) {
    return base::Failf("TLS message of {} octets exceeds the EAP-TLS limit of {}", msg.size(), kMaxTLSMessage);
  }
  buf_ = std::move(msg);
  roff_ = 0;
  woff_ = static_cast<uint16_t>(buf_.size());
  sending_ = true;
  return {};
}

base::Status fragBuffer::allocate(std::size_t total) {
  if (total > kMaxTLSMessage) {
    return base::Failf("announced TLS message length {} exceeds the limit of {}", total, kMaxTLSMessage);
  }
  buf_.assign(total, 0);
  roff_ = woff_ = 0;
  sending_ = false;
  return {};
}

base::Status fragBuffer::write(const uint8_t* data, std::size_t n) {
  if (n > buf_.size() - woff_) {
    return base::Failf("TLS fragment of {} octets runs past the announced length {} (offset {})", n, buf_.size(),
                       woff_);
  }
  if (n > 0) std::memcpy(buf_.data() + woff_, data, n);
  woff_ = static_cast<uint16_t>(woff_ + n);
  return {};
}

std::pair<Bytes, Flags> fragBuffer::read() {
  if (buf_.empty()) {
    reset();
    return {{}, Flags()};
  }
  // The buffer never exceeds 65,535 octets, so the end is computed without
  // the wrap a 16-bit sum would give.
  const std::size_t end = static_cast<std::size_t>(roff_) + maxFragSize();
  if (buf_.size() > end) {
    Bytes frag(buf_.begin() + roff_, buf_.begin() + static_cast<std::ptrdiff_t>(end));
    roff_ = static_cast<uint16_t>(end);
    return {std::move(frag), Flags(Flags::M)};
  }
  Bytes frag(buf_.begin() + roff_, buf_.end());
  roff_ = static_cast<uint16_t>(buf_.size());
  return {std::move(frag), Flags()};
}

Packet nextDataPacket(fragBuffer& fb, Code code, uint8_t id) {
  const uint32_t total = static_cast<uint32_t>(fb.size());
  auto [frag, flag] = fb.read();
  if (!flag.Has(Flags::M)) fb.reset();
  Packet p;
  p.Code = code;
  p.ID = id;
  p.Length = static_cast<uint16_t>(frag.size() + kHeaderLen + kTLSLengthLen);
  p.Type = Type::TLS;
  p.Flags = Flags(flag).Set(Flags::L);
  p.Payload.reserve(kTLSLengthLen + frag.size());
  p.Payload.push_back(static_cast<uint8_t>(total >> 24));
  p.Payload.push_back(static_cast<uint8_t>(total >> 16));
  p.Payload.push_back(static_cast<uint8_t>(total >> 8));
  p.Payload.push_back(static_cast<uint8_t>(total));
  p.Payload.insert(p.Payload.end(), frag.begin(), frag.end());
  return p;
}

base::Result<ReassemblyStep> reassemble(fragBuffer& fb, const Packet& p) {
  ReassemblyStep st;
  const uint8_t* data = p.Payload.data();
  std::size_t n = p.Payload.size();
  const bool hasL = p.Flags.Has(Flags::L);
  if (hasL) {
    if (n < kTLSLengthLen) {
      fb.reset();
      return base::Failf("EAP-TLS packet with the length flag carries only {} octets", n);
    }
    st.total = (uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) | (uint32_t{data[2]} << 8) | data[3];
    data += kTLSLengthLen;
    n -= kTLSLengthLen;
    if (st.total > kMaxTLSMessage) {
      fb.reset();
      return base::Failf("announced TLS message length {} exceeds the limit of {}", st.total, kMaxTLSMessage);
    }
  }
  st.fragLen = n;
  if (fb.sending()) {
    fb.reset();
    return base::Fail(base::Error::New("EAP-TLS data received while a fragmented message is still being sent"));
  }
  const bool held = !fb.empty();
  if (held && hasL && st.total != fb.size()) {
    const std::size_t first = fb.size();
    fb.reset();
    return base::Failf("announced TLS message length {} differs from the {} announced by the first fragment", st.total,
                       first);
  }

  if (p.Flags.Has(Flags::M)) {
    if (!held) {
      if (!hasL) return base::Fail(base::Error::New("first EAP-TLS fragment carries no message length"));
      // A message that is to continue cannot be empty; holding nothing
      // would also lose track of the fragments that follow.
      if (st.total == 0) return base::Fail(base::Error::New("first EAP-TLS fragment announces an empty message"));
      st.first = true;
      if (auto s = fb.allocate(st.total); !s) return base::Fail(s.error());
    }
    if (auto s = fb.write(data, n); !s) {
      fb.reset();
      return base::Fail(s.error());
    }
    st.kind = ReassemblyStep::Fragment;
    return st;
  }

  st.kind = ReassemblyStep::Message;
  if (held) {
    st.last = true;
    if (auto s = fb.write(data, n); !s) {
      fb.reset();
      return base::Fail(s.error());
    }
    if (!fb.filled()) {
      const std::size_t got = fb.woff(), want = fb.size();
      fb.reset();
      return base::Failf("reassembled TLS message has {} octets, {} announced", got, want);
    }
    st.message = fb.readFull();
    fb.reset();
    return st;
  }
  if (hasL && st.total != n) {
    return base::Failf("TLS message has {} octets, {} announced", n, st.total);
  }
  st.message.assign(data, data + n);
  return st;
}

}  // namespace eaptls
