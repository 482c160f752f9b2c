// The messages the NAS benchmarks encode and decode.
#pragma once

#include "parsers/nas/authentication.h"
#include "parsers/nas/deregistration.h"
#include "parsers/nas/identity_secmode.h"
#include "parsers/nas/registration.h"

namespace nasbench {

// Builds the fixed messages that the NAS benchmarks and the instruction counter run on. A builder
// fills a body on the heap, then moves it into a nas::Message beside a header whose type constant
// has to name the same kind of body. The field values are constants, so repeated runs code the
// same input. kMessages pairs the builders with names, so that a caller can choose one by text and
// call it.
inline nas::Message RegistrationRequest() {
  auto r = std::make_unique<nas::RegistrationRequest>();
  r->RegType = {true, nas::RegType(1)};
  r->NgKsi = 7;
  r->MobileID = {1, "suci-0-208-93-0000-0-0-0000000001"};
  r->MMCapability = nas::MMCapability{.S1ModeCapability = true};
  nas::SecCapability c;
  c.FiveGEA.SetOctet(0xE0);
  c.FiveGIA.SetOctet(0x60);
  r->SecCapability = c;
  // The first entry carries an SST alone and the second an SD as well, so both forms of S-NSSAI
  // are coded.
  r->ReqSNssai = {{.Sst = 1}, {.Sst = 1, .IsSdPres = true, .Sd = 1}};
  return nas::Message{nas::Header{0x7E, 0, 0, nas::NAS_REGISTER_REQUEST}, std::move(r)};
}

inline nas::Message AuthenticationRequest() {
  auto a = std::make_unique<nas::AuthenticationRequest>();
  a->NgKsi = 1;
  a->Abba = "0000";
  a->Rand = "00112233445566778899aabbccddeeff";
  a->Autn = "ffeeddccbbaa99887766554433221100";
  return nas::Message{nas::Header{0x7E, 0, 0, nas::NAS_AUTH_REQUEST}, std::move(a)};
}

inline nas::Message SecurityModeCommand() {
  auto s = std::make_unique<nas::SecurityModeCommand>();
  s->SecAlgos = {nas::Nas5GIntAlgo(2), nas::Nas5GEncAlgo(2)};
  s->NgKsi = 1;
  s->SecCapability.FiveGEA.SetOctet(0xE0);
  s->SecCapability.FiveGIA.SetOctet(0x60);
  s->IMEISVReq = true;
  // The last two octets are the EAP length, 0x0004, which counts the whole packet; adding octets
  // here means raising it too.
  s->EapMessage = {0x03, 0x07, 0x00, 0x04};
  s->Abba = "0000";
  return nas::Message{nas::Header{0x7E, 0, 0, nas::NAS_SECMODE_COMMAND}, std::move(s)};
}

// A Registration Request and a UE-originating Deregistration Request of the
// same size: the first octet and the SUCI. Their decodes should cost the same;
// the de-registration type goes to an info line that the level drops.
inline const char* const kSuci = "suci-0-208-93-0000-0-0-0000000001";

inline nas::Message RegistrationRequestSuciOnly() {
  auto r = std::make_unique<nas::RegistrationRequest>();
  r->RegType = {true, nas::RegType(1)};
  r->NgKsi = 7;
  r->MobileID = {1, kSuci};
  return nas::Message{nas::Header{0x7E, 0, 0, nas::NAS_REGISTER_REQUEST}, std::move(r)};
}

inline nas::Message DeregistrationRequestSuciOnly() {
  auto d = std::make_unique<nas::UEOrigDeregistrationRequest>();
  d->DeregType = {true, false, 1};
  d->NgKsi = 7;
  d->MobileID = nas::MobileID{1, kSuci};
  return nas::Message{nas::Header{0x7E, 0, 0, nas::NAS_UEORIG_DEREGISTER_REQUEST}, std::move(d)};
}

struct Named {
  const char* name;
  // Held as a function, not a finished message, because nas::Message takes over a unique_ptr body;
  // a call gives the caller a message of its own.
  nas::Message (*make)();
};

// nas_icount matches these names exactly, case included. An entry added here is reachable from
// there at once, but the timed benchmarks are registered one by one in nas_bench.cpp.
inline constexpr Named kMessages[] = {
    {"RegistrationRequestSuciOnly", RegistrationRequestSuciOnly},
    {"DeregistrationRequestSuciOnly", DeregistrationRequestSuciOnly},
    {"RegistrationRequest", RegistrationRequest},
    {"AuthenticationRequest", AuthenticationRequest},
    {"SecurityModeCommand", SecurityModeCommand},
};

}  // namespace nasbench
