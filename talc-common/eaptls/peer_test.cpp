#include "talc-common/eaptls/eaptls.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "common/base/eventually.h"
#include "common/base/gofmt.h"
#include "common/utils/logger/log.h"
#include "talc-common/eaptls/testing/authenticator.h"
#include "talc-common/eaptls/testing/crlserver.h"
#include "tools/testpeers/testpki.h"

namespace eaptls {
namespace {

using testpki::CertOptions;
using testpki::KeyCert;
using testpki::ToBytes;

struct FragSizeGuard {
  uint16_t saved = maxFragSize();
  ~FragSizeGuard() { setMaxFragSize(saved); }
};

// One operator PKI for the whole suite: a CA that issues both sides.
struct Pki {
  KeyCert ca = testpki::MakeCA("Operator CA");
  KeyCert client = testpki::MakeCert(ca, CertOptions{.cn = "imsi-001010000000001", .serial = 100, .clientAuth = true});
  KeyCert server = testpki::MakeCert(ca, CertOptions{.cn = "ausf.test", .serial = 200, .serverAuth = true});
};
Pki& pki() {
  static Pki p;
  return p;
}

ConfigV2 ClientConfig(const KeyCert& client, const KeyCert& ca, const std::string& minV = "tls1_2",
                      const std::string& maxV = "tls1_3") {
  ConfigV2 c;
  c.MinVersion = minV;
  c.MaxVersion = maxV;
  c.KeyBytes = ToBytes(client.keyPem());
  c.CertBytes = ToBytes(client.certPem());
  c.CABytes = ToBytes(ca.certPem());
  c.FragmentSize = 1200;
  return c;
}

testauth::Options AuthOptions(int maxVersion = TLS1_3_VERSION) {
  testauth::Options o;
  o.maxVersion = maxVersion;
  o.server = pki().server;
  o.clientCA = pki().ca;
  return o;
}

struct Exchange {
  bool peerErr = false;
  std::string firstErr;
  int rounds = 0;
};

// Drives the exchange until the authenticator sends Success or Failure and
// the peer has taken it.
Exchange RunExchange(EapTLS& peer, testauth::Authenticator& auth, uint8_t startId = 1) {
  Exchange ex;
  Bytes req = auth.Start(startId);
  for (; ex.rounds < 100; ++ex.rounds) {
    auto [out, err] = peer.ProcessPacket(req);
    if (err && ex.firstErr.empty()) {
      ex.peerErr = true;
      ex.firstErr = err.Text();
    }
    if (req[0] == 3 || req[0] == 4) break;
    if (out.empty()) {
      ADD_FAILURE() << "peer gave no answer to a Request: " << err.Text();
      break;
    }
    req = auth.Next(out);
  }
  return ex;
}

std::unique_ptr<EapTLS> NewPeer(const ConfigV2& cfg, const PeerOptions& opts = {}) {
  auto p = CreatePeerV2(PackageType::Native, cfg, opts);
  EXPECT_TRUE(p) << p.error().Text();
  if (!p) return nullptr;
  EXPECT_TRUE((*p)->Handshake());
  return std::move(*p);
}

struct Version {
  const char* name;
  std::string minV, maxV;
  int authMax;
  uint16_t want;
  bool commitment;
};

class EapTlsHandshake : public ::testing::TestWithParam<Version> {};

TEST_P(EapTlsHandshake, CompletesAndBothSidesExportTheSameKeys) {
  const auto& v = GetParam();
  auto peer = NewPeer(ClientConfig(pki().client, pki().ca, v.minV, v.maxV));
  ASSERT_TRUE(peer);
  EXPECT_TRUE(peer->CalculateEMSK().empty()) << "no EMSK before the handshake";
  auto ao = AuthOptions(v.authMax);
  ao.commitment = v.commitment;
  testauth::Authenticator auth(ao);
  auto ex = RunExchange(*peer, auth);
  ASSERT_FALSE(ex.peerErr) << ex.firstErr;
  ASSERT_FALSE(auth.Failed()) << auth.FailReason();
  ASSERT_TRUE(auth.Complete());
  EXPECT_EQ(auth.Transcript().back().octets[0], 3) << "ends with Success";
  EXPECT_TRUE(peer->SSLHandshakeComplete());
  EXPECT_TRUE(peer->HandshakeComplete());
  EXPECT_FALSE(peer->SSLHandshakeFail());
  EXPECT_EQ(peer->Version(), v.want);
  EXPECT_EQ(auth.Version(), v.want);

  Bytes km = auth.Export(kKeyLabel, 128);
  ASSERT_EQ(km.size(), 128u);
  Bytes emsk = peer->CalculateEMSK();
  ASSERT_EQ(emsk.size(), 64u);
  EXPECT_EQ(emsk, Bytes(km.begin() + 64, km.end()));
  EXPECT_NE(emsk, Bytes(km.begin(), km.begin() + 64)) << "the EMSK is the second half, not the MSK";
  peer->cleanUp();
}

INSTANTIATE_TEST_SUITE_P(
    EapTlsVersions, EapTlsHandshake,
    ::testing::Values(Version{"tls12", "tls1_2", "tls1_2", TLS1_3_VERSION, 0x0303, false},
                      Version{"tls13", "tls1_2", "tls1_3", TLS1_3_VERSION, 0x0304, false},
                      Version{"tls13_commitment", "tls1_3", "tls1_3", TLS1_3_VERSION, 0x0304, true},
                      Version{"server_caps_tls12", "tls1_2", "tls1_3", TLS1_2_VERSION, 0x0303, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Key derivations written out from the TLS secrets, apart from the TLS
// library's exporter, to pin the label, the length and the absent context.
Bytes Kdf(const char* alg, std::vector<OSSL_PARAM> params, std::size_t n) {
  params.push_back(OSSL_PARAM_construct_end());
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, alg, nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  Bytes out(n);
  const bool ok = ctx && EVP_KDF_derive(ctx, out.data(), n, params.data()) == 1;
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return ok ? out : Bytes{};
}

OSSL_PARAM OctetParam(const char* key, const Bytes& b) {
  return OSSL_PARAM_construct_octet_string(key, const_cast<uint8_t*>(b.data()), b.size());
}

// TLS 1.2 PRF(secret, label, seed) (RFC 5246 section 5).
Bytes Tls12Prf(std::string md, const Bytes& secret, const std::string& label, const Bytes& seed, std::size_t n) {
  Bytes labelSeed(label.begin(), label.end());
  labelSeed.insert(labelSeed.end(), seed.begin(), seed.end());
  return Kdf("TLS1-PRF",
             {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, md.data(), 0),
              OctetParam(OSSL_KDF_PARAM_SECRET, secret), OctetParam(OSSL_KDF_PARAM_SEED, labelSeed)},
             n);
}

// HKDF-Expand-Label (RFC 8446 section 7.1).
Bytes ExpandLabel(std::string md, const Bytes& secret, const std::string& label, const Bytes& context, std::size_t n) {
  const std::string full = "tls13 " + label;
  Bytes info = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), static_cast<uint8_t>(full.size())};
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(static_cast<uint8_t>(context.size()));
  info.insert(info.end(), context.begin(), context.end());
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  return Kdf("HKDF",
             {OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
              OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, md.data(), 0),
              OctetParam(OSSL_KDF_PARAM_KEY, secret), OctetParam(OSSL_KDF_PARAM_INFO, info)},
             n);
}

Bytes HashOf(const std::string& md, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_get_digestbyname(md.c_str()), nullptr);
  out.resize(n);
  return out;
}

