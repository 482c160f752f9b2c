// The loop that serves the window and the engines: Qt's event loop, on which
// the engines' tasks run between window events.
#pragma once

#include <chrono>
#include <optional>
#include <set>

#include "quill/engine.h"

namespace runner {

class EngineLoop {
 public:
  void AddEngine(quill::Engine* engine) { engines_.insert(engine); }
  void RemoveEngine(quill::Engine* engine) { engines_.erase(engine); }
  size_t engine_count() const { return engines_.size(); }
  // Runs until the application quits.
  void RunUntilQuit();
  // Runs the engines' due tasks; the earliest next due time, or none.
  std::optional<std::chrono::steady_clock::time_point> ProcessEngineTasks();

 private:
  std::set<quill::Engine*> engines_;
};

}  // namespace runner
