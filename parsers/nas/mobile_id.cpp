#include <fmt/ranges.h>

#include "common/utils/logger/log.h"
#include "parsers/nas/codec.h"
#include "parsers/nas/ie_defs.h"
#include "parsers/nas/utils.h"

namespace nas {

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Small decimal number of at most `maxDigits` digits, or -1.
int SmallNumber(std::string_view s, size_t maxDigits) {
  if (s.empty() || s.size() > maxDigits || !AllDigits(s)) return -1;
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c == 'f' || c == 'F') return 0x0F;
  return -1;
}

// Digits two per octet, the earlier in the low nibble, 1111 after an odd last digit.
void PackBcd(std::string_view digits, std::vector<uint8_t>& out) {
  for (size_t i = 0; i < digits.size(); i += 2) {
    uint8_t lo = static_cast<uint8_t>(digits[i] - '0');
    uint8_t hi = i + 1 < digits.size() ? static_cast<uint8_t>(digits[i + 1] - '0') : 0x0F;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
}

// IMSI-based SUCI value in the layout of TS 24.501 9.11.3.4: PLMN identity,
// routing indicator (unused digits 1111 after the used ones), protection
// scheme in the low half-octet, key identifier as a binary octet, scheme
// output (BCD MSIN for the null scheme, octets otherwise).
bool BuildImsiSuci(const std::vector<std::string>& p, std::vector<uint8_t>& v) {
  const std::string &mcc = p[2], &mnc = p[3], &ri = p[4], &out = p[7];
  const int scheme = SmallNumber(p[5], 2), key = SmallNumber(p[6], 3);
  if (mcc.size() != 3 || !AllDigits(mcc) || (mnc.size() != 2 && mnc.size() != 3) || !AllDigits(mnc) || !AllDigits(ri) ||
      scheme < 0 || scheme > 15 || key < 0 || key > 255) {
    return false;
  }
  auto d = [](char c) { return static_cast<uint8_t>(c - '0'); };
  v.push_back(static_cast<uint8_t>(d(mcc[1]) << 4 | d(mcc[0])));
  v.push_back(static_cast<uint8_t>((mnc.size() == 3 ? d(mnc[2]) : 0x0F) << 4 | d(mcc[2])));
  v.push_back(static_cast<uint8_t>(d(mnc[1]) << 4 | d(mnc[0])));
  std::string r = ri + std::string(4 - ri.size(), 'F');
  for (size_t i = 0; i < 4; i += 2) v.push_back(static_cast<uint8_t>(Nibble(r[i + 1]) << 4 | Nibble(r[i])));
  v.push_back(static_cast<uint8_t>(scheme));
  v.push_back(static_cast<uint8_t>(key));
  if (scheme == 0) {
    if (!AllDigits(out)) return false;
    PackBcd(out, v);
  } else {
    auto oct = HexToBytes(out);
    if (oct.size() * 2 != out.size()) return false;
    v.insert(v.end(), oct.begin(), oct.end());
  }
  return true;
}

// The reverse of BuildImsiSuci. Also reads the layout of older encoders that
// put the routing indicator's padding first and the scheme in the high half.
std::string ReadImsiSuci(std::span<const uint8_t> v) {
  if (v.size() < 7) return "";
  std::string mcc = {kHex[v[0] & 0x0F], kHex[v[0] >> 4], kHex[v[1] & 0x0F]};
  std::string mnc = {kHex[v[2] & 0x0F], kHex[v[2] >> 4]};
  if ((v[1] >> 4) != 0x0F) mnc.push_back(kHex[v[1] >> 4]);
  std::string ri = {kHex[v[3] & 0x0F], kHex[v[3] >> 4], kHex[v[4] & 0x0F], kHex[v[4] >> 4]};
  while (!ri.empty() && ri.front() == 'f') ri.erase(ri.begin());
  while (!ri.empty() && ri.back() == 'f') ri.pop_back();
  // Bits 8-5 of the scheme octet are spare; a scheme there was written by an
  // older encoder, which also put the key identifier as two decimal digits and
  // the scheme output as digit text, each octet low nibble first.
  const bool older = (v[5] >> 4) != 0;
  const unsigned scheme = older ? v[5] >> 4 : v[5] & 0x0F;
  unsigned key = v[6];
  std::string out;
  auto rest = v.subspan(7);
  if (scheme == 0 || older) {
    for (uint8_t b : rest) {
      out.push_back(kHex[b & 0x0F]);
      out.push_back(kHex[b >> 4]);
    }
    if (!out.empty() && out.back() == 'f') out.pop_back();
  } else {
    out = GetStringFromBytes(rest);
  }
  if (older) {
    const unsigned d1 = v[6] & 0x0F, d2 = v[6] >> 4;
    key = d1 <= 9 && d2 <= 9 ? d1 * 10 + d2 : d1 * 16 + d2;
  }
  return fmt::format("suci-0-{}-{}-{}-{}-{}-{}", mcc, mnc, ri, scheme, key, out);
}

// The NAI of a NULL-scheme SUCI with routing indicator 0 and key 0
// ("suci-<format>-<realm>-0-0-0-<user>"): realm and user name may hold "-"
// themselves, so they are the texts on either side of the first "-0-0-0-"
// after the format. Empty when the text is not of that form.
std::string NullSchemeNai(const std::string& id) {
  static constexpr std::string_view kPrefix = "suci-";
  static constexpr std::string_view kNullScheme = "-0-0-0-";
  if (id.rfind(kPrefix, 0) != 0) return "";
  const auto fmtEnd = id.find('-', kPrefix.size());
  if (fmtEnd == std::string::npos || fmtEnd == kPrefix.size()) return "";
  const std::string format = id.substr(kPrefix.size(), fmtEnd - kPrefix.size());
  if (format == "0") return "";
  // The realm starts after the format's "-" (an empty realm: the separator
  // follows at once).
  const auto sep = id.find(kNullScheme, fmtEnd + 1);
  if (sep == std::string::npos) return "";
  const std::string realm = id.substr(fmtEnd + 1, sep - fmtEnd - 1);
  const std::string user = id.substr(sep + kNullScheme.size());
  return "type" + format + ".rid0.schid0.userid" + user + "@" + realm;
}

}  // namespace

