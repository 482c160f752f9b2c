/*
 * Runs an OpenSSL TLS client entirely in memory, with a Conn as its only transport. Setup reuses
 * the context of the last configuration or builds a new one, then ties an SSL object to two memory
 * BIOs. Handshake and Read share one cycle: step the SSL object under the lock, write its output
 * to the Conn, and wait on the Conn for input when OpenSSL wants more. While the handshake runs, a
 * verify callback does the standard chain check and then calls the caller's hook. A version and
 * exported keys are available only once the handshake has finished.
 */
#include "talc-common/eaptls/engine.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/base/gofmt.h"
#include "common/utils/logger/log.h"

namespace eaptls {

std::string String(PackageType t) {
  switch (t) {
    case PackageType::Native: return "NativePackage(OpenSSL)";
    case PackageType::OpenSSL: return "OpensslPackage";
  }
  return fmt::format("Invalid PackageType: {} selected", static_cast<unsigned>(t));
}

// The fixed [] stands in the private key's place, so it prints the same whether or not a key is
// set.
std::string String(const ConfigV2& c) {
  return fmt::format("{{{} {} [] {} {} {}}}", c.MinVersion, c.MaxVersion, base::GoList(c.CertBytes),
                     base::GoList(c.CABytes), c.FragmentSize);
}

std::string DrainOpenSslErrors() {
  std::string s;
  // Each call removes the oldest entry, so the text runs from first to last error and the queue is
  // empty afterwards.
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!s.empty()) s += "; ";
    s += buf;
  }
  return s;
}

uint16_t tlsVersion(const std::string& text) { return text == "tls1_3" ? TLS1_3_VERSION : TLS1_2_VERSION; }

namespace {

std::string opensslErrors() {
  std::string s = DrainOpenSslErrors();
  return s.empty() ? "unknown error" : s;
}

// Encodes in two passes: the first call only returns the length, the second writes. i2d_X509
// advances the pointer it is given, hence the separate p. A certificate that can't be encoded
// gives an empty result.
Bytes derOf(X509* x) {
  int n = i2d_X509(x, nullptr);
  if (n <= 0) return {};
  Bytes out(static_cast<std::size_t>(n));
  unsigned char* p = out.data();
  i2d_X509(x, &p);
  return out;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads straight from b's memory without copying it, so b must outlive the BIO.
BioPtr memBio(const Bytes& b) { return BioPtr(BIO_new_mem_buf(b.data(), static_cast<int>(b.size()))); }

// What a client context is built from: a digest of the certificate chain,
// the private key, the trust anchors and the protocol versions.
using ContextKey = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

// nullopt when no digest could be made: the context is then built anew and
// not kept.
std::optional<ContextKey> KeyOf(const ConfigV2& cfg) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  bool ok = md && EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) == 1;
  // ok is sticky: after one failed step the later parts are skipped and KeyOf returns nullopt.
  // With the lengths, "ab" then "c" hashes as 2,ab,1,c and cannot match "a" then "bc", which is
  // 1,a,2,bc.
  auto part = [&](const void* p, std::size_t n) {
    const uint64_t len = n;  // each part with its length: no two splits give one text
    ok = ok && EVP_DigestUpdate(md.get(), &len, sizeof len) == 1 && EVP_DigestUpdate(md.get(), p, n) == 1;
  };
  // These are the fields buildContext reads. FragmentSize has no effect on the context and stays
  // out. A new setting that buildContext uses must be added here, or a context built with its old
  // value would be reused.
  part(cfg.CertBytes.data(), cfg.CertBytes.size());
  part(cfg.KeyBytes.data(), cfg.KeyBytes.size());
  part(cfg.CABytes.data(), cfg.CABytes.size());
  part(cfg.MinVersion.data(), cfg.MinVersion.size());
  part(cfg.MaxVersion.data(), cfg.MaxVersion.size());
  ContextKey out{};
  if (!ok || EVP_DigestFinal_ex(md.get(), out.data(), nullptr) != 1) return std::nullopt;
  return out;
}

