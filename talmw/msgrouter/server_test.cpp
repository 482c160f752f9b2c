// The router's server against real gRPC clients on loopback, with mutual TLS
// from the test PKI: scripted client streams, the bi stream handle, spans,
// the listen error and the authentication of senders.
#include <sys/socket.h>

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include "talmw/msgrouter/codes.h"
#include "talmw/msgrouter/testing/routertest.h"
#include "talmw/msgrouter/server.h"
#include "talmw/msgrouter/tls.h"

namespace {

// gRPC frees some objects of a finished connection on its own threads. The
// test process holds gRPC up itself and shuts it down in order at its end,
// which waits for that, so the leak check at exit finds everything freed.
class GrpcInOrder : public ::testing::Environment {
 public:
  // gRPC counts its init calls, so this one keeps the library up while the channels and servers of
  // single tests come and go.
  void SetUp() override { grpc_init(); }
  // The blocking form returns only when the shutdown is complete; the plain one may finish it on
  // another thread after returning.
  void TearDown() override { grpc_shutdown_blocking(); }
};
// gtest takes ownership of the environment, so nothing here deletes it. The initializer registers
// it ahead of RUN_ALL_TESTS, which is when gtest needs to know of it.
[[maybe_unused]] const auto* const kGrpcInOrder = ::testing::AddGlobalTestEnvironment(new GrpcInOrder);

using namespace routertest;
using msgrouter::StreamReq;
using msgrouter::StreamRsp;
using msgrouter::StreamStatus;

// A raw client channel to 127.0.0.1:port that expects the server to be
// `target` and presents `creds`.
std::shared_ptr<grpc::Channel> Channel(int port, std::shared_ptr<grpc::ChannelCredentials> creds,
                                       const std::string& target = "n3iwf-sess") {
  grpc::ChannelArguments args;
  // The connection goes to an IP address, but the server's certificate is checked against this
  // name, so a test chooses the expected service without DNS.
  args.SetSslTargetNameOverride(target);
  // With the global pool a channel could reuse the connection of an earlier one with equal
  // settings; a local pool makes each channel do its own handshake.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), creds, args);
}

std::shared_ptr<grpc::ChannelCredentials> CredsOf(const Pki& pki, const std::string& who) {
  auto c = msgrouter::ChannelCredentialsFrom(pki.Tls(who));
  EXPECT_TRUE(c) << c.error().Text();
  return *c;
}

// A stream that hangs ends with DEADLINE_EXCEEDED after 60 seconds instead of blocking the whole
// run.
void Bound(grpc::ClientContext& ctx) { ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60)); }

struct UniResult {
  grpc::Status status;
  // Meaningful only when status is OK: a refused stream delivers no answer.
  StreamStatus answer;
};

// A uni stream that sends `reqs` and closes.
UniResult Uni(const std::shared_ptr<grpc::Channel>& ch, const std::vector<StreamReq>& reqs,
              const std::multimap<std::string, std::string>& md = {}) {
  msgrouter::ServiceClient stub(ch);
  grpc::ClientContext ctx;
  Bound(ctx);
  // Metadata travels with the initial headers, so it has to be on the context before the stream is
  // opened.
  for (auto& [k, v] : md) ctx.AddMetadata(k, v);
  UniResult r;
  auto w = stub.GetUniStream(&ctx, &r.answer);
  // Write returns false once the stream is broken, for instance because the server refused it. The
  // loop then just stops, since the reason comes from Finish.
  for (auto& q : reqs)
    if (!w->Write(q)) break;
  // Closes only the sending side: the server's reads end, and it can still send its answer and
  // status.
  w->WritesDone();
  r.status = w->Finish();
  return r;
}

struct BiResult {
  grpc::Status status;
  std::vector<StreamRsp> answers;
};

// A bi stream that sends `reqs`, closes its side and reads every response.
BiResult Bi(const std::shared_ptr<grpc::Channel>& ch, const std::vector<StreamReq>& reqs) {
  msgrouter::ServiceClient stub(ch);
  grpc::ClientContext ctx;
  Bound(ctx);
  BiResult r;
  auto rw = stub.GetBiStream(&ctx);
  // All writes come before the first read. That suits a few small messages; with large volumes
  // both ends could wait on flow control.
  for (auto& q : reqs)
    if (!rw->Write(q)) break;
  rw->WritesDone();
  StreamRsp rsp;
  while (rw->Read(&rsp)) r.answers.push_back(rsp);
  r.status = rw->Finish();
  return r;
}

