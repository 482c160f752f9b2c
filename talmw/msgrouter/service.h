// The gRPC service "msgrouter.Service" of msgrouter.proto: the client side
// (ServiceClient) and the server interface (ServiceServer), in the shape
// grpc_cpp_plugin gives a service. The plugin's C++ output cannot be used
// for this schema: it nests the server class `Service` inside a class of the
// service's own name, `Service`, which C++ does not allow. The messages come
// from protoc as usual.
#pragma once

#include <memory>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/sync_stream.h>

#include "talmw/msgrouter/msgrouter.pb.h"

namespace msgrouter {

inline constexpr char kServiceFullName[] = "msgrouter.Service";
inline constexpr char kGetUniStreamMethod[] = "/msgrouter.Service/GetUniStream";
inline constexpr char kGetBiStreamMethod[] = "/msgrouter.Service/GetBiStream";

// The service's calls on a channel.
class ServiceClient {
 public:
  explicit ServiceClient(std::shared_ptr<grpc::ChannelInterface> channel);
  // A uni stream: send requests, then close and receive the one StreamStatus
  // into `response`.
  std::unique_ptr<grpc::ClientWriter<StreamReq>> GetUniStream(grpc::ClientContext* ctx, StreamStatus* response);
  // A bi stream: requests out, StreamRsp responses in.
  std::unique_ptr<grpc::ClientReaderWriter<StreamReq, StreamRsp>> GetBiStream(grpc::ClientContext* ctx);

 private:
  std::shared_ptr<grpc::ChannelInterface> channel_;
  grpc::internal::RpcMethod uni_;
  grpc::internal::RpcMethod bi_;
};

// The server interface: an implementation overrides both; each answers
// UNIMPLEMENTED until it does.
class ServiceServer : public grpc::Service {
 public:
  ServiceServer();
  virtual grpc::Status GetBiStream(grpc::ServerContext* ctx, grpc::ServerReaderWriter<StreamRsp, StreamReq>* stream);
  virtual grpc::Status GetUniStream(grpc::ServerContext* ctx, grpc::ServerReader<StreamReq>* stream,
                                    StreamStatus* response);
};

}  // namespace msgrouter
