#include "talmw/msgrouter/client.h"

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/support/channel_arguments.h>

#include "common/prototext/prototext.h"
#include "common/utils/logger/exit_line.h"
#include "common/utils/logger/log.h"
#include "talmw/msgrouter/codes.h"
#include "talmw/msgrouter/interceptors.h"

namespace msgrouter {

const base::Error ErrNilSvcName = base::Error::New("Nil service name in Dst");
const base::Error ErrClientNotFound = base::Error::New("Grpc CLient not found");

namespace {

using logger::ExitLine;

std::atomic<bool> g_withCache{false};

// Closes a connection when the operation that made it returns, unless the
// cache keeps it.
class CloseUnlessCached {
 public:
  explicit CloseUnlessCached(ClientConnPtr c) : c_(WithCache() ? nullptr : std::move(c)) {}
  ~CloseUnlessCached() {
    if (c_) c_->Close();
  }
  CloseUnlessCached(const CloseUnlessCached&) = delete;
  CloseUnlessCached& operator=(const CloseUnlessCached&) = delete;

 private:
  ClientConnPtr c_;
};

std::string SpanText(const tracer::SpanPtr& span) { return span ? span->Context().String() : "<nil>"; }

// Where an exchange failed.
enum class Step { Open, Send, Recv };
struct Failure {
  Step step;
  base::Error err;
  grpc::StatusCode code() const { return CodeOf(err); }
};

base::Error ClosingError() {
  return CallStatus({grpc::StatusCode::CANCELLED, "grpc: the client connection is closing"}).error();
}

// A stream that the peer ended without a response.
const base::Error ErrEOF = base::Error::Wrap("EOF", CodeError(grpc::StatusCode::UNKNOWN));

// The error of a stream that ended before the exchange was done: the error of
// its final status, or EOF when the peer ended it with OK.
base::Error EndError(const grpc::Status& s) {
  base::Status st = CallStatus(s);
  return st ? ErrEOF : st.error();
}

std::chrono::system_clock::time_point DeadlineFrom(std::chrono::milliseconds d) {
  return std::chrono::system_clock::now() + d;
}

// One uni exchange: open, send the request, close the sending side and read
// the one StreamStatus.
std::expected<StreamStatus, Failure> UniExchange(ClientConn& conn, const StreamReq& msg, const tracer::SpanPtr& span,
                                                 std::chrono::milliseconds deadline) {
  auto ch = conn.GrpcConn();
  if (!ch) return std::unexpected(Failure{Step::Open, ClosingError()});
  grpc::ClientContext ctx;
  ctx.set_deadline(DeadlineFrom(deadline));
  CallSpan bound(&ctx, span);
  ServiceClient stub(ch);
  StreamStatus st;
  auto w = stub.GetUniStream(&ctx, &st);
  if (!w->Write(msg)) return std::unexpected(Failure{Step::Send, EndError(w->Finish())});
  w->WritesDone();
  if (auto s = w->Finish(); !s.ok()) return std::unexpected(Failure{Step::Recv, EndError(s)});
  return st;
}

// One bi exchange: open, send the request and read the first response;
// further responses are not read.
std::expected<StreamRsp, Failure> BiExchange(ClientConn& conn, const StreamReq& msg, const tracer::SpanPtr& span,
                                             std::chrono::milliseconds deadline) {
  auto ch = conn.GrpcConn();
  if (!ch) return std::unexpected(Failure{Step::Open, ClosingError()});
  grpc::ClientContext ctx;
  ctx.set_deadline(DeadlineFrom(deadline));
  CallSpan bound(&ctx, span);
  ServiceClient stub(ch);
  auto rw = stub.GetBiStream(&ctx);
  if (!rw->Write(msg)) return std::unexpected(Failure{Step::Send, EndError(rw->Finish())});
  StreamRsp rsp;
  if (!rw->Read(&rsp)) {
    auto s = rw->Finish();
    return std::unexpected(Failure{Step::Recv, EndError(s)});
  }
  rw->WritesDone();
  ctx.TryCancel();
  (void)rw->Finish();
  return rsp;
}

StreamRsp FromStatus(const StreamStatus& st) {
  StreamRsp r;
  r.set_status(st.status());
  r.set_svcctxtid(st.svcctxtid());
  return r;
}

}  // namespace

void SetWithCache(bool on) { g_withCache = on; }
bool WithCache() { return g_withCache; }

std::shared_ptr<grpc::Channel> ClientConn::GrpcConn() {
  std::lock_guard l(mu_);
  return grpcConn_;
}
void ClientConn::Close() {
  std::shared_ptr<grpc::Channel> ch;
  {
    std::lock_guard l(mu_);
    ch = std::move(grpcConn_);
  }
  // The channel goes (outside the lock) when its last call ends.
}
bool ClientConn::Closed() {
  std::lock_guard l(mu_);
  return grpcConn_ == nullptr;
}

base::Result<StreamRsp> Client::SendMessage(const StreamReq& msg) {
  logger::Trace("Entering Client:SendMessage");
  return SendMessageWithSpan(msg, Span);
}

base::Result<StreamRsp> Client::SendMessageWithSpan(const StreamReq& msg, const tracer::SpanPtr& span) {
  logger::Trace("Entering Client:SendMessageWithSpan");
  ExitLine exit("Exiting Client:SendMessageWithSpan");
  const Node& dst = msg.dst();
  logger::Debugf("SendMessage: Dest:: {}:{} Span {}", dst.svcname(), dst.svcctxtid(), SpanText(span));
  // A request without a destination service goes nowhere, not even to the
  // instance a route entry might name.
  if (!dst.svcctxtid().empty() && !dst.svcname().empty() && Sessdb) {
    if (auto pod = Sessdb->GetRouteEntry(dst.svcname(), dst.svcctxtid())) {
      if (auto conn = getGrpcClient(*pod, true, dst.svcname())) {
        logger::Debugf("PodName Len : {}", pod->size());
        if (!WithCache()) logger::Debug("Close connection after sending msg");
        CloseUnlessCached closer(*conn);
        auto r = msg.type() == BiStreamReq ? sendBiStreamReq(*conn, msg, span) : sendUniStreamReq(*conn, msg, span);
        if (r) return r;
        return sendMessageToSvc(msg, span);
      }
    }
  }
  return sendMessageToSvc(msg, span);
}

base::Result<StreamRsp> Client::sendMessageToSvc(const StreamReq& msg, const tracer::SpanPtr& span) {
  logger::Trace("Entering Client:sendMessageToSvc");
  ExitLine exit("Exiting Client:sendMessageToSvc");
  logger::Debugf("sendMessageToSvc: Dest:: {}", msg.dst().svcname());
  if (!msg.has_dst() || msg.dst().svcname().empty()) return base::Fail(ErrNilSvcName);
  auto conn = getGrpcClient(msg.dst().svcname(), false, msg.dst().svcname());
  if (!conn) return base::Fail(conn.error());
  CloseUnlessCached closer(*conn);
  return msg.type() == BiStreamReq ? sendBiStreamReq(*conn, msg, span) : sendUniStreamReq(*conn, msg, span);
}

void Client::Close() {
  if (!WithCache()) return;
  std::unique_lock l(ConnMapMutex);
  for (auto& [key, conn] : ConnMap) conn->Close();
}

base::Result<std::shared_ptr<grpc::Channel>> Client::dial(const std::string& target, const std::string& svc) {
  std::shared_ptr<grpc::ChannelCredentials> creds;
  {
    std::lock_guard l(credsMu_);
    if (!creds_) {
      auto c = ChannelCredentialsFrom(Tls);
      if (!c) return base::Fail(c.error());
      if (Tls.Insecure) logger::Warn("Message router client sends without TLS: peers are not authenticated");
      creds_ = *c;
    }
    creds = creds_;
  }
  grpc::ChannelArguments args;
  // Every connection is a connection of its own: a fresh one for a retry
  // never shares the transport of the one that failed, and the client's own
  // retry is the only one.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  // The dialled address may be a pod's IP address: the peer's certificate
  // must name the destination service.
  if (!Tls.Insecure) args.SetSslTargetNameOverride(svc);
  if (TalTracer)
    return grpc::experimental::CreateCustomChannelWithInterceptors(target, creds, args,
                                                                   ClientTracingInterceptors(TalTracer));
  return grpc::CreateCustomChannel(target, creds, args);
}

base::Result<ClientConnPtr> Client::getGrpcClient(const std::string& address, bool ispod, const std::string& svc) {
  logger::Trace("Entering Client:GetGrpcClient");
  ExitLine exit("Exiting Client:GetGrpcClient");
  logger::Debugf("GetGrpcClient: Address:{}", address);
  if (auto c = retrieveConnFromMap(address)) return *c;
  auto [full, pod] = formFullAddress(address, ispod);
  std::string key = address;
  if (pod) {
    if (auto c = retrieveConnFromMap(full)) return *c;
    key = full;
  }
  logger::Debugf("Initiating connection to {}", full);
  auto ch = dial(full, svc);
  if (!ch) {
    logger::Errorf("GRPC Connection Failed: {}", ch.error());
    return base::Fail(ch.error());
  }
  auto conn = std::make_shared<ClientConn>(std::move(*ch), key, full);
  if (WithCache()) conn = addClientConnToMap(key, conn);
  return conn;
}

std::pair<std::string, bool> Client::formFullAddress(const std::string& address, bool ispod) {
  auto portOf = [this](const std::string& name, const std::string& shown) -> std::string {
    auto it = SvcPortMap.find(name);
    if (it != SvcPortMap.end()) return it->second;
    logger::Errorf("formFullAddress. Service port map not found for:{}", shown);
    return "";
  };
  if (!ServicePort.empty()) return {address + ServicePort, false};
  if (ispod) {
    if (UsePodIP) {
      auto dot = address.find('.');
      if (dot != std::string::npos) {
        return {address.substr(dot + 1) + portOf(address.substr(0, dot), address), true};
      }
      logger::Errorf("IPPodName set but ip address not found: {}", address);
    }
    std::string key = address;
    if (auto dot = address.find('.'); dot != std::string::npos) {
      auto end = address.find('.', dot + 1);
      key = address.substr(dot + 1, end == std::string::npos ? std::string::npos : end - dot - 1);
    }
    return {address + portOf(key, key), false};
  }
  if (!LBAddress.empty() && SvcPortLBMap) {
    if (auto it = SvcPortLBMap->find(address); it != SvcPortLBMap->end()) {
      std::string full = LBAddress + it->second;
      logger::Infof("Creating connection towards LB with address : {} for svc : {}", full, address);
      return {full, false};
    }
    auto pods = Sessdb ? Sessdb->GetStatefulSvcEntries(address) : base::Result<std::vector<std::string>>();
    if (!Sessdb || !pods || pods->empty()) return {address + portOf(address, address), false};
    uint32_t cnt = ReqCnt.fetch_add(1);
    const std::string& pod = (*pods)[cnt % pods->size()];
    auto it = SvcPortMap.find(address);
    std::string port = it == SvcPortMap.end() ? "" : it->second;
    logger::Infof("LBs to POD {} for svc {}, reqCnt {}, port {}", pod, address, cnt, port);
    return {pod + port, true};
  }
  return {address + portOf(address, address), false};
}

base::Result<ClientConnPtr> Client::retrieveConnFromMap(const std::string& address) {
  std::shared_lock l(ConnMapMutex);
  auto it = ConnMap.find(address);
  if (it == ConnMap.end()) return base::Failf("Connection not found in map");
  logger::Debugf("address:{} found in map", address);
  return it->second;
}

ClientConnPtr Client::addClientConnToMap(const std::string& address, ClientConnPtr icliconn) {
  logger::Trace("Entering Client:addClientConnToMap");
  ExitLine exit("Exiting Client:addClientConnToMap");
  logger::Debugf("addClientConnToMap: Address:{}", address);
  std::unique_lock l(ConnMapMutex);
  if (auto it = ConnMap.find(address); it != ConnMap.end()) {
    icliconn->Close();
    return it->second;
  }
  ConnMap.emplace(address, icliconn);
  return icliconn;
}

void Client::removeClientConnFromMap(const std::string& address) {
  logger::Trace("Entering Client:removeClientConnFromMap");
  ExitLine exit("Exiting Client:removeClientConnFromMap");
  std::unique_lock l(ConnMapMutex);
  logger::Debugf("removeClientConnToMap: Address:{}", address);
  if (auto it = ConnMap.find(address); it != ConnMap.end()) {
    it->second->Close();
    ConnMap.erase(it);
  }
}

void Client::removeClientConnToMapByConn(const ClientConnPtr& clientConn) {
  logger::Trace("Entering Client:removeClientConnToMapByConn");
  ExitLine exit("Exiting Client:removeClientConnToMapByConn");
  if (!clientConn || clientConn->Closed() || clientConn->Dst.empty()) return;
  logger::Debugf("removeClientConnToMap: ClientConn :{}, address : {}", fmt::ptr(clientConn.get()), clientConn->Dst);
  // Only this connection goes: another task may already have cached a new
  // one under the same address.
  std::unique_lock l(ConnMapMutex);
  logger::Debugf("removeClientConnToMap: Address:{}", clientConn->Dst);
  if (auto it = ConnMap.find(clientConn->Dst); it != ConnMap.end() && it->second == clientConn) {
    it->second->Close();
    ConnMap.erase(it);
  }
}

namespace {

// What one attempt logs: the line of the answer's code and the line of a
// failure at each step, each followed by the value.
struct AttemptLines {
  const char* received;
  const char* open;
  const char* send;
  const char* recv;
};

constexpr AttemptLines kUniLines{"sendUniStreamReq Received Code: ", "GetUniStream Failed: ",
                                 "sendUniStreamReq Failed to send:", "sendUniStreamReq Received Err: "};
constexpr AttemptLines kUniRetryLines{
    "retrySendUniStreamReq Received Code: ", "GetUniStream Failed in retrySendUniStreamReq: ",
    "sendUniStreamReq Failed to send in retrySendUniStreamReq:",
    "sendUniStreamReq Received Err in retrySendUniStreamReq: "};
constexpr AttemptLines kBiLines{"sendBiStreamReq Received Code: ", "GetBiStream Failed: ",
                                "sendBiStreamReq Failed to send:", "sendBiStreamReq Received Err: "};

// Logs an exchange's outcome: its response (a uni exchange's status as a
// response), or its failure.
template <class T>
base::Result<StreamRsp> Logged(std::expected<T, Failure> r, const AttemptLines& lines) {
  if (r) {
    logger::Debugf("{}{}", lines.received, prototext::String(r->status()));
    if constexpr (std::is_same_v<T, StreamStatus>) {
      return FromStatus(*r);
    } else {
      return std::move(*r);
    }
  }
  const Failure& f = r.error();
  const char* line = f.step == Step::Open ? lines.open : f.step == Step::Send ? lines.send : lines.recv;
  logger::Errorf("{}{}", line, f.err);
  return base::Fail(f.err);
}

}  // namespace

base::Result<StreamRsp> Client::firstAttempt(const ClientConnPtr& cliconn, const StreamReq& msg,
                                             const Exchange& exchange, const std::function<Retry>& retry) {
  auto r = exchange(*cliconn);
  if (!r && CodeOf(r.error()) == grpc::StatusCode::UNAVAILABLE) {
    dropUnavailable(cliconn);
    return retry();
  }
  return settled(cliconn, msg, std::move(r));
}

base::Result<StreamRsp> Client::lastAttempt(const StreamReq& msg, const char* name, const Exchange& exchange) {
  ClientConnPtr conn = retryConn(msg);
  if (!conn) {
    logger::Errorf("No client found for {}, rejecting request", name);
    return base::Fail(ErrClientNotFound);
  }
  CloseUnlessCached closer(conn);
  logger::Debugf("{}: Dest:: {}:{}", name, msg.dst().svcname(), msg.dst().svcctxtid());
  return settled(conn, msg, exchange(*conn));
}

base::Result<StreamRsp> Client::settled(const ClientConnPtr& conn, const StreamReq& msg, base::Result<StreamRsp> r) {
  return r ? answered(conn, msg, std::move(*r)) : failed(conn, msg, r.error());
}

base::Result<StreamRsp> Client::sendUniStreamReq(const ClientConnPtr& cliconn, const StreamReq& msg,
                                                 const tracer::SpanPtr& span) {
  logger::Trace("Entering Client:sendUniStreamReq");
  ExitLine exit("Exiting Client:sendUniStreamReq");
  logger::Debugf("sendUniStreamReq: Dest:: {}:{} Span {}", msg.dst().svcname(), msg.dst().svcctxtid(), SpanText(span));
  return firstAttempt(
      cliconn, msg, [&](ClientConn& c) { return Logged(UniExchange(c, msg, span, Deadline), kUniLines); },
      [&] { return retrySendUniStreamReq(msg, span); });
}

ClientConnPtr Client::retryConn(const StreamReq& msg) {
  const Node& dst = msg.dst();
  base::Result<ClientConnPtr> conn = base::Fail(ErrClientNotFound);
  if (!dst.svcctxtid().empty() && Sessdb) {
    if (auto pod = Sessdb->GetRouteEntry(dst.svcname(), dst.svcctxtid())) {
      conn = getGrpcClient(*pod, true, dst.svcname());
    } else {
      conn = getGrpcClient(dst.svcname(), false, dst.svcname());
    }
  } else {
    conn = getGrpcClient(dst.svcname(), false, dst.svcname());
    logger::Debugf("Retrying to connect to service {}", dst.svcname());
  }
  return conn ? *conn : nullptr;
}

base::Result<StreamRsp> Client::retrySendUniStreamReq(const StreamReq& msg, const tracer::SpanPtr& span) {
  logger::Trace("Entering Client:retrySendUniStreamReq");
  ExitLine exit("Exiting Client:retrySendUniStreamReq");
  return lastAttempt(msg, "retrySendUniStreamReq",
                     [&](ClientConn& c) { return Logged(UniExchange(c, msg, span, Deadline), kUniRetryLines); });
}

base::Result<StreamRsp> Client::sendBiStreamReq(const ClientConnPtr& cliconn, const StreamReq& msg,
                                                const tracer::SpanPtr& span) {
  logger::Trace("Entering Client:sendBiStreamReq");
  ExitLine exit("Exiting Client:sendBiStreamReq");
  logger::Debugf("SendBiStreamReq: Dest:: {}:{}", msg.dst().svcname(), msg.dst().svcctxtid());
  return firstAttempt(
      cliconn, msg, [&](ClientConn& c) { return Logged(BiExchange(c, msg, span, Deadline), kBiLines); },
      [&] { return retrySendBiStreamReq(msg, span); });
}

base::Result<StreamRsp> Client::retrySendBiStreamReq(const StreamReq& msg, const tracer::SpanPtr& span) {
  logger::Trace("Entering Client:sendBiStreamReq");
  ExitLine exit("Exiting Client:sendBiStreamReq");
  // The last attempt: a bi request is answered by its peer or not at all,
  // never by a uni stream's Ok, which only says that the router took it.
  return lastAttempt(msg, "retrySendBiStreamReq",
                     [&](ClientConn& c) { return Logged(BiExchange(c, msg, span, Deadline), kBiLines); });
}

base::Result<StreamRsp> Client::answered(const ClientConnPtr& conn, const StreamReq& msg, StreamRsp rsp) {
  clearAlarm(conn, msg);
  return rsp;
}

base::Result<StreamRsp> Client::failed(const ClientConnPtr& conn, const StreamReq& msg, const base::Error& err) {
  raiseAlarm(conn, msg, err);
  return base::Fail(err);
}

void Client::dropUnavailable(const ClientConnPtr& conn) {
  removeClientConnToMapByConn(conn);
  // Never used again: let it go now, before it reconnects in the background
  // while the retry runs.
  conn->Close();
}

void Client::raiseAlarm(const ClientConnPtr& cliconn, const StreamReq& msg, const base::Error& err) {
  if (!WithCache() || !TalLogEvt || !cliconn) return;
  std::lock_guard l(cliconn->AlarmMutex);
  if (err && cliconn->AlarmRaised) return;
  alarmLocked(*cliconn, msg, err);
}

void Client::clearAlarm(const ClientConnPtr& cliconn, const StreamReq& msg) {
  std::lock_guard l(cliconn->AlarmMutex);
  if (!cliconn->AlarmRaised) return;
  if (WithCache() && TalLogEvt) alarmLocked(*cliconn, msg, {});
  cliconn->AlarmRaised = false;
}

void Client::alarmLocked(ClientConn& c, const StreamReq& msg, const base::Error& err) {
  std::string severity = "Cleared", reason = "Grpc Conn Up", text = "null";
  if (err) {
    c.AlarmRaised = true;
    severity = "Major";
    reason = "Grpc Conn Down";
    text = err.Text();
  }
  logger::Debugf("Raising Alarm:{}", severity);
  logevt::CommonAlarm a;
  a.AlarmCat = "INTERNALCOMM";
  a.AlarmType = "GrpcConn";
  a.Severity = severity;
  a.Reason = reason;
  a.UUID = c.AlarmUUID;
  a.AddlInfo = {
      {"srcsvcname", msg.src().svcname()},
      {"srcsvcid", msg.src().svcctxtid()},
      {"dstsvcname", msg.dst().svcname()},
      {"dstsvcid", msg.dst().svcctxtid()},
      {"streamtype", prototext::String(msg.type())},
      {"appmsgtype", std::to_string(msg.appmsgtype())},
      {"error", text},
  };
  if (err) {
    c.AlarmUUID = logevt::TalLogEvt::RaiseAlarm(TalLogEvt.get(), "INT.COMM", a);
  } else {
    logevt::TalLogEvt::ClearAlarm(TalLogEvt.get(), "INT.COMM", a);
    c.AlarmUUID.clear();
  }
}

}  // namespace msgrouter
