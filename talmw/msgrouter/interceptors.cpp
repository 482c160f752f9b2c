/*
 * Carries trace spans across gRPC calls in the initial metadata. A CallSpan files a span under its
 * client context's address; the client interceptor looks it up once, on creation, and writes the
 * span's context into the outgoing metadata. The server interceptor parses that, starts a span of
 * its own and files it under the server context's address, where ServerCallSpan finds it for the
 * handler. The two tables are process-wide and locked, and a CallSpan has to exist before its call
 * starts.
 */
#include "talmw/msgrouter/interceptors.h"

#include <string>

#include <grpcpp/client_context.h>
#include <grpcpp/server_context.h>

namespace msgrouter {

namespace {

using grpc::experimental::InterceptionHookPoints;

// Spans keyed by the address of a call's context, for as long as the call
// (or the caller's binding) lives.
class SpanTable {
 public:
  void Put(const void* key, tracer::SpanPtr span) {
    std::lock_guard l(mu_);
    // A second Put under the same key replaces the first span, and one Drop then removes the
    // entry, so a context can have just one live binding.
    spans_[key] = std::move(span);
  }
  void Drop(const void* key) {
    std::lock_guard l(mu_);
    spans_.erase(key);
  }
  tracer::SpanPtr Get(const void* key) {
    std::lock_guard l(mu_);
    auto it = spans_.find(key);
    return it == spans_.end() ? nullptr : it->second;
  }

 private:
  std::mutex mu_;
  std::unordered_map<const void*, tracer::SpanPtr> spans_;
};

SpanTable& ClientSpans() {
  static SpanTable* t = new SpanTable();  // outlives every call, also at exit
  return *t;
}
SpanTable& ServerSpans() {
  static SpanTable* t = new SpanTable();
  return *t;
}

// Client side: puts the send's span context into the call's metadata. A call
// made without a span gets a span of its own, named by its method, which ends
// with the call.
class ClientTracing : public grpc::experimental::Interceptor {
 public:
  ClientTracing(std::shared_ptr<tracer::TalTracer> t, grpc::experimental::ClientRpcInfo* info)
      : tracer_(std::move(t)), method_(info->method()), span_(CallSpan::Of(info->client_context())) {}
  // Finishes the call's own span if the call went away without its status reaching Intercept;
  // otherwise own_ is already reset, so the span is not finished twice.
  ~ClientTracing() override {
    if (own_) own_->Finish();
  }
  void Intercept(grpc::experimental::InterceptorBatchMethods* m) override {
    if (m->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      // A bound span wins and is left for its owner to finish. Only when there is none is own_
      // set, which marks the span this interceptor must end.
      tracer::SpanPtr s = span_;
      if (!s && tracer_->OTracer) s = own_ = tracer_->OTracer->StartSpan(method_, std::nullopt);
      if (s) m->GetSendInitialMetadata()->emplace(kTraceHeader, s->Context().String());
    }
    // One batch can carry several hook points, so they are tested one after the other and not as
    // alternatives.
    if (m->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_STATUS) && own_) {
      // The tag has to be set before Finish, which closes the span.
      if (auto* st = m->GetRecvStatus(); st && !st->ok()) own_->SetTag("error", true);
      own_->Finish();
      own_.reset();
    }
    // gRPC holds the batch until Proceed is called, so every path through Intercept must reach it.
    m->Proceed();
  }

 private:
  std::shared_ptr<tracer::TalTracer> tracer_;
  std::string method_;
  tracer::SpanPtr span_;
  tracer::SpanPtr own_;
};

class ClientTracingFactory : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit ClientTracingFactory(std::shared_ptr<tracer::TalTracer> t) : tracer_(std::move(t)) {}
  grpc::experimental::Interceptor* CreateClientInterceptor(grpc::experimental::ClientRpcInfo* info) override {
    // Without a tracer no interceptor is made; gRPC accepts null here and runs the call without
    // one.
    if (!tracer_) return nullptr;
    return new ClientTracing(tracer_, info);
  }

 private:
  std::shared_ptr<tracer::TalTracer> tracer_;
};

// Server side: starts the call's span when the client's metadata arrives,
// following from the client's span context when it sent one, and ends it
// with the call.
class ServerTracing : public grpc::experimental::Interceptor {
 public:
  ServerTracing(std::shared_ptr<tracer::TalTracer> t, grpc::experimental::ServerRpcInfo* info)
      : tracer_(std::move(t)), method_(info->method()), ctx_(info->server_context()) {}
  ~ServerTracing() override {
    // The entry goes before the context's address can be reused; a later call at that address
    // would otherwise find this call's span.
    ServerSpans().Drop(ctx_);
    if (span_) span_->Finish();
  }
  void Intercept(grpc::experimental::InterceptorBatchMethods* m) override {
    // The span_ test keeps a call to one span. It is filed before Proceed, so the handler can
    // already find it.
    if (m->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_INITIAL_METADATA) && tracer_->OTracer &&
        !span_) {
      std::optional<tracer::SpanContext> from;
      if (auto* md = m->GetRecvInitialMetadata()) {
        auto it = md->find(kTraceHeader);
        if (it != md->end()) {
          // The metadata value is not null-terminated, hence the copy by size. Text that does not
          // parse leaves `from` empty, and the span starts as if the client had sent nothing.
          if (auto sc = tracer::ContextFromString(std::string(it->second.data(), it->second.size()))) from = *sc;
        }
      }
      span_ = tracer_->OTracer->StartSpan(method_, from);
      if (span_) ServerSpans().Put(ctx_, span_);
    }
    // Only tags the span; the destructor finishes it.
    if (m->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS) && span_ && !m->GetSendStatus().ok()) {
      span_->SetTag("error", true);
    }
    m->Proceed();
  }

 private:
  std::shared_ptr<tracer::TalTracer> tracer_;
  std::string method_;
  // Serves as a table key only. ServerCallSpan takes the same base type, so both sides arrive at
  // the same address.
  const grpc::ServerContextBase* ctx_;
  tracer::SpanPtr span_;
};

class ServerTracingFactory : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit ServerTracingFactory(std::shared_ptr<tracer::TalTracer> t) : tracer_(std::move(t)) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override {
    if (!tracer_) return nullptr;
    return new ServerTracing(tracer_, info);
  }

 private:
  std::shared_ptr<tracer::TalTracer> tracer_;
};

}  // namespace

CallSpan::CallSpan(const grpc::ClientContext* ctx, tracer::SpanPtr span) : ctx_(ctx) {
  // A null span is not filed, so the interceptor finds no binding and starts its own span.
  if (span) ClientSpans().Put(ctx_, std::move(span));
}
CallSpan::~CallSpan() { ClientSpans().Drop(ctx_); }
tracer::SpanPtr CallSpan::Of(const grpc::ClientContext* ctx) { return ClientSpans().Get(ctx); }

tracer::SpanPtr ServerCallSpan(const grpc::ServerContextBase* ctx) { return ServerSpans().Get(ctx); }

std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> ClientTracingInterceptors(
    std::shared_ptr<tracer::TalTracer> t) {
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> out;
  out.push_back(std::make_unique<ClientTracingFactory>(std::move(t)));
  return out;
}

std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> ServerTracingInterceptors(
    std::shared_ptr<tracer::TalTracer> t) {
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> out;
  out.push_back(std::make_unique<ServerTracingFactory>(std::move(t)));
  return out;
}

}  // namespace msgrouter