// The client context of the last configuration used. A connect with the same
// certificate, key, trust anchors and versions (every reconnect) starts from
// it instead of building it again: creating a context, reading the key pair
// and the trust store take a few milliseconds of the connect. The context is
// never changed once built, so connections may share it; each holds a
// reference of its own.
class LastContext {
 public:
  // A reference to the kept context when it was built from `key`.
  SSL_CTX* Take(const ContextKey& key) {
    std::lock_guard l(mu_);
    if (!ctx_ || key_ != key) return nullptr;
    // The reference is taken under the lock; otherwise a Keep on another thread could free the
    // context between the check and the return.
    SSL_CTX_up_ref(ctx_);
    return ctx_;
  }
  // Keeps `ctx` (built from `key`) in place of the one kept before.
  void Keep(const ContextKey& key, SSL_CTX* ctx) {
    // This reference belongs to the cache; the caller keeps its own and still has to free it.
    SSL_CTX_up_ref(ctx);
    SSL_CTX* old = nullptr;
    {
      std::lock_guard l(mu_);
      old = std::exchange(ctx_, ctx);
      key_ = key;
    }
    // Freed after the lock is released, so tearing down an old context doesn't hold up other
    // connects. Connections still using it hold their own references.
    if (old) SSL_CTX_free(old);
  }

 private:
  std::mutex mu_;
  SSL_CTX* ctx_ = nullptr;
  ContextKey key_{};
};

// Lives as long as the process: the kept context is let go with it.
LastContext& g_lastContext = *new LastContext;

class opensslClient : public tlsConn {
 public:
  opensslClient(std::shared_ptr<Conn> conn, PeerCertificateHook hook)
      : conn_(std::move(conn)), hook_(std::move(hook)) {}
  ~opensslClient() override {
    // Either pointer may still be null here if Setup failed part way.
    if (ssl_) SSL_free(ssl_);  // frees both BIOs
    if (ctx_) SSL_CTX_free(ctx_);
  }

  base::Status Setup(const ConfigV2& cfg) {
    // OpenSSL's error queue belongs to the thread, so entries left by earlier work would otherwise
    // show up in this set-up's error texts.
    ERR_clear_error();
    const auto key = KeyOf(cfg);
    if (key) ctx_ = g_lastContext.Take(*key);
    if (!ctx_) {
      // A context that failed half-built is not offered to the cache; it stays in ctx_ and the
      // destructor frees it.
      if (auto s = buildContext(cfg); !s) return s;
      if (key) g_lastContext.Keep(*key, ctx_);
    }
    ssl_ = SSL_new(ctx_);
    if (!ssl_) return base::Failf("failed to create the TLS connection: {}", opensslErrors());
    // The context may serve several connections: the certificate check
    // finds its connection through the SSL object.
    SSL_set_app_data(ssl_, this);
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    // An empty input BIO has to read as "try again" and not as end of stream. That is what makes
    // OpenSSL report SSL_ERROR_WANT_READ, on which Handshake and Read go for more input.
    BIO_set_mem_eof_return(rbio_, -1);
    // Ownership of both BIOs passes to ssl_; rbio_ and wbio_ are only borrowed from here on.
    SSL_set_bio(ssl_, rbio_, wbio_);
    SSL_set_connect_state(ssl_);
    return {};
  }

