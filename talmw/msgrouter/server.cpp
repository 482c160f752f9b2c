/*
 * Serves the router's two streaming calls and feeds their requests to one application callback.
 * NewServer binds the port and blocks until shutdown, while gRPC runs GetUniStream or GetBiStream
 * for each stream. Both delegate to readStream, which checks the sender, wraps the request in a
 * Message and runs the callback before reading on. The application may keep a stream's handle, so
 * the handlers close it on their way out, under the lock its users take. ServerShutdown lets
 * another thread stop the server between Attach and Detach.
 */
#include "talmw/msgrouter/server.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>

#include "common/base/gofmt.h"
#include "common/utils/logger/exit_line.h"
#include "common/utils/logger/log.h"
#include "talmw/msgrouter/codes.h"
#include "talmw/msgrouter/interceptors.h"

namespace msgrouter {

namespace {

using logger::ExitLine;

// Splits "host:port" at its last colon ("[::1]:80" keeps its brackets off).
std::pair<std::string, std::string> SplitHostPort(const std::string& addr) {
  auto c = addr.rfind(':');
  if (c == std::string::npos) return {addr, ""};
  std::string host = addr.substr(0, c);
  // getaddrinfo wants an IPv6 host without brackets: "[::1]:80" becomes "::1" and "80".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, addr.substr(c + 1)};
}

// What gRPC listens on for a listen address: an empty host is every address.
std::string ListenTarget(const std::string& port) {
  auto [host, p] = SplitHostPort(port);
  // ":7000" becomes "[::]:7000". An address with a host is passed on unsplit, since gRPC needs the
  // brackets.
  if (host.empty()) return "[::]:" + p;
  return port;
}

// Why the address cannot be listened on, as the system tells it: gRPC only
// reports that it failed, so the bind is tried once more here for the reason.
base::Error ListenError(const std::string& port) {
  auto [host, p] = SplitHostPort(port);
  addrinfo hints{};
  // With no family fixed and AI_PASSIVE set, a null host resolves to the wildcard addresses,
  // matching what ListenTarget asks gRPC for.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), p.c_str(), &hints, &res);
  // getaddrinfo reports through its return code, which needs gai_strerror and not strerror.
  if (rc != 0) return base::Errorf("listen tcp {}: {}", port, ::gai_strerror(rc));
  std::string reason = "cannot listen";
  for (addrinfo* a = res; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    // An address family the host does not support is skipped, so that it does not hide the real
    // reason.
    if (fd < 0) continue;
    // Without SO_REUSEADDR, old connections in TIME_WAIT could make this bind fail for a reason of
    // its own.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // errno is read at once, as the close below may overwrite it.
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0) reason = std::string("bind: ") + std::strerror(errno);
    ::close(fd);
    // The initial text also means "no bind has failed yet". It is what gets reported when each
    // probe succeeds, say because the port was freed meanwhile.
    if (reason != "cannot listen") break;
  }
  ::freeaddrinfo(res);
  return base::Errorf("listen tcp {}: {}", port, reason);
}

}  // namespace

// The lock is held through the Write, so Close, and with it the handler's return, waits for a send
// in progress. It also keeps to gRPC's limit of one writer at a time.
bool BiStreamHandle::Send(const StreamRsp& rsp) {
  std::lock_guard l(mu_);
  return s_ != nullptr && s_->Write(rsp);
}
bool BiStreamHandle::Closed() {
  std::lock_guard l(mu_);
  return s_ == nullptr;
}
void BiStreamHandle::Close() {
  std::lock_guard l(mu_);
  s_ = nullptr;
}

bool UniStreamHandle::Closed() {
  std::lock_guard l(mu_);
  return closed_;
}
void UniStreamHandle::Close() {
  std::lock_guard l(mu_);
  closed_ = true;
}

void ServerShutdown::Shutdown() {
  std::lock_guard l(mu_);
  // Remembered even when no server is attached, so that a later Attach is refused.
  down_ = true;
  // A deadline of now cancels open calls at once. Holding the lock makes Detach wait, so the
  // server cannot be destroyed during this call.
  if (server_) server_->Shutdown(std::chrono::system_clock::now());
}
bool ServerShutdown::Attach(grpc::Server* s) {
  std::lock_guard l(mu_);
  if (down_) return false;
  server_ = s;
  return true;
}
void ServerShutdown::Detach() {
  std::lock_guard l(mu_);
  server_ = nullptr;
}

tracer::SpanPtr Server::StreamSpan(grpc::ServerContext* ctx, const std::string& tag) const {
  if (!Opts.TalTracer) return nullptr;
  return Opts.TalTracer->CreateSpanFromContext(tracer::Context{ServerCallSpan(ctx)}, tag);
}

std::string Server::Peer(grpc::ServerContext* ctx) const {
  if (Opts.Tls.Insecure) return "";
  return PeerSvcName(ctx->auth_context().get());
}

grpc::Status Server::CheckSender(const StreamReq& req, const std::string& peer) const {
  if (Opts.Tls.Insecure) return grpc::Status::OK;
  const std::string& src = req.src().svcname();
  // An empty peer must fail by itself: a certificate without a usable name would otherwise match a
  // request with an empty SvcName.
  if (!peer.empty() && src == peer) return grpc::Status::OK;
  logger::Errorf("Sender {} refused: its certificate names {}", base::GoQuote(src), base::GoQuote(peer));
  return {grpc::StatusCode::PERMISSION_DENIED,
          fmt::format("Src.SvcName {} is not the authenticated service {}", base::GoQuote(src), base::GoQuote(peer))};
}

