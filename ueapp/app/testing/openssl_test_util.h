// Test helpers: expected keys computed by the openssl program, never by the
// project's own KDF.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "common/base/gofmt.h"
#include "platform/process.h"
#include "ueapp/app/secctxt.h"

namespace app::testing {

inline std::string Hex(const std::string& text) { return base::Hex(text.data(), text.size()); }
inline KeyBytes Unhex(const std::string& s) { return base::Unhex(s).value(); }

// HMAC-SHA-256 by the openssl program: key and data as hexadecimal text.
inline std::string OpensslHmac(const std::string& keyHex, const std::string& dataHex) {
  KeyBytes data = base::Unhex(dataHex).value();
  platform::RunOptions opts;
  opts.stdin_data.assign(data.begin(), data.end());
  auto r = platform::Run("openssl", {"mac", "-digest", "SHA256", "-macopt", "hexkey:" + keyHex, "HMAC"}, opts);
  EXPECT_TRUE(r.has_value());
  if (!r) return "";
  EXPECT_EQ(r->exit_code, 0) << r->err;
  std::string out = r->out;
  out.erase(std::remove_if(out.begin(), out.end(), [](char c) { return c == '\n' || c == '\r'; }), out.end());
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace app::testing