// Reqs(3) carries the data m0, m1 and m2, so a test can check the order of arrival. Req derives
// the length from the data, here 2 for each.
std::vector<StreamReq> Reqs(int n, msgrouter::StreamType type = msgrouter::UniStreamReq) {
  std::vector<StreamReq> out;
  for (int i = 0; i < n; ++i) out.push_back(Req("n3iwf-sess", "n3iwf-ike", type, "", "m" + std::to_string(i)));
  return out;
}

msgrouter::Options Secure(const Pki& pki, const std::string& who = "n3iwf-sess") {
  msgrouter::Options o;
  o.Tls = pki.Tls(who);
  return o;
}

TEST(RouterServer, ScriptedStreams) {
  struct Row {
    const char* name;
    bool bi;
    int requests;
    // A failing callback must not end its stream: the rows that set this still expect an OK status
    // and all three requests delivered.
    bool callbackFails;
  } rows[] = {
      {"uni closed without requests", false, 0, false},
      {"uni with three requests, callbacks failing", false, 3, true},
      {"bi closed without requests", true, 0, false},
      {"bi with three requests, nothing answered", true, 3, true},
  };
  Pki pki;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Inbox inbox;
    // The callback keeps a pointer to inbox, so the server is declared after it: destruction runs
    // in reverse and joins the serving task while inbox still exists.
    RunningServer srv(Secure(pki),
                      inbox.CallBack(row.callbackFails ? base::Status(base::Failf("app failed")) : base::Status()));
    // RunningServer reports port 0 when NewServer failed.
    ASSERT_GT(srv.port(), 0);
    auto ch = Channel(srv.port(), CredsOf(pki, "n3iwf-sess"));
    if (row.bi) {
      auto r = Bi(ch, Reqs(row.requests, msgrouter::BiStreamReq));
      EXPECT_TRUE(r.status.ok()) << r.status.error_message();
      // The inbox was given no answer to send, so even the row with three requests reads nothing
      // back.
      EXPECT_TRUE(r.answers.empty());
    } else {
      auto r = Uni(ch, Reqs(row.requests));
      ASSERT_TRUE(r.status.ok()) << r.status.error_message();
      EXPECT_EQ(r.answer.status(), msgrouter::Ok);
      EXPECT_EQ(r.answer.svcctxtid(), "");
    }
    // The handler has returned: every callback of the stream ran before.
    auto msgs = inbox.Msgs();
    // A fatal check, because the loop below indexes both vectors up to row.requests.
    ASSERT_EQ(msgs.size(), static_cast<size_t>(row.requests));
    auto threads = inbox.Threads();
    for (int i = 0; i < row.requests; ++i) {
      EXPECT_EQ(msgs[i].Msg.data(), "m" + std::to_string(i));
      EXPECT_EQ(threads[i], threads[0]) << "one stream, one task";
      EXPECT_EQ(msgs[i].Span, nullptr) << "no tracer, no span";
      EXPECT_EQ(msgs[i].PeerSvcName, "n3iwf-sess");
      // A message carries the handle of its own kind of stream only: BiStream is set and UniStream
      // null on a bi stream, and the reverse on a uni stream.
      EXPECT_EQ(row.bi, msgs[i].BiStream != nullptr);
      EXPECT_EQ(row.bi, msgs[i].UniStream == nullptr);
    }
    // The serving task writes the result, so it may be read only after Stop has joined that task.
    // An orderly stop counts as success and yields a server.
    srv.Stop();
    ASSERT_TRUE(srv.result()) << srv.result().error().Text();
    EXPECT_NE(*srv.result(), nullptr);
  }
}

TEST(RouterServer, UnnamedTypeReachesTheCallbackWithAnEmptyName) {
  Pki pki;
  // Declared before the server, so the capture covers its start and outlives its task.
  LogCapture log;
  Inbox inbox;
  RunningServer srv(Secure(pki), inbox.CallBack());
  auto reqs = Reqs(1);
  // The field keeps a number that has no name, so 7 arrives as 7. Its empty name leaves the two
  // spaces in the log line expected below.
  reqs[0].set_type(static_cast<msgrouter::StreamType>(7));
  // Replaces the 2 that Req derived from "m0": the log is expected to show the field as sent, not
  // the size of the data.
  reqs[0].set_len(5);
  auto r = Uni(Channel(srv.port(), CredsOf(pki, "n3iwf-sess")), reqs);
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  ASSERT_EQ(inbox.Size(), 1u);
  EXPECT_EQ(inbox.Msgs()[0].Msg.type(), 7);
  EXPECT_EQ(log.With("Received Msg:  and Len:5").size(), 1u);
  EXPECT_EQ(log.With("Entering Server:GetUniStream").size(), 1u);
  EXPECT_EQ(log.With("Exiting Server:GetUniStream").size(), 1u);
}

