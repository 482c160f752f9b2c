/*
 * Connects the two streaming methods to gRPC's internal client and server classes. On the client
 * side each call opens a stream from the shared channel and a method descriptor built once in the
 * constructor. On the server side the constructor registers a handler per method, which forwards
 * to a virtual method, so a derived class receives the stream by overriding it.
 */
#include "talmw/msgrouter/service.h"

#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/support/method_handler.h>

namespace msgrouter {

// channel_ is declared first and therefore initialized first, so uni_ and bi_ can use the member;
// the parameter has been moved from by then.
ServiceClient::ServiceClient(std::shared_ptr<grpc::ChannelInterface> channel)
    : channel_(std::move(channel)),
      uni_(kGetUniStreamMethod, grpc::internal::RpcMethod::CLIENT_STREAMING, channel_),
      bi_(kGetBiStreamMethod, grpc::internal::RpcMethod::BIDI_STREAMING, channel_) {}

std::unique_ptr<grpc::ClientWriter<StreamReq>> ServiceClient::GetUniStream(grpc::ClientContext* ctx,
                                                                           StreamStatus* response) {
  // Create returns a raw pointer that the caller must own. The stream keeps ctx and response, so
  // both must outlive it.
  return std::unique_ptr<grpc::ClientWriter<StreamReq>>(
      grpc::internal::ClientWriterFactory<StreamReq>::Create(channel_.get(), uni_, ctx, response));
}

std::unique_ptr<grpc::ClientReaderWriter<StreamReq, StreamRsp>> ServiceClient::GetBiStream(grpc::ClientContext* ctx) {
  return std::unique_ptr<grpc::ClientReaderWriter<StreamReq, StreamRsp>>(
      grpc::internal::ClientReaderWriterFactory<StreamReq, StreamRsp>::Create(channel_.get(), bi_, ctx));
}

ServiceServer::ServiceServer() {
  // The service owns the method object, which owns its handler. The virtual call happens per
  // request, so it reaches the override.
  AddMethod(new grpc::internal::RpcServiceMethod(
      kGetUniStreamMethod, grpc::internal::RpcMethod::CLIENT_STREAMING,
      new grpc::internal::ClientStreamingHandler<ServiceServer, StreamReq, StreamStatus>(
          [](ServiceServer* s, grpc::ServerContext* ctx, grpc::ServerReader<StreamReq>* r, StreamStatus* rsp) {
            return s->GetUniStream(ctx, r, rsp);
          },
          this)));
  AddMethod(new grpc::internal::RpcServiceMethod(
      kGetBiStreamMethod, grpc::internal::RpcMethod::BIDI_STREAMING,
      new grpc::internal::BidiStreamingHandler<ServiceServer, StreamReq, StreamRsp>(
          [](ServiceServer* s, grpc::ServerContext* ctx, grpc::ServerReaderWriter<StreamRsp, StreamReq>* rw) {
            return s->GetBiStream(ctx, rw);
          },
          this)));
}

grpc::Status ServiceServer::GetBiStream(grpc::ServerContext*, grpc::ServerReaderWriter<StreamRsp, StreamReq>*) {
  return {grpc::StatusCode::UNIMPLEMENTED, "method GetBiStream not implemented"};
}

grpc::Status ServiceServer::GetUniStream(grpc::ServerContext*, grpc::ServerReader<StreamReq>*, StreamStatus*) {
  return {grpc::StatusCode::UNIMPLEMENTED, "method GetUniStream not implemented"};
}

}  // namespace msgrouter
