/*
 * Plays the server side of an EAP-TLS exchange in memory, turning each peer response into the next
 * packet to send. Start opens the conversation and fixes the identifier; after that, Next takes
 * one response at a time, reassembles fragments, feeds the TLS bytes to OpenSSL through a pair of
 * memory BIOs and queues what OpenSSL writes. That output leaves in fragments, one per
 * acknowledgement, until a success or failure packet ends the run. Packets in both directions are
 * recorded in a shared transcript, and TLS secrets are captured in a key log.
 */
#include "talc-common/eaptls/testing/authenticator.h"

#include <stdexcept>

#include <openssl/err.h>

#include "talc-common/eaptls/engine.h"

namespace eaptls::testauth {

namespace {

Bytes drain(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  Bytes out;
  if (n > 0) {
    out.assign(reinterpret_cast<uint8_t*>(data), reinterpret_cast<uint8_t*>(data) + n);
    (void)BIO_reset(b);
  }
  return out;
}
}  // namespace

Authenticator::Authenticator(const Options& o) : o_(o) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx_, o.minVersion);
  SSL_CTX_set_max_proto_version(ctx_, o.maxVersion);
  if (SSL_CTX_use_certificate(ctx_, o.server.cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx_, o.server.key.get()) != 1) {
    throw std::runtime_error("authenticator: server key pair: " + DrainOpenSslErrors());
  }
  // The add1 form takes its own reference, so the certificates in the options keep their owner.
  for (const auto& c : o.chain) SSL_CTX_add1_chain_cert(ctx_, c.cert.get());
  X509_STORE* store = SSL_CTX_get_cert_store(ctx_);
  X509_STORE_add_cert(store, o.clientCA.cert.get());
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // With tickets off, the commitment byte written in Next isn't accompanied by TLS 1.3 session
  // tickets.
  if (o.commitment) SSL_CTX_set_num_tickets(ctx_, 0);
  // The key log callback is a plain function pointer and can't capture, so it finds this object
  // through the context. The object must therefore stay at the same address while the context
  // lives.
  SSL_CTX_set_app_data(ctx_, this);
  SSL_CTX_set_keylog_callback(ctx_, [](const SSL* s, const char* line) {
    auto* self = static_cast<Authenticator*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(s)));
    self->keyLog_.emplace_back(line);
  });
  ssl_ = SSL_new(ctx_);
  rbio_ = BIO_new(BIO_s_mem());
  wbio_ = BIO_new(BIO_s_mem());
  // An empty read BIO must report "retry" rather than end of file; otherwise a partly received
  // flight would not show up as SSL_ERROR_WANT_READ in Next.
  BIO_set_mem_eof_return(rbio_, -1);
  // The SSL object now owns both BIOs, which is why the destructor doesn't free them.
  SSL_set_bio(ssl_, rbio_, wbio_);
  SSL_set_accept_state(ssl_);
}

Authenticator::~Authenticator() {
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
}

Bytes Authenticator::ServerRandom() const {
  // Called with a zero length, OpenSSL returns the size of the random value without copying it.
  Bytes out(SSL_get_server_random(ssl_, nullptr, 0));
  SSL_get_server_random(ssl_, out.data(), out.size());
  return out;
}

std::string Authenticator::HandshakeDigest() const {
  const SSL_CIPHER* c = SSL_get_current_cipher(ssl_);
  const EVP_MD* md = c ? SSL_CIPHER_get_handshake_digest(c) : nullptr;
  return md ? EVP_MD_get0_name(md) : "";
}

bool Authenticator::Complete() const { return SSL_is_init_finished(ssl_) == 1; }
int Authenticator::Version() const { return SSL_version(ssl_); }

Bytes Authenticator::Export(const std::string& label, std::size_t n) const {
  Bytes out(n);
  if (SSL_export_keying_material(ssl_, out.data(), n, label.data(), label.size(), nullptr, 0, 0) != 1) return {};
  return out;
}

Bytes Authenticator::request(uint8_t flags, const Bytes& data) {
  // The length counts the six header bytes too: 1000 data bytes give 1006, sent as 0x03 0xEE.
  const std::size_t len = 6 + data.size();
  Bytes p = {1, id_, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 13, flags};
  p.insert(p.end(), data.begin(), data.end());
  transcript_.push_back({false, p});
  return p;
}

Bytes Authenticator::finish(uint8_t code) {
  Bytes p = {code, id_, 0, 4};
  transcript_.push_back({false, p});
  return p;
}

Bytes Authenticator::fail(const std::string& why) {
  failed_ = true;
  failReason_ = why;
  return finish(4);
}

Bytes Authenticator::Start(uint8_t id) {
  id_ = id;
  return request(0x20, {});
}

