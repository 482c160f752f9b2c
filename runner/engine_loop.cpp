#include "runner/engine_loop.h"

#include <QApplication>

namespace runner {

void EngineLoop::RunUntilQuit() { QApplication::exec(); }

std::optional<std::chrono::steady_clock::time_point> EngineLoop::ProcessEngineTasks() {
  std::optional<std::chrono::steady_clock::time_point> next;
  auto now = std::chrono::steady_clock::now();
  for (auto* e : engines_) {
    if (auto wait = e->ProcessTasks()) {
      auto due = now + *wait;
      if (!next || due < *next) next = due;
    }
  }
  return next;
}

}  // namespace runner