  base::Status buildContext(const ConfigV2& cfg) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return base::Failf("failed to create the TLS context: {}", opensslErrors());
    if (auto s = loadKeyPair(cfg); !s) return s;
    if (!cfg.CABytes.empty()) {
      X509_STORE* store = X509_STORE_new();
      auto bio = memBio(cfg.CABytes);
      // The PEM text may mix object kinds; only its certificates become trust anchors. If none can
      // be read, the store stays empty and server verification fails, with no fallback to the
      // platform's store.
      STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
      for (int i = 0; infos && i < sk_X509_INFO_num(infos); ++i) {
        X509_INFO* in = sk_X509_INFO_value(infos, i);
        if (in->x509) X509_STORE_add_cert(store, in->x509);
      }
      if (infos) sk_X509_INFO_pop_free(infos, X509_INFO_free);
      ERR_clear_error();
      // The context takes over the store, so it isn't freed here.
      SSL_CTX_set_cert_store(ctx_, store);
    } else {
      SSL_CTX_set_default_verify_paths(ctx_);
    }
    // "tls1_2" with "tls1_3" allows both versions. Two empty texts pin the connection to TLS 1.2,
    // since tlsVersion maps anything but "tls1_3" to it.
    SSL_CTX_set_min_proto_version(ctx_, tlsVersion(cfg.MinVersion));
    SSL_CTX_set_max_proto_version(ctx_, tlsVersion(cfg.MaxVersion));
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    // This replaces OpenSSL's built-in verification, so the callback must run the chain check
    // itself. The argument stays null because the context is shared and must not point at one
    // connection.
    SSL_CTX_set_cert_verify_callback(ctx_, &opensslClient::verifyCallback, nullptr);
    return {};
  }

  base::Status Close() override {
    // Nothing goes out after a close: a closing alert would only be dropped.
    closed_.store(true);
    return {};
  }

  // Steps the handshake until it completes or fails, waiting for input between steps. Each way out
  // passes through finish, so the hook learns of success, TLS failure, close and input failure
  // alike.
  base::Status Handshake() override {
    for (;;) {
      if (closed_.load()) {
        base::Status s = base::Failf("use of closed connection");
        finish(s);
        return s;
      }
      int rc = 0, err = 0;
      Bytes out;
      std::string why;
      {
        std::lock_guard l(mu_);
        ERR_clear_error();
        hookErr_ = base::Error();
        rc = SSL_do_handshake(ssl_);
        err = SSL_get_error(ssl_, rc);
        out = drainOutput();
        // The reason is collected before the lock is released, since it reads the SSL object and
        // hookErr_.
        if (rc != 1 && err != SSL_ERROR_WANT_READ) why = describeFailure();
      }
      base::Status result;
      if (rc != 1 && err != SSL_ERROR_WANT_READ) result = base::Fail(base::Error::New(why));
      // The finish hook runs before the last block is written, so a reader woken by that block
      // already finds the outcome recorded. On failure that block can still carry the TLS alert.
      if (rc == 1 || !result) finish(result);
      // All records that answer one input leave as one block.
      if (!out.empty())
        base::IgnoreError(conn_->Write(out.data(), out.size()),
                          "a peer that is gone ends the exchange at its next read");
      if (rc == 1 || !result) return result;
      if (auto s = pullInput(); !s) {
        finish(s);
        return s;
      }
    }
  }

  // Returns decrypted data, pulling input until some is there. The lock is dropped before writing
  // and waiting, so other calls can use the SSL object meanwhile.
  base::Result<std::size_t> Read(uint8_t* dst, std::size_t n) override {
    for (;;) {
      if (closed_.load()) return base::Failf("use of closed connection");
      int rc = 0, err = 0;
      Bytes out;
      {
        std::lock_guard l(mu_);
        ERR_clear_error();
        rc = SSL_read(ssl_, dst, static_cast<int>(n));
        err = SSL_get_error(ssl_, rc);
        // Reading can produce output too, such as an alert or the answer to a TLS 1.3 key update.
        out = drainOutput();
      }
      if (!out.empty())
        base::IgnoreError(conn_->Write(out.data(), out.size()),
                          "a peer that is gone ends the exchange at its next read");
      if (rc > 0) return static_cast<std::size_t>(rc);
      // The other side closed the TLS session in order with close_notify, which is reported as end
      // of stream and not as a failure.
      if (err == SSL_ERROR_ZERO_RETURN) return base::Fail(ErrEOF());
      if (err != SSL_ERROR_WANT_READ) return base::Failf("TLS read failed: {}", opensslErrors());
      if (auto s = pullInput(); !s) return base::Fail(s.error());
    }
  }

  // Makes a single attempt: the output BIO grows as needed, so there is no waiting for room.
  // Unlike in Read, a want-read result, as before the handshake is complete, is returned as an
  // error.
  base::Result<std::size_t> Write(const uint8_t* src, std::size_t n) override {
    if (closed_.load()) return base::Failf("use of closed connection");
    int rc = 0;
    Bytes out;
    {
      std::lock_guard l(mu_);
      ERR_clear_error();
      rc = SSL_write(ssl_, src, static_cast<int>(n));
      out = drainOutput();
    }
    if (!out.empty())
      base::IgnoreError(conn_->Write(out.data(), out.size()), "a peer that is gone ends the exchange at its next read");
    if (rc <= 0) return base::Failf("TLS write failed: {}", opensslErrors());
    return static_cast<std::size_t>(rc);
  }

  std::optional<std::string> LocalAddr() override { return conn_->LocalAddr(); }
  std::optional<std::string> RemoteAddr() override { return conn_->RemoteAddr(); }
  base::Status SetDeadline(base::TimePoint t) override { return conn_->SetDeadline(t); }
  base::Status SetReadDeadline(base::TimePoint t) override { return conn_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::TimePoint t) override { return conn_->SetWriteDeadline(t); }

  // The hook is stored without a lock, so set it before Handshake starts on another thread.
  void SetFinishHook(std::function<void(const base::Status&)> fn) override { finishHook_ = std::move(fn); }

  ConnectionState State() override {
    std::lock_guard l(mu_);
    ConnectionState st;
    st.HandshakeComplete = SSL_is_init_finished(ssl_) == 1;
    if (st.HandshakeComplete) st.Version = static_cast<uint16_t>(SSL_version(ssl_));
    return st;
  }

  base::Result<Bytes> ExportKeyingMaterial(const std::string& label, std::size_t n) override {
    std::lock_guard l(mu_);
    if (SSL_is_init_finished(ssl_) != 1) return base::Failf("TLS handshake not complete");
    Bytes out(n);
    ERR_clear_error();
    // The trailing null, 0, 0 ask for an export without a context value. In TLS 1.2 that gives
    // different keys than an empty context would, so both ends must agree on it.
    if (SSL_export_keying_material(ssl_, out.data(), n, label.data(), label.size(), nullptr, 0, 0) != 1) {
      return base::Failf("keying material export failed: {}", opensslErrors());
    }
    return out;
  }

 private:
  // Expects the leaf first in CertBytes and treats each certificate after it as part of the chain
  // to send. The key is loaded last, so it can be checked against the leaf.
  base::Status loadKeyPair(const ConfigV2& cfg) {
    auto certBio = memBio(cfg.CertBytes);
    X509* leaf = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr);
    if (!leaf) return base::Failf("failed to load the client certificate: {}", opensslErrors());
    int ok = SSL_CTX_use_certificate(ctx_, leaf);
    // The context holds its own reference to the leaf, so this one is released whether or not the
    // call succeeded.
    X509_free(leaf);
    if (ok != 1) return base::Failf("failed to use the client certificate: {}", opensslErrors());
    while (X509* extra = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr)) {
      // Here the context takes over extra on success, so it is freed only on failure.
      if (SSL_CTX_add0_chain_cert(ctx_, extra) != 1) {
        X509_free(extra);
        return base::Failf("failed to use the client certificate chain: {}", opensslErrors());
      }
    }
    ERR_clear_error();  // the end of the PEM stream
    auto keyBio = memBio(cfg.KeyBytes);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr);
    if (!key) return base::Failf("failed to load the client private key: {}", opensslErrors());
    ok = SSL_CTX_use_PrivateKey(ctx_, key);
    EVP_PKEY_free(key);
    if (ok != 1 || SSL_CTX_check_private_key(ctx_) != 1) {
      return base::Failf("client private key does not match the certificate: {}", opensslErrors());
    }
    return {};
  }

  // Returns 1 to accept the server and 0 to reject it. It runs inside SSL_do_handshake with mu_
  // held, so the hook must not call State, ExportKeyingMaterial, Read or Write on this engine: the
  // mutex isn't recursive and the call would deadlock.
  static int verifyCallback(X509_STORE_CTX* sctx, void*) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = ssl ? static_cast<opensslClient*>(SSL_get_app_data(ssl)) : nullptr;
    if (!self) return 0;
    // The chain check comes first, so the hook is called only for a chain that has already
    // verified.
    if (X509_verify_cert(sctx) != 1) return 0;
    std::vector<Bytes> raw, chain;
    if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(sctx)) {
      for (int i = 0; i < sk_X509_num(sent); ++i) raw.push_back(derOf(sk_X509_value(sent, i)));
    }
    if (raw.empty()) raw.push_back(derOf(X509_STORE_CTX_get0_cert(sctx)));
    if (STACK_OF(X509)* verified = X509_STORE_CTX_get0_chain(sctx)) {
      for (int i = 0; i < sk_X509_num(verified); ++i) chain.push_back(derOf(sk_X509_value(verified, i)));
    }
    if (!self->hook_) return 1;
    auto s = self->hook_(raw, chain);
    if (s) return 1;
    // Kept so that describeFailure can report the hook's own error in place of OpenSSL's generic
    // one.
    self->hookErr_ = s.error();
    X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }

  void finish(const base::Status& s) {
    // Emptied before the call, so the hook runs at most once.
    if (finishHook_) std::exchange(finishHook_, nullptr)(s);
  }

  // Called with mu_ held.
  std::string describeFailure() {
    // The hook's error wins. Next comes a failed chain check, for example "certificate verify
    // failed: certificate has expired (...)", with the queued errors in the brackets. Otherwise
    // the queued errors stand alone.
    if (hookErr_) {
      ERR_clear_error();
      return hookErr_.Text();
    }
    long vr = SSL_get_verify_result(ssl_);
    std::string errs = opensslErrors();
    if (vr != X509_V_OK) {
      return fmt::format("certificate verify failed: {} ({})", X509_verify_cert_error_string(vr), errs);
    }
    return errs;
  }

  Bytes drainOutput() {
    Bytes out;
    char* data = nullptr;
    long n = BIO_get_mem_data(wbio_, &data);
    if (n > 0) {
      // data points into the BIO's own buffer, so the octets are copied before the reset discards
      // them. The caller must hold mu_.
      out.assign(reinterpret_cast<uint8_t*>(data), reinterpret_cast<uint8_t*>(data) + n);
      (void)BIO_reset(wbio_);
    }
    return out;
  }

  // Waits without the lock and takes it only to hand over the octets. A piece that ends inside a
  // TLS record is fine: OpenSSL wants more again and the caller's loop comes back here.
  base::Status pullInput() {
    uint8_t buf[16384];
    auto n = conn_->Read(buf, sizeof buf);
    if (!n) return base::Fail(n.error());
    std::lock_guard l(mu_);
    BIO_write(rbio_, buf, static_cast<int>(*n));
    return {};
  }

  std::shared_ptr<Conn> conn_;
  PeerCertificateHook hook_;
  std::mutex mu_;  // guards the SSL object; never held while waiting for input
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  // Set by verifyCallback and read by describeFailure, both under mu_; cleared before each
  // handshake step.
  base::Error hookErr_;
  std::function<void(const base::Status&)> finishHook_;
  std::atomic<bool> closed_{false};
};

}  // namespace

// An engine is handed out only after Setup succeeded, which the other methods rely on because they
// use ssl_ without a null check. With an empty verify, the chain check alone decides.
base::Result<std::shared_ptr<tlsConn>> newClientEngine(std::shared_ptr<Conn> conn, const ConfigV2& cfg,
                                                       PeerCertificateHook verify) {
  auto c = std::make_shared<opensslClient>(std::move(conn), std::move(verify));
  if (auto s = c->Setup(cfg); !s) return base::Fail(s.error());
  return std::shared_ptr<tlsConn>(std::move(c));
}

}  // namespace eaptls
