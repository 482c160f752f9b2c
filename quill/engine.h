// The UI engine: loads the UI code library, runs its entry point on the Qt
// event loop, and carries the channels between the host program and the UI.
#pragma once

#include <QPointer>
#include <QWidget>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "quill/messenger.h"
#include "quill/plugin_registrar.h"

class QLibrary;

namespace quill {

class Engine;

// What an engine is started with. All paths lie in the project folder "data"
// beside the program.
struct EngineProject {
  std::string assets_path;
  std::string icu_data_path;
  std::string aot_library_path;  // the UI code library
  std::vector<std::string> dart_entrypoint_arguments;

  // The standard layout below `program_dir`: data/quill_assets, data/icudtl.dat, data/app.so.
  static EngineProject ForProgramDir(const std::string& program_dir);
};

}  // namespace quill

// The entry point every UI code library exports. It runs once on the event
// loop after the engine has started; returns 0 on success.
extern "C" {
typedef struct QuillEngine* QuillEngineRef;
typedef int (*QuillAppMainFn)(QuillEngineRef engine);
}
inline constexpr const char* kQuillAppMainSymbol = "QuillAppMain";

namespace quill {

class Engine {
 public:
  // An engine without UI code: channels and plug-ins only (used by tests and
  // by ViewController before it loads the library).
  explicit Engine(EngineProject project = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Loads the UI code library and schedules its entry point on the event
  // loop. Fails when the library or its entry point cannot be found.
  base::Status Run();

  const EngineProject& project() const { return project_; }
  BinaryMessenger* messenger() { return pair_.host(); }   // the host program's end
  BinaryMessenger* ui_messenger() { return pair_.ui(); }  // the UI code's end

  // The registrar of a plug-in name, made at first use and owned by the engine.
  PluginRegistrar* GetRegistrarForPlugin(const std::string& plugin_name);

  // The widget the UI code draws into (set by the view controller).
  QWidget* view() const { return view_; }
  void SetView(QWidget* view) { view_ = view; }

  // Runs the engine's due tasks and tells how long until the next one (none: no task).
  std::optional<std::chrono::nanoseconds> ProcessTasks();
  void ReloadSystemFonts();
  // The exit status of the entry point once it has run.
  std::optional<int> entry_status() const { return entry_status_; }

  QuillEngineRef handle() { return reinterpret_cast<QuillEngineRef>(this); }
  static Engine* FromHandle(QuillEngineRef h) { return reinterpret_cast<Engine*>(h); }

 private:
  EngineProject project_;
  MessengerPair pair_;
  std::map<std::string, std::unique_ptr<PluginRegistrar>> registrars_;
  std::unique_ptr<QLibrary> library_;
  QPointer<QWidget> view_;
  std::optional<int> entry_status_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Owns an engine and its view of a given size.
class ViewController {
 public:
  ViewController(int width, int height, const EngineProject& project);
  ~ViewController();
  // Null when the engine could not be started.
  Engine* engine() const { return engine_.get(); }
  // Null when there is no engine.
  QWidget* view() const { return view_; }
  const base::Error& error() const { return error_; }

 private:
  std::unique_ptr<Engine> engine_;
  QPointer<QWidget> view_;
  base::Error error_;
};

}  // namespace quill
