#include "quill/method_result.h"

#include <QtDebug>

namespace quill {

bool MethodResult::Claim(const char* what) {
  if (answered_) {
    qWarning("quill: method call answered twice (%s); the answer is dropped", what);
    return false;
  }
  answered_ = true;
  return true;
}

void MethodResult::Success(const EncodableValue& result) {
  if (Claim("success")) SuccessInternal(result);
}

void MethodResult::Error(const std::string& code, const std::string& message, const EncodableValue& details) {
  if (Claim("error")) ErrorInternal(code, message, details);
}

void MethodResult::NotImplemented() {
  if (Claim("not implemented")) NotImplementedInternal();
}

}  // namespace quill
