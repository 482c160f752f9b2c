#include "ui/config/msg_codes.h"

#include "common/base/json.h"

namespace ui {

std::map<int, MsgCode> MsgCodes::msgMap;

const char* const MsgCodes::kBuiltIn = R"([
  {"code": 200, "status": "UeEventCodeSuccess", "msg": "Request processed successfully."},
  {"code": 300, "status": "UeEventCodeDataSessionReleased", "msg": "Please check your internet and try again."},
  {"code": 301, "status": "UeEventCodeNwInitiatedSessionReleased", "msg": "Please check your credentials and try to login again."},
  {"code": 400, "status": "UeEventCodeFailed", "msg": "Please try again."},
  {"code": 401, "status": "UeEventCodeRegistrationFailed", "msg": "Please try again."},
  {"code": 402, "status": "UeEventCodeAuthenticationFailed", "msg": "Please try again."},
  {"code": 403, "status": "UeEventCodePDUSetupFailed", "msg": "Please try again."},
  {"code": 404, "status": "UeEventCodePDUReleaseFailed", "msg": "Session Release Failure."},
  {"code": 405, "status": "UeEventCodeDeRegistrationFailed", "msg": "Session Release Failure."},
  {"code": 406, "status": "UeEventCodeSpeedTestTimeout", "msg": "Reporting Failure."},
  {"code": 407, "status": "UeEventCodeSpeedTestServerUnreachable", "msg": "Reporting Failure."},
  {"code": 408, "status": "UeEventCodeGeoLatencyTestServerUnreachable", "msg": "Reporting Failure."},
  {"code": 409, "status": "UeEventCodeGeoLatencyTestTimeout", "msg": "Reporting Failure."},
  {"code": 410, "status": "UeEventCodeAppLatencyTestServerUnreachable", "msg": "Reporting Failure."},
  {"code": 411, "status": "UeEventCodeAppLatencyTestTimeout", "msg": "Reporting Failure."},
  {"code": 412, "status": "UeEventCodeUninitialised", "msg": "Service Failure. Please restart the app and try again."},
  {"code": 413, "status": "UeEventCodeAuthenticationTimeout", "msg": "Please try again."},
  {"code": 414, "status": "UeEventCodeLogout", "msg": "Please check your credentials and try to login again"}
])";

base::Status MsgCodes::init() { return processJson(); }

base::Status MsgCodes::processJson() {
  msgMap.clear();
  base::Json list;
  try {
    list = base::Json::parse(kBuiltIn);
  } catch (const std::exception& e) {
    return base::Failf("{}", e.what());
  }
  for (const auto& row : list) {
    if (!row.is_object() || !row["code"].is_number_integer() || !row["status"].is_string() || !row["msg"].is_string())
      return base::Failf("malformed message code row {}", row.dump());
    int code = row["code"].get<int>();
    msgMap[code] = MsgCode{code, QString::fromStdString(row["msg"].get<std::string>())};
  }
  return {};
}

std::optional<QString> MsgCodes::getMsg(int code) {
  auto it = msgMap.find(code);
  if (it == msgMap.end()) return std::nullopt;
  return it->second.msg;
}

}  // namespace ui
