// Package state of the service's common package that the service core fills
// at start: the function values other parts call back through (a hook not
// stored yet is absent and is never called), the client rules'
// always-connected flag and the service name.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "common/base/error.h"
#include "ueapp/common/state.h"

namespace tcommon {

using ErrorFunc = std::function<base::Status()>;
using BoolFunc = std::function<bool()>;
using VoidFunc = std::function<void()>;

// Log upload (`handleLogUpload`).
void SetLogUploaderFunc(ErrorFunc f);
ErrorFunc GetLogUploaderFunc();
// Write of the configuration file (`updateConfig`).
void SetUpdateLocalConfFunc(ErrorFunc f);
ErrorFunc GetUpdateLocalConfFunc();
// Client reset (`CheckResetService`).
void SetClientResetFunc(VoidFunc f);
VoidFunc GetClientResetFunc();
// Wait until the IKE daemon runs (`CharonInRuningState`).
void SetIPSecStatusFunc(BoolFunc f);
BoolFunc GetIPSecStatusFunc();

// Calls the configuration write hook when it is stored; Ok when it is not.
base::Status updateConf();

// The client rules' always-connected flag; the configuration record takes
// it before every write.
extern std::atomic<bool> alWaysConnected;

// The service's name; nothing sets it in this client, so it is empty.
extern common::Shared<std::string> ServiceName;

}  // namespace tcommon
