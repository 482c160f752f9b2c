/*
 * Translates between 5GMM cause numbers and error values in both directions. The error constants
 * are built at namespace scope, and a single table pairs each number with the address of its
 * constant. Both lookups scan that table from the start and stop at the first match, so a new
 * cause needs its constant, its declaration in the header and one table row. Nothing here changes
 * after start, so lookups share no mutable state.
 */
#include "ueapp/app/mmcause.h"

#include <array>
#include <utility>

namespace app {

// A const object at namespace scope is private to its file unless an extern declaration came
// first. The header supplies that, so a constant missing there could not be linked to from
// elsewhere.
const base::Error ErrMMCauseIllegalUE = base::Error::New("NAS Registration Reject: Illegal UE");
const base::Error ErrMMCausePIEUnaccepted = base::Error::New("NAS Registration Reject: PIE Unaccepted");
const base::Error ErrMMCauseIllegalME = base::Error::New("NAS Registration Reject: Illegal ME");
const base::Error ErrMMCause5GSvcNotAllowed = base::Error::New("NAS Registration Reject: 5G Svc Not Allowed ");
// Causes 9 and 10 are the two whose texts do not begin with "NAS Registration Reject", so a log
// search for that prefix misses them.
const base::Error ErrMMCauseUEIdUnknown = base::Error::New("NAS MMCause: UE Id Unknown");
const base::Error ErrMMCauseImplDeregisted = base::Error::New("NW Initiated DeRegister: Impl Deregisted");
const base::Error ErrMMCausePlmnNotAllowed = base::Error::New("NAS Registration Reject: Plmn Not Allowed");
const base::Error ErrMMCauseTANotAllowed = base::Error::New("NAS Registration Reject: TA Not Allowed ");
const base::Error ErrMMCauseRoamingNotAllowed = base::Error::New("NAS Registration Reject: Roaming Not Allowed ");
const base::Error ErrMMCauseNoCellsInTA = base::Error::New("NAS Registration Reject: No Cells In TA");
const base::Error ErrMMCauseMACFailure = base::Error::New("NAS Registration Reject: MAC Failure");
const base::Error ErrMMCauseSyncFailure = base::Error::New("NAS Registration Reject: Sync Failure");
const base::Error ErrMMCauseCongestion = base::Error::New("NAS Registration Reject: Congestion");
const base::Error ErrMMCauseUESecCapMismatch = base::Error::New("NAS Registration Reject: UESec Cap Mismatch");
const base::Error ErrMMCauseSecModeRejected = base::Error::New("NAS Registration Reject: Sec Mode Rejected");
const base::Error ErrMMCauseNon5GAuthUnaccepted = base::Error::New("NAS Registration Reject: Non 5G Auth Unaccepted ");
const base::Error ErrMMCauseN1ModeNotAllowed = base::Error::New("NAS Registration Reject: N1 Mode Not Allowed");
const base::Error ErrMMCauseMaxNumPDUReached = base::Error::New("NAS Registration Reject: Max Num PDUReached");
const base::Error ErrMMCauseInsuffResForSliceAndDNN =
    base::Error::New("NAS Registration Reject: Insuff Res For Slice And DNN ");
const base::Error ErrMMCauseInsuffResForSlice = base::Error::New("NAS Registration Reject: Insuff Res For Slice ");
const base::Error ErrMMCauseNgKSIInUse = base::Error::New("NAS Registration Reject: NgKSIInUse");
const base::Error ErrMMCauseNon3GPPAccessNotAllowed =
    base::Error::New("NAS Registration Reject: Non 3GPP Access Not Allowed");
const base::Error ErrMMCauseServingNWUnauthorized =
    base::Error::New("NAS Registration Reject: Serving NW Unauthorized");
const base::Error ErrMMCauseTempUnauthorizedSNPN = base::Error::New("NAS Registration Reject: Temp Unauthorized SNPN");
const base::Error ErrMMCausePermUnauthorizedSNPN = base::Error::New("NAS Registration Reject: Perm Unauthorized SNPN");
const base::Error ErrMMCausePayloadNotForwarded = base::Error::New("NAS Registration Reject: Payload Not Forwarded");
const base::Error ErrMMCauseDNNNotSupported = base::Error::New("NAS Registration Reject: DNN Not Supported");
const base::Error ErrMMCauseInCorrectMsg = base::Error::New("NAS Registration Reject: InCorrectMsg");
const base::Error ErrMMCauseInvalidMandInfo = base::Error::New("NAS Registration Reject: Invalid Mand Info");
const base::Error ErrMMCauseUnknownMsg = base::Error::New("NAS Registration Reject: UnknownMsg");
const base::Error ErrMMCauseUnexpectedMsgType = base::Error::New("NAS Registration Reject: UnexpectedMsgType");
const base::Error ErrMMCauseUnknwonIE = base::Error::New("NAS Registration Reject: UnknwonIE");
const base::Error ErrMMCauseCondIEError = base::Error::New("NAS Registration Reject: CondIEError");
const base::Error ErrMMCauseUnexpectedMsg = base::Error::New("NAS Registration Reject: UnexpectedMsg");
const base::Error ErrMMCauseProtocolError = base::Error::New("NAS Registration Reject: ProtocolError");

namespace {

using CauseRow = std::pair<uint8_t, const base::Error*>;

// Each cause once; both directions read this one table.
const std::array<CauseRow, 35>& causeTable() {
  // The size must equal the number of rows, here and in the return type. Too many rows do not
  // compile, but too few leave rows of {0, nullptr} at the end, and both lookups dereference the
  // pointer of a row they reach. The rows hold addresses, so building the table does not read the
  // constants.
  static const std::array<CauseRow, 35> kTable = {{
      {3, &ErrMMCauseIllegalUE},
      {5, &ErrMMCausePIEUnaccepted},
      {6, &ErrMMCauseIllegalME},
      {7, &ErrMMCause5GSvcNotAllowed},
      {9, &ErrMMCauseUEIdUnknown},
      {10, &ErrMMCauseImplDeregisted},
      {11, &ErrMMCausePlmnNotAllowed},
      {12, &ErrMMCauseTANotAllowed},
      {13, &ErrMMCauseRoamingNotAllowed},
      {15, &ErrMMCauseNoCellsInTA},
      {20, &ErrMMCauseMACFailure},
      {21, &ErrMMCauseSyncFailure},
      {22, &ErrMMCauseCongestion},
      {23, &ErrMMCauseUESecCapMismatch},
      {24, &ErrMMCauseSecModeRejected},
      {26, &ErrMMCauseNon5GAuthUnaccepted},
      {27, &ErrMMCauseN1ModeNotAllowed},
      {65, &ErrMMCauseMaxNumPDUReached},
      {67, &ErrMMCauseInsuffResForSliceAndDNN},
      {69, &ErrMMCauseInsuffResForSlice},
      {71, &ErrMMCauseNgKSIInUse},
      {72, &ErrMMCauseNon3GPPAccessNotAllowed},
      {73, &ErrMMCauseServingNWUnauthorized},
      {74, &ErrMMCauseTempUnauthorizedSNPN},
      {75, &ErrMMCausePermUnauthorizedSNPN},
      {90, &ErrMMCausePayloadNotForwarded},
      {91, &ErrMMCauseDNNNotSupported},
      {95, &ErrMMCauseInCorrectMsg},
      {96, &ErrMMCauseInvalidMandInfo},
      {97, &ErrMMCauseUnknownMsg},
      {98, &ErrMMCauseUnexpectedMsgType},
      {99, &ErrMMCauseUnknwonIE},
      {100, &ErrMMCauseCondIEError},
      {101, &ErrMMCauseUnexpectedMsg},
      {111, &ErrMMCauseProtocolError},
  }};
  // The table is a function-local static, built on the first call, so the reference stays valid
  // while the lookups loop over it.
  return kTable;
}

}  // namespace

// For example, 22 gives the congestion error, while 8, which has no row, gives nullopt. Zero has
// no row either.
std::optional<base::Error> MMCauseToErr(uint8_t cause) {
  for (const auto& [c, err] : causeTable()) {
    // The caller gets a copy of the constant. ErrToMMCause can map it back only because a copy
    // compares equal to its source.
    if (c == cause) return *err;
  }
  return std::nullopt;
}

// The reverse of MMCauseToErr: the error it returns for 22 leads back to 22.
uint8_t ErrToMMCause(const base::Error& err) {
  // An empty error means no failure and is answered before the scan. It shares the result 0 with
  // an unknown error, so a caller that must tell them apart has to test the error itself.
  if (!err) return 0;
  for (const auto& [c, e] : causeTable()) {
    // The objects are compared, not the pointers: `err` is usually a copy, so its address would
    // match no row.
    if (*e == err) return c;
  }
  // Zero can stand for "not a cause" only as long as no row uses the number 0.
  return 0;
}

}  // namespace app