TEST(RouterServer, BiStreamHandleAfterTheStreamEnded) {
  Pki pki;
  LogCapture log;
  StreamRsp answer;
  answer.set_status(msgrouter::Ok);
  answer.set_svcctxtid("99");
  Inbox inbox;
  RunningServer srv(Secure(pki), inbox.CallBack({}, answer));
  auto r = Bi(Channel(srv.port(), CredsOf(pki, "n3iwf-sess")), Reqs(1, msgrouter::BiStreamReq));
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  ASSERT_EQ(r.answers.size(), 1u);
  EXPECT_EQ(r.answers[0].svcctxtid(), "99");

  // The stream has ended: the application's handle is closed, and a late
  // send fails quietly.
  auto handle = inbox.Msgs()[0].BiStream;
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(handle->Closed());
  EXPECT_FALSE(handle->Send(answer));
  msgrouter::SendRespOnBiStream(handle, answer);
  // Three sends were tried: the callback's answer, the direct handle->Send and the late one. Only
  // SendRespOnBiStream writes this line, hence 2.
  EXPECT_EQ(log.With("Server:SendRespOnBiStream").size(), 2u) << "the answer and the late send";
  EXPECT_TRUE(log.With("istream is nil").empty());

  // A null handle is reported in the log as an error and otherwise ignored, unlike a closed one,
  // which must not produce this line.
  msgrouter::SendRespOnBiStream(nullptr, answer);
  auto nil = log.With("istream is nil. Stream is already closed");
  ASSERT_EQ(nil.size(), 1u);
  EXPECT_NE(nil[0].find("level=error"), std::string::npos) << nil[0];
}

TEST(RouterServer, StreamSpans) {
  Pki pki;
  LogCapture log;
  auto rec = std::make_shared<tracer::RecordingTracer>();
  auto tt = std::make_shared<tracer::TalTracer>();
  tt->OTracer = rec;
  auto opts = Secure(pki);
  opts.TalTracer = tt;
  Inbox inbox;
  RunningServer srv(opts, inbox.CallBack());
  auto ch = Channel(srv.port(), CredsOf(pki, "n3iwf-sess"));

  // A stream whose client sends its span context: both messages carry one
  // span, which follows from it.
  ASSERT_TRUE(Uni(ch, Reqs(2), {{"uber-trace-id", "abc:def:0:1"}}).status.ok());
  // A stream without one: a span of its own.
  ASSERT_TRUE(Uni(ch, Reqs(1)).status.ok());
  // Uni returns after its stream has finished and the two calls ran in turn, so messages 0 and 1
  // belong to the first stream and 2 to the second.
  auto msgs = inbox.Msgs();
  ASSERT_EQ(msgs.size(), 3u);
  ASSERT_NE(msgs[0].Span, nullptr);
  EXPECT_EQ(msgs[0].Span, msgs[1].Span);
  // The header reads trace:span:parent:flags in hex. From abc:def:0:1 the server's span keeps
  // trace 0xabc and takes the client's span 0xdef as its parent.
  EXPECT_EQ(msgs[0].Span->Context().traceIdLow, 0xabcu);
  EXPECT_EQ(msgs[0].Span->Context().parentId, 0xdefu);
  ASSERT_NE(msgs[2].Span, nullptr);
  EXPECT_NE(msgs[2].Span, msgs[0].Span);
  EXPECT_EQ(msgs[2].Span->Context().parentId, 0u);
  EXPECT_EQ(log.With("Entering TalTracer:CreateSpanFromContext").size(), 2u) << "one look-up per stream";

  auto spans = rec->Spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].operation, "/msgrouter.Service/GetUniStream");
  ASSERT_TRUE(spans[0].followsFrom);
  EXPECT_EQ(spans[0].followsFrom->spanId, 0xdefu);
  EXPECT_FALSE(spans[1].followsFrom);
  // The client may hold its status before the span is marked finished, so this polls instead of
  // checking once.
  EXPECT_TRUE(Eventually([&] {
    auto s = rec->Spans();
    return s[0].finished && s[1].finished;
  })) << "a stream's span ends with the stream";
}

