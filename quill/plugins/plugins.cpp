#include "quill/plugins/plugins.h"

#include <QDesktopServices>
#include <QSysInfo>
#include <QUrl>

#include "quill/method_channel.h"

namespace quill {
namespace {

const std::string* UrlArgument(const MethodCall& call) {
  if (auto* s = std::get_if<std::string>(&call.arguments)) return s;
  if (auto* m = std::get_if<EncodableMap>(&call.arguments)) {
    auto it = m->find(EncodableValue("url"));
    if (it != m->end()) return std::get_if<std::string>(&it->second);
  }
  return nullptr;
}

class DeviceIdPlugin : public Plugin {
 public:
  static void Register(PluginRegistrar* registrar) {
    auto channel = std::make_unique<MethodChannel>(registrar->messenger(), kDeviceIdChannel);
    channel->SetMethodCallHandler([](const MethodCall& call, std::unique_ptr<MethodResult> result) {
      if (call.method != "getDeviceId") {
        result->NotImplemented();
        return;
      }
      QByteArray id = QSysInfo::machineUniqueId();
      if (id.isEmpty()) {
        result->Error("UNAVAILABLE", "the machine has no identifier");
        return;
      }
      result->Success(EncodableValue(id.toStdString()));
    });
    registrar->AddPlugin(std::make_unique<DeviceIdPlugin>());
  }
};

class UrlLauncherPlugin : public Plugin {
 public:
  static void Register(PluginRegistrar* registrar) {
    auto channel = std::make_unique<MethodChannel>(registrar->messenger(), kUrlLauncherChannel);
    channel->SetMethodCallHandler([](const MethodCall& call, std::unique_ptr<MethodResult> result) {
      if (call.method != "canLaunch" && call.method != "launch") {
        result->NotImplemented();
        return;
      }
      const std::string* url = UrlArgument(call);
      if (!url) {
        result->Error("ARGUMENT_ERROR", "no url given");
        return;
      }
      QUrl u(QString::fromStdString(*url), QUrl::StrictMode);
      bool openable = u.isValid() && !u.scheme().isEmpty();
      if (call.method == "canLaunch") {
        result->Success(EncodableValue(openable));
        return;
      }
      result->Success(EncodableValue(openable && QDesktopServices::openUrl(u)));
    });
    registrar->AddPlugin(std::make_unique<UrlLauncherPlugin>());
  }
};

}  // namespace
}  // namespace quill

void DeviceIdPluginRegisterWithRegistrar(QuillDesktopPluginRegistrarRef registrar) {
  quill::DeviceIdPlugin::Register(quill::PluginRegistrar::FromHandle(registrar));
}

void UrlLauncherPluginRegisterWithRegistrar(QuillDesktopPluginRegistrarRef registrar) {
  quill::UrlLauncherPlugin::Register(quill::PluginRegistrar::FromHandle(registrar));
}
