#include "talmw/talerrors/talerrors.h"

namespace talerrors {

const base::Error ErrInvalidLength = base::Error::New("PDU length value is invalid");
const base::Error ErrTooShortToParse = base::Error::New("PDU too short to decode");
const base::Error ErrUnsupportedProc = base::Error::New("Unsupported procedure");
const base::Error ErrUnsupportedMsg = base::Error::New("Unsupported message");
const base::Error ErrUnknownMsg = base::Error::New("Unknown message");
const base::Error ErrMandParamMissing = base::Error::New("Manadatory param missing");
const base::Error ErrDecodeFailed = base::Error::New("Message Decode failed");
const base::Error ErrEncodeFailed = base::Error::New("Message Encode failed");
const base::Error ErrUnauthorisedSrc = base::Error::New("Connection from unauthorised source");
const base::Error ErrMsgSendFailed = base::Error::New("Message Send failed");
const base::Error ErrDestHdrMissing = base::Error::New("Destination Header missing");
const base::Error ErrUnexpectedSrc = base::Error::New("Message from unexpected source");
const base::Error ErrUnexpectedMsg = base::Error::New("Unexpected message received");
const base::Error ErrUnexpectedTimer = base::Error::New("Unexpected timer expiry");
const base::Error ErrAllocUUID = base::Error::New("Unique ID allocation failed");
const base::Error ErrSessNotFound = base::Error::New("Session not found for destination context");
const base::Error ErrDataInconsistent = base::Error::New("Session data inconsistent");
const base::Error ErrAuthFailed = base::Error::New("Authentication Failed");
const base::Error ErrNoResponse = base::Error::New("No Response. Timer Expired");
const base::Error ErrIPAllocFail = base::Error::New("IP Allocation Failure");
const base::Error ErrValidationFail = base::Error::New("Validation Failed");
const base::Error ErrFailureResponse = base::Error::New("Failure response from node");
const base::Error ErrIntigrityFailed = base::Error::New("Integrity Protection Failed");
const base::Error ErrCypheringFailed = base::Error::New("Cyphering Failed");
const base::Error ErrSupiAlreadyAllocated = base::Error::New("Supi Allocated to Another Device");

const std::map<int, std::string> ErrCodeToErrMsg = {
    {1, "Session Id not found"},
    {2, "Bad json request"},
    {3, "Invalid authtype"},
    {4, "Invalid usertype"},
    {5, "Workspace doesnt exists"},
    {6, "Not a valid email format"},
    {7, "Threat already exists"},
    {8, "Subscription already exists"},
    {9, "Invalid policyType"},
    {10, "Invalid policy action"},
    {11, "Policy rule already exists"},
    {12, "Group already exists"},
    {13, "Policy group already exists"},
    {14, "Department already exists"},
    {15, "Tenant already exists"},
    {16, "Resource not found"},
    {17, "Orgnisation not found"},
    {18, "Transaction not found"},
    {19, "Workspace name is already taken"},
    {20, "Username already exists"},
    {21, "Insert failed"},
    {22, "Update failed"},
    {23, "Internal error. Try again"},
    {24, "Email verification failed"},
    {25, "Supi allocation failed"},
    {26, "Invalid sso type"},
    {27, "User not found"},
    {28, "Verification link not found"},
    {29, "Email already exists"},
    {30, "User doesn't have access to Dashboard"},
    {31, "User is verified but doesn't have access to Dashboard"},
    {32, "Taledge already exists"},
    {33, "Invalid Certificate Status"},
    {34, "Supi Already Allocated to Another Device"},
    {35, "Max number of users in subscription reached"},
    {36, "Subscription not found"},
    {37, "Payment Gateway Error"},
    {38, "JWT Token generate Error"},
    {39, "Invalid JWT token"},
    {40, "Invalid File Format"},
    {41, "IDP Metadata URL Missing"},
    {42, "Subscription Error for Route"},
};

std::string ErrMsgOfCode(int code) {
  auto it = ErrCodeToErrMsg.find(code);
  return it == ErrCodeToErrMsg.end() ? std::string() : it->second;
}

}  // namespace talerrors