TEST(RouterServer, TakenPortFailsToListenAtOnce) {
  // The holder shares its port with whoever asks for port reuse: the
  // server does not, so it cannot listen.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  // The port stays zero, so bind picks a free one and getsockname reads it back into the same
  // structure.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  Pki pki;
  LogCapture log;
  bool called = false;
  auto opts = Secure(pki);
  opts.OnListen = [&](int) { called = true; };
  // Called on the test's own thread: a server that did manage to listen would serve on and never
  // return here.
  auto r = msgrouter::NewServer(addr, opts, [](msgrouter::Message) { return base::Status(); });
  ::close(holder);
  ASSERT_FALSE(r);
  EXPECT_FALSE(called);
  EXPECT_EQ(r.error().Text(), "listen tcp " + addr + ": bind: Address already in use");
  EXPECT_EQ(log.With("failed to listen: listen tcp " + addr).size(), 1u);
  EXPECT_EQ(log.With("Exiting Server:NewServer").size(), 1u);
}

TEST(RouterServer, ShutdownBeforeServingEndsAtOnce) {
  Pki pki;
  auto opts = Secure(pki);
  opts.Shutdown = std::make_shared<msgrouter::ServerShutdown>();
  // Asked for before any server exists, so the object has to remember it. If it did not, NewServer
  // would keep serving and the test would hang.
  opts.Shutdown->Shutdown();
  auto r = msgrouter::NewServer("127.0.0.1:0", opts, [](msgrouter::Message) { return base::Status(); });
  ASSERT_TRUE(r) << r.error().Text();
}

// Who may send: a client certificate from the deployment CA whose first DNS
// name is the request's Src.SvcName.
TEST(RouterServer, AuthenticatedSenders) {
  struct Row {
    const char* name;
    const char* who;  // the client's identity; "" no certificate
    const char* src;
    // PERMISSION_DENIED is the server's answer after a completed handshake. UNAVAILABLE is the
    // client's own report that no connection came up, so no request was sent.
    grpc::StatusCode code;
  } rows[] = {
      {"the service itself", "n3iwf-sess", "n3iwf-sess", grpc::StatusCode::OK},
      {"another known service", "n3iwf-ike", "n3iwf-ike", grpc::StatusCode::OK},
      {"a stranger claiming a service", "intruder", "n3iwf-sess", grpc::StatusCode::PERMISSION_DENIED},
      {"a service claiming another", "n3iwf-ike", "n3iwf-sess", grpc::StatusCode::PERMISSION_DENIED},
      {"an empty Src", "n3iwf-sess", "", grpc::StatusCode::PERMISSION_DENIED},
      {"a certificate naming no service", "nodns", "", grpc::StatusCode::PERMISSION_DENIED},
      {"no client certificate", "", "n3iwf-sess", grpc::StatusCode::UNAVAILABLE},
      {"a certificate of another CA", "stranger-sess", "n3iwf-sess", grpc::StatusCode::UNAVAILABLE},
  };
  Pki pki;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Inbox inbox;
    RunningServer srv(Secure(pki), inbox.CallBack());
    std::shared_ptr<grpc::ChannelCredentials> creds;
    if (*row.who) {
      creds = CredsOf(pki, row.who);
    } else {
      // Trusts the deployment CA but presents no certificate, so the client accepts the server and
      // the refusal comes from the server's side.
      grpc::SslCredentialsOptions o;
      o.pem_root_certs = pki.Pem("ca.pem");
      creds = grpc::SslCredentials(o);
    }
    auto reqs = Reqs(1);
    // In the "nodns" row both the claimed name and the certificate's name are empty. They are
    // equal, and the expected refusal shows that equality alone does not admit a sender.
    reqs[0].mutable_src()->set_svcname(row.src);
    // Uni goes first because Reqs made a uni request; the bi pass then changes the type in place.
    for (bool bi : {false, true}) {
      grpc::Status st;
      if (bi) {
        reqs[0].set_type(msgrouter::BiStreamReq);
        st = Bi(Channel(srv.port(), creds), reqs).status;
      } else {
        st = Uni(Channel(srv.port(), creds), reqs).status;
      }
      EXPECT_EQ(st.error_code(), row.code) << (bi ? "bi: " : "uni: ") << st.error_message();
    }
    auto msgs = inbox.Msgs();
    if (row.code == grpc::StatusCode::OK) {
      ASSERT_EQ(msgs.size(), 2u);
      EXPECT_EQ(msgs[0].PeerSvcName, row.who);
      EXPECT_EQ(msgs[1].PeerSvcName, row.who);
    } else {
      EXPECT_TRUE(msgs.empty()) << "refused before the callback";
    }
  }
}

