#include "parsers/nas/body.h"

namespace nas {

base::Status EncodeNssai(Writer& w, IEI iei, const std::vector<SNssai>& list, const char* failText) {
  if (list.empty()) return {};
  auto fail = [failText](const base::Error&) {
    logger::Error(failText);
    return EncodeFailed();
  };
  if (auto s = w.Put(iei); !s) return fail(s.error());
  auto lenAt = w.Reserve();
  if (!lenAt) return fail(lenAt.error());
  size_t total = 0;
  for (const auto& s : list) {
    auto r = s.Encode(w.Rest(), 0);
    if (!r) return fail(r.error());
    (void)w.Add(r);
    total += *r;
  }
  w.Set(*lenAt, static_cast<uint8_t>(total));
  return {};
}

base::Result<size_t> DecodeNssai(Span* span, std::span<const uint8_t> after, std::vector<SNssai>& list) {
  if (after.empty()) {
    logger::Errorf("SNssai:Decode failed: {}", talerrors::ErrTooShortToParse);
    return TooShort();
  }
  int left = after[0];
  size_t pos = 1;
  while (left > 0) {
    SNssai s;
    auto r = s.Decode(after.subspan(pos));
    if (!r) {
      logger::Errorf("SNssai:Decode failed: {}", r.error());
      LogErrorSpan(span, r.error(), "SNssai:Decode failed");
      return base::Fail(r.error());
    }
    list.push_back(s);
    left -= static_cast<int>(*r);
    pos += *r;
  }
  return pos;
}

}  // namespace nas