// The secret of a key-log line "<name> <client random> <secret>".
Bytes KeyLogSecret(const std::vector<std::string>& log, const std::string& name, Bytes* clientRandom) {
  for (const auto& l : log) {
    std::istringstream in(l);
    std::string n, cr, secret;
    in >> n >> cr >> secret;
    if (n != name) continue;
    auto c = base::Unhex(cr);
    auto k = base::Unhex(secret);
    if (!c || !k) return {};
    if (clientRandom) *clientRandom = Bytes(c->begin(), c->end());
    return Bytes(k->begin(), k->end());
  }
  return {};
}

// The 128 octets labelled "client EAP encryption", with no context, from the
// authenticator's side of a finished handshake.
Bytes KeyMaterialFromSecrets(const testauth::Authenticator& auth) {
  const std::string label = "client EAP encryption";
  const std::string md = auth.HandshakeDigest();
  if (auth.Version() == TLS1_2_VERSION) {
    Bytes seed;
    Bytes master = KeyLogSecret(auth.KeyLog(), "CLIENT_RANDOM", &seed);
    Bytes sr = auth.ServerRandom();
    seed.insert(seed.end(), sr.begin(), sr.end());  // client.random || server.random
    return Tls12Prf(md, master, label, seed, 128);
  }
  Bytes exporter = KeyLogSecret(auth.KeyLog(), "EXPORTER_SECRET", nullptr);
  const Bytes emptyHash = HashOf(md, {});
  Bytes derived = ExpandLabel(md, exporter, label, emptyHash, emptyHash.size());
  return ExpandLabel(md, derived, "exporter", emptyHash, 128);
}

