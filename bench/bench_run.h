// Commands a benchmark runs around its measurement (the `ip` lines that build
// its network). A set-up command that cannot start or exits non-zero ends the
// benchmark program with the command and its output: figures measured on a
// half-built network would mislead. A clean-up command's failure is printed
// and the run goes on (what it removes may be gone already).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process.h"

namespace benchrun {

inline std::string Line(const std::string& program, const std::vector<std::string>& args) {
  std::string line = program;
  for (const auto& a : args) line += " " + a;
  return line;
}

// Runs a set-up command; its failure ends the program.
inline void MustRun(const std::string& program, const std::vector<std::string>& args,
                    const platform::RunOptions& opts = {}) {
  auto r = platform::Run(program, args, opts);
  if (!r) {
    std::fprintf(stderr, "set-up: %s: %s\n", Line(program, args).c_str(), r.error().Text().c_str());
    std::exit(1);
  }
  if (r->exit_code != 0) {
    std::fprintf(stderr, "set-up: %s: exit %d: %s%s\n", Line(program, args).c_str(), r->exit_code, r->out.c_str(),
                 r->err.c_str());
    std::exit(1);
  }
}

// Runs a clean-up command; its failure is printed.
inline void TryRun(const std::string& program, const std::vector<std::string>& args) {
  auto r = platform::Run(program, args);
  if (!r) {
    std::fprintf(stderr, "clean-up: %s: %s\n", Line(program, args).c_str(), r.error().Text().c_str());
  } else if (r->exit_code != 0) {
    std::fprintf(stderr, "clean-up: %s: exit %d: %s\n", Line(program, args).c_str(), r->exit_code, r->err.c_str());
  }
}

}  // namespace benchrun
