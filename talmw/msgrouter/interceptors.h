// Tracing interceptors of the router's gRPC connections, bound to a
// TalTracer. The client side carries the span of a send to the peer in the
// call's metadata as "uber-trace-id"; the server side starts the call's span,
// following from that context when the client sent one, and hands it to the
// handler through the call's context.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <grpcpp/support/client_interceptor.h>
#include <grpcpp/support/server_interceptor.h>

#include "talmw/tracer/tracer.h"

namespace grpc {
class ClientContext;
class ServerContextBase;
}  // namespace grpc

namespace msgrouter {

// The metadata key of the span context.
inline constexpr char kTraceHeader[] = "uber-trace-id";

// Binds a span to a client call's context while the binding lives: the
// client interceptor of that call carries it to the peer.
class CallSpan {
 public:
  CallSpan(const grpc::ClientContext* ctx, tracer::SpanPtr span);
  ~CallSpan();
  CallSpan(const CallSpan&) = delete;
  CallSpan& operator=(const CallSpan&) = delete;
  static tracer::SpanPtr Of(const grpc::ClientContext* ctx);

 private:
  const grpc::ClientContext* ctx_;
};

// The span the server interceptor started for a call; none without one.
tracer::SpanPtr ServerCallSpan(const grpc::ServerContextBase* ctx);

// The tracing interceptor chains (one factory each).
std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> ClientTracingInterceptors(
    std::shared_ptr<tracer::TalTracer> t);
std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> ServerTracingInterceptors(
    std::shared_ptr<tracer::TalTracer> t);

}  // namespace msgrouter