TEST(EapTlsKeys, EmskIsTheSecondHalfOfTheRfc5216KeyMaterial) {
  for (int tls : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(tls);
    auto peer = NewPeer(ClientConfig(pki().client, pki().ca));
    ASSERT_TRUE(peer);
    testauth::Authenticator auth(AuthOptions(tls));
    auto ex = RunExchange(*peer, auth);
    ASSERT_FALSE(ex.peerErr) << ex.firstErr;
    ASSERT_TRUE(peer->HandshakeComplete()) << auth.FailReason();
    ASSERT_EQ(auth.Version(), tls);
    Bytes km = KeyMaterialFromSecrets(auth);
    ASSERT_EQ(km.size(), 128u) << "key log: " << auth.KeyLog().size() << " lines, digest " << auth.HandshakeDigest();
    EXPECT_EQ(peer->CalculateEMSK(), Bytes(km.begin() + 64, km.end()));
  }
}

struct Parsed {
  uint8_t code, id;
  std::size_t len;
  uint8_t flags;
  uint32_t total;
};
Parsed Parse(const Bytes& b) {
  Parsed p{b[0], b[1], (std::size_t{b[2]} << 8) | b[3], 0, 0};
  if (b.size() > 5) p.flags = b[5];
  if ((p.flags & 0x80) && b.size() >= 10)
    p.total = (uint32_t{b[6]} << 24) | (uint32_t{b[7]} << 16) | (uint32_t{b[8]} << 8) | b[9];
  return p;
}

// Large certificates on both sides make flights of several fragments each way.
TEST(EapTlsFragmented, LargeFlightsBothWays) {
  FragSizeGuard g;
  KeyCert bigServer =
      testpki::MakeCert(pki().ca, CertOptions{.cn = "ausf.test", .serial = 201, .serverAuth = true, .padding = 2600});
  KeyCert bigClient = testpki::MakeCert(
      pki().ca, CertOptions{.cn = "imsi-001010000000002", .serial = 101, .clientAuth = true, .padding = 2100});
  for (int tls : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(tls);
    auto peer = NewPeer(ClientConfig(bigClient, pki().ca));
    ASSERT_TRUE(peer);
    auto ao = AuthOptions(tls);
    ao.server = bigServer;
    testauth::Authenticator auth(ao);
    auto ex = RunExchange(*peer, auth);
    ASSERT_FALSE(ex.peerErr) << ex.firstErr;
    ASSERT_TRUE(peer->HandshakeComplete()) << auth.FailReason();

    const auto& tr = auth.Transcript();
    // The server's flight: L and M first, M in the middle, nothing last; each
    // fragment but the last is acknowledged with an empty Response.
    int serverFrags = 0, acks = 0, peerFrags = 0;
    for (std::size_t i = 0; i + 1 < tr.size(); ++i) {
      if (tr[i].fromPeer) continue;
      Parsed rq = Parse(tr[i].octets);
      Parsed rs = Parse(tr[i + 1].octets);
      if (rq.code == 1 && (rq.flags & 0x40)) {
        ++serverFrags;
        EXPECT_EQ(rs.len, 6u);
        EXPECT_EQ(rs.flags, 0);
        EXPECT_EQ(rs.id, rq.id);
        ++acks;
        EXPECT_EQ(rq.len, (rq.flags & 0x80) ? 1210u : 1206u);
      }
    }
    EXPECT_GE(serverFrags, 2) << "the server flight spans at least three Requests";
    EXPECT_EQ(acks, serverFrags);
    // The peer's flights: every data Response has L and the total; M on all
    // but the last; 1200 TLS octets in each but the last.
    for (std::size_t i = 0; i < tr.size(); ++i) {
      if (!tr[i].fromPeer) continue;
      Parsed rs = Parse(tr[i].octets);
      if (rs.len == 6) continue;
      EXPECT_TRUE(rs.flags & 0x80);
      if (rs.flags & 0x40) {
        ++peerFrags;
        EXPECT_EQ(rs.len, 1210u);
        ASSERT_LT(i + 1, tr.size());
        Parsed ack = Parse(tr[i + 1].octets);
        EXPECT_EQ(ack.code, 1);
        EXPECT_EQ(ack.len, 6u);
      } else {
        EXPECT_LE(rs.len, 1210u);
      }
      EXPECT_EQ(rs.len - 10, std::min<std::size_t>(1200, rs.len - 10));
      EXPECT_GT(rs.total, 0u);
    }
    EXPECT_GE(peerFrags, 2) << "the client flight spans at least three Responses";
    Bytes km = auth.Export(kKeyLabel, 128);
    EXPECT_EQ(peer->CalculateEMSK(), Bytes(km.begin() + 64, km.end()));
  }
}

