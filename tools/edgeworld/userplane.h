// The user plane of the edge: it stands for the child SA that the IKE daemon
// cannot bring up here, and for the data network behind it.
//
// On the ue side, a `tc` redirect on the data adapter's egress
//   tc qdisc add dev DATA clsact
//   tc filter add dev DATA egress protocol ip u32 match u32 0 0
//       action mirred egress redirect dev SIM   (one line)
// hands every IPv4 packet the kernel routes into the data adapter to SIM, a
// TUN of the user plane's own in the ue namespace (rp_filter off, so that
// what is written back into it is delivered to the data adapter's address).
// The user plane carries those packets to a TUN in the edge namespace and the
// answers back. The edge namespace is the data network: it holds the DNS
// server addresses (a DNS responder on port 53 of each answers the listed
// names) and an HTTP service that returns a fixed body, and routes the PDU
// address back through its TUN; the world's probe address answers ping too.
//
// Packets are carried only while attached and while the world's path toward
// the edge is up (some uplink has its carrier); anything else read from
// either TUN is dropped and counted. The data adapter belongs to the program
// under test: only the qdisc added on it is ever touched, and it is removed
// on Detach, on destruction, or goes with the adapter when that is deleted
// (the user plane then counts as detached).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/base/error.h"
#include "tools/edgeworld/dns.h"
#include "tools/edgeworld/stopper.h"
#include "tools/edgeworld/world.h"

namespace edgeworld {

struct UserPlaneOptions {
  std::string pdu_address = "10.45.3.77";                 // the UE's address on the data adapter
  std::vector<std::string> dns_servers = {"10.45.0.53"};  // held by the edge namespace
  dns::Names names = {{"edge.corvanta.test", "10.45.0.80"}};
  std::string http_address;  // "" = the first DNS server
  uint16_t http_port = 80;
  std::string http_body = "corvanta edge data network\n";
  std::string sim_device = "simtun0";  // the TUN in the ue namespace
  std::string edge_device = "dntun0";  // the TUN in the edge namespace
};

class UserPlane {
 public:
  // Makes both TUNs, the edge addresses and routes, and starts the DNS and
  // HTTP services; carries nothing until Attach. `world` must outlive it.
  static base::Result<std::unique_ptr<UserPlane>> Start(const World& world, const UserPlaneOptions& opts = {});
  // Detaches, stops the services and removes what Start added.
  ~UserPlane();
  UserPlane(const UserPlane&) = delete;
  UserPlane& operator=(const UserPlane&) = delete;

  // Adds the redirect on `data_device` (in the ue namespace) and starts
  // carrying. Attaching again first detaches from the previous adapter.
  base::Status Attach(const std::string& data_device);
  // Stops carrying and removes the redirect (nothing to remove when the
  // adapter has gone).
  base::Status Detach();
  bool Attached() const;
  std::string DataDevice() const;

  const UserPlaneOptions& Options() const { return opts_; }
  // Packets carried from the ue side to the edge, from the edge to the ue
  // side, and read but not carried.
  uint64_t Uplink() const { return up_.load(); }
  uint64_t Downlink() const { return down_.load(); }
  uint64_t Dropped() const { return dropped_.load(); }
  // Queries the DNS responder answered, requests the HTTP service served.
  uint64_t DnsQueries() const { return dns_queries_.load(); }
  uint64_t HttpRequests() const { return http_requests_.load(); }

 private:
  struct Http;
  struct HttpDeleter {
    void operator()(Http* h) const;
  };
  explicit UserPlane(const World& w) : world_(w) {}
  base::Status Build();
  void Carry();
  void ServeDns();
  bool DataDeviceGone(const std::string& dev) const;

  const World& world_;
  UserPlaneOptions opts_;
  int sim_fd_ = -1, edge_fd_ = -1;
  int ue_sock_ = -1;  // interface queries in the ue namespace
  std::vector<int> dns_fds_;
  Stopper stop_;
  std::vector<std::string> added_addresses_;  // on the edge's lo
  std::thread carrier_, dns_;
  std::unique_ptr<Http, HttpDeleter> http_;

  mutable std::mutex mu_;
  std::string data_device_;  // "" = detached
  std::atomic<bool> carrying_{false};
  std::atomic<uint64_t> up_{0}, down_{0}, dropped_{0}, dns_queries_{0}, http_requests_{0};
};

}  // namespace edgeworld
