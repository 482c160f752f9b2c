#include "talc-common/crypto/nas_security.h"

#include <algorithm>
#include <limits>

#include <openssl/crypto.h>

#include "common/base/gofmt.h"
#include "common/utils/logger/log.h"
#include "talc-common/app-proto/cipint/cipint.pb.h"
#include "talc-common/crypto/aes.h"
#include "talc-common/crypto/snow3g/snow3g.h"

static_assert(cipint::Ok == 0, "NasResult starts as Ok");

namespace talc::crypto {
namespace {

constexpr uint8_t kEPD5GMM = 0x7E;
constexpr std::size_t kHeaderLen = 7;  // EPD, header type, MAC, sequence number

struct Protection {
  bool integrity = false;
  bool ciphering = false;
};

// Logs the header type and tells what it asks for (before the algorithm
// identities are taken into account).
Protection headerType(cipint::SecHdrType t) {
  switch (t) {
    case cipint::PlainNas: logger::Info("NasPdu Security: Plain Nas"); return {};
    case cipint::IntProt: logger::Info("NasPdu Security: Integrity Protected"); return {true, false};
    case cipint::IntProtAndCiph: logger::Info("NasPdu Security: Integrity Protected And Ciphered"); return {true, true};
    case cipint::IntProtWithNew5GNasSecCntxt:
      logger::Info("NasPdu Security: Integrity Protected With New 5gNasSecurityContext");
      return {true, false};
    case cipint::IntProtAndCiphWithNew5GNasSecCntxt:
      logger::Info("NasPdu Security: Integrity Protected And Ciphered WithNew 5gNasSecurityContext");
      return {true, true};
    default: return {};
  }
}

// Integrity applies when the header type asks for it and the algorithm is not
// NIA0; ciphering likewise with NEA0.
Protection applies(const cipint::NasEncDecReq& req) {
  Protection p = headerType(req.sechdrtype());
  p.integrity = p.integrity && req.intalgo() != cipint::NIA0;
  p.ciphering = p.ciphering && req.encalgo() != cipint::NEA0;
  return p;
}

std::vector<uint8_t> copyOf(NasData data) {
  if (!data) return {};
  return std::vector<uint8_t>(data->begin(), data->end());
}

// The input handed back unchanged (absent stays absent).
NasResult unchanged(NasData data) {
  if (!data) return {std::nullopt, cipint::Ok};
  return {copyOf(data), cipint::Ok};
}

uint32_t bearerOf(const cipint::NasEncDecReq& req) { return static_cast<uint32_t>(req.bearerid()); }

// The checks that ciphering and integrity share, in order.
base::Status checkInputs(std::span<const uint8_t> key, const char* keyName, uint32_t bearer, uint8_t direction,
                         NasData data) {
  if (key.size() != 16) return base::Failf("Size of {}[{}] != 16 bytes)", keyName, key.size());
  if (bearer >= 32) return base::Failf("Bearer is beyond 5 bits");
  if (direction > 1) return base::Failf("Direction is beyond 1 bits");
  if (!data) return base::Failf("Nas Payload is nil");
  if (data->size() > std::numeric_limits<uint32_t>::max() / 8) return base::Failf("Nas Payload is too long");
  return base::Ok();
}

// The keys of a request decoded from their texts, kept per thread for the
// last two texts (a session's integrity and ciphering keys): each PDU under
// the same keys then compares the texts instead of decoding them again. The
// copies are wiped when replaced and when the thread ends.
class KeyTexts {
 public:
  const std::vector<uint8_t>& Get(std::string_view text) {
    for (int i = 0; i < 2; ++i) {
      if (slot_[i].used && slot_[i].text == text) {
        last_ = i;
        return slot_[i].bytes;
      }
    }
    const int i = 1 - last_;  // the one not used last gives way
    Slot& s = slot_[i];
    s.Wipe();
    s.text.assign(text);
    s.bytes = decodeKeyText(text);
    s.used = true;
    last_ = i;
    return s.bytes;
  }
  ~KeyTexts() {
    for (auto& s : slot_) s.Wipe();
  }