TEST(EapTlsFragmented, ServerFlightWithLengthOnEveryFragmentAndSmallFragments) {
  FragSizeGuard g;
  auto cfg = ClientConfig(pki().client, pki().ca);
  cfg.FragmentSize = 300;
  auto peer = NewPeer(cfg);
  ASSERT_TRUE(peer);
  EXPECT_EQ(maxFragSize(), 300) << "the fragment size of a new peer holds for the package";
  auto ao = AuthOptions();
  ao.fragSize = 250;
  ao.lengthOnEveryFragment = true;
  testauth::Authenticator auth(ao);
  auto ex = RunExchange(*peer, auth);
  ASSERT_FALSE(ex.peerErr) << ex.firstErr;
  EXPECT_TRUE(peer->HandshakeComplete()) << auth.FailReason();
  for (const auto& r : auth.Transcript()) {
    if (r.fromPeer) {
      EXPECT_LE(r.octets.size(), 310u);
    }
  }
}

TEST(EapTlsFragmented, FlightSentAsSeveralWholeRequestsIsAcknowledged) {
  auto peer = NewPeer(ClientConfig(pki().client, pki().ca, "tls1_2", "tls1_2"));
  ASSERT_TRUE(peer);
  auto ao = AuthOptions(TLS1_2_VERSION);
  ao.splitFlights = 2;
  testauth::Authenticator auth(ao);
  auto ex = RunExchange(*peer, auth);
  ASSERT_FALSE(ex.peerErr) << ex.firstErr;
  EXPECT_TRUE(peer->HandshakeComplete()) << auth.FailReason();
}

TEST(EapTlsStartPacket, AnsweredWithClientHello) {
  FragSizeGuard g;
  auto peer = NewPeer(ClientConfig(pki().client, pki().ca));
  ASSERT_TRUE(peer);
  auto [out, err] = peer->ProcessPacket({0x01, 0x01, 0x00, 0x06, 0x0D, 0x20});
  ASSERT_FALSE(err) << err.Text();
  Parsed p = Parse(out);
  EXPECT_EQ(p.code, 2);
  EXPECT_EQ(p.id, 1);
  EXPECT_EQ(p.flags, 0x80);
  EXPECT_EQ(p.total, out.size() - 10);
  EXPECT_EQ(out[10], 22) << "a TLS handshake record";
  EXPECT_EQ(out[15], 1) << "ClientHello";
  EXPECT_EQ(peer->Identifier(), 1);

  // A repeated Start finds no further client hello; it must not hang.
  auto [again, err2] = peer->ProcessPacket({0x01, 0x02, 0x00, 0x06, 0x0D, 0x20});
  EXPECT_TRUE(again.empty());
  EXPECT_TRUE(err2);
}

TEST(EapTlsStartPacket, LongClientHelloIsFragmented) {
  FragSizeGuard g;
  auto cfg = ClientConfig(pki().client, pki().ca);
  cfg.FragmentSize = 100;
  auto peer = NewPeer(cfg);
  ASSERT_TRUE(peer);
  auto [out, err] = peer->ProcessPacket({0x01, 0x07, 0x00, 0x06, 0x0D, 0x20});
  ASSERT_FALSE(err);
  Parsed p = Parse(out);
  EXPECT_EQ(p.flags, 0xC0);
  EXPECT_EQ(p.len, 110u);
  std::size_t got = 100;
  for (uint8_t id = 8; got < p.total; ++id) {
    auto [next, e] = peer->ProcessPacket({0x01, id, 0x00, 0x06, 0x0D, 0x00});
    ASSERT_FALSE(e);
    Parsed n = Parse(next);
    EXPECT_EQ(n.id, id);
    EXPECT_EQ(n.total, p.total);
    got += n.len - 10;
    EXPECT_EQ((n.flags & 0x40) != 0, got < p.total);
  }
  EXPECT_EQ(got, p.total);
  // Nothing left to send: an empty Request gets no answer and no error.
  auto [none, e] = peer->ProcessPacket({0x01, 0x30, 0x00, 0x06, 0x0D, 0x00});
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(e);
}

TEST(EapTlsPeerErrors, CreationFailures) {
  auto good = ClientConfig(pki().client, pki().ca);
  struct Case {
    const char* name;
    PackageType type;
    ConfigV2 cfg;
  };
  ConfigV2 badKey = good, otherKey = good, noCert = good, bigFrag = good;
  badKey.KeyBytes = ToBytes("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  otherKey.KeyBytes = ToBytes(pki().server.keyPem());
  noCert.CertBytes.clear();
  bigFrag.FragmentSize = 65526;
  Case cases[] = {
      {"unreadable key", PackageType::Native, badKey},
      {"key of another certificate", PackageType::Native, otherKey},
      {"no certificate", PackageType::Native, noCert},
      {"fragment size beyond the length field", PackageType::Native, bigFrag},
      {"OpenSSL package type", PackageType::OpenSSL, good},
      {"unknown package type", PackageType{7}, good},
  };
  FragSizeGuard g;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = CreatePeerV2(c.type, c.cfg);
    EXPECT_FALSE(p);
  }
  EXPECT_EQ(String(PackageType{7}), "Invalid PackageType: 7 selected");
  EXPECT_EQ(String(PackageType::OpenSSL), "OpensslPackage");
}

