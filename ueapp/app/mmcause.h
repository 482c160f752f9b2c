// The 5GMM causes the network sends in a Registration Reject or a
// Deregistration Request, each with one error value made once at start.
// A cause and its error are found again by identity, never by text: an error
// with the same text made elsewhere is not a cause.
#pragma once

#include <cstdint>
#include <optional>

#include "common/base/error.h"

namespace app {

extern const base::Error ErrMMCauseIllegalUE;                // 3
extern const base::Error ErrMMCausePIEUnaccepted;            // 5
extern const base::Error ErrMMCauseIllegalME;                // 6
extern const base::Error ErrMMCause5GSvcNotAllowed;          // 7
extern const base::Error ErrMMCauseUEIdUnknown;              // 9
extern const base::Error ErrMMCauseImplDeregisted;           // 10
extern const base::Error ErrMMCausePlmnNotAllowed;           // 11
extern const base::Error ErrMMCauseTANotAllowed;             // 12
extern const base::Error ErrMMCauseRoamingNotAllowed;        // 13
extern const base::Error ErrMMCauseNoCellsInTA;              // 15
extern const base::Error ErrMMCauseMACFailure;               // 20
extern const base::Error ErrMMCauseSyncFailure;              // 21
extern const base::Error ErrMMCauseCongestion;               // 22
extern const base::Error ErrMMCauseUESecCapMismatch;         // 23
extern const base::Error ErrMMCauseSecModeRejected;          // 24
extern const base::Error ErrMMCauseNon5GAuthUnaccepted;      // 26
extern const base::Error ErrMMCauseN1ModeNotAllowed;         // 27
extern const base::Error ErrMMCauseMaxNumPDUReached;         // 65
extern const base::Error ErrMMCauseInsuffResForSliceAndDNN;  // 67
extern const base::Error ErrMMCauseInsuffResForSlice;        // 69
extern const base::Error ErrMMCauseNgKSIInUse;               // 71
extern const base::Error ErrMMCauseNon3GPPAccessNotAllowed;  // 72
extern const base::Error ErrMMCauseServingNWUnauthorized;    // 73
extern const base::Error ErrMMCauseTempUnauthorizedSNPN;     // 74
extern const base::Error ErrMMCausePermUnauthorizedSNPN;     // 75
extern const base::Error ErrMMCausePayloadNotForwarded;      // 90
extern const base::Error ErrMMCauseDNNNotSupported;          // 91
extern const base::Error ErrMMCauseInCorrectMsg;             // 95
extern const base::Error ErrMMCauseInvalidMandInfo;          // 96
extern const base::Error ErrMMCauseUnknownMsg;               // 97
extern const base::Error ErrMMCauseUnexpectedMsgType;        // 98
extern const base::Error ErrMMCauseUnknwonIE;                // 99
extern const base::Error ErrMMCauseCondIEError;              // 100
extern const base::Error ErrMMCauseUnexpectedMsg;            // 101
extern const base::Error ErrMMCauseProtocolError;            // 111

// The error value of `cause`; none for a cause outside the table.
std::optional<base::Error> MMCauseToErr(uint8_t cause);
// The cause whose error value `err` is; 0 for any other error.
uint8_t ErrToMMCause(const base::Error& err);

}  // namespace app
