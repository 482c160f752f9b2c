// The connection map that the UE registration client loads into the IKE
// daemon, rebuilt here as the tests' fixture.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "nwu-vici/app/records.h"

namespace vici::testing {

// Builds a map with the single connection "taledge", taking the peer address and both identities
// from the arguments and fixing everything else, including two tunnel children; the last argument
// is ignored.
inline std::map<std::string, Connections> GetIkeConfig(const std::string& IKEServer, const std::string& userId,
                                                       const std::string& remoteId,
                                                       const std::vector<std::string>& /*localAddresses*/) {
  Connections c;
  c.LocalAddrs = {"%any"};
  c.RemoteAddrs = {IKEServer};
  c.VirtualIP = {"0.0.0.0"};
  c.Version = "2";
  c.IkeProposals = {"aes128-sha256-x25519"};
  c.ReKeyTime = 21600;
  c.DpdTimeout = 30;
  c.Local.Id = userId;
  c.Local.Auth = "eap-expanded";
  c.Remote.Id = remoteId;
  c.Remote.Auth = "pubkey";
  c.Encap = "yes";
  c.Mobike = "Yes";
  c.DpdDelay = 180;
  c.RemortPort = 4500;
  ChildrenConn main;
  main.Mode = "tunnel";
  main.LoadRemoteTS = {"192.168.124.0/24"};
  main.ESPProposals = {"null-sha256-x25519", "aes128-sha256"};
  ChildrenConn dns;
  dns.Mode = "tunnel";
  dns.LoadRemoteTS = {"192.168.125.100"};
  // Only this child sets a DPD action; "taledge" keeps whatever default ChildrenConn gives.
  dns.DpdAction = "clear";
  dns.ESPProposals = {"null-sha256-x25519", "aes128-sha256"};
  // Children are stored by copy, and the connection is copied again into the returned map, so a
  // change to main or dns has to come before these lines.
  c.Children["taledge"] = main;
  c.Children["taledge-0"] = dns;
  return {{"taledge", c}};
}

}  // namespace vici::testing
