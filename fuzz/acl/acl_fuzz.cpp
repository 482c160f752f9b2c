// Arbitrary texts into the access lists: adds to both lists and the trust
// paths, exact-key deletes, the membership queries and the address-family
// test. No crash, and every stored key is an address as given or a network
// in canonical form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/utils/logger/log.h"
#include "ueapp/common/acl.h"

namespace {

void CheckKeys(common::AccessControl& ac, bool allow) {
  for (const auto& key : ac.GetIPs(allow)) {
    if (common::ParseIP(key)) continue;
    auto n = common::ParseCIDR(key);
    if (!n || common::IPNetString(*n, true) != key) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    logger::SetLevel(logger::PanicLevel);
    return true;
  }();
  (void)quiet;
  // Texts separated by newlines.
  std::vector<std::string> texts;
  std::string cur;
  for (size_t i = 0; i < size; i++) {
    if (data[i] == '\n') {
      texts.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  texts.push_back(cur);
  common::AccessControl ac;
  int calls = 0;
  ac.WithAclHandler([&](bool) {
    calls++;
    return base::Ok();
  });
  ac.WithVpnConnected(size % 2 == 0);
  std::vector<std::string> half(texts.begin(), texts.begin() + texts.size() / 2);
  std::vector<std::string> rest(texts.begin() + texts.size() / 2, texts.end());
  ac.WithIP(false, "", half).WithIP(true, texts.empty() ? "" : texts[0], rest).WithTrustPathsIP("", texts);
  for (const auto& t : texts) {
    (void)ac.IsIPAllowed(t);
    (void)ac.IsIPDenied(t);
    (void)ac.IsIPTrustPaths(t);
    base::IgnoreError(common::IsIPv6(t), "the fuzzer looks for crashes, not for answers");
    (void)common::IsPrivateIP(t);
  }
  CheckKeys(ac, true);
  CheckKeys(ac, false);
  ac.MarkDel(true, texts);
  ac.HardDelIPs(true, texts);
  ac.HardDelIPs(false, half);
  ac.WithoutTrustPathsIPs(texts);
  base::IgnoreError(ac.Error(), "only a crash or a sanitizer report counts here, not what the lists hold");
  (void)ac.String();
  base::IgnoreError(ac.Marshal(size % 3 == 0), "only a crash or a sanitizer report counts here, not what the lists hold");
  return 0;
}
