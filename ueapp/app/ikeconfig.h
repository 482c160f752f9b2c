// The edge connection the controller loads into the IKE daemon before every
// connection: "taledge" toward the edge gateway, authenticated locally by
// EAP and remotely by certificate, with the children "taledge" (the NAS
// subnet) and "taledge-0" (the user-plane address).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "nwu-vici/app/records.h"

namespace app {

// A fresh map with the one connection "taledge"; `localAddresses` is not
// used (the local address is always "%any").
std::map<std::string, vici::Connections> GetIkeConfig(const std::string& IKEServer, const std::string& userId,
                                                      const std::string& remoteId,
                                                      const std::vector<std::string>& localAddresses);

}  // namespace app