TEST(EapTlsPeerErrors, CreationLogDoesNotShowThePrivateKey) {
  auto mem = std::make_shared<logger::MemoryOutput>();
  auto old = logger::SetOutput(mem);
  auto cfg = ClientConfig(pki().client, pki().ca);
  auto p = CreatePeerV2(PackageType::Native, cfg);
  logger::SetOutput(old);
  ASSERT_TRUE(p);
  bool seen = false;
  const std::string keyList = base::GoList(cfg.KeyBytes);
  for (auto& l : mem->Lines()) {
    if (l.find("Creating Eap-TLS Peer with config: {tls1_2 tls1_3 [] [") != std::string::npos) seen = true;
    EXPECT_EQ(l.find(keyList.substr(1, 40)), std::string::npos);
    EXPECT_EQ(l.find("PRIVATE KEY"), std::string::npos);
  }
  EXPECT_TRUE(seen);
}

TEST(EapTlsPeerErrors, VersionTexts) {
  struct {
    const char* text;
    uint16_t want;
  } cases[] = {{"tls1_2", 0x0303}, {"tls1_3", 0x0304}, {"TLS1_3", 0x0303}, {"", 0x0303}, {"tls1_1", 0x0303}};
  for (auto& c : cases) EXPECT_EQ(tlsVersion(c.text), c.want) << c.text;
}

// Handshakes that must fail, with the reason the peer's engine reports.
TEST(EapTlsPeerErrors, HandshakeFailures) {
  KeyCert strangerCA = testpki::MakeCA("Stranger CA");
  struct Case {
    const char* name;
    ConfigV2 cfg;
    int authMax;
  } cases[] = {
      {"lowest version above highest", ClientConfig(pki().client, pki().ca, "tls1_3", "tls1_2"), TLS1_3_VERSION},
      {"server not under the operator CA", ClientConfig(pki().client, strangerCA), TLS1_3_VERSION},
      {"tls1_3 only against a tls1_2 server", ClientConfig(pki().client, pki().ca, "tls1_3", "tls1_3"), TLS1_2_VERSION},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = NewPeer(c.cfg);
    ASSERT_TRUE(peer);
    testauth::Authenticator auth(AuthOptions(c.authMax));
    RunExchange(*peer, auth);
    EXPECT_FALSE(peer->SSLHandshakeComplete());
    EXPECT_FALSE(peer->HandshakeComplete());
    EXPECT_TRUE(auth.Failed() || !auth.Complete());
    EXPECT_TRUE(peer->CalculateEMSK().empty());
  }
}

struct EapTlsRevokedServer : ::testing::Test {
  testcrl::Server http;
  KeyCert server = testpki::MakeCert(
      pki().ca, CertOptions{.cn = "ausf.test", .serial = 0xBEEF, .serverAuth = true, .crlUrl = http.Url()});

  // Runs one exchange; returns the peer and the authenticator's verdict.
  std::pair<std::unique_ptr<EapTLS>, std::string> Attempt(std::shared_ptr<logger::MemoryOutput> mem = nullptr) {
    auto old = mem ? logger::SetOutput(mem) : nullptr;
    auto peer = NewPeer(ClientConfig(pki().client, pki().ca));
    auto ao = AuthOptions();
    ao.server = server;
    testauth::Authenticator auth(ao);
    RunExchange(*peer, auth);
    if (mem) logger::SetOutput(old);
    return {std::move(peer), auth.FailReason()};
  }
};

