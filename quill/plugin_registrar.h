// Plug-ins of the host program: each is registered through the registrar of
// its name, which owns it until the engine ends.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quill/messenger.h"

// The handle a plug-in library's plain exported registration function takes.
typedef struct QuillDesktopPluginRegistrar* QuillDesktopPluginRegistrarRef;

namespace quill {

class Plugin {
 public:
  virtual ~Plugin() = default;
};

class PluginRegistrar {
 public:
  PluginRegistrar(std::string name, BinaryMessenger* messenger) : name_(std::move(name)), messenger_(messenger) {}
  ~PluginRegistrar();
  const std::string& name() const { return name_; }
  BinaryMessenger* messenger() const { return messenger_; }
  // Takes ownership of the plug-in.
  void AddPlugin(std::unique_ptr<Plugin> plugin) { plugins_.push_back(std::move(plugin)); }

  QuillDesktopPluginRegistrarRef handle() { return reinterpret_cast<QuillDesktopPluginRegistrarRef>(this); }
  static PluginRegistrar* FromHandle(QuillDesktopPluginRegistrarRef h) { return reinterpret_cast<PluginRegistrar*>(h); }

 private:
  std::string name_;
  BinaryMessenger* messenger_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
};

}  // namespace quill
