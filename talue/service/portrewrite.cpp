/*
 * Gives each "port" setting in a configuration text a fresh random port and carries it down to the
 * "port_nat_t" lines below it. UpdateStrongswanConfFile reads the file, hands its text to
 * RewritePorts and writes the result back only when a setting matched. RewritePorts parses line by
 * line, asks getNewPort for a port and puts the line together again with Render. Draws come from
 * one process-wide source that SetPortDraw can replace; a single mutex guards both the swap and
 * each draw.
 */
#include "talue/service/portrewrite.h"

#include <charconv>
#include <cstdio>
#include <mutex>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "common/utils/logger/log.h"
#include "platform/fs.h"
#include "platform/services/services.h"

namespace talue {

namespace {

std::mutex g_draw_mu;
std::function<int()> g_draw;

// One generator for the process, seeded once.
int ProcessDraw() {
  static std::mt19937 gen{std::random_device{}()};
  // Both ends are inclusive: the upper one is 59999 - 45000 = 14999, so a draw of 0 gives port
  // 45000 and 14999 gives 59999.
  static std::uniform_int_distribution<int> dist(0, kMaxIkePort - kMinIkePort);
  return dist(gen);
}

int Draw() {
  // Held through the draw because the generator's state is shared. An installed function must not
  // call SetPortDraw, which takes the same non-recursive mutex.
  std::lock_guard lk(g_draw_mu);
  return g_draw ? g_draw() : ProcessDraw();
}

std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// A line split into its parts: indentation, setting name, value, trailing
// comment (from "#") and a carriage return at its end.
struct Setting {
  std::string indent, name, value, comment;
  bool cr = false;
};

// Only a line with "=" whose name part is not a comment is a setting.
bool ParseSetting(std::string line, Setting& out) {
  // Taken off first, or it would end up inside the comment instead of in its own flag.
  if (!line.empty() && line.back() == '\r') {
    out.cr = true;
    line.pop_back();
  }
  auto eq = line.find('=');
  if (eq == std::string::npos) return false;
  auto first = line.find_first_not_of(" \t");
  if (first == std::string::npos || first >= eq) return false;
  if (line[first] == '#') return false;
  out.indent = line.substr(0, first);
  out.name = std::string(Trim(std::string_view(line).substr(first, eq - first)));
  std::string rest = line.substr(eq + 1);
  auto hash = rest.find('#');
  if (hash != std::string::npos) {
    out.comment = rest.substr(hash);
    rest.resize(hash);
  }
  out.value = std::string(Trim(rest));
  return true;
}

// Spacing is made uniform: "port=500   #x" with 45042 becomes "port = 45042 #x".
std::string Render(const Setting& s, int value) {
  std::string out = s.indent + s.name + " = " + std::to_string(value);
  if (!s.comment.empty()) out += " " + s.comment;
  if (s.cr) out += '\r';
  return out;
}

}  // namespace

void SetPortDraw(std::function<int()> draw) {
  std::lock_guard lk(g_draw_mu);
  g_draw = std::move(draw);
}

int getNewPort(const std::string& line) {
  int current = 0;
  auto eq = line.find('=');
  if (eq != std::string::npos) {
    std::string piece = line.substr(eq + 1);
    if (auto next = piece.find('='); next != std::string::npos) piece.resize(next);
    if (auto hash = piece.find('#'); hash != std::string::npos) piece.resize(hash);
    auto v = Trim(piece);
    int parsed = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), parsed);
    // The whole piece must be a number: "500x" leaves current at 0, which no port in the range
    // equals.
    if (ec == std::errc() && p == v.data() + v.size()) current = parsed;
  }
  fmt::print("getNewPort:Curren Port {}\n", current);
  int port = current;
  while (port == current) port = kMinIkePort + Draw();
  fmt::print("getNewPort: Setting New Port {}\n", port);
  std::fflush(stdout);
  return port;
}

PortRewrite RewritePorts(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) {
      // The piece after the last newline is kept even when empty, so the join below restores a
      // final newline.
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  PortRewrite out;
  int lastPort = 0;
  for (auto& line : lines) {
    fmt::print("{}\n", line);
    Setting s;
    if (!ParseSetting(line, s)) continue;
    if (s.name == "port") {
      lastPort = getNewPort(line);
      line = Render(s, lastPort);
      out.changed = true;
    } else if (s.name == "port_nat_t") {
      line = Render(s, lastPort);
      out.changed = true;
    }
  }
  std::fflush(stdout);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.text += '\n';
    out.text += lines[i];
  }
  return out;
}

void UpdateStrongswanConfFile(const std::string& path) {
  logger::Infof("UpdateStrongswanConfFile: Updating port in Strongswan.conf file [{}]", path);
  auto data = platform::ReadFile(path);
  if (!data) {
    logger::Errorf("UpdateStrongswanConfFile: err = [{}]", data.error());
    return;
  }
  PortRewrite r = RewritePorts(*data);
  if (!r.changed) return;
  mode_t mode = 0644;
  // The mode is handed on because the write puts a new file in place; 0644 serves only when the
  // stat fails.
  if (auto st = platform::StatFile(path); st) mode = st->mode & 07777;
  if (auto st = platform::WriteFileAtomic(path, r.text, mode); !st) {
    logger::Log(logger::FatalLevel, fmt::format("UpdateStrongswanConfFile: write {}: {}", path, st.error()));
    platform::services::Exit(1);
  }
}

}  // namespace talue
