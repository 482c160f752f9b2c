// The native plug-in "hostlink": its only export.
#pragma once

#include "quill/plugin_registrar.h"

#if defined(HOSTLINK_PLUGIN_IMPL)
#define HOSTLINK_PLUGIN_EXPORT __attribute__((visibility("default")))
#else
#define HOSTLINK_PLUGIN_EXPORT
#endif

extern "C" {
// Serves the channel "hostlink" on the registrar's messenger; the registrar
// owns the plug-in from then on.
HOSTLINK_PLUGIN_EXPORT void HostlinkPluginRegisterWithRegistrar(QuillDesktopPluginRegistrarRef registrar);
}
