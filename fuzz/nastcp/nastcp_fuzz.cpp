// Fuzzes the NAS-over-TCP reader's side: a TCP stream cut into reads where
// the input says, fed to the deframer; every PDU it hands out goes, whole and
// in order, to the NAS front end of a fresh session in a state the input
// picks. The session has no peers: no IKE daemon (its endpoint does not
// exist), no plug-in, no NAS connection, no cloud; its tunnels only record,
// and every pause returns at once. Each input starts the session's tasks
// (threads), so the short run of the test command is capped in "runs".
//
// Input: [state][cuts n][n read sizes][stream...]. The PDUs handed out,
// framed again, must be exactly the stream's octets up to the last one, and a
// broken stream stays broken.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "common/base/clock.h"
#include "common/utils/logger/log.h"
#include "nwu-vici/app/session.h"
#include "ueapp/app/nas_tcp.h"
#include "ueapp/app/server.h"
#include "ueapp/app/session.h"
#include "ueapp/app/tunnel_recorder.h"
#include "ueapp/common/state.h"

namespace {

// Time moves only by the session's own pauses, which return at once;
// scheduled timers never fire (a timer's expiry is another input's story).
class InstantClock final : public base::Clock {
 public:
  base::TimePoint Now() override {
    std::lock_guard l(mu_);
    return now_;
  }
  void Sleep(base::Duration d) override {
    std::lock_guard l(mu_);
    if (d > base::Duration::zero()) now_ += d;
  }
  uint64_t Schedule(base::Duration, std::function<void()>) override {
    std::lock_guard l(mu_);
    return ++next_;
  }
  bool Cancel(uint64_t) override { return true; }

 private:
  std::mutex mu_;
  base::TimePoint now_{std::chrono::seconds(1767225600)};
  uint64_t next_ = 0;
};

constexpr app::UEState kStates[] = {app::REGISTERING,      app::TCP_CONNECTED,   app::REGISTERED,
                                    app::PDU_ESTABLISHING, app::PDU_ESTABLISHED, app::PDU_RELEASING,
                                    app::PDU_RELEASED,     app::DE_REGISTERING,  app::DE_REGISTERED};

struct Fixture {
  std::shared_ptr<app::UEConfig> config = std::make_shared<app::UEConfig>();
  std::shared_ptr<app::UEUDPServer> srv;
  app::testing::TunnelRecorder tunnels;

  Fixture() {
    logger::SetLevel(logger::PanicLevel);
    base::SetClock(std::make_shared<InstantClock>());
    common::IpEchoServices.Set({});
    common::TalEdgeAddress.Set("10.200.0.1");  // private: no bypass check
    vici::SetViciUri("unix:///nonexistent/corvanta-nastcp-fuzz.vici");
    char tmpl[] = "/tmp/nastcp-fuzz-XXXXXX";
    if (char* d = ::mkdtemp(tmpl)) common::NasPrivCertsPath.Set(d);
    // Nobody reads events: a closed queue drops them at once.
    config->UeEvtRecv->Close();
    srv = app::NewUDPServer(config, "0", "0", "127.0.0.1:1");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fx = new Fixture();
  if (size < 2) return 0;
  const app::UEState state = kStates[data[0] % std::size(kStates)];
  std::size_t cuts = data[1] % 8;
  std::size_t at = 2;
  std::vector<std::size_t> reads;
  for (std::size_t i = 0; i < cuts && at < size; ++i) reads.push_back(data[at++]);
  std::span<const uint8_t> stream(data + at, size - at);

  auto profile = std::make_shared<app::UEProfile>();
  profile->Supi = "nai-fuzz@corvanta.test";
  profile->GuTi = "77572365086292761930";
  auto sess = app::NewUESess(fx->srv.get(), "", profile);
  fx->srv->SetDefUeSess(sess);
  sess->changeUeState(state);

  app::NasDeframer d;
  std::vector<uint8_t> reframed;
  std::size_t pos = 0;
  bool broken = false;
  for (std::size_t i = 0; pos < stream.size(); ++i) {
    // The listed read sizes, then the rest in one read (a size of 0 reads one
    // octet).
    std::size_t n = i < reads.size() ? std::max<std::size_t>(reads[i], 1) : stream.size() - pos;
    n = std::min(n, stream.size() - pos);
    auto pdus = d.Feed(stream.subspan(pos, n));
    pos += n;
    if (!pdus) {
      if (!d.Broken()) std::abort();
      broken = true;
      break;
    }
    for (const auto& pdu : *pdus) {
      if (pdu.empty() || pdu.size() > app::kMaxNasFrame) std::abort();
      auto framed = app::FrameNasPdu(pdu);
      if (!framed) std::abort();
      reframed.insert(reframed.end(), framed->begin(), framed->end());
      base::IgnoreError(sess->TcpNASMsgRxHandler(pdu), "only a crash or a sanitizer report counts here, not whether the octets decode");
    }
    if (d.Broken()) {
      broken = true;
      break;
    }
  }
  // What came out is the stream's beginning, framed as it came in.
  if (reframed.size() > stream.size() || !std::equal(reframed.begin(), reframed.end(), stream.begin())) std::abort();
  if (!broken && reframed.size() + d.Buffered() != stream.size()) std::abort();
  if (broken && d.Feed(std::span<const uint8_t>(data, 1))) std::abort();

  sess->Cleanup();
  fx->srv->SetDefUeSess(nullptr);
  return 0;
}