 private:
  struct Slot {
    std::string text;
    std::vector<uint8_t> bytes;
    bool used = false;
    void Wipe() {
      if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
      if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
      text.clear();
      bytes.clear();
      used = false;
    }
  };
  Slot slot_[2];
  int last_ = 1;
};

thread_local KeyTexts t_keyTexts;

struct TraceScope {
  const char* name;
  explicit TraceScope(const char* n) : name(n) { logger::Tracef("Enterning {}", name); }
  ~TraceScope() { logger::Tracef("Exiting {}", name); }
};

}  // namespace

std::vector<uint8_t> decodeKeyText(std::string_view text) {
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = nib(text[i]), lo = nib(text[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

namespace {

// Ciphers `data` into `out` (as long as `data`; the same memory is fine).
base::Status encryptInto(int32_t algorithm, std::span<const uint8_t> key, uint32_t count, uint32_t bearer,
                         uint8_t direction, NasData data, std::span<uint8_t> out) {
  if (auto ok = checkInputs(key, "KnasEnc", bearer, direction, data); !ok) return base::Fail(ok.error());
  switch (algorithm) {
    case cipint::NEA1: {
      if (out.data() != data->data()) std::copy(data->begin(), data->end(), out.begin());
      return snow3g::Encrypt(key, count, bearer, direction, out, static_cast<uint32_t>(out.size() * 8));
    }
    case cipint::NEA2: {
      std::array<uint8_t, 16> iv{};
      iv[0] = static_cast<uint8_t>(count >> 24);
      iv[1] = static_cast<uint8_t>(count >> 16);
      iv[2] = static_cast<uint8_t>(count >> 8);
      iv[3] = static_cast<uint8_t>(count);
      iv[4] = static_cast<uint8_t>((bearer << 3) | (direction << 2));
      return AesCtrInto(key, iv, *data, out);
    }
    case cipint::NEA3: return base::Failf("NEA3 not implement yet");
    default: return base::Failf("Unknown Algorithm Identity[{}]", algorithm);
  }
}

}  // namespace

base::Result<std::vector<uint8_t>> encrypt(int32_t algorithm, std::span<const uint8_t> key, uint32_t count,
                                           uint32_t bearer, uint8_t direction, NasData data) {
  std::vector<uint8_t> out(data ? data->size() : 0);
  if (auto ok = encryptInto(algorithm, key, count, bearer, direction, data, out); !ok) return base::Fail(ok.error());
  return out;
}

base::Result<std::array<uint8_t, 4>> calculateMAC(int32_t algorithm, std::span<const uint8_t> key, uint32_t count,
                                                  uint32_t bearer, uint8_t direction, NasData message) {
  if (auto ok = checkInputs(key, "KnasInt", bearer, direction, message); !ok) return base::Fail(ok.error());
  switch (algorithm) {
    case cipint::NIA1:
      return snow3g::CalculateMac(key, count, bearer << 27, direction, *message, uint64_t(message->size()) * 8);
    case cipint::NIA2: {
      const std::array<uint8_t, 8> head = {
          static_cast<uint8_t>(count >> 24),
          static_cast<uint8_t>(count >> 16),
          static_cast<uint8_t>(count >> 8),
          static_cast<uint8_t>(count),
          static_cast<uint8_t>((bearer << 3) | (direction << 2)),
          0,
          0,
          0,
      };
      auto tag = AesCmac(key, {head, *message});
      if (!tag) return base::Fail(tag.error());
      return std::array<uint8_t, 4>{(*tag)[0], (*tag)[1], (*tag)[2], (*tag)[3]};
    }
    case cipint::NIA3: return base::Failf("NIA3 not implement yet");
    default: return base::Failf("Unknown Algorithm Identity[{}]", algorithm);
  }
}

NasResult encode(uint8_t direction, NasData data, const cipint::NasEncDecReq& req) {
  TraceScope trace("encode");
  const auto type = req.sechdrtype();
  const Protection p = applies(req);
  // Plain NAS, header types the encoder does not know, and protection that no
  // chosen algorithm carries out: the message goes back as it came.
  if (!p.integrity && !p.ciphering) return unchanged(data);

  // Both stay valid: the second look-up never replaces the slot of the first.
  const auto& intKey = t_keyTexts.Get(req.knasint());
  const auto& encKey = t_keyTexts.Get(req.knasenc());
  const uint32_t count = req.count();

  // The PDU is built in place: header, sequence number, then the message
  // (ciphered or not); the MAC covers what follows the header.
  constexpr std::size_t kSeqAt = kHeaderLen - 1;
  std::vector<uint8_t> pdu(kHeaderLen + (data ? data->size() : 0));
  pdu[0] = kEPD5GMM;
  pdu[1] = static_cast<uint8_t>(type);
  pdu[kSeqAt] = static_cast<uint8_t>(count & 0xFF);
  const auto body = std::span<uint8_t>(pdu).subspan(kHeaderLen);
  if (p.ciphering) {
    auto ciphered = encryptInto(req.encalgo(), encKey, count, bearerOf(req), direction, data, body);
    if (!ciphered) {
      logger::Errorf("Failed to encrypt nas message: {}", ciphered.error());
      return {std::nullopt, cipint::EncryptionFailed};
    }
  } else if (data) {
    std::copy(data->begin(), data->end(), body.begin());
  }

  if (p.integrity) {
    const auto seq = std::span<const uint8_t>(pdu).subspan(kSeqAt);
    auto m = calculateMAC(req.intalgo(), intKey, count, bearerOf(req), direction, seq);
    if (!m) {
      logger::Errorf("Failed to calculate MAC for nas message: {}", m.error());
      return {std::vector<uint8_t>(seq.begin(), seq.end()), cipint::IntegrityFailed};
    }
    std::copy(m->begin(), m->end(), pdu.begin() + 2);
  }
  return {std::move(pdu), cipint::Ok};
}

NasResult decode(uint8_t direction, NasData data, const cipint::NasEncDecReq& req) {
  TraceScope trace("decode");
  const Protection p = applies(req);
  if (!p.integrity && !p.ciphering) return unchanged(data);

  // Nothing can be checked in a PDU that ends before its sequence number.
  if (!data || data->size() < kHeaderLen) {
    logger::Errorf("NAS PDU too short for its security header: {} octets", data ? data->size() : 0);
    return {std::nullopt, cipint::IntegrityFailed};
  }
  const auto& intKey = t_keyTexts.Get(req.knasint());
  const auto& encKey = t_keyTexts.Get(req.knasenc());
  const uint32_t count = req.count();

  if (p.integrity) {
    auto m = calculateMAC(req.intalgo(), intKey, count, bearerOf(req), direction, data->subspan(6));
    if (!m) {
      logger::Errorf("Failed to calculate MAC for nas message: {}", m.error());
      return {std::nullopt, cipint::IntegrityFailed};
    }
    const auto received = data->subspan(2, 4);
    if (CRYPTO_memcmp(m->data(), received.data(), 4) != 0) {
      logger::Errorf("NAS MAC verification failed(0x{} != 0x{})", base::Hex(m->data(), 4),
                     base::Hex(received.data(), 4));
      return {std::nullopt, cipint::IntegrityFailed};
    }
  }

  const auto payload = data->subspan(kHeaderLen);
  if (!p.ciphering) return {std::vector<uint8_t>(payload.begin(), payload.end()), cipint::Ok};
  auto plain = encrypt(req.encalgo(), encKey, count, bearerOf(req), direction, payload);
  if (!plain) {
    logger::Errorf("Failed to encrypt nas message: {}", plain.error());
    return {std::nullopt, cipint::EncryptionFailed};
  }
  return {std::move(*plain), cipint::Ok};
}

NasResult NasEncodeDecode(const cipint::NasEncDecReq* request, common::TalcCipIntMsgType operation, NasData data) {
  TraceScope trace("NasEncodeDecode");
  if (logger::IsEnabled(logger::DebugLevel)) logger::Debugf("NasEncodeDecode: msgtype:{}", common::S(operation));
  if (request == nullptr) {
    logger::Error("NasEncodeDecode: no request");
    return {std::nullopt, cipint::EncryptionFailed};
  }
  switch (operation) {
    case common::TalcCipIntMsgType::CipIntMsgTypeEncUL: return encode(0, data, *request);
    case common::TalcCipIntMsgType::CipIntMsgTypeEncDL: return encode(1, data, *request);
    case common::TalcCipIntMsgType::CipIntMsgTypeDecUL: return decode(0, data, *request);
    case common::TalcCipIntMsgType::CipIntMsgTypeDECDL: return decode(1, data, *request);
    default:
      logger::Errorf("NasEncodeDecode. Unsupported message type:{}", common::S(operation));
      return {std::nullopt, cipint::EncryptionFailed};
  }
}

}  // namespace talc::crypto