template <class Reader, class MsgOf>
grpc::Status Server::readStream(grpc::ServerContext* ctx, Reader* stream, const char* tag, MsgOf msgOf) const {
  // Span and peer are fixed for the whole stream, but the sender is checked per request, since
  // each request names its own.
  tracer::SpanPtr span = StreamSpan(ctx, tag);
  std::string peer = Peer(ctx);
  StreamReq req;
  while (stream->Read(&req)) {
    logger::Debugf("Received Msg: {} and Len:{}", StreamType_Name(req.type()), req.len());
    // A refusal ends the stream, though earlier requests have already reached the callback. The
    // callback's own status is dropped, so its failure does not stop the reading.
    if (auto st = CheckSender(req, peer); !st.ok()) return st;
    (void)CallBack(msgOf(std::move(req), span, peer));
    // The request was moved from; Clear puts it back into a known empty state for the next Read.
    req.Clear();
  }
  // Read returns false both when the client has finished and when the call was cancelled; this
  // tells them apart.
  if (ctx->IsCancelled()) {
    logger::Debugf("Stream Closed: {}", CallStatus({grpc::StatusCode::CANCELLED, "context canceled"}).error());
    return {grpc::StatusCode::CANCELLED, "context canceled"};
  }
  return grpc::Status::OK;
}

grpc::Status Server::GetUniStream(grpc::ServerContext* ctx, grpc::ServerReader<StreamReq>* stream, StreamStatus* rsp) {
  logger::Trace("Entering Server:GetUniStream");
  ExitLine exit("Exiting Server:GetUniStream");
  auto handle = std::make_shared<UniStreamHandle>();
  // Declared after `handle`, so it is destroyed first and its raw pointer is still valid. It
  // closes the handle on every way out, a refused sender included.
  struct Closer {
    UniStreamHandle* h;
    ~Closer() { h->Close(); }
  } closer{handle.get()};
  grpc::Status st =
      readStream(ctx, stream, "GetUniStream", [&](StreamReq req, const tracer::SpanPtr& span, const std::string& peer) {
        return Message{std::move(req), handle, nullptr, span, peer};
      });
  if (!st.ok()) return st;
  rsp->set_status(Ok);
  rsp->clear_svcctxtid();
  return grpc::Status::OK;
}

grpc::Status Server::GetBiStream(grpc::ServerContext* ctx, grpc::ServerReaderWriter<StreamRsp, StreamReq>* stream) {
  logger::Trace("Entering Server:GetBiStream");
  ExitLine exit("Exiting Server:GetBiStream");
  auto handle = std::make_shared<BiStreamHandle>(stream);
  // The application may keep the handle: it is closed before the stream
  // goes away.
  struct Closer {
    BiStreamHandle* h;
    ~Closer() { h->Close(); }
  } closer{handle.get()};
  return readStream(ctx, stream, "GetBiStream",
                    [&](StreamReq req, const tracer::SpanPtr& span, const std::string& peer) {
                      return Message{std::move(req), nullptr, handle, span, peer};
                    });
}

base::Result<std::shared_ptr<Server>> NewServer(const std::string& port, const Options& opts, CallBack cb) {
  logger::Trace("Entering Server:NewServer");
  ExitLine exit("Exiting Server:NewServer");
  // Registered as the service and also returned; declared before `srv`, it outlives the gRPC
  // server that calls into it.
  auto s = std::make_shared<Server>(opts, std::move(cb));
  auto creds = ServerCredentialsFrom(opts.Tls);
  if (!creds) {
    logger::Errorf("failed to listen: {}", creds.error());
    return base::Fail(creds.error());
  }
  if (opts.Tls.Insecure) logger::Warn("Message router server runs without TLS: senders are not authenticated");

  grpc::ServerBuilder b;
  // BuildAndStart fills this in with the real port, also when port 0 was asked for; it stays 0 if
  // the bind failed.
  int bound = 0;
  b.AddListeningPort(ListenTarget(port), *creds, &bound);
  // A port that another socket holds is an error, never shared.
  b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  if (opts.TalTracer) b.experimental().SetInterceptorCreators(ServerTracingInterceptors(opts.TalTracer));
  b.RegisterService(s.get());
  std::unique_ptr<grpc::Server> srv = b.BuildAndStart();
  if (!srv || bound == 0) {
    auto err = ListenError(port);
    logger::Errorf("failed to listen: {}", err);
    return base::Fail(err);
  }
  if (opts.OnListen) opts.OnListen(bound);
  // OnListen runs before this, so a Shutdown called from it, or earlier, makes Attach return
  // false. The server is then stopped here, and Wait returns.
  if (opts.Shutdown && !opts.Shutdown->Attach(srv.get())) srv->Shutdown(std::chrono::system_clock::now());
  srv->Wait();
  // Must come before `srv` is destroyed on return, or a late Shutdown would reach a dead server.
  if (opts.Shutdown) opts.Shutdown->Detach();
  return s;
}

void SendRespOnBiStream(const BiStream& istream, const StreamRsp& msg) {
  logger::Trace("Server:SendRespOnBiStream");
  // Messages from GetUniStream have a null BiStream and end here. A closed handle is not null; its
  // Send returns false.
  if (!istream) {
    logger::Error("istream is nil. Stream is already closed");
    return;
  }
  (void)istream->Send(msg);
}

}  // namespace msgrouter
