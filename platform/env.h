// The process environment. Code above the platform layer reads environment
// variables only through these.
#pragma once

#include <optional>
#include <string>

namespace platform {

// The value of `name`, or nullopt when it is not set (an empty value is set).
std::optional<std::string> EnvVar(const char* name);

// `name` read as a port number (1..65535); `def` when it is unset, empty or
// anything other than a whole number in that range.
int EnvPort(const char* name, int def);

}  // namespace platform
