// The VICI requests and replies that the service exchanges with the IKE
// daemon, and the command functions built on Commander.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "nwu-vici/app/commander.h"
#include "nwu-vici/app/message.h"

namespace vici {

// ---- requests built key by key ----

struct InitiateRequest : ViciCommandRequest {
  std::string Child;
  std::string Ike;
  int64_t Timeout = 0;
  int64_t InitLimits = 0;  // carried, never sent
  uint64_t LogLevel = 0;
  base::Result<Message> getViciMessage() const override;
};

struct TerminateRequest : ViciCommandRequest {
  int64_t ChildId = 0;
  std::string Child;
  std::string Ike;
  int64_t IkeId = 0;
  int64_t Timeout = 0;
  int64_t InitLimits = 0;  // carried, never sent
  uint64_t LogLevel = 0;
  base::Result<Message> getViciMessage() const override;
  // Go's %v of the record: "{0  taledge 0 -1 0 3}".
  std::string String() const;
};

struct UnloadConnsRequest : ViciCommandRequest {
  std::string Name;
  base::Result<Message> getViciMessage() const override;
};

struct ListConnsRequest : ViciCommandRequest {
  std::string Ike;
  base::Result<Message> getViciMessage() const override;
};

struct ListSAsReqeust : ViciCommandRequest {
  uint64_t IkeID = 0;
  std::string IkeName;
  bool NoBlock = false;
  base::Result<Message> getViciMessage() const override;
};

// ---- connection records (built from and read by their keys) ----

struct ConnectionsOpts {
  std::string Id;                       // "id"
  std::string Auth;                     // "auth"
  std::string EapType;                  // "eap-type"
  std::string Class;                    // "class"
  std::vector<std::string> Groups;      // "groups"
  std::vector<std::string> CertPolicy;  // "cert_policy"
  std::vector<std::string> Certs;       // "certs"
  std::vector<std::string> CACerts;     // "cacerts"
  friend bool operator==(const ConnectionsOpts&, const ConnectionsOpts&) = default;
};

struct ChildrenConn {
  std::string Mode;                       // "mode"
  uint64_t RekeyTime = 0;                 // "rekey_time"
  uint64_t RekeyBytes = 0;                // "rekey_bytes"
  uint64_t RekeyPackets = 0;              // "rekey_packets"
  std::string DpdAction;                  // "dpd_action"
  std::string CloseAction;                // "close_action"
  std::vector<std::string> ListLocalTS;   // "local-ts" (as the daemon lists them)
  std::vector<std::string> ListRemoteTS;  // "remote-ts"
  std::vector<std::string> LoadLocalTS;   // "local_ts" (as the daemon loads them)
  std::vector<std::string> LoadRemoteTS;  // "remote_ts"
  std::vector<std::string> ESPProposals;  // "esp_proposals"
  friend bool operator==(const ChildrenConn&, const ChildrenConn&) = default;
};

struct Connections {
  std::string Name;                              // the map key; never sent
  std::vector<std::string> LocalAddrs;           // "local_addrs"
  std::vector<std::string> RemoteAddrs;          // "remote_addrs"
  std::vector<std::string> VirtualIP;            // "vips"
  std::string Version;                           // "version"
  std::string Mobike;                            // "mobike"
  std::vector<std::string> IkeProposals;         // "proposals"
  uint64_t ReAuthTime = 0;                       // "reauth_time"
  uint64_t ReKeyTime = 0;                        // "rekey_time"
  std::string Unique;                            // "unique"
  uint64_t DpdDelay = 0;                         // "dpd_delay"
  uint64_t DpdTimeout = 0;                       // "dpd_timeout"
  ConnectionsOpts Local;                         // "local-1"
  ConnectionsOpts Remote;                        // "remote-1"
  std::map<std::string, ChildrenConn> Children;  // "children"
  std::string Encap;                             // "encap"
  uint64_t LocalPort = 0;                        // "local_port"
  uint64_t RemortPort = 0;                       // "remote_port"
  friend bool operator==(const Connections&, const Connections&) = default;
};

struct IkeConnections {
  std::map<std::string, Connections> Conns;
};

// The load-conn request: one top-level section per connection.
struct loadConnsRequest : ViciCommandRequest, IkeConnections {
  base::Result<Message> getViciMessage() const override;
};

struct loadCertRequest : ViciCommandRequest {
  std::string Type;  // "type"
  std::string Flag;  // "flag"
  std::string Data;  // "data": the certificate's DER bytes
  base::Result<Message> getViciMessage() const override;
};

// ---- SA records ----

struct ChildData {
  std::string Name;                   // "name"
  std::string UniqueId;               // "uniqueid"
  std::string State;                  // "state"
  std::vector<std::string> LocalTs;   // "local-ts"
  std::vector<std::string> RemoteTs;  // "remote-ts"
};

struct IkeInfo {
  std::string Name;                           // the section's key
  std::string UniqueId;                       // "uniqueid"
  std::string State;                          // "state"
  std::string LocalHost;                      // "local-host"
  std::string LocalPort;                      // "local-port"
  std::string LocalId;                        // "local-id"
  std::string RemoteHost;                     // "remote-host"
  std::string RemotePort;                     // "remote-port"
  std::string RemoteId;                       // "remote-id"
  std::string InitiatorSpi;                   // "initiator-spi"
  std::string ResponderSpi;                   // "responder-spi"
  std::vector<std::string> RemoteVips;        // "remote-vips"
  std::map<std::string, ChildData> ChildSAs;  // "child-sas"
};

// ---- replies ----

// Replies that only say whether the command worked.
struct ResultResponse {
  bool Success = false;  // "success"
  std::string Error;     // "errmsg"
};

struct InitiateResponse : ViciCommandResponse, ResultResponse {
  void setViciResponse(const ViciAnswer& answer) override;
};
struct TerminateResponse : ViciCommandResponse, ResultResponse {
  void setViciResponse(const ViciAnswer& answer) override;
};
struct LoadConnsResponse : ViciCommandResponse, ResultResponse {
  void setViciResponse(const ViciAnswer& answer) override;
};
struct UnloadConnsResponse : ViciCommandResponse, ResultResponse {
  void setViciResponse(const ViciAnswer& answer) override;
};
struct LoadCertResponse : ViciCommandResponse, ResultResponse {
  void setViciResponse(const ViciAnswer& answer) override;
};

struct ListConnsResponse : ViciCommandResponse, IkeConnections {
  void setViciResponse(const ViciAnswer& answer) override;
};

struct ListSAsResponse : ViciCommandResponse {
  bool Up = false;
  std::map<std::string, IkeInfo> IkeName;
  void setViciResponse(const ViciAnswer& answer) override;
  // Reads one list-sa or SA event message (the message loses its "up").
  void setListSas(Message& msg);
};

struct StatsResponse : ViciCommandResponse {
  struct UptimeT {
    std::string Running;  // "running"
    std::string Since;    // "since"
  } Uptime;               // "uptime"
  struct PrioT {
    uint64_t Critical = 0;  // "critical"
    uint64_t High = 0;      // "high"
    uint64_t Medium = 0;    // "medium"
    uint64_t Low = 0;       // "low"
  };
  struct WorkersT {
    uint64_t Total = 0;    // "total"
    uint64_t Idle = 0;     // "idle"
    PrioT Active;          // "active"
  } Workers;               // "workers"
  PrioT Queues;            // "queues"
  uint64_t Scheduled = 0;  // "scheduled"
  struct IkeSAsT {
    uint64_t Total = 0;              // "total"
    uint64_t HalfOpen = 0;           // "half-open"
  } IkeSAs;                          // "ikesas"
  std::vector<std::string> Plugins;  // "plugins"
  struct MemInfoT {
    uint64_t SBrk = 0;  // "sbrk"
    uint64_t Mmap = 0;  // "mmap"
    uint64_t Used = 0;  // "used"
    uint64_t Free = 0;  // "free"
  } MemInfo;            // "mallinfo"
  void setViciResponse(const ViciAnswer& answer) override;
};

struct Counters {
  uint64_t IkeRekeyInit = 0;
  uint64_t IkeRekeyResp = 0;
  uint64_t ChildRekey = 0;
  uint64_t Invalid = 0;
  uint64_t InvalidSPI = 0;
  uint64_t IkeInitInReq = 0;
  uint64_t IkeInitInResp = 0;
  uint64_t IkeInitOutReq = 0;
  uint64_t IkeInitOutResp = 0;
  uint64_t IkeAuthInReq = 0;
  uint64_t IkeAuthInResp = 0;
  uint64_t IkeAuthOutReq = 0;
  uint64_t IkeAuthOutResp = 0;
  uint64_t CreateChildInReq = 0;
  uint64_t CreateChildInResp = 0;
  uint64_t CreateChildOutReq = 0;
  uint64_t CreateChildOutResp = 0;
  uint64_t InfoInReq = 0;
  uint64_t InfoInResp = 0;
  uint64_t InfoOutReq = 0;
  uint64_t InfoOutResp = 0;
  friend bool operator==(const Counters&, const Counters&) = default;
};

struct GetCountersResponse : ViciCommandResponse {
  std::map<std::string, Counters> counters;  // "counters"
  void setViciResponse(const ViciAnswer& answer) override;
  Counters GetCountersForConn(const std::string& name) const;
  Counters GetCombinedCounters() const;
};

// ---- reading and building records by their keys ----

base::Status UnmarshalConnection(const Message& m, Connections& c);
Message MarshalConnection(const Connections& c);
base::Status UnmarshalIkeInfo(const Message& m, IkeInfo& info);
base::Status UnmarshalCounters(const Message& m, Counters& c);
base::Status UnmarshalStats(const Message& m, StatsResponse& s);

// ---- command functions ----

base::Status InitiateIke(const std::string& ikeConn, const std::string& childConn, uint64_t loglevel, int64_t timeout);
base::Status TerminateConn(const TerminateRequest& request);
base::Status LoadIkeConnections(const std::map<std::string, Connections>& conns);
base::Status UnloadIkeConns(const std::string& name);
base::Status LoadIkeCert(std::string certType, const std::string& flag, const std::string& path);
base::Result<loadCertRequest> NewLoadCertRequest(const std::string& certType, const std::string& flag,
                                                 const std::string& path);
base::Result<std::vector<Connections>> GetAllIkeConns();
base::Result<std::vector<IkeInfo>> GetAllIkeSa();

}  // namespace vici
