// Information elements of the 5GMM messages and the generic value elements.
//
// Conventions of every element codec:
//  - Encode(buf, [IEI]) writes from the first octet of buf (the IEI first when
//    it is not 0) and returns the octets written, IEI included. Running out of
//    buffer fails with ErrEncodeFailed.
//  - Decode(data) gets the octets after the IEI (or at its place for a
//    mandatory element) and returns the octets it used; input that ends early
//    fails with ErrTooShortToParse and nothing is read past its end.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "parsers/nas/header.h"

namespace nas {

// ---- Generic value elements ----

// Hexadecimal text standing for an octet string (ABBA, RAND, AUTN, RES*, ...).
// Encode accepts either case; Decode stores lowercase text.
struct HexString : std::string {
  using std::string::string;
  using std::string::operator=;
  HexString(std::string s) : std::string(std::move(s)) {}

  // fixedLen 0: [IEI] L V; fixedLen n: [IEI] exactly n octets. An empty text
  // writes nothing. A value of another count than n: ErrMandParamMissing.
  base::Result<size_t> Encode(std::span<uint8_t> buf, IEI iei, size_t fixedLen) const;
  base::Result<size_t> Decode(std::span<const uint8_t> data, size_t fixedLen);
};

// An owned octet string written as [IEI] two-octet length, octets (LV-E/TLV-E).
struct ByteBuffer : std::vector<uint8_t> {
  using std::vector<uint8_t>::vector;
  using std::vector<uint8_t>::operator=;
  ByteBuffer(std::vector<uint8_t> v) : std::vector<uint8_t>(std::move(v)) {}

  // An empty sequence writes nothing (no IEI either).
  base::Result<size_t> Encode(std::span<uint8_t> buf, IEI iei) const;
  base::Result<size_t> Decode(std::span<const uint8_t> data);
};

// Dotted name written as [IEI] length, then per label: length octet, characters.
struct DotString : std::string {
  using std::string::string;
  using std::string::operator=;
  DotString(std::string s) : std::string(std::move(s)) {}

  base::Result<size_t> Encode(std::span<uint8_t> buf, IEI iei) const;
  base::Result<size_t> Decode(std::span<const uint8_t> data);
};

// ---- 5GS mobile identity ----

using MobileIDType = uint8_t;  // 0 none, 1 SUCI, 2 5G-GUTI, 3 IMEI, 4 5G-S-TMSI, 5 IMEISV

// ID forms:
//  SUCI (IMSI)  "suci-0-MCC-MNC-RI-scheme-keyid-output"
//  SUCI (NAI)   "suci-type-realm-RI-scheme-keyid-user"
//  SUCI (raw)   hex digits of the value octets, each octet low nibble first
//  5G-GUTI      20 hex digits of the ten value octets, each low nibble first
//  IMEI/IMEISV  the decimal digits
struct MobileID {
  MobileIDType IDType = 0;
  std::string ID;

  // [IEI] two-octet length, type octet, value (LV-E / TLV-E).
  base::Result<size_t> Encode(std::span<uint8_t> buf, IEI iei) const;
  // Returns L + 2.
  base::Result<size_t> Decode(std::span<const uint8_t> data);

  bool operator==(const MobileID&) const = default;
};

// ---- Registration and capability elements ----

struct MMCapability {
  bool LPPCapability = false;
  bool HOAttachCapability = false;
  bool S1ModeCapability = false;

