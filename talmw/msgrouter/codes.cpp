/*
 * Converts between gRPC statuses and error values. CallStatus wraps the table error of a call's
 * code in the call's own text, and CodeOf later scans the same table for the entry an error
 * matches.
 */
#include "talmw/msgrouter/codes.h"

#include <array>

#include <fmt/format.h>

namespace msgrouter {

namespace {

constexpr int kCodes = 17;
// Indexed by the numeric status code, so the order must stay that of grpc::StatusCode: 14 gives
// "Unavailable".
constexpr std::array<const char*, kCodes> kNames = {
    "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated"};

int Index(grpc::StatusCode code) {
  int c = static_cast<int>(code);
  return c >= 0 && c < kCodes ? c : static_cast<int>(grpc::StatusCode::UNKNOWN);
}

const std::array<base::Error, kCodes>& Catalogue() {
  static const std::array<base::Error, kCodes> errors = [] {
    std::array<base::Error, kCodes> out;
    for (int i = 0; i < kCodes; ++i) out[i] = base::Error::New(fmt::format("rpc error: code = {}", kNames[i]));
    return out;
  }();
  return errors;
}

}  // namespace

const base::Error& CodeError(grpc::StatusCode code) { return Catalogue()[Index(code)]; }

std::string CodeName(grpc::StatusCode code) {
  int c = static_cast<int>(code);
  // Unlike CodeError, this keeps an unlisted number visible: 42 prints as "Code(42)", while its
  // error matches Unknown.
  if (c >= 0 && c < kCodes) return kNames[c];
  return fmt::format("Code({})", c);
}

base::Status CallStatus(const grpc::Status& st) {
  if (st.ok()) return base::Ok();
  return base::Fail(
      base::Error::Wrap(fmt::format("rpc error: code = {} desc = {}", CodeName(st.error_code()), st.error_message()),
                        CodeError(st.error_code())));
}

grpc::StatusCode CodeOf(const base::Error& err) {
  if (!err) return grpc::StatusCode::OK;
  // Starts at 1 because OK is not a failure; an error that matches no entry falls through to
  // UNKNOWN.
  for (int i = 1; i < kCodes; ++i)
    if (err.Is(Catalogue()[i])) return static_cast<grpc::StatusCode>(i);
  return grpc::StatusCode::UNKNOWN;
}

}  // namespace msgrouter
