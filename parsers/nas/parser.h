// The NAS codec entry.
//
//   nas::Parser p;
//   nas::Message m{nas::Header{0x7E, 0, 0, nas::NAS_REGISTER_REQUEST},
//                  std::make_unique<nas::RegistrationRequest>(...)};
//   base::Result<std::vector<uint8_t>> wire = p.Encode(nullptr, m);
//   base::Result<nas::Message> back = p.Decode(nullptr, *wire);
//   if (auto* rr = nas::GetRegistrationReject(back->Message.get())) ...
//
// Every message body implements MessageBase. A body's Decode gets exactly the
// octets after the header; its Encode writes from the first octet of the buffer
// it is given (the rest of the 2048-octet message buffer) and returns the count.
// The codec keeps no state between calls; the caller owns what is returned.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "parsers/nas/alarms.h"
#include "parsers/nas/header.h"
#include "parsers/nas/span.h"

namespace nas {

// The interface of every message body.
class MessageBase {
 public:
  virtual ~MessageBase() = default;
  // Fills the body from the octets after the header.
  virtual base::Status Decode(Span* span, std::span<const uint8_t> body) = 0;
  // Writes the body into buf from its first octet; returns the octets written.
  virtual base::Result<size_t> Encode(Span* span, std::span<uint8_t> buf) const = 0;

  // Lets a body default its own operator== (which compares the body's fields);
  // the interface itself holds nothing to compare.
  bool operator==(const MessageBase&) const = default;
};

// One plain NAS message: header and (owned) body. A message built for encoding
// owns the body its caller put in; a decoded one owns a freshly made body.
struct Message {
  nas::Header Header;
  std::unique_ptr<MessageBase> Message;
};

// What Parser::Decode returns for a 5GMM PDU whose security header type is
// not 0: a security-protected message, which the plain decoder does not read
// (it is unprotected first). The returned error names the type met and
// matches this one through Is().
extern const base::Error ErrProtectedPdu;

// The largest encoded message.
inline constexpr size_t kMaxNasMessage = 2048;

class Parser {
 public:
  // Header and body in a new buffer trimmed to the message's length.
  base::Result<std::vector<uint8_t>> Encode(Span* span, const nas::Message& msg) const;
  // A new message with header and a fresh body of the type the header names.
  // ErrUnknownMsg for an unknown discriminator or message type; an error that
  // Is() ErrProtectedPdu for a 5GMM PDU with a security header type other than 0.
  base::Result<nas::Message> Decode(Span* span, std::span<const uint8_t> data) const;
  // Records a codec failure: with an alarm poster installed (SetAlarmPoster),
  // logs "NAS.PARSER" and posts the alarm; without one it is only returned.
  void LogAndRaiseAlarm(MsgType t, std::string_view op, const base::Error& err) const;
};

// A fresh empty body for a 5GMM message type; nullptr when unknown.
std::unique_ptr<MessageBase> NewMmMessageBody(uint8_t messageType);

// Accessors: the body as the asked type, or nullptr for a body of another type.
class AuthenticationRequest;
class DLNasTransport;
class IdentityRequest;
class PduSessionEstAccept;
class RegistrationReject;
class SecurityModeCommand;
class UETermDeregistrationRequest;
AuthenticationRequest* GetAuthenticationRequest(MessageBase* body);
DLNasTransport* GetDLNasTransport(MessageBase* body);
IdentityRequest* GetIdentityRequest(MessageBase* body);
PduSessionEstAccept* GetPduSessionEstAccept(MessageBase* body);  // defined beside the 5GSM bodies
RegistrationReject* GetRegistrationReject(MessageBase* body);
SecurityModeCommand* GetSecurityModeCommand(MessageBase* body);
UETermDeregistrationRequest* GetUETermDeregistrationRequest(MessageBase* body);

}  // namespace nas
