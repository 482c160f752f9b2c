#include "hostlink/windows_version.h"

#include <charconv>
#include <string>
#include <tuple>

#include "platform/registry.h"

namespace hostlink {

WindowsVersion GetWindowsVersion() {
  namespace reg = platform::registry;
  WindowsVersion v;
  auto major = reg::GetDword(kCurrentVersionKey, "CurrentMajorVersionNumber");
  auto minor = reg::GetDword(kCurrentVersionKey, "CurrentMinorVersionNumber");
  if (major && minor) {
    v.major = *major;
    v.minor = *minor;
  } else if (auto text = reg::GetString(kCurrentVersionKey, "CurrentVersion"); text) {
    // "6.1": major and minor of the releases before Windows 10.
    const std::string& s = *text;
    auto dot = s.find('.');
    unsigned ma = 0, mi = 0;
    auto r1 = std::from_chars(s.data(), s.data() + (dot == std::string::npos ? s.size() : dot), ma);
    bool ok = r1.ec == std::errc() && dot != std::string::npos &&
              std::from_chars(s.data() + dot + 1, s.data() + s.size(), mi).ec == std::errc();
    if (ok) {
      v.major = ma;
      v.minor = mi;
    }
  }
  if (auto sp = reg::GetDword(kCurrentVersionKey, "ServicePackMajor"); sp) v.service_pack_major = *sp;
  return v;
}

bool IsWindowsVersionOrGreater(unsigned major, unsigned minor, unsigned service_pack_major) {
  WindowsVersion v = GetWindowsVersion();
  return std::tie(v.major, v.minor, v.service_pack_major) >= std::tie(major, minor, service_pack_major);
}

}  // namespace hostlink
