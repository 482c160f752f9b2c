// Subscriber identities: the SUPI in NAI form and the SUCI built from it for
// a user name and realm, with the subscription record that says how the
// subscriber authenticates.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "common/base/json.h"

namespace gensubs {

enum AuthType : uint8_t {
  AKA_5G = 0,
  EAP_TLS = 2,
};
// "5G_AKA", "EAP_TLS"; any other value "NONE".
std::string String(AuthType t);

enum SupiFormat : uint8_t {
  IMSI = 0,
  NAI = 1,
};
// "IMSI", "NAI"; any other value "NONE".
std::string String(SupiFormat f);

enum ProtSchID : uint8_t {
  ProtSchNull = 0,
  ProtSchEciesProfileA = 1,
  ProtSchEciesProfileB = 2,
};
// "NULL", "ECIES Profile A", "ECIES Profile B"; any other value "NONE".
std::string String(ProtSchID p);

using HexString = std::string;
using SQN = std::string;

struct SubscriptionData {
  gensubs::AuthType AuthType = EAP_TLS;
  HexString Supi;
  HexString Key;  // secret
  HexString OPc;  // secret
  gensubs::SQN SQN;
  HexString AMF;
  HexString Rand;

  // "SubscriptionData {AuthType:EAP_TLS Supi:nai-u@r}": never key material.
  std::string String() const;
};

// JSON keys "auth_type", "supi", and "key", "opc", "sqn", "amf", "Rand" left
// out when empty.
void to_json(base::Json& j, const SubscriptionData& d);
void from_json(const base::Json& j, SubscriptionData& d);

// "nai-U@R".
std::string NaiSupi(const std::string& username, const std::string& realm);
// "suci-1-R-0-<scheme hex>-<key id>-<output>": the user name is the output
// of the NULL scheme; other schemes give an empty output and key id 1.
std::string NaiSuci(ProtSchID protSchID, const std::string& username, const std::string& realm);

// The records made, by SUCI.
class SafeSubsMap {
 public:
  // Forms the SUPI and SUCI, makes the record (no key material), keeps it
  // under the SUCI and returns both.
  std::pair<std::string, std::shared_ptr<SubscriptionData>> GenSingleSubsDataFromNaiSupi(gensubs::AuthType authType,
                                                                                         ProtSchID protSchID,
                                                                                         const std::string& username,
                                                                                         const std::string& realm);
  std::shared_ptr<SubscriptionData> Get(const std::string& suci);
  std::size_t Len();

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<SubscriptionData>> m_;
};

}  // namespace gensubs
