#include "talc-common/gen-subs/gensubs.h"

#include <fmt/format.h>

namespace gensubs {

std::string String(AuthType t) {
  switch (t) {
    case AKA_5G: return "5G_AKA";
    case EAP_TLS: return "EAP_TLS";
  }
  return "NONE";
}

std::string String(SupiFormat f) {
  switch (f) {
    case IMSI: return "IMSI";
    case NAI: return "NAI";
  }
  return "NONE";
}

std::string String(ProtSchID p) {
  switch (p) {
    case ProtSchNull: return "NULL";
    case ProtSchEciesProfileA: return "ECIES Profile A";
    case ProtSchEciesProfileB: return "ECIES Profile B";
  }
  return "NONE";
}

std::string SubscriptionData::String() const {
  return fmt::format("SubscriptionData {{AuthType:{} Supi:{}}}", gensubs::String(AuthType), Supi);
}

void to_json(base::Json& j, const SubscriptionData& d) {
  j = base::Json::object();
  j["auth_type"] = static_cast<int>(d.AuthType);
  j["supi"] = d.Supi;
  if (!d.Key.empty()) j["key"] = d.Key;
  if (!d.OPc.empty()) j["opc"] = d.OPc;
  if (!d.SQN.empty()) j["sqn"] = d.SQN;
  if (!d.AMF.empty()) j["amf"] = d.AMF;
  if (!d.Rand.empty()) j["Rand"] = d.Rand;
}

void from_json(const base::Json& j, SubscriptionData& d) {
  d = SubscriptionData{};
  if (const base::Json* v = base::FindKey(j, "auth_type")) d.AuthType = static_cast<AuthType>(v->get<int>());
  auto text = [&](const char* key, std::string& out) {
    if (const base::Json* v = base::FindKey(j, key)) out = v->get<std::string>();
  };
  text("supi", d.Supi);
  text("key", d.Key);
  text("opc", d.OPc);
  text("sqn", d.SQN);
  text("amf", d.AMF);
  text("Rand", d.Rand);
}

std::string NaiSupi(const std::string& username, const std::string& realm) {
  return fmt::format("nai-{}@{}", username, realm);
}

std::string NaiSuci(ProtSchID protSchID, const std::string& username, const std::string& realm) {
  bool null = protSchID == ProtSchNull;
  return fmt::format("suci-{}-{}-{}-{:x}-{}-{}", static_cast<int>(NAI), realm, "0", static_cast<int>(protSchID),
                     null ? "0" : "1", null ? username : "");
}

std::pair<std::string, std::shared_ptr<SubscriptionData>> SafeSubsMap::GenSingleSubsDataFromNaiSupi(
    AuthType authType, ProtSchID protSchID, const std::string& username, const std::string& realm) {
  auto d = std::make_shared<SubscriptionData>();
  d->AuthType = authType;
  d->Supi = NaiSupi(username, realm);
  std::string suci = NaiSuci(protSchID, username, realm);
  std::lock_guard l(mu_);
  m_[suci] = d;
  return {suci, d};
}

std::shared_ptr<SubscriptionData> SafeSubsMap::Get(const std::string& suci) {
  std::lock_guard l(mu_);
  auto it = m_.find(suci);
  return it == m_.end() ? nullptr : it->second;
}

std::size_t SafeSubsMap::Len() {
  std::lock_guard l(mu_);
  return m_.size();
}

}  // namespace gensubs
