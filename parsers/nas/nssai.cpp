#include "parsers/nas/body.h"

namespace nas {

base::Result<size_t> EncodeNssai(std::span<uint8_t> buf, IEI iei, const std::vector<SNssai>& list) {
  if (list.empty()) return 0;
  Writer w(buf);
  NAS_TRY(w.Put(iei));
  auto lenAt = w.Reserve();
  if (!lenAt) return base::Fail(lenAt.error());
  for (const auto& s : list) NAS_TRY(w.Add(s.Encode(w.Rest(), 0)));
  w.Set(*lenAt, static_cast<uint8_t>(w.Size() - 2));
  return w.Size();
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
