// The message router's server: every request of every stream goes to one
// application callback, with the stream it came on and the stream's span.
// A uni stream is answered Ok once its sender closes it; a bi stream carries
// only what the application sends with SendRespOnBiStream.
//
// Senders are authenticated: with mutual TLS (the default) a request whose
// Src.SvcName is not the service the client's certificate names ends its
// stream with PERMISSION_DENIED before the callback sees it, and the
// callback learns the authenticated name as PeerSvcName.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <grpcpp/server.h>

#include "common/base/error.h"
#include "talmw/msgrouter/service.h"
#include "talmw/msgrouter/tls.h"
#include "talmw/tracer/tracer.h"

namespace msgrouter {

// A stream as the application holds it. It stays safe to use after its
// handler has returned: the handler marks it closed before it returns, and
// then every use fails quietly. Uses of one handle are serialised.
class BiStreamHandle {
 public:
  explicit BiStreamHandle(grpc::ServerReaderWriter<StreamRsp, StreamReq>* s) : s_(s) {}
  // Sends one response; false when the stream is closed or the send failed.
  bool Send(const StreamRsp& rsp);
  bool Closed();
  void Close();

 private:
  std::mutex mu_;
  grpc::ServerReaderWriter<StreamRsp, StreamReq>* s_;
};

class UniStreamHandle {
 public:
  bool Closed();
  void Close();

 private:
  std::mutex mu_;
  bool closed_ = false;
};

using BiStream = std::shared_ptr<BiStreamHandle>;
using UniStream = std::shared_ptr<UniStreamHandle>;

// One received request.
struct Message {
  StreamReq Msg;
  msgrouter::UniStream UniStream;  // the uni stream it came on, or none
  msgrouter::BiStream BiStream;    // the bi stream it came on, or none
  tracer::SpanPtr Span;
  // The service the sender's certificate names; empty on an insecure server.
  std::string PeerSvcName;
};

using CallBack = std::function<base::Status(Message)>;

// Ends serving of the server it is given to. Used only at process end and
// by tests; a shutdown asked for before the server has started takes effect
// as soon as it starts. Calls still open are cancelled.
class ServerShutdown {
 public:
  void Shutdown();
  // For NewServer: the server that serves now (false: shut down already),
  // and its end.
  bool Attach(grpc::Server* s);
  void Detach();

 private:
  std::mutex mu_;
  grpc::Server* server_ = nullptr;
  bool down_ = false;
};

struct Options {
  std::shared_ptr<tracer::TalTracer> TalTracer;  // or none
  TlsSettings Tls;
  // Told the port the server listens on, once it listens (a listen address
  // with port 0 takes a free one).
  std::function<void(int port)> OnListen;
  std::shared_ptr<ServerShutdown> Shutdown;  // or none
};

class Server final : public ServiceServer {
 public:
  Server(Options opts, msgrouter::CallBack cb) : Opts(std::move(opts)), CallBack(std::move(cb)) {}
  Options Opts;
  msgrouter::CallBack CallBack;

  grpc::Status GetUniStream(grpc::ServerContext* ctx, grpc::ServerReader<StreamReq>* stream,
                            StreamStatus* rsp) override;
  grpc::Status GetBiStream(grpc::ServerContext* ctx, grpc::ServerReaderWriter<StreamRsp, StreamReq>* stream) override;

 private:
  // The stream's span and the authenticated sender.
  tracer::SpanPtr StreamSpan(grpc::ServerContext* ctx, const std::string& tag) const;
  std::string Peer(grpc::ServerContext* ctx) const;
  // The refusal of a request from another sender than the authenticated one.
  grpc::Status CheckSender(const StreamReq& req, const std::string& peer) const;
  // Hands each request of a stream to the callback, as the message that
  // `msgOf(request, span, peer)` makes of it, under a span of the stream
  // named `tag`. The stream's status: a refused sender's, CANCELLED when the
  // client cancelled, else OK.
  template <class Reader, class MsgOf>
  grpc::Status readStream(grpc::ServerContext* ctx, Reader* stream, const char* tag, MsgOf msgOf) const;
};

// Listens on `port` (host:port, the host may be empty), serves until the
// shutdown of `opts` ends it and then returns the server. Runs on the
// calling task.
base::Result<std::shared_ptr<Server>> NewServer(const std::string& port, const Options& opts, CallBack cb);

// Sends one response on the bi stream a Message came on; a send on a closed
// stream fails quietly.
void SendRespOnBiStream(const BiStream& istream, const StreamRsp& msg);

}  // namespace msgrouter
