#define HOSTLINK_PLUGIN_IMPL
#include "hostlink/include/hostlink_plugin.h"

#include <memory>
#include <string>

#include "hostlink/windows_version.h"
#include "quill/method_channel.h"

namespace hostlink {
namespace {

class HostlinkPlugin : public quill::Plugin {
 public:
  static void RegisterWithRegistrar(quill::PluginRegistrar* registrar) {
    auto channel = std::make_unique<quill::MethodChannel>(registrar->messenger(), "hostlink",
                                                          &quill::StandardMethodCodec::GetInstance());
    auto plugin = std::make_unique<HostlinkPlugin>();
    HostlinkPlugin* raw = plugin.get();
    channel->SetMethodCallHandler([raw](const quill::MethodCall& call, std::unique_ptr<quill::MethodResult> result) {
      raw->OnMethodCall(call, std::move(result));
    });
    registrar->AddPlugin(std::move(plugin));
  }

  void OnMethodCall(const quill::MethodCall& call, std::unique_ptr<quill::MethodResult> result) {
    if (call.method != "getPlatformVersion") {
      result->NotImplemented();
      return;
    }
    std::string version = "Windows ";
    if (IsWindowsVersionOrGreater(10, 0, 0))
      version += "10+";
    else if (IsWindowsVersionOrGreater(6, 2, 0))
      version += "8";
    else if (IsWindowsVersionOrGreater(6, 1, 0))
      version += "7";
    result->Success(quill::EncodableValue(version));
  }
};

}  // namespace
}  // namespace hostlink

void HostlinkPluginRegisterWithRegistrar(QuillDesktopPluginRegistrarRef registrar) {
  hostlink::HostlinkPlugin::RegisterWithRegistrar(quill::PluginRegistrar::FromHandle(registrar));
}
