// The EAP packets of a real exchange, as tshark's EAP dissector reads them.
#include <cstdio>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "talc-common/eaptls/testing/authenticator.h"
#include "talc-common/eaptls/eaptls.h"
#include "tools/testpeers/require.h"
#include "tools/testpeers/testpki.h"

namespace eaptls {
namespace {

using testpki::CertOptions;
using testpki::ToBytes;

std::string HexDump(const std::vector<testauth::Record>& recs) {
  std::string out;
  for (const auto& r : recs) {
    out += "000000";
    for (uint8_t b : r.octets) out += fmt::format(" {:02x}", b);
    out += "\n";
  }
  return out;
}

TEST(EapTlsDissection, ExchangeDissectsWithTheFlagsAsBuilt) {
  REQUIRE_PEER(platform::HaveProgram("tshark") && platform::HaveProgram("text2pcap"), "tshark and text2pcap");
  auto ca = testpki::MakeCA("Operator CA");
  auto client = testpki::MakeCert(
      ca, CertOptions{.cn = "imsi-001010000000003", .serial = 7, .clientAuth = true, .padding = 2000});
  auto server = testpki::MakeCert(ca, CertOptions{.cn = "ausf.test", .serial = 8, .serverAuth = true, .padding = 2500});
  ConfigV2 cfg{.MinVersion = "tls1_2",
               .MaxVersion = "tls1_2",
               .KeyBytes = ToBytes(client.keyPem()),
               .CertBytes = ToBytes(client.certPem()),
               .CABytes = ToBytes(ca.certPem()),
               .FragmentSize = 1200};
  auto peer = CreatePeerV2(PackageType::Native, cfg);
  ASSERT_TRUE(peer);
  ASSERT_TRUE((*peer)->Handshake());
  testauth::Options ao;
  ao.maxVersion = TLS1_2_VERSION;
  ao.server = server;
  ao.clientCA = ca;
  testauth::Authenticator auth(ao);
  Bytes req = auth.Start(1);
  for (int i = 0; i < 50 && req[0] == 1; ++i) {
    auto [out, err] = (*peer)->ProcessPacket(req);
    ASSERT_FALSE(err) << err.Text();
    req = auth.Next(out);
  }
  ASSERT_EQ(req[0], 3);
  ASSERT_TRUE((*peer)->ProcessPacket(req).packet.empty());
  ASSERT_TRUE((*peer)->HandshakeComplete());
  const auto& tr = auth.Transcript();

  auto dir = std::filesystem::temp_directory_path() / fmt::format("eaptls-tshark-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const std::string pcap = (dir / "eap.pcap").string();
  platform::RunOptions t2p;
  t2p.stdin_data = HexDump(tr);
  auto conv = platform::Run("text2pcap", {"-q", "-P", "eap", "-", pcap}, t2p);
  ASSERT_TRUE(conv);
  ASSERT_EQ(conv->exit_code, 0) << conv->err;
  platform::RunOptions to;
  to.timeout = std::chrono::milliseconds(20000);
  auto res = platform::Run(
      "tshark", {"-r", pcap,      "-T", "fields",   "-E", "separator=;",   "-e", "eap.code",    "-e", "eap.id",
                 "-e", "eap.len", "-e", "eap.type", "-e", "eap.tls.flags", "-e", "eap.tls.len", "-e", "_ws.malformed"},
      to);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->exit_code, 0) << res->err;

  std::istringstream lines(res->out);
  std::string line;
  std::size_t i = 0;
  int peerFragments = 0;
  while (std::getline(lines, line)) {
    ASSERT_LT(i, tr.size());
    const Bytes& b = tr[i].octets;
    std::string want = fmt::format("{};{};{}", b[0], b[1], b.size());
    if (b.size() >= 6) {
      want += fmt::format(";13;0x{:02x}", b[5]);
      if (b[5] & 0x80)
        want += fmt::format(";{}", (uint32_t{b[6]} << 24) | (uint32_t{b[7]} << 16) | (uint32_t{b[8]} << 8) | b[9]);
      else
        want += ";";
    } else {
      want += ";;;";
    }
    want += ";";  // nothing malformed
    EXPECT_EQ(line, want) << "packet " << i;
    if (tr[i].fromPeer && (b[5] & 0x40)) ++peerFragments;
    ++i;
  }
  EXPECT_EQ(i, tr.size());
  EXPECT_GE(peerFragments, 1);
}

}  // namespace
}  // namespace eaptls
