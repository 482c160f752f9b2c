// gRPC call outcomes as error values. A failed call becomes an error whose
// text is the one the router's peers print ("rpc error: code = Unavailable
// desc = ...") and which matches, through Is(), the one catalogue error of its
// status code, so callers test codes by identity.
#pragma once

#include <string>

#include <grpcpp/support/status.h>

#include "common/base/error.h"

namespace msgrouter {

// The catalogue error of a status code (0..16); codes outside that range
// share the error of Unknown.
const base::Error& CodeError(grpc::StatusCode code);

// The name of a status code as the router prints it ("Unavailable").
std::string CodeName(grpc::StatusCode code);

// The outcome of a call: Ok for an OK status, else the failure with the
// call's error.
base::Status CallStatus(const grpc::Status& st);

// The status code an error matches; OK for no error and Unknown for an error
// that came from no call.
grpc::StatusCode CodeOf(const base::Error& err);

}  // namespace msgrouter
