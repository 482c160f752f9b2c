#include "talc-common/eaptls/eaptls.h"

#include <exception>

#include "common/base/gofmt.h"
#include "common/base/task.h"
#include "common/utils/logger/log.h"

namespace eaptls {

const std::map<uint8_t, std::string> recordTypeStrMap = {
    {20, "ChangeCipherSpec"}, {21, "Alert"}, {22, "Handshake"}, {23, "ApplicationData"}};

const std::map<uint8_t, std::string> handshakeTypeStrMap = {
    {0, "HelloRequest"},       {1, "ClientHello"},         {2, "ServerHello"},      {11, "Certificate"},
    {12, "ServerKeyExchange"}, {13, "CertificateRequest"}, {14, "ServerHelloDone"}, {16, "CertificateVerify"},
    {20, "Finished"},          {22, "CertificateStatus"},  {24, "KeyUpdate"}};

namespace {

std::string nameOf(const std::map<uint8_t, std::string>& m, uint8_t v) {
  auto it = m.find(v);
  return it == m.end() ? std::string() : it->second;
}

struct TraceScope {
  const char* exitLine;
  TraceScope(const char* enter, const char* exit) : exitLine(exit) { logger::Trace(enter); }
  ~TraceScope() { logger::Trace(exitLine); }
};

}  // namespace

base::Result<std::unique_ptr<EapTLS>> CreatePeerV2(PackageType type, const ConfigV2& cfg, const PeerOptions& opts) {
  std::unique_ptr<EapTLS> p(new EapTLS());
  p->sh_ = std::make_shared<EapTLS::Shared>();
  p->sh_->tconn = std::make_shared<Conn>(p->sh_->toTLS, p->sh_->fromTLS);
  p->sh_->tconn->SetIdleChan(p->sh_->idle);
  p->engineWait_ = opts.EngineWait;

  if (cfg.FragmentSize > kMaxFragSizeLimit) {
    return base::Failf("fragment size {} is above the largest possible {}", cfg.FragmentSize, kMaxFragSizeLimit);
  }
  if (type != PackageType::Native) {
    return base::Failf("{}: no TLS engine of this package type is available", String(type));
  }
  if (cfg.FragmentSize != 0) setMaxFragSize(cfg.FragmentSize);

  PeerCertificateHook hook = opts.VerifyPeerCertificate;
  if (!hook) {
    RevocationOptions rev = opts.Revocation;
    hook = [rev](const std::vector<Bytes>& raw, const std::vector<Bytes>& chain) {
      return verifyPeerCertificate(raw, chain, rev);
    };
  }
  auto engine = newClientEngine(p->sh_->tconn, cfg, std::move(hook));
  if (!engine) return base::Fail(engine.error());
  p->sh_->conn = std::move(*engine);

  logger::Infof("Creating Eap-TLS Peer with config: {}, package-type: {}", String(cfg), String(type));
  return p;
}

EapTLS::~EapTLS() {
  cleanUp();
  // After clean-up the handshake task ends at its next read; the TLS engine
  // is released here rather than on a task that may outlive its owner.
  if (started_.load()) (void)sh_->taskEnded->Recv();
}

base::Status EapTLS::Handshake() {
  if (!sh_ || !sh_->conn || started_.exchange(true)) return {};
  auto sh = sh_;
  // The outcome is recorded before the engine's last output (the final
  // flight or an alert) reaches the peer, so that a caller who receives that
  // output already sees the flags.
  std::weak_ptr<Shared> weak = sh;
  sh->conn->SetFinishHook([weak](const base::Status& s) {
    auto sh = weak.lock();
    if (!sh) return;
    if (!s) {
      logger::Errorf("TLS Handshake failed, err: {}", s.error());
      sh->sslHandshakeFail.store(true);
    } else {
      sh->version.store(sh->conn->State().Version);
      sh->sslHandshakeComplete.store(true);
      logger::Info(">>>>>>>>>>>>>>>>>>> TLS Handshake Complete <<<<<<<<<<<<<<<<<");
    }
  });
  base::Go([sh]() mutable {
    base::Status s;
    try {
      s = sh->conn->Handshake();
    } catch (const std::exception& e) {
      s = base::Failf("TLS handshake aborted: {}", e.what());
      logger::Errorf("TLS Handshake failed, err: {}", s.error());
      sh->sslHandshakeFail.store(true);
    }
    if (!s) {
      // Handed over only to a waiting receiver; clean-up closes the queue
      // and so releases this task when nobody waits any more.
      sh->errChan.Send(s.error());
    } else {
      sh->doneChan.TrySend(true);
    }
    sh->doneChan.Close();
    sh->errChan.Close();
    auto ended = sh->taskEnded;
    sh.reset();
    ended->Close();
  });
  return {};
}

bool EapTLS::HandshakeComplete() const { return handshakeComplete_ && sh_->sslHandshakeComplete.load(); }
bool EapTLS::SSLHandshakeComplete() const { return sh_->sslHandshakeComplete.load(); }
bool EapTLS::SSLHandshakeFail() const { return sh_->sslHandshakeFail.load(); }
uint16_t EapTLS::Version() const { return sh_->version.load(); }

void EapTLS::countBuilt() {
  if (server_) {
    ++numEapRequest_;
  } else {
    ++numEapResponse_;
  }
}

Packet EapTLS::BuildPacket(Bytes payload, Flags flags) {
  Packet p;
  p.Code = roleCode();
  p.ID = identifier_;
  p.Length = static_cast<uint16_t>(payload.size() + kHeaderLen);
  p.Type = Type::TLS;
  p.Flags = flags;
  p.Payload = std::move(payload);
  countBuilt();
  return p;
}

Packet EapTLS::BuildAckPacket() {
  Packet p;
  p.Code = roleCode();
  p.ID = identifier_;
  p.Length = kHeaderLen;
  p.Type = Type::TLS;
  countBuilt();
  return p;
}

Packet EapTLS::BuildSuccPacket() {
  Packet p;
  p.Code = Code::Success;
  p.ID = identifier_;
  p.Length = 4;
  return p;
}

Packet EapTLS::BuildFailPacket() {
  Packet p;
  p.Code = Code::Failure;
  p.ID = identifier_;
  p.Length = 4;
  return p;
}

Packet EapTLS::BuildStartPacket(int number) {
  identifier_ = static_cast<uint8_t>(number);
  Packet p;
  p.Code = Code::Request;
  p.ID = identifier_;
  p.Length = kHeaderLen;
  p.Type = Type::TLS;
  p.Flags = Flags(Flags::S);
  ++numEapRequest_;
  return p;
}

PacketReply EapTLS::encoded(const Packet& p, base::Error err) {
  auto b = p.Encode();
  if (!b) return {Bytes{}, b.error()};
  return {std::move(*b), std::move(err)};
}

PacketReply EapTLS::ProcessPacket(const Bytes& data) {
  TraceScope trace("Entering EapTLS:ProcessPacket", "Exiting EapTLS:ProcessPacket");
  auto result = processPacket(data);
  if (result.err) logger::Errorf("{}", result.err);
  return result;
}

PacketReply EapTLS::processPacket(const Bytes& data) {
  Packet p;
  if (auto s = p.Decode(data); !s) return {Bytes{}, s.error()};
  switch (p.Code) {
    case Code::Request: return handleRequest(p);
    case Code::Response: return handleResponse(p);
    case Code::Success:
      logger::Debug("EapSuccess received");
      handshakeComplete_ = true;
      return {};
    case Code::Failure:
      logger::Warn("EapFailure received, closing the TLS connection");
      handshakeComplete_ = false;
      cleanUp();
      return {};
  }
  return {};
}

base::Result<Packet> EapTLS::firstFragment(Bytes msg) {
  if (auto s = fragBuf_.hold(std::move(msg)); !s) {
    fragBuf_.reset();
    return base::Fail(s.error());
  }
  Packet out = nextDataPacket(fragBuf_, roleCode(), identifier_);
  countBuilt();
  return out;
}

PacketReply EapTLS::buildClientHello() {
  // After clean-up the queue may still hold a ClientHello written before it
  // was closed; the closed peer sends nothing.
  if (closed_.load()) return {Bytes{}, base::Error::New("failed to read fromTLS chan, channel might be closed")};
  for (;;) {
    Bytes hello;
    bool closed = false, ended = false, idle = false, late = false;
    auto timer = base::Timer::New(engineWait_);
    base::Select({
        base::Case(*sh_->fromTLS,
                   [&](std::optional<Bytes> b) {
                     if (b) {
                       hello = std::move(*b);
                     } else {
                       closed = true;
                     }
                   }),
        base::Case(sh_->doneChan, [&](std::optional<bool>) { ended = true; }),
        base::Case(sh_->errChan, [&](std::optional<base::Error>) { ended = true; }),
        base::Case(*sh_->idle, [&](std::optional<uint64_t> n) { idle = n && *n == sent_; }),
        base::Case(timer->C(), [&](std::optional<base::TimePoint>) { late = true; }),
    });
    timer->Stop();
    if (hello.empty() && !closed) {
      // Output written before the engine went quiet still comes first.
      bool ready = false;
      auto b = sh_->fromTLS->TryRecv(&ready);
      if (ready && b) hello = std::move(*b);
      if (ready && !b) closed = true;
    }
    if (closed) return {Bytes{}, base::Error::New("failed to read fromTLS chan, channel might be closed")};
    if (!hello.empty()) {
      auto pkt = firstFragment(std::move(hello));
      if (!pkt) return {Bytes{}, pkt.error()};
      return encoded(*pkt);
    }
    if (ended) {
      engineEnded_ = true;
      return {Bytes{}, base::Error::New("TLS engine has ended; no client hello to send")};
    }
    if (idle) return {Bytes{}, base::Error::New("EAP-TLS start after the client hello was sent; nothing to send")};
    if (late)
      return {Bytes{},
              base::Errorf("no client hello from the TLS engine within {}", base::FormatDuration(engineWait_))};
  }
}

base::Status EapTLS::feedEngine(Bytes msg) {
  if (closed_.load()) return base::Failf("EAP-TLS peer is closed; {} TLS octets refused", msg.size());
  if (msg.empty()) return base::Failf("EAP-TLS packet carries an empty TLS message");
  // Forget idle notices that came before this input.
  while (sh_->idle->TryRecv()) {
  }
  if (!sh_->toTLS->TrySend(std::move(msg))) {
    return base::Failf("TLS input queue refused the message (closed or full)");
  }
  ++sent_;
  return {};
}

base::Result<EapTLS::EngineResult> EapTLS::waitForEngine() {
  for (;;) {
    EngineResult r;
    bool got = false, closedOut = false, ended = engineEnded_, idle = false, late = false;
    if (!ended) {
      auto timer = base::Timer::New(engineWait_);
      base::Select({
          base::Case(*sh_->fromTLS,
                     [&](std::optional<Bytes> b) {
                       if (b) {
                         r.output = std::move(*b);
                         got = true;
                       } else {
                         closedOut = true;
                       }
                     }),
          base::Case(sh_->doneChan,
                     [&](std::optional<bool> v) {
                       ended = true;
                       if (v) r.event = EngineEvent::Done;
                     }),
          base::Case(sh_->errChan,
                     [&](std::optional<base::Error> e) {
                       ended = true;
                       if (e) r.err = *e;
                     }),
          base::Case(*sh_->idle, [&](std::optional<uint64_t> n) { idle = n && *n == sent_; }),
          base::Case(timer->C(), [&](std::optional<base::TimePoint>) { late = true; }),
      });
      timer->Stop();
    }
    if (!got && !closedOut) {
      // Output the engine produced for this input is answered first, even
      // when its completion or failure is already known.
      bool ready = false;
      auto b = sh_->fromTLS->TryRecv(&ready);
      if (ready && b) {
        r.output = std::move(*b);
        got = true;
      }
    }
    if (ended) engineEnded_ = true;
    if (got) {
      r.event = EngineEvent::Output;
      return r;
    }
    if (closedOut) return base::Fail(base::Error::New("failed to read fromTLS chan, channel might be closed"));
    if (ended) {
      r.event = sh_->sslHandshakeComplete.load() ? EngineEvent::Done : EngineEvent::Failed;
      return r;
    }
    if (idle) {
      r.event = EngineEvent::NeedInput;
      return r;
    }
    if (late)
      return base::Fail(base::Errorf("no answer from the TLS engine within {}", base::FormatDuration(engineWait_)));
  }
}

PacketReply EapTLS::handleRequest(const Packet& p) {
  ++numEapRequest_;
  if (p.Payload.size() >= 10) {
    logger::Infof("<<< AUSF -> UE RecordType:{}, HandshakeType: {} >>>", nameOf(recordTypeStrMap, p.Payload[4]),
                  nameOf(handshakeTypeStrMap, p.Payload[9]));
  }
  identifier_ = p.ID;

  if (p.Flags.Has(Flags::S)) {
    logger::Debugf("[EapRequest] EAP-TLS start packet has received from: {}, building TLS client hello message",
                   otherSide());
    return buildClientHello();
  }

  if (!p.Flags.Has(Flags::M) && p.Length <= kHeaderLen) {
    // The authenticator acknowledges a fragment of ours.
    if (!fragBuf_.sending()) return {};
    Packet out = nextDataPacket(fragBuf_, roleCode(), identifier_);
    countBuilt();
    return encoded(out);
  }

  if (closed_.load()) return {Bytes{}, base::Error::New("EAP-TLS peer is closed; TLS data refused")};
  const bool wasHeld = !fragBuf_.empty() && !fragBuf_.sending();
  auto st = reassemble(fragBuf_, p);
  if (!st) return {Bytes{}, st.error()};
  if (st->kind == ReassemblyStep::Fragment) {
    if (!wasHeld) {
      logger::Debugf("[EapRequest] tls first fragment received from {}, with the fragment length: {}, total length: {}",
                     otherSide(), st->fragLen, st->total);
    } else {
      logger::Debugf("[EapRequest] tls fragment received from {}, with the fragment length: {}, total length: {}",
                     otherSide(), st->fragLen, st->total);
    }
    return encoded(BuildAckPacket());
  }
  if (st->last) {
    logger::Debugf("[EapRequest] tls last fragment received from {}, with the fragment length: {}, total length: {}",
                   otherSide(), st->fragLen, st->total);
  }
  logger::Debugf("[EapRequest] tls data received from {}, with the length: {}", otherSide(), st->total);
  if (auto s = feedEngine(std::move(st->message)); !s) return {Bytes{}, s.error()};

  auto r = waitForEngine();
  if (!r) return {Bytes{}, r.error()};
  if (r->event == EngineEvent::Output) {
    const std::size_t total = r->output.size();
    auto pkt = firstFragment(std::move(r->output));
    if (!pkt) return {Bytes{}, pkt.error()};
    logger::Debugf("[EapRequest] sending tls fragement to {} with the fragement length: {}, total length: {}",
                   otherSide(), pkt->Payload.size() - kTLSLengthLen, total);
    return encoded(*pkt);
  }
  Packet ack = BuildAckPacket();
  if (r->event == EngineEvent::Done) {
    logger::Debugf("[EapRequest] TLS handshake complete sending emtpy EAP-Response to {} with the length: {}",
                   otherSide(), ack.Length);
  }
  return encoded(ack);
}

PacketReply EapTLS::handleResponse(const Packet& p) {
  ++numEapResponse_;
  if (p.Payload.size() >= 10) {
    logger::Infof("<<< UE -> AUSF RecordType:{}, HandshakeType: {} >>>", nameOf(recordTypeStrMap, p.Payload[4]),
                  nameOf(handshakeTypeStrMap, p.Payload[9]));
  }
  if (sh_->sslHandshakeFail.load()) {
    return encoded(BuildFailPacket(), base::Error::New("TLS handshake has been failed"));
  }
  if (p.ID != identifier_) {
    return encoded(BuildFailPacket(), base::Errorf("Eap Identifier not matched sending EapFailure, received: {}, "
                                                   "expecting: {}",
                                                   p.ID, identifier_));
  }

  auto sendSuccess = [&](bool clean) {
    handshakeComplete_ = true;
    logger::Info("Sending EAP Success");
    auto out = encoded(BuildSuccPacket());
    if (clean) cleanUp();
    return out;
  };
  auto nextOrSuccess = [&]() -> PacketReply {
    if (fragBuf_.sending()) {
      ++identifier_;
      Packet out = nextDataPacket(fragBuf_, roleCode(), identifier_);
      countBuilt();
      logger::Debugf("[EapResponse] sending next tls payload fragment to {}, with the fragment length: {}, {}",
                     otherSide(), out.Payload.size() - kTLSLengthLen, out.Length);
      return encoded(out);
    }
    return sendSuccess(false);
  };

  if (!p.Flags.Has(Flags::M) && p.Length <= kHeaderLen) return nextOrSuccess();

  if (closed_.load()) return {Bytes{}, base::Error::New("EAP-TLS peer is closed; TLS data refused")};
  const bool wasHeld = !fragBuf_.empty() && !fragBuf_.sending();
  auto st = reassemble(fragBuf_, p);
  if (!st) return {Bytes{}, st.error()};
  ++identifier_;
  if (st->kind == ReassemblyStep::Fragment) {
    if (!wasHeld) {
      logger::Debugf(
          "[EapResponse] tls first fragment received from {}, with the fragment length: {}, total length: {}",
          otherSide(), st->fragLen, st->total);
    } else {
      logger::Debugf("[EapResponse] tls fragment received from {}, with the fragment length: {}, total length: {}",
                     otherSide(), st->fragLen, st->total);
    }
    return encoded(BuildAckPacket());
  }
  if (st->last) {
    logger::Debugf("[EapResponse] tls last fragment received from {}, with the fragment length: {}, total length: {}",
                   otherSide(), st->fragLen, st->total);
  }
  logger::Debugf("[EapResponse] tls data received from {}, with the length: {}", otherSide(), st->total);
  if (auto s = feedEngine(std::move(st->message)); !s) return {Bytes{}, s.error()};

  auto r = waitForEngine();
  if (!r) return {Bytes{}, r.error()};
  switch (r->event) {
    case EngineEvent::Output: {
      const std::size_t total = r->output.size();
      auto pkt = firstFragment(std::move(r->output));
      if (!pkt) return {Bytes{}, pkt.error()};
      logger::Debugf(
          "[EapResponse] sending first tls payload fragment to {}, with the fragment length: {}, total length: {}",
          otherSide(), pkt->Payload.size() - kTLSLengthLen, total);
      return encoded(*pkt);
    }
    case EngineEvent::Failed: {
      auto out = encoded(BuildFailPacket(), base::Error::New("TLS Handshake failed"));
      cleanUp();
      return out;
    }
    case EngineEvent::NeedInput: return encoded(BuildAckPacket());
    case EngineEvent::Done:
      if (sh_->version.load() == 0x0304) return sendSuccess(true);
      return nextOrSuccess();
  }
  return {};
}

Bytes EapTLS::CalculateEMSK() {
  if (!sh_ || !sh_->conn) return {};
  if (!sh_->conn->State().HandshakeComplete) return {};
  auto km = sh_->conn->ExportKeyingMaterial(kKeyLabel, 128);
  if (!km) {
    logger::Errorf("EMSK export failed: {}", km.error());
    return {};
  }
  return Bytes(km->begin() + 64, km->end());
}

void EapTLS::cleanUp() {
  if (!sh_) return;
  logger::Trace("Entering AuthCtxtSession:safeClose");
  std::call_once(once_, [this] {
    try {
      logger::Info("Closing Receive and TimerExp channels");
      closed_.store(true);
      sh_->fromTLS->Close();
      sh_->toTLS->Close();
      // A handshake task that failed with nobody waiting any more is let go.
      sh_->errChan.Close();
    } catch (const std::exception& e) {
      logger::Warnf("EapTLS: cleanup: recovered from panic:{}", e.what());
    }
  });
  logger::Trace("Exiting AuthCtxtSession:safeClose");
  if (sh_->conn) base::IgnoreError(sh_->conn->Close(), "closing on the way out; nothing more is read");
}

}  // namespace eaptls