base::Result<size_t> MobileID::Encode(std::span<uint8_t> buf, IEI iei) const {
  NAS_TRACE("MobileID", "Encode");
  Writer w(buf);
  NAS_TRY(w.PutIei(iei));
  std::vector<uint8_t> value;
  uint8_t typeOctet = IDType & 0x07;
  switch (IDType) {
    case 1: {
      auto p = SplitString(ID, '-');
      if (p.size() == 1) {
        value = GetReverseOfBytes(HexToBytes(ID), false);
      } else if (p[1] == "0") {
        if (EncodeMobileIdInNasFormat(p).empty() || !BuildImsiSuci(p, value)) {
          logger::Errorf("Imsi based suci is not in correct formart:{} ", ID);
          return EncodeFailed();
        }
      } else if (auto nullNai = NullSchemeNai(ID); !nullNai.empty()) {
        value.assign(nullNai.begin(), nullNai.end());
        typeOctet = 0x11;
      } else if (p.size() == 7) {
        std::string nai = "type" + p[1] + ".rid" + p[3] + ".schid" + p[4] + ".userid" + p[6] + "@" + p[2];
        value.assign(nai.begin(), nai.end());
        typeOctet = 0x11;
      } else {
        logger::Errorf("Nai based suci is not in correct formart:{} ", ID);
        return EncodeFailed();
      }
      break;
    }
    case 2:
      value = GetReverseOfBytes(HexToBytes(ID), false);
      typeOctet = 0xF2;
      break;
    case 4: typeOctet = 0xF4; break;
    case 3:
    case 5: {
      logger::Debugf("Original IMEI:{}", ID);
      if (ID.empty() || !AllDigits(ID)) {
        logger::Errorf("IMEI is not in correct format:{}", ID);
        return EncodeFailed();
      }
      const uint8_t first = static_cast<uint8_t>(ID[0] - '0');
      std::string_view rest = std::string_view(ID).substr(1);
      logger::Debugf("Modified IMEI:{} and FirstDigit:{}", rest, first);
      // Odd/even indication (bit 4) from the number of digits.
      typeOctet = static_cast<uint8_t>(first << 4 | (ID.size() % 2 == 1 ? 0x08 : 0) | IDType);
      PackBcd(rest, value);
      break;
    }
    default: break;
  }
  if (value.size() + 1 > 0xFFFF) return EncodeFailed();
  if (logger::IsEnabled(logger::DebugLevel)) {
    // The value octets as a decimal list: "[2 248 57 ...]".
    logger::Debugf("Modified ID:[{}] len : {} ID: {}", fmt::join(value, " "), value.size(), ID);
  }
  NAS_TRY(w.PutU16(static_cast<uint16_t>(value.size() + 1)));
  NAS_TRY(w.Put(typeOctet));
  NAS_TRY(w.PutBytes(value));
  return w.Size();
}

base::Result<size_t> MobileID::Decode(std::span<const uint8_t> data) {
  NAS_TRACE("MobileID", "Decode");
  if (data.size() < 2) {
    logger::Error("MobileID:Decode Failed: Length Id");
    return TooShort();
  }
  const size_t l = ConvertBytesToU16(data);
  logger::Infof("MobileID:Decode. Length of ID:{}", l);
  if (l == 0 || data.size() < l + 2) {
    logger::Error("MobileID:Decode Failed: ID");
    return TooShort();
  }
  const uint8_t typeOctet = data[2];
  auto value = data.subspan(3, l - 1);
  IDType = typeOctet & numbitsMask[3];
  switch (IDType) {
    case 3:
    case 5: {
      std::string digits(1, kHex[typeOctet >> 4]);
      for (uint8_t b : value) {
        digits.push_back(kHex[b & 0x0F]);
        digits.push_back(kHex[b >> 4]);
      }
      // 1111 after an odd last digit is filler, not a digit.
      if (!value.empty() && (value.back() >> 4) == 0x0F) digits.pop_back();
      ID = std::move(digits);
      break;
    }
    case 2: ID = GetStringFromBytes(GetReverseOfBytes(value, false)); break;
    default:
      if (typeOctet & 0x10) {
        ID = ConvertMobileIdInNasFormat(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
      } else {
        ID = ReadImsiSuci(value);
      }
      break;
  }
  logger::Infof("decodeMobileIdentity: mob ID: {} , mob ID Type: {}", ID, IDType);
  return l + 2;
}

}  // namespace nas
