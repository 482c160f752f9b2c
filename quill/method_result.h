// The one answer to a method call: success, error or not implemented.
#pragma once

#include <functional>
#include <string>

#include "quill/encodable_value.h"

namespace quill {

class MethodResult {
 public:
  MethodResult() = default;
  MethodResult(const MethodResult&) = delete;
  MethodResult& operator=(const MethodResult&) = delete;
  virtual ~MethodResult() = default;

  // Only the first answer counts; later ones are dropped with a warning.
  void Success(const EncodableValue& result = EncodableValue());
  void Error(const std::string& code, const std::string& message = "",
             const EncodableValue& details = EncodableValue());
  void NotImplemented();
  bool Answered() const { return answered_; }

 protected:
  virtual void SuccessInternal(const EncodableValue& result) = 0;
  virtual void ErrorInternal(const std::string& code, const std::string& message, const EncodableValue& details) = 0;
  virtual void NotImplementedInternal() = 0;

 private:
  bool Claim(const char* what);
  bool answered_ = false;
};

// A result that calls plain functions; a function left empty ignores its answer.
class MethodResultFunctions : public MethodResult {
 public:
  using SuccessFn = std::function<void(const EncodableValue&)>;
  using ErrorFn = std::function<void(const std::string&, const std::string&, const EncodableValue&)>;
  using NotImplementedFn = std::function<void()>;

  MethodResultFunctions(SuccessFn on_success, ErrorFn on_error, NotImplementedFn on_not_implemented)
      : on_success_(std::move(on_success)),
        on_error_(std::move(on_error)),
        on_not_implemented_(std::move(on_not_implemented)) {}

 protected:
  void SuccessInternal(const EncodableValue& r) override {
    if (on_success_) on_success_(r);
  }
  void ErrorInternal(const std::string& c, const std::string& m, const EncodableValue& d) override {
    if (on_error_) on_error_(c, m, d);
  }
  void NotImplementedInternal() override {
    if (on_not_implemented_) on_not_implemented_();
  }

 private:
  SuccessFn on_success_;
  ErrorFn on_error_;
  NotImplementedFn on_not_implemented_;
};

}  // namespace quill