// Sends the next slice of out_ under a new identifier. With fragSize 1000, no forced length and
// 2500 bytes pending, the slices are 1000 bytes with flags 0xC0, 1000 with 0x40 and 500 with 0.
Bytes Authenticator::sendNextFragment() {
  ++id_;
  const bool first = outOff_ == 0;
  const std::size_t n = std::min(o_.fragSize, out_.size() - outOff_);
  const bool more = outOff_ + n < out_.size();
  Bytes data;
  uint8_t flags = more ? 0x40 : 0;
  if (first || o_.lengthOnEveryFragment) {
    // A message sent whole goes without the length, as RFC 5216 allows.
    if (more || !first || o_.lengthOnEveryFragment) {
      flags |= 0x80;
      const uint32_t total = static_cast<uint32_t>(out_.size());
      data = {static_cast<uint8_t>(total >> 24), static_cast<uint8_t>(total >> 16), static_cast<uint8_t>(total >> 8),
              static_cast<uint8_t>(total)};
    }
  }
  data.insert(data.end(), out_.begin() + static_cast<std::ptrdiff_t>(outOff_),
              out_.begin() + static_cast<std::ptrdiff_t>(outOff_ + n));
  outOff_ += n;
  if (!more) {
    out_.clear();
    outOff_ = 0;
  }
  return request(flags, data);
}

Bytes Authenticator::Next(const Bytes& resp) {
  transcript_.push_back({true, resp});
  if (resp.size() < 4) return fail("short response");
  const std::size_t len = (std::size_t{resp[2]} << 8) | resp[3];
  if (resp[0] != 2 || len != resp.size() || len < 6 || resp[4] != 13) return fail("not an EAP-TLS response");
  if (resp[1] != id_) return fail("identifier mismatch");
  const uint8_t flags = resp[5];
  std::size_t off = 6;

  // Pending fragments go first, then queued messages; success is possible only when both are used
  // up.
  if (len == 6 && flags == 0) {
    // An acknowledgement of our fragment, or the peer's last word.
    if (!out_.empty()) return sendNextFragment();
    if (!outMsgs_.empty()) {
      out_ = std::move(outMsgs_.front());
      outMsgs_.erase(outMsgs_.begin());
      return sendNextFragment();
    }
    if (Complete()) {
      successSent_ = true;
      return finish(3);
    }
    return fail("peer acknowledged with nothing outstanding");
  }

  if (flags & 0x80) {
    if (len < 10) return fail("length flag without length");
    const uint32_t total = (uint32_t{resp[6]} << 24) | (uint32_t{resp[7]} << 16) | (uint32_t{resp[8]} << 8) | resp[9];
    // Only the opening fragment sets the expected total; lengths repeated on later fragments are
    // skipped over.
    if (!inProgress_) inTotal_ = total;
    off = 10;
  }
  in_.insert(in_.end(), resp.begin() + static_cast<std::ptrdiff_t>(off), resp.end());
  if (flags & 0x40) {
    inProgress_ = true;
    ++id_;
    return request(0, {});  // acknowledgement
  }
  inProgress_ = false;
  // Zero means no length was announced, so there is nothing to compare.
  if (inTotal_ != 0 && in_.size() != inTotal_) return fail("reassembled length differs from the announced one");
  BIO_write(rbio_, in_.data(), static_cast<int>(in_.size()));
  in_.clear();
  inTotal_ = 0;

  // SSL_get_error also looks at the thread's error queue, so a stale entry could make a plain
  // WANT_READ look like a failure.
  ERR_clear_error();
  int rc = Complete() ? 1 : SSL_do_handshake(ssl_);
  if (rc != 1 && SSL_get_error(ssl_, rc) != SSL_ERROR_WANT_READ) {
    (void)drain(wbio_);
    return fail("server handshake failed: " + DrainOpenSslErrors());
  }
  // This one-byte record makes the flight non-empty, so success waits until the peer acknowledges
  // it.
  if (rc == 1 && o_.commitment && SSL_version(ssl_) == TLS1_3_VERSION) {
    const uint8_t zero = 0;
    SSL_write(ssl_, &zero, 1);
  }
  Bytes flight = drain(wbio_);
  if (flight.empty()) {
    if (rc == 1) {
      successSent_ = true;
      ++id_;
      return finish(3);
    }
    ++id_;
    return request(0, {});  // more of the peer's flight is awaited
  }
  const std::size_t parts = static_cast<std::size_t>(std::max(1, o_.splitFlights));
  // Rounds up so that at most the requested number of parts results: 2500 bytes in 3 parts gives
  // 834, 834 and 832.
  const std::size_t step = (flight.size() + parts - 1) / parts;
  for (std::size_t i = 0; i < flight.size(); i += step) {
    outMsgs_.emplace_back(flight.begin() + static_cast<std::ptrdiff_t>(i),
                          flight.begin() + static_cast<std::ptrdiff_t>(std::min(flight.size(), i + step)));
  }
  out_ = std::move(outMsgs_.front());
  outMsgs_.erase(outMsgs_.begin());
  return sendNextFragment();
}

}  // namespace eaptls::testauth
