// The IKE daemon's port rewrite: at every service start the "port" setting
// of the daemon's strongswan.conf gets a new random IKE port and
// "port_nat_t" follows it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace talue {

inline constexpr int kMinIkePort = 45000;
inline constexpr int kMaxIkePort = 59999;

// Rewrites the "port" and "port_nat_t" lines of the file at `path`:
//   - only a line whose setting name (the text before "=", trimmed) is
//     exactly "port" or "port_nat_t" changes; comments, other keys and lines
//     without "=" stay as they are;
//   - "port" gets a new random port in [45000, 59999] that differs from its
//     old value, "port_nat_t" the last port chosen above it (0 when none);
//   - a changed line keeps its indentation, its trailing comment and a
//     carriage return at its end.
// The file is written once, after the walk, by temporary file and rename,
// keeping its mode. An unreadable file is logged and left alone; a failed
// write is fatal: the process ends with status 1.
void UpdateStrongswanConfFile(const std::string& path);

// The new port for one "port" line: a random port in [45000, 59999] that
// differs from the line's current value (the text after the first "=",
// before a comment, as a decimal integer; 0 when it is none).
int getNewPort(const std::string& line);

// The generator getNewPort draws from (tests): `draw` returns an integer in
// [0, 15000). nullptr restores the process generator, seeded once.
void SetPortDraw(std::function<int()> draw);

// The result of the walk over a file's text, without writing it (tests and
// UpdateStrongswanConfFile): the new text and whether any line changed.
struct PortRewrite {
  std::string text;
  bool changed = false;
};
PortRewrite RewritePorts(const std::string& text);

}  // namespace talue
