// Protocol error values shared across packages. Each is made once and
// compared by identity (err == talerrors::ErrUnknownMsg), never by its text.
#pragma once

#include <map>
#include <string>

#include "common/base/error.h"

namespace talerrors {

extern const base::Error ErrInvalidLength;
extern const base::Error ErrTooShortToParse;
extern const base::Error ErrUnsupportedProc;
extern const base::Error ErrUnsupportedMsg;
extern const base::Error ErrUnknownMsg;
extern const base::Error ErrMandParamMissing;
extern const base::Error ErrDecodeFailed;
extern const base::Error ErrEncodeFailed;
extern const base::Error ErrUnauthorisedSrc;
extern const base::Error ErrMsgSendFailed;
extern const base::Error ErrDestHdrMissing;
extern const base::Error ErrUnexpectedSrc;
extern const base::Error ErrUnexpectedMsg;
extern const base::Error ErrUnexpectedTimer;
extern const base::Error ErrAllocUUID;
extern const base::Error ErrSessNotFound;
extern const base::Error ErrDataInconsistent;
extern const base::Error ErrAuthFailed;
extern const base::Error ErrNoResponse;
extern const base::Error ErrIPAllocFail;
extern const base::Error ErrValidationFail;
extern const base::Error ErrFailureResponse;
extern const base::Error ErrIntigrityFailed;
extern const base::Error ErrCypheringFailed;
extern const base::Error ErrSupiAlreadyAllocated;

// Cloud service error codes 1..42 to their texts.
extern const std::map<int, std::string> ErrCodeToErrMsg;
// The text of a code; empty outside the table.
std::string ErrMsgOfCode(int code);

}  // namespace talerrors
