// Two charons in two network namespaces with a pre-shared key (userspace
// ESP), for the session server's tests against the real daemon: the
// responder, the N3IWF side, holds the connection "taledge" with the children
// "taledge" and "taledge-0" and is reached over its Unix VICI socket; the
// initiator, the UE side, runs with reuse_ikesa = no, so initiating twice
// leaves the responder two IKE SAs of the one connection name.
// `swanctl --list-sas` on the responder is the truth.
#pragma once

#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/base/eventually.h"
#include "tools/charon/charon_peer.h"

namespace vici::testing {

// IKE exchanges on a loaded machine may take a while.
inline constexpr std::chrono::seconds kCharonWait{20};

inline std::string CharonConf(const std::string& me, const std::string& peer, const std::string& myId,
                              const std::string& peerId, const std::string& mainLocal, const std::string& mainRemote,
                              const std::string& dnsLocal, const std::string& dnsRemote) {
  return fmt::format(
      "connections {{\n"
      "  taledge {{\n"
      "    version = 2\n"
      "    local_addrs = {0}\n"
      "    remote_addrs = {1}\n"
      "    proposals = aes128-sha256-x25519\n"
      "    local {{ auth = psk\n id = {2} }}\n"
      "    remote {{ auth = psk\n id = {3} }}\n"
      "    children {{\n"
      "      taledge {{ local_ts = {4}\n remote_ts = {5}\n esp_proposals = aes128-sha256 }}\n"
      "      taledge-0 {{ local_ts = {6}\n remote_ts = {7}\n esp_proposals = aes128-sha256 }}\n"
      "    }}\n"
      "  }}\n"
      "}}\n"
      "secrets {{ ike-1 {{ id-1 = {2}\n id-2 = {3}\n secret = \"corvanta-ikecmd-test-psk\" }} }}\n",
      me, peer, myId, peerId, mainLocal, mainRemote, dnsLocal, dnsRemote);
}

// What `swanctl --list-sas` shows.
struct ListedChild {
  std::string name;
  uint64_t id;
  std::string state;
};
struct ListedIke {
  std::string name;
  uint64_t id;
  std::string state;
  std::vector<ListedChild> children;
};

inline std::vector<ListedIke> ParseSas(const std::string& out) {
  static const std::regex ike(R"(^(\S+): #(\d+), (\w+), IKEv2)");
  static const std::regex child(R"(^  (\S+): #(\d+), reqid \d+, (\w+),)");
  std::vector<ListedIke> sas;
  std::istringstream in(out);
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, ike)) {
      sas.push_back({m[1], std::stoull(m[2]), m[3], {}});
    } else if (!sas.empty() && std::regex_search(line, m, child)) {
      sas.back().children.push_back({m[1], std::stoull(m[2]), m[3]});
    }
  }
  return sas;
}

// The UE's identity toward the N3IWF side.
inline constexpr const char* kCharonUeId = "ue@corvanta.test";

class CharonPair {
 public:
  // Check ok() (false also when the daemon or root is missing: the caller
  // requires those first).
  CharonPair() {
    ns_ = charon::NetnsPair::Create();
    if (!ns_) return;
    // UE side (A): 192.168.201.0/24; N3IWF side (B): 192.168.124.0/24 and the DNS address 192.168.125.100.
    // Each side owns an address of each of its traffic selectors, the source of the child's route.
    if (charon::Exec("", {"ip", "-n", ns_->A(), "addr", "add", "192.168.201.1/32", "dev", "lo"}).exit_code != 0 ||
        charon::Exec("", {"ip", "-n", ns_->B(), "addr", "add", "192.168.124.1/32", "dev", "lo"}).exit_code != 0 ||
        charon::Exec("", {"ip", "-n", ns_->B(), "addr", "add", "192.168.125.100/32", "dev", "lo"}).exit_code != 0)
      return;
    charon::Options bo;
    bo.netns = ns_->B();
    bo.libipsec = true;
    bo.unixSocket = true;
    bo.swanctlConf = CharonConf(ns_->AddrB(), ns_->AddrA(), "edge.corvanta.test", kCharonUeId, "192.168.124.0/24",
                                "192.168.201.0/24", "192.168.125.100/32", "192.168.201.0/24");
    charon::Options ao;
    ao.netns = ns_->A();
    ao.libipsec = true;
    ao.settings = "  reuse_ikesa = no";
    ao.swanctlConf = CharonConf(ns_->AddrA(), ns_->AddrB(), kCharonUeId, "edge.corvanta.test", "192.168.201.0/24",
                                "192.168.124.0/24", "192.168.201.0/24", "192.168.125.100/32");
    n3iwf_ = charon::Peer::Start(bo);
    if (!n3iwf_) return;
    ue_ = charon::Peer::Start(ao);
    ok_ = ue_ != nullptr;
  }
  ~CharonPair() {
    ue_.reset();
    n3iwf_.reset();
    ns_.reset();
  }
  CharonPair(const CharonPair&) = delete;
  CharonPair& operator=(const CharonPair&) = delete;

  bool ok() const { return ok_; }
  // The UE side's namespace is A, the N3IWF side's B.
  charon::NetnsPair& Netns() { return *ns_; }
  charon::Peer& N3iwf() { return *n3iwf_; }
  charon::Peer& Ue() { return *ue_; }

  // The UE side brings up one more IKE SA with its child "taledge".
  void Initiate() {
    auto r = ue_->Swanctl({"--initiate", "--child", "taledge"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err << ue_->Log();
  }
  // The responder's IKE SAs (or the UE side's).
  std::vector<ListedIke> Sas(bool ueSide = false) {
    auto r = (ueSide ? ue_ : n3iwf_)->Swanctl({"--list-sas"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return ParseSas(r.out);
  }
  std::string Listing() { return n3iwf_->Swanctl({"--list-sas"}).out; }
  // The responder's IKE SAs, waiting until there are `n`.
  std::vector<ListedIke> WaitSas(std::size_t n) {
    std::vector<ListedIke> sas;
    EXPECT_TRUE(base::Eventually(
        [&] {
          sas = Sas();
          return sas.size() == n;
        },
        kCharonWait))
        << Listing();
    return sas;
  }

 private:
  std::unique_ptr<charon::NetnsPair> ns_;
  std::unique_ptr<charon::Peer> n3iwf_, ue_;
  bool ok_ = false;
};

}  // namespace vici::testing