TEST_F(EapTlsRevokedServer, ListedCertificateFailsTheHandshake) {
  http.SetCRL(testpki::MakeCRL(pki().ca, testpki::CRLOptions{.revoked = {0xBEEF}}));
  auto mem = std::make_shared<logger::MemoryOutput>();
  auto [peer, why] = Attempt(mem);
  EXPECT_TRUE(peer->SSLHandshakeFail());
  EXPECT_FALSE(peer->HandshakeComplete());
  EXPECT_NE(why.find("server handshake failed"), std::string::npos) << "the peer's alert reached the server: " << why;
  bool logged = false;
  for (auto& l : mem->Lines()) {
    if (l.find("TLS Handshake failed, err: Certificate with Serial Number:beef, Subject:CN=ausf.test,O=Corvanta Test "
               "has been revoked") != std::string::npos) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
}

TEST_F(EapTlsRevokedServer, ForgedListIsRefused) {
  KeyCert forger = testpki::MakeCA("Operator CA");
  http.SetCRL(testpki::MakeCRL(pki().ca, testpki::CRLOptions{.signer = &forger}));
  auto [peer, why] = Attempt();
  EXPECT_TRUE(peer->SSLHandshakeFail());
  EXPECT_FALSE(peer->HandshakeComplete());
}

TEST_F(EapTlsRevokedServer, CurrentListWithoutTheServerPasses) {
  http.SetCRL(testpki::MakeCRL(pki().ca, testpki::CRLOptions{.revoked = {0xBEEE}}));
  auto [peer, why] = Attempt();
  EXPECT_TRUE(peer->HandshakeComplete()) << why;
  EXPECT_EQ(http.Hits(), 1);
}

// Connects with the same settings share what is built from them, never
// their checks: each connection's certificate check is its own.
TEST(EapTlsPeerLifecycle, PeersOfOneConfigurationRunTheirOwnCertificateChecks) {
  int firstChecks = 0;
  PeerOptions first, second;
  first.VerifyPeerCertificate = [&](const std::vector<Bytes>&, const std::vector<Bytes>&) -> base::Status {
    ++firstChecks;
    return {};
  };
  second.VerifyPeerCertificate = [](const std::vector<Bytes>&, const std::vector<Bytes>&) -> base::Status {
    return base::Failf("the second peer refuses the server");
  };
  const ConfigV2 cfg = ClientConfig(pki().client, pki().ca);
  auto a = NewPeer(cfg, first);
  auto b = NewPeer(cfg, second);
  ASSERT_TRUE(a && b);
  testauth::Authenticator authB(AuthOptions());
  RunExchange(*b, authB);
  EXPECT_TRUE(b->SSLHandshakeFail());
  EXPECT_FALSE(b->HandshakeComplete());
  EXPECT_TRUE(authB.Failed()) << "the second peer's refusal never reached the server";
  EXPECT_EQ(firstChecks, 0) << "the second peer's handshake ran the first peer's check";
  testauth::Authenticator authA(AuthOptions());
  auto exA = RunExchange(*a, authA);
  EXPECT_FALSE(exA.peerErr) << exA.firstErr;
  EXPECT_TRUE(a->HandshakeComplete());
  EXPECT_EQ(firstChecks, 1);
  a->cleanUp();
  b->cleanUp();
}

// A connect after the client certificate changed presents the new one, and
// one after it changed back the old one again.
TEST(EapTlsPeerLifecycle, ANewClientCertificateIsPresentedAtTheNextConnect) {
  FragSizeGuard guard;
  const KeyCert& first = pki().client;
  const KeyCert other =
      testpki::MakeCert(pki().ca, CertOptions{.cn = "imsi-001010000000002", .serial = 101, .clientAuth = true});
  // Which of the two certificates the peer sent in a handshake with `client`.
  auto presented = [&](const KeyCert& client) {
    ConfigV2 cfg = ClientConfig(client, pki().ca, "tls1_2", "tls1_2");  // the certificate travels in the clear
    cfg.FragmentSize = 4000;                                              // the whole flight in one Response
    auto peer = NewPeer(cfg);
    if (!peer) return std::string("no peer");
    testauth::Authenticator auth(AuthOptions(TLS1_2_VERSION));
    auto ex = RunExchange(*peer, auth);
    peer->cleanUp();
    if (ex.peerErr || !auth.Complete()) return "no handshake: " + ex.firstErr;
    Bytes sent;
    for (const auto& r : auth.Transcript())
      if (r.fromPeer) sent.insert(sent.end(), r.octets.begin(), r.octets.end());
    auto has = [&](const KeyCert& c) {
      const Bytes der = c.der();
      return std::search(sent.begin(), sent.end(), der.begin(), der.end()) != sent.end();
    };
    return std::string(has(first) ? "first" : "") + (has(other) ? "other" : "");
  };
  EXPECT_EQ(presented(first), "first");
  EXPECT_EQ(presented(other), "other");
  EXPECT_EQ(presented(first), "first");
}

TEST(EapTlsPeerLifecycle, FailureCleansUp) {
  auto peer = NewPeer(ClientConfig(pki().client, pki().ca));
  ASSERT_TRUE(peer);
  auto [hello, err] = peer->ProcessPacket({0x01, 0x01, 0x00, 0x06, 0x0D, 0x20});
  ASSERT_FALSE(err);
  auto [none, err2] = peer->ProcessPacket({0x04, 0x01, 0x00, 0x04});
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(err2);
  auto [again, err3] = peer->ProcessPacket({0x01, 0x02, 0x00, 0x06, 0x0D, 0x20});
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(err3.Text(), "failed to read fromTLS chan, channel might be closed");
  // TLS data after clean-up is refused, not queued.
  auto [d, err4] = peer->ProcessPacket({0x01, 0x03, 0x00, 0x0B, 0x0D, 0x80, 0, 0, 0, 1, 0x16});
  EXPECT_TRUE(d.empty());
  EXPECT_TRUE(err4);
  peer->cleanUp();  // a second clean-up does no harm
  EXPECT_FALSE(peer->HandshakeComplete());
}

// The engine writes its ClientHello as soon as the handshake task starts; a
// Failure that arrives before the Start must still leave nothing to send.
TEST(EapTlsPeerLifecycle, StartAfterFailureSendsNoQueuedClientHello) {
  auto mem = std::make_shared<logger::MemoryOutput>();
  auto old = logger::SetOutput(mem);
  const uint32_t level = logger::GetLevel();
  logger::SetLevel(logger::TraceLevel);
  auto peer = NewPeer(ClientConfig(pki().client, pki().ca));
  const bool queued = base::Eventually(
      [&] {
        for (auto& l : mem->Lines())
          if (l.find("Existing Conn:Write") != std::string::npos) return true;
        return false;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(10));
  logger::SetLevel(level);
  logger::SetOutput(old);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(queued) << "the engine wrote no ClientHello";
  auto [none, err] = peer->ProcessPacket({0x04, 0x01, 0x00, 0x04});
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(err);
  auto [again, err2] = peer->ProcessPacket({0x01, 0x02, 0x00, 0x06, 0x0D, 0x20});
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(err2.Text(), "failed to read fromTLS chan, channel might be closed");
}

TEST(EapTlsPeerLifecycle, SuccessAloneDoesNotCompleteTheHandshake) {
  auto peer = NewPeer(ClientConfig(pki().client, pki().ca));
  ASSERT_TRUE(peer);
  auto [out, err] = peer->ProcessPacket({0x03, 0x09, 0x00, 0x04});
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(err);
  EXPECT_FALSE(peer->HandshakeComplete());
  EXPECT_FALSE(peer->SSLHandshakeComplete());
}

TEST(EapTlsPeerLifecycle, UndecodablePacketsAndOtherCodes) {
  auto peer = NewPeer(ClientConfig(pki().client, pki().ca));
  ASSERT_TRUE(peer);
  auto mem = std::make_shared<logger::MemoryOutput>();
  auto old = logger::SetOutput(mem);
  for (Bytes in : {Bytes{0x01, 0x02}, Bytes{0x01, 0x05, 0x00, 0x05, 0x0D}, Bytes{0x01, 0x05, 0x00, 0x30, 0x0D, 0x00}}) {
    auto [out, err] = peer->ProcessPacket(in);
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(err);
    // Every failure is logged at the error level before it is returned.
    bool logged = false;
    for (auto& l : mem->Lines()) {
      logged = logged || l.find("level=error msg=\"" + err.Text() + "\"") != std::string::npos;
    }
    EXPECT_TRUE(logged) << err.Text();
  }
  logger::SetOutput(old);
  auto [out, err] = peer->ProcessPacket({0x09, 0x01, 0x00, 0x04});
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(err);
  // Broken framing of TLS data is refused with an error, not answered.
  auto [o2, e2] = peer->ProcessPacket({0x01, 0x03, 0x00, 0x0C, 0x0D, 0x80, 0x00, 0x01, 0x00, 0x00, 0x16, 0x03});
  EXPECT_TRUE(o2.empty());
  EXPECT_TRUE(e2);
}

TEST(EapTlsPeerLifecycle, ResponseWithOtherIdentifierGetsFailure) {
  auto peer = NewPeer(ClientConfig(pki().client, pki().ca));
  ASSERT_TRUE(peer);
  auto [hello, err] = peer->ProcessPacket({0x01, 0x05, 0x00, 0x06, 0x0D, 0x20});
  ASSERT_FALSE(err);
  auto [out, err2] = peer->ProcessPacket({0x02, 0x09, 0x00, 0x06, 0x0D, 0x00});
  EXPECT_EQ(out, (Bytes{0x04, 0x05, 0x00, 0x04}));
  EXPECT_EQ(err2.Text(), "Eap Identifier not matched sending EapFailure, received: 9, expecting: 5");
}

TEST(EapTlsPeerLifecycle, ResponsesFollowTheAuthenticatorRules) {
  auto peer = NewPeer(ClientConfig(pki().client, pki().ca));
  ASSERT_TRUE(peer);
  ASSERT_FALSE(peer->ProcessPacket({0x01, 0x01, 0x00, 0x06, 0x0D, 0x20}).err);
  // A fragment: acknowledged under the next identifier.
  auto [ack, e1] = peer->ProcessPacket({0x02, 0x01, 0x00, 0x0E, 0x0D, 0xC0, 0, 0, 0, 20, 1, 2, 3, 4});
  EXPECT_FALSE(e1);
  EXPECT_EQ(ack, (Bytes{0x02, 0x02, 0x00, 0x06, 0x0D, 0x00}));
  auto [fail, e2] = peer->ProcessPacket({0x02, 0x01, 0x00, 0x06, 0x0D, 0x00});
  EXPECT_EQ(fail, (Bytes{0x04, 0x02, 0x00, 0x04}));
  EXPECT_TRUE(e2);
  // An empty Response with nothing to send: Success, but the TLS side is not done.
  auto [succ, e3] = peer->ProcessPacket({0x02, 0x02, 0x00, 0x06, 0x0D, 0x00});
  EXPECT_FALSE(e3);
  EXPECT_EQ(succ, (Bytes{0x03, 0x02, 0x00, 0x04}));
  EXPECT_FALSE(peer->HandshakeComplete());
}

TEST(EapTlsPeerLifecycle, RecordTypeLineNeedsTenPayloadOctets) {
  auto peer = NewPeer(ClientConfig(pki().client, pki().ca));
  ASSERT_TRUE(peer);
  peer->cleanUp();
  auto mem = std::make_shared<logger::MemoryOutput>();
  auto old = logger::SetOutput(mem);
  (void)peer->ProcessPacket({0x01, 0x02, 0x00, 0x0D, 0x0D, 0x00, 0x16, 0x03, 0x03, 0x00, 0x10, 0x02, 0x00});
  const bool sevenLogged = !mem->Lines().empty() && mem->Lines()[0].find("RecordType") != std::string::npos;
  (void)peer->ProcessPacket(
      {0x01, 0x03, 0x00, 0x10, 0x0D, 0x80, 0x00, 0x00, 0x00, 0x06, 0x16, 0x03, 0x03, 0x00, 0x10, 0x02});
  logger::SetOutput(old);
  EXPECT_FALSE(sevenLogged);
  bool tenLogged = false;
  for (auto& l : mem->Lines()) {
    if (l.find("<<< AUSF -> UE RecordType:Handshake, HandshakeType: ServerHello >>>") != std::string::npos) {
      tenLogged = true;
    }
  }
  EXPECT_TRUE(tenLogged);
}

TEST(EapTlsPeerLifecycle, BuildersFollowTheRole) {
  auto peer = NewPeer(ClientConfig(pki().client, pki().ca));
  ASSERT_TRUE(peer);
  Packet s = peer->BuildStartPacket(0x1FF);
  EXPECT_EQ(s.Code, Code::Request);
  EXPECT_EQ(s.ID, 0xFF);
  EXPECT_EQ(s.Flags.v, Flags::S);
  Packet a = peer->BuildAckPacket();
  EXPECT_EQ(a.Code, Code::Response);
  EXPECT_EQ(a.ID, 0xFF);
  EXPECT_EQ(a.Encode().value(), (Bytes{0x02, 0xFF, 0x00, 0x06, 0x0D, 0x00}));
  Packet d = peer->BuildPacket({1, 2, 3}, Flags(Flags::L));
  EXPECT_EQ(d.Length, 9);
  EXPECT_EQ(peer->BuildSuccPacket().Encode().value(), (Bytes{0x03, 0xFF, 0x00, 0x04}));
  EXPECT_EQ(peer->BuildFailPacket().Encode().value(), (Bytes{0x04, 0xFF, 0x00, 0x04}));
  EXPECT_EQ(peer->NumEapRequest(), 1);
  EXPECT_EQ(peer->NumEapResponse(), 2);
}

// A server-certificate check that does not return holds the peer only as
// long as the engine wait allows, measured on the service clock.
TEST(EapTlsPeerLifecycle, EngineWaitIsBounded) {
  auto clock = std::make_shared<base::ManualClock>();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  PeerOptions opts;
  opts.EngineWait = 30 * base::Second;
  opts.VerifyPeerCertificate = [released](const std::vector<Bytes>&, const std::vector<Bytes>&) {
    released.wait();
    return base::Status{};
  };
  auto peer = NewPeer(ClientConfig(pki().client, pki().ca), opts);
  ASSERT_TRUE(peer);
  testauth::Authenticator auth(AuthOptions());
  auto [hello, err] = peer->ProcessPacket(auth.Start(1));
  ASSERT_FALSE(err);
  Bytes flight = auth.Next(hello);
  ASSERT_EQ(flight[0], 1);
  // Acknowledge every fragment so that the whole server flight reaches the engine.
  base::SetClock(clock);
  auto fut = std::async(std::launch::async, [&] {
    Bytes req = flight;
    for (;;) {
      auto [out, e] = peer->ProcessPacket(req);
      if (e || (req[5] & 0x40) == 0) return e;
      req = auth.Next(out);
    }
  });
  ASSERT_TRUE(clock->WaitForPending(1));
  clock->Advance(30 * base::Second);
  auto e = fut.get();
  base::SetClock(nullptr);
  release.set_value();
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("no answer from the TLS engine within 30s"), std::string::npos) << e.Text();
  peer->cleanUp();
}

}  // namespace
}  // namespace eaptls
