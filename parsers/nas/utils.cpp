#include "parsers/nas/utils.h"

#include "common/base/gofmt.h"
#include "common/utils/logger/log.h"
#include "parsers/nas/codec.h"

namespace nas {

const std::array<uint8_t, 9> numbitsMask = {0, 1, 3, 7, 15, 31, 63, 127, 255};

namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string HexDump(std::span<const uint8_t> in) { return GetStringFromBytes(in); }

}  // namespace

bool GetPosBitAsBool(uint8_t b, unsigned pos) {
  if (pos >= 8) return false;
  return ((b >> pos) & 1) != 0;
}

uint8_t GetReverseHalfByte(uint8_t b, bool maskF) {
  uint8_t hi = b >> 4, lo = b & 0x0F;
  if (maskF && hi == 0x0F) hi = 0;
  return static_cast<uint8_t>((lo << 4) | hi);
}

std::vector<uint8_t> GetReverseOfBytes(std::span<const uint8_t> in, bool maskF) {
  NAS_TRACE_ENTER("utils", "GetReverseOfBytes");
  if (logger::IsEnabled(logger::DebugLevel)) logger::Debugf("GetReverseOfBytes. Before:{}", HexDump(in));
  std::vector<uint8_t> out(in.size());
  for (size_t i = 0; i < in.size(); ++i) out[i] = GetReverseHalfByte(in[i], maskF);
  if (logger::IsEnabled(logger::DebugLevel)) logger::Debugf("GetReverseOfBytes. After:{}", HexDump(out));
  return out;
}

std::string GetStringFromBytes(std::span<const uint8_t> in) {
  // The text may be an authentication parameter (RES*, RAND): never logged.
  return base::Hex(in.data(), in.size());
}

uint16_t ConvertBytesToU16(std::span<const uint8_t> in) { return static_cast<uint16_t>((in[0] << 8) | in[1]); }

std::vector<uint8_t> HexToBytes(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = HexVal(text[i]), lo = HexVal(text[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<uint8_t>((hi << 4) | lo));
  }
  return out;
}

std::vector<uint8_t> ConvertPlmnIDStrToBytes(std::string_view plmn) {
  NAS_TRACE_ENTER("utils", "ConvertPlmnIDStrToBytes");
  logger::Debugf("PLMN ID:{}", plmn);
  auto b = HexToBytes(plmn);
  if (b.size() < 3) return {};
  std::vector<uint8_t> out = {
      GetReverseHalfByte(b[0], false),
      static_cast<uint8_t>(((b[2] & 0x0F) << 4) | (b[1] >> 4)),
      static_cast<uint8_t>((b[2] & 0xF0) | (b[1] & 0x0F)),
  };
  if (logger::IsEnabled(logger::DebugLevel)) logger::Debugf("{}", HexDump(out));
  return out;
}

std::string ConvertPlmnIDBytesToStr(std::span<const uint8_t> o) {
  NAS_TRACE_ENTER("utils", "ConvertPlmnIDBytesToStr");
  if (o.size() < 3) {
    logger::Errorf("ConvertPlmnIDBytesToStr. Length is less:{}", o.size());
    return "";
  }
  const uint8_t x[3] = {
      GetReverseHalfByte(o[0], false),
      static_cast<uint8_t>(((o[1] & 0x0F) << 4) | (o[2] & 0x0F)),
      static_cast<uint8_t>((o[2] & 0xF0) | (o[1] >> 4)),
  };
  return GetStringFromBytes(x);
}

std::string ConvertDnnToNasFormat(std::string_view dnn) {
  std::string out;
  for (const auto& label : SplitString(dnn, '.')) {
    out.push_back(static_cast<char>(static_cast<uint8_t>(label.size())));
    out += label;
  }
  return out;
}

std::vector<std::string> SplitString(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + 1;
  }
}

std::string ConvertMobileIdInNasFormat(std::string_view nai) {
  // Matches of "(userid.+)|[0-9]+", left to right; "." stops at a line end.
  std::vector<std::string_view> m;
  size_t i = 0;
  while (i < nai.size() && m.size() < 4) {
    if (nai.substr(i).starts_with("userid") && i + 6 < nai.size() && nai[i + 6] != '\n') {
      size_t e = i + 6;
      while (e < nai.size() && nai[e] != '\n') ++e;
      m.push_back(nai.substr(i, e - i));
      i = e;
    } else if (nai[i] >= '0' && nai[i] <= '9') {
      size_t e = i;
      while (e < nai.size() && nai[e] >= '0' && nai[e] <= '9') ++e;
      m.push_back(nai.substr(i, e - i));
      i = e;
    } else {
      ++i;
    }
  }
  if (m.size() < 4) return "";
  size_t at = nai.find('@');
  if (at == std::string_view::npos) return "";
  std::string_view user = m[3].substr(0, m[3].find('@'));
  if (user.size() < 6) return "";
  user.remove_prefix(6);
  std::string_view realm = nai.substr(at + 1);
  realm = realm.substr(0, realm.find('@'));
  return fmt::format("suci-{}-{}-{}-{}-0-{}", m[0], realm, m[1], m[2], user);
}

std::string ConvertMobileIdInOpenApiFormat(std::string_view d) {
  if (!d.empty() && d.back() == 'f') d.remove_suffix(1);
  if (d.size() < 14) return "";
  int k1 = HexVal(d[12]), k2 = HexVal(d[13]);
  if (k1 < 0 || k2 < 0) return "";
  std::string_view mnc = d.substr(3, 3);
  // The filler of a two-digit MNC is no digit of the MNC.
  if (mnc.front() == 'f' || mnc.front() == 'F') mnc.remove_prefix(1);
  std::string_view ri = d.substr(6, 4);
  while (!ri.empty() && (ri.front() == 'f' || ri.front() == 'F')) ri.remove_prefix(1);
  while (!ri.empty() && (ri.back() == 'f' || ri.back() == 'F')) ri.remove_suffix(1);
  return fmt::format("suci-0-{}-{}-{}-{}-{}-{}", d.substr(0, 3), mnc, ri, d.substr(11, 1), k1 * 16 + k2, d.substr(14));
}

std::string EncodeMobileIdInNasFormat(const std::vector<std::string>& p) {
  if (p.size() != 8) return "";
  if (p[4].size() > 4) return "";
  std::string mnc = p[3].size() == 2 ? "F" + p[3] : p[3];
  std::string ri = std::string(4 - p[4].size(), 'F') + p[4];
  auto pad2 = [](const std::string& s) { return s.size() < 2 ? std::string(2 - s.size(), '0') + s : s; };
  std::string out = p[7];
  if (out.size() % 2 == 1) out += 'F';
  return p[2] + mnc + ri + pad2(p[5]) + pad2(p[6]) + out;
}

}  // namespace nas
