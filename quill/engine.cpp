#include "quill/engine.h"

#include <QCoreApplication>
#include <QLibrary>
#include <QMetaObject>

namespace quill {

PluginRegistrar::~PluginRegistrar() = default;

EngineProject EngineProject::ForProgramDir(const std::string& program_dir) {
  std::string data = program_dir + "/data";
  EngineProject p;
  p.assets_path = data + "/quill_assets";
  p.icu_data_path = data + "/icudtl.dat";
  p.aot_library_path = data + "/app.so";
  return p;
}

Engine::Engine(EngineProject project) : project_(std::move(project)) {}

Engine::~Engine() {
  *alive_ = false;
  // Plug-ins go before the channels they serve. The UI code library stays
  // loaded: objects it made may outlive the engine until the process ends.
  registrars_.clear();
}

base::Status Engine::Run() {
  if (library_) return base::Failf("engine already running");
  auto lib = std::make_unique<QLibrary>(QString::fromStdString(project_.aot_library_path));
  if (!lib->load()) return base::Failf("cannot load the UI code library: {}", lib->errorString().toStdString());
  auto main = reinterpret_cast<QuillAppMainFn>(lib->resolve(kQuillAppMainSymbol));
  if (!main) return base::Failf("the UI code library has no entry point {}", kQuillAppMainSymbol);
  library_ = std::move(lib);
  std::weak_ptr<bool> alive = alive_;
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [this, alive, main] {
        auto a = alive.lock();
        if (!a || !*a) return;
        entry_status_ = main(handle());
      },
      Qt::QueuedConnection);
  return {};
}

PluginRegistrar* Engine::GetRegistrarForPlugin(const std::string& plugin_name) {
  auto& slot = registrars_[plugin_name];
  if (!slot) slot = std::make_unique<PluginRegistrar>(plugin_name, messenger());
  return slot.get();
}

std::optional<std::chrono::nanoseconds> Engine::ProcessTasks() {
  // The engine's tasks are events of the Qt loop that serves the window, so
  // they run between window events; nothing is left waiting here.
  return std::nullopt;
}

void Engine::ReloadSystemFonts() {
  // Qt re-reads the system fonts and redraws the view on its own.
}

ViewController::ViewController(int width, int height, const EngineProject& project) {
  auto engine = std::make_unique<Engine>(project);
  auto* view = new QWidget();
  view->resize(width, height);
  engine->SetView(view);
  if (auto st = engine->Run(); !st) {
    error_ = st.error();
    delete view;
    return;
  }
  engine_ = std::move(engine);
  view_ = view;
}

ViewController::~ViewController() {
  engine_.reset();
  delete view_.data();
}

}  // namespace quill
