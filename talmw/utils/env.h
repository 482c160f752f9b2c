// Settings from environment variables, with defaults. Each reader logs the
// variable's name (never its value) and when it falls back to the default.
#pragma once

#include <cstdint>
#include <string>

namespace mwutils {

// Unsigned decimal 0..4294967295; otherwise `def` cut to its low 32 bits.
uint32_t GetEnvInt(const std::string& name, int64_t def);
// A decimal floating-point number (exponent allowed); otherwise `def`.
double GetEnvFloat64(const std::string& name, double def);
// Any text, the empty text included; `def` only when unset.
std::string GetEnvString(const std::string& name, const std::string& def);
// 1 t T TRUE true True / 0 f F FALSE false False; otherwise `def`.
bool GetEnvBool(const std::string& name, bool def);

}  // namespace mwutils