TEST(RouterServer, ClientRefusesAServerNamingAnotherService) {
  Pki pki;
  Inbox inbox;
  RunningServer srv(Secure(pki, "n3iwf-ike"), inbox.CallBack());
  // The server holds the "n3iwf-ike" certificate while the client expects "n3iwf-sess", so the
  // client breaks off the handshake although the CA is the right one.
  auto st = Uni(Channel(srv.port(), CredsOf(pki, "n3iwf-sess"), "n3iwf-sess"), Reqs(1)).status;
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();
  EXPECT_EQ(inbox.Size(), 0u);
  // The same server reached as the service it is.
  st = Uni(Channel(srv.port(), CredsOf(pki, "n3iwf-sess"), "n3iwf-ike"), Reqs(1)).status;
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(inbox.Size(), 1u);
}

// Plain HTTP/2 only where both ends have the insecure setting; then nothing
// checks the claimed sender.
TEST(RouterServer, PlaintextOnlyWithTheInsecureSettingOnBothEnds) {
  struct Row {
    // The fourth combination, TLS on both ends, is what the other server tests run with.
    bool serverInsecure, clientInsecure, ok;
  } rows[] = {{true, true, true}, {true, false, false}, {false, true, false}};
  Pki pki;
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << "server insecure " << row.serverInsecure << ", client insecure "
                                      << row.clientInsecure);
    LogCapture log;
    Inbox inbox;
    auto opts = Secure(pki);
    opts.Tls.Insecure = row.serverInsecure;
    RunningServer srv(opts, inbox.CallBack());
    EXPECT_EQ(log.With("runs without TLS").size(), row.serverInsecure ? 1u : 0u);
    auto tls = pki.Tls("n3iwf-sess");
    tls.Insecure = row.clientInsecure;
    auto reqs = Reqs(1);
    // No certificate of the PKI carries this name, so the row that succeeds does so only because
    // the sender is not checked.
    reqs[0].mutable_src()->set_svcname("anyone");
    auto st = Uni(Channel(srv.port(), *msgrouter::ChannelCredentialsFrom(tls)), reqs).status;
    EXPECT_EQ(st.ok(), row.ok) << st.error_message();
    ASSERT_EQ(inbox.Size(), row.ok ? 1u : 0u);
    if (row.ok) {
      // Without TLS there is no authenticated peer to take a name from, so the application sees an
      // empty one.
      EXPECT_EQ(inbox.Msgs()[0].PeerSvcName, "");
    }
  }
}

TEST(RouterServer, CertificateNamesItsServiceByItsFirstDnsName) {
  Pki pki;
  EXPECT_EQ(msgrouter::CertSvcName(pki.Pem("n3iwf-sess.pem")), "n3iwf-sess");
  EXPECT_EQ(msgrouter::CertSvcName(pki.Pem("nodns.pem")), "");
  EXPECT_EQ(msgrouter::CertSvcName("not a certificate"), "");
  auto ca = testpki::MakeCA("Order CA");
  // The IP entry is skipped and "b-svc" wins over "a-svc" by its position, not by sorting. The
  // common name "x" plays no part.
  auto ipFirst = testpki::MakeCert(ca, {.cn = "x", .serial = 9, .subjectAltName = "IP:127.0.0.1,DNS:b-svc,DNS:a-svc"});
  EXPECT_EQ(msgrouter::CertSvcName(ipFirst.certPem()), "b-svc");
}

TEST(RouterCodes, ErrorsMatchTheirCode) {
  const base::Status failed = msgrouter::CallStatus({grpc::StatusCode::UNAVAILABLE, "connection refused"});
  ASSERT_FALSE(failed);
  const base::Error e = failed.error();
  EXPECT_EQ(e.Text(), "rpc error: code = Unavailable desc = connection refused");
  EXPECT_EQ(msgrouter::CodeOf(e), grpc::StatusCode::UNAVAILABLE);
  // Is matches on the code alone: the error compared with has no "connection refused" text.
  EXPECT_TRUE(e.Is(msgrouter::CodeError(grpc::StatusCode::UNAVAILABLE)));
  const base::Status ok = msgrouter::CallStatus(grpc::Status::OK);
  EXPECT_TRUE(ok) << ok.error().Text();
  // An error that carries no gRPC code counts as UNKNOWN, while the empty error on the next line
  // counts as OK.
  EXPECT_EQ(msgrouter::CodeOf(base::Errorf("plain")), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(msgrouter::CodeOf({}), grpc::StatusCode::OK);
  EXPECT_EQ(msgrouter::CodeName(grpc::StatusCode::INTERNAL), "Internal");
  EXPECT_EQ(msgrouter::CodeName(grpc::StatusCode::PERMISSION_DENIED), "PermissionDenied");
}

}  // namespace
