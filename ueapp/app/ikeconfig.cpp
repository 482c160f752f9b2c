/*
 * Fills in the settings of the edge connection from the server address, the user id and the remote
 * id; everything else is fixed here. Both children come from one helper, so they share mode and
 * ESP proposals and differ only in remote selector and dead-peer action.
 */
#include "ueapp/app/ikeconfig.h"

#include "common/utils/logger/log.h"
#include "ueapp/common/cloud.h"

namespace app {

namespace {

vici::ChildrenConn Child(const std::string& remoteTS, const std::string& dpdAction) {
  vici::ChildrenConn c;
  c.Mode = "tunnel";
  c.DpdAction = dpdAction;
  c.LoadRemoteTS = {remoteTS};
  c.ESPProposals = {"null-sha256-x25519", "aes128-sha256"};
  return c;
}

}  // namespace

std::map<std::string, vici::Connections> GetIkeConfig(const std::string& IKEServer, const std::string& userId,
                                                      const std::string& remoteId,
                                                      const std::vector<std::string>& /*localAddresses*/) {
  logger::Errorf("GetikeConfig: {}", common::GetOS());
  std::map<std::string, vici::ChildrenConn> children;
  children["taledge"] = Child("192.168.124.0/24", "");
  children["taledge-0"] = Child("192.168.125.100", "clear");

  vici::Connections c;
  c.LocalAddrs = {"%any"};
  c.RemoteAddrs = {IKEServer};
  c.VirtualIP = {"0.0.0.0"};
  c.Version = "2";
  c.Mobike = "Yes";
  c.IkeProposals = {"aes128-sha256-x25519"};
  c.ReAuthTime = 0;
  c.ReKeyTime = 21600;
  c.DpdDelay = 180;
  c.DpdTimeout = 30;
  c.Local.Id = userId;
  c.Local.Auth = "eap-expanded";
  c.Remote.Id = remoteId;
  c.Remote.Auth = "pubkey";
  c.Children = std::move(children);
  // Asks for ESP inside UDP even where no NAT is found, in keeping with the remote port 4500, the
  // one IKE uses for NAT traversal.
  c.Encap = "yes";
  c.LocalPort = 0;
  c.RemortPort = 4500;
  return {{"taledge", std::move(c)}};
}

}  // namespace app