  // Always 0x10, length 1, value: returns 3.
  base::Result<size_t> Encode(std::span<uint8_t> buf) const;
  base::Result<size_t> Decode(std::span<const uint8_t> data);
  bool operator==(const MMCapability&) const = default;
};

// One algorithm octet: bit 8 = algorithm 0 ... bit 1 = algorithm 7. The octet
// field is what was received; encoding reads only the flags.
#define NAS_ALGO_CAP(Name, Pfx)                                                                                       \
  struct Name {                                                                                                       \
    uint8_t Pfx = 0;                                                                                                  \
    bool Pfx##0 = false, Pfx##1 = false, Pfx##2 = false, Pfx##3 = false, Pfx##4 = false, Pfx##5 = false,              \
         Pfx##6 = false, Pfx##7 = false;                                                                              \
    uint8_t Octet() const {                                                                                           \
      return static_cast<uint8_t>(Pfx##0 << 7 | Pfx##1 << 6 | Pfx##2 << 5 | Pfx##3 << 4 | Pfx##4 << 3 | Pfx##5 << 2 | \
                                  Pfx##6 << 1 | Pfx##7);                                                              \
    }                                                                                                                 \
    void SetOctet(uint8_t o) {                                                                                        \
      Pfx = o;                                                                                                        \
      Pfx##0 = o & 0x80, Pfx##1 = o & 0x40, Pfx##2 = o & 0x20, Pfx##3 = o & 0x10;                                     \
      Pfx##4 = o & 0x08, Pfx##5 = o & 0x04, Pfx##6 = o & 0x02, Pfx##7 = o & 0x01;                                     \
    }                                                                                                                 \
    bool operator==(const Name&) const = default;                                                                     \
  };
NAS_ALGO_CAP(FiveGEACapability, FiveGEA)
NAS_ALGO_CAP(FiveGIACapability, FiveGIA)
NAS_ALGO_CAP(EEACapability, EEA)
NAS_ALGO_CAP(EIACapability, EIA)
#undef NAS_ALGO_CAP

struct SecCapability {
  FiveGEACapability FiveGEA;
  FiveGIACapability FiveGIA;
  bool IsEutraSup = false;
  EEACapability EEA;
  EIACapability EIA;

  // [IEI] length 2 (or 4 with E-UTRA), 5G-EA, 5G-IA[, EEA, EIA].
  base::Result<size_t> Encode(std::span<uint8_t> buf, IEI iei) const;
  base::Result<size_t> Decode(std::span<const uint8_t> data);
  bool operator==(const SecCapability&) const = default;
};

struct SNssai {
  uint8_t Sst = 0;
  bool IsSdPres = false;
  uint32_t Sd = 0;  // low 24 bits

  // [IEI] length 1 and SST, or length 4, SST and SD.
  base::Result<size_t> Encode(std::span<uint8_t> buf, IEI iei) const;
  base::Result<size_t> Decode(std::span<const uint8_t> data);
  bool operator==(const SNssai&) const = default;
};

using RegResType = uint8_t;

struct FiveGRegRes {
  bool NSSAAPerfomed = false;
  bool SMSOverNasAllowed = false;
  RegResType RegisterResult = 0;

  // LV: length 1, one octet. Returns 2.
  base::Result<size_t> Encode(std::span<uint8_t> buf) const;
  base::Result<size_t> Decode(std::span<const uint8_t> data);
  bool operator==(const FiveGRegRes&) const = default;
};

using TAIListType = uint8_t;  // 0 TACs of one PLMN, 1 consecutive TACs of one PLMN, 2 TAIs of several PLMNs

struct FiveGTAI {
  std::string PlmnID;         // "20893f"
  std::vector<uint32_t> Tac;  // low 24 bits each

  // PLMN octets, then the first TAC only or every TAC.
  base::Result<size_t> Encode(std::span<uint8_t> buf, bool firstTacOnly) const;
  // PLMN octets and n TACs; returns 3 + 3n.
  base::Result<size_t> Decode(std::span<const uint8_t> data, size_t nTacs);
  bool operator==(const FiveGTAI&) const = default;
};

struct FiveGTAIList {
  TAIListType Type = 0;
  std::vector<FiveGTAI> TAI;

  // Always 0x54, length, one partial list. ErrMandParamMissing on an empty list.
  base::Result<size_t> Encode(std::span<uint8_t> buf) const;
  // Reads the first partial list; returns L + 1.
  base::Result<size_t> Decode(std::span<const uint8_t> data);
  bool operator==(const FiveGTAIList&) const = default;
};

struct AddlSecInfo {
  bool RetransInitialNasRequested = false;
  bool HDPRequired = false;

  // Always 0x36, length 1, value: returns 3.
  base::Result<size_t> Encode(std::span<uint8_t> buf) const;
  base::Result<size_t> Decode(std::span<const uint8_t> data);
  bool operator==(const AddlSecInfo&) const = default;
};

}  // namespace nas
