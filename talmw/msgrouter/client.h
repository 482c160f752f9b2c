// The message router's client: sends one StreamReq to the service instance
// its Dst names and gives back the answer. The instance's address comes from
// the session database's route entry of the context, or from the service
// name (a fixed port, a port map, a load balancer, or round robin over the
// instances of a stateful service). Each attempt has a deadline of its own;
// an unavailable peer is tried once more on a fresh connection. With the
// connection cache on, connections are kept and a connection that goes down
// raises the alarm "INT.COMM", which the next success on it clears.
//
// Both ends use mutual TLS unless the Insecure setting is on: the client
// presents its certificate and accepts only a server whose certificate names
// Dst.SvcName (the dialled address may be a pod's IP address).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include <grpcpp/channel.h>

#include "common/base/error.h"
#include "talmw/logevt/logevt.h"
#include "talmw/msgrouter/service.h"
#include "talmw/msgrouter/tls.h"
#include "talmw/sessdb/sessdb.h"
#include "talmw/tracer/tracer.h"

namespace msgrouter {

// The package-wide switch of the connection cache and its alarms; off
// unless a process turns it on.
void SetWithCache(bool on);
bool WithCache();

extern const base::Error ErrNilSvcName;      // "Nil service name in Dst"
extern const base::Error ErrClientNotFound;  // "Grpc CLient not found"

// One connection. Closing it drops the client's hold of the gRPC channel;
// calls already under way on it finish.
class ClientConn {
 public:
  ClientConn(std::shared_ptr<grpc::Channel> ch, std::string dst, std::string address)
      : Dst(std::move(dst)), Address(std::move(address)), grpcConn_(std::move(ch)) {}
  // The channel; none once closed.
  std::shared_ptr<grpc::Channel> GrpcConn();
  void Close();
  bool Closed();

  const std::string Dst;      // the cache key
  const std::string Address;  // the address dialled

  // The alarm state, tested and changed under AlarmMutex only.
  std::mutex AlarmMutex;
  std::string AlarmUUID;
  bool AlarmRaised = false;

 private:
  std::mutex mu_;
  std::shared_ptr<grpc::Channel> grpcConn_;
};

using ClientConnPtr = std::shared_ptr<ClientConn>;

class Client {
 public:
  std::shared_ptr<sessdb::Client> Sessdb;
  std::shared_ptr<tracer::TalTracer> TalTracer;
  std::shared_ptr<logevt::TalLogEvt> TalLogEvt;
  tracer::SpanPtr Span;
  std::string ServicePort;                                         // e.g. ":5053"
  std::map<std::string, std::string> SvcPortMap;                   // service -> ":port"
  std::optional<std::map<std::string, std::string>> SvcPortLBMap;  // service -> ":port" on the load balancer
  std::map<std::string, ClientConnPtr> ConnMap;
  std::shared_mutex ConnMapMutex;
  std::string LBAddress;
  std::atomic<uint32_t> ReqCnt{0};
  bool UsePodIP = false;

  // Settings of whoever creates the client.
  TlsSettings Tls;
  std::chrono::milliseconds Deadline{std::chrono::seconds(10)};  // per attempt

  base::Result<StreamRsp> SendMessage(const StreamReq& msg);
  base::Result<StreamRsp> SendMessageWithSpan(const StreamReq& msg, const tracer::SpanPtr& span);
  // Closes the cached connections (they stay in the cache).
  void Close();

  // The steps of a send, open for the package's tests. `svc` is the service
  // the peer's certificate must name.
  base::Result<StreamRsp> sendMessageToSvc(const StreamReq& msg, const tracer::SpanPtr& span);
  base::Result<ClientConnPtr> getGrpcClient(const std::string& address, bool ispod, const std::string& svc);
  std::pair<std::string, bool> formFullAddress(const std::string& address, bool ispod);
  base::Result<ClientConnPtr> retrieveConnFromMap(const std::string& address);
  ClientConnPtr addClientConnToMap(const std::string& address, ClientConnPtr icliconn);
  void removeClientConnFromMap(const std::string& address);
  void removeClientConnToMapByConn(const ClientConnPtr& clientConn);
  base::Result<StreamRsp> sendUniStreamReq(const ClientConnPtr& cliconn, const StreamReq& msg,
                                           const tracer::SpanPtr& span);
  base::Result<StreamRsp> retrySendUniStreamReq(const StreamReq& msg, const tracer::SpanPtr& span);
  base::Result<StreamRsp> sendBiStreamReq(const ClientConnPtr& cliconn, const StreamReq& msg,
                                          const tracer::SpanPtr& span);
  base::Result<StreamRsp> retrySendBiStreamReq(const StreamReq& msg, const tracer::SpanPtr& span);
  // An attempt's end: the alarm cleared on an answer, raised on a failure.
  base::Result<StreamRsp> answered(const ClientConnPtr& conn, const StreamReq& msg, StreamRsp rsp);
  base::Result<StreamRsp> failed(const ClientConnPtr& conn, const StreamReq& msg, const base::Error& err);
  // A connection that answered UNAVAILABLE leaves the cache and is closed.
  void dropUnavailable(const ClientConnPtr& conn);
  // Raises the connection's alarm for `err`, or clears it without an error.
  void raiseAlarm(const ClientConnPtr& cliconn, const StreamReq& msg, const base::Error& err);

 private:
  base::Result<std::shared_ptr<grpc::Channel>> dial(const std::string& target, const std::string& svc);
  // A fresh connection for a retry: by route entry, else by service name.
  ClientConnPtr retryConn(const StreamReq& msg);
  // One exchange on a connection, its outcome logged: the response or the
  // failure.
  using Exchange = std::function<base::Result<StreamRsp>(ClientConn&)>;
  using Retry = base::Result<StreamRsp>();
  // The first attempt of a send, on `cliconn`: when the peer is UNAVAILABLE
  // the connection is dropped and `retry` is the result, else it settles.
  base::Result<StreamRsp> firstAttempt(const ClientConnPtr& cliconn, const StreamReq& msg, const Exchange& exchange,
                                       const std::function<Retry>& retry);
  // The last attempt, on a fresh connection (closed after it unless cached);
  // `name` is the retry's name in its lines.
  base::Result<StreamRsp> lastAttempt(const StreamReq& msg, const char* name, const Exchange& exchange);
  // An attempt's end: answered or failed.
  base::Result<StreamRsp> settled(const ClientConnPtr& conn, const StreamReq& msg, base::Result<StreamRsp> r);
  // Clears a raised alarm of the connection after a success.
  void clearAlarm(const ClientConnPtr& cliconn, const StreamReq& msg);
  void alarmLocked(ClientConn& c, const StreamReq& msg, const base::Error& err);

  std::mutex credsMu_;
  std::shared_ptr<grpc::ChannelCredentials> creds_;
};

}  // namespace msgrouter
