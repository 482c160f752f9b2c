// The engine's own plug-ins: the device identifier and opening URLs. Each has
// a plain registration function taking the registrar of its name.
#pragma once

#include "quill/plugin_registrar.h"

inline constexpr const char* kDeviceIdChannel = "quill.plugins/device_id";
inline constexpr const char* kUrlLauncherChannel = "quill.plugins/url_launcher";

extern "C" {
// Channel "quill.plugins/device_id": "getDeviceId" answers the machine's identifier.
void DeviceIdPluginRegisterWithRegistrar(QuillDesktopPluginRegistrarRef registrar);
// Channel "quill.plugins/url_launcher": "canLaunch" and "launch", each with the
// argument map {"url": text}, answer a boolean. Links open through
// QDesktopServices, so a handler installed with QDesktopServices::setUrlHandler
// receives them.
void UrlLauncherPluginRegisterWithRegistrar(QuillDesktopPluginRegistrarRef registrar);
}
