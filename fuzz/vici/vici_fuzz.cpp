// Fuzzes the VICI packet and message decoder and the record readers that run
// on what the daemon sends. A decoded message must encode again and decode to
// the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/utils/logger/log.h"
#include "nwu-vici/app/events.h"
#include "nwu-vici/app/message.h"
#include "nwu-vici/app/records.h"

namespace {

class NullSink : public vici::ViciEventer {
 public:
  base::Status HandleChildRekeyEvent(const vici::ChildRekeyStatus&) override { return {}; }
  base::Status HandleChildUpDownEvent(const vici::IKEChildStatus&) override { return {}; }
  void HandleErrorEvent(vici::ViciEventType, base::Error) override {}
  base::Status HandleIkeRekeyEvent(const vici::IkeRekeyStatus&) override { return {}; }
  base::Status HandleIkeUpDownEvent(const vici::IKENetStatus&) override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    logger::SetLevel(logger::PanicLevel);
    return true;
  }();
  (void)quiet;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto p = vici::DecodePacket(in);
  if (!p) return 0;

  auto bytes = vici::EncodePacket(*p);
  if (!bytes) {
    // Only a message that would not fit a packet may fail to encode again.
    if (p->msg.Validate()) std::abort();
    return 0;
  }
  auto again = vici::DecodePacket(std::string_view(*bytes).substr(4));
  if (!again || !(again->msg == p->msg) || again->type != p->type || again->name != p->name) std::abort();

  // What the service reads from replies and events.
  vici::ListSAsResponse sas;
  vici::Message copy = p->msg;
  sas.setListSas(copy);
  vici::ListConnsResponse conns;
  conns.setViciResponse(p->msg);
  vici::StatsResponse stats;
  stats.setViciResponse(p->msg);
  vici::GetCountersResponse counters;
  counters.setViciResponse(p->msg);
  (void)counters.GetCombinedCounters();
  vici::InitiateResponse init;
  init.setViciResponse(std::vector<vici::Message>{p->msg});

  static auto sink = std::make_shared<NullSink>();
  static vici::ViciEventManager manager(sink);
  manager.HandleEvent(vici::ViciEvent{vici::EventIkeUpDown, "taledge", p->msg});
  manager.HandleEvent(vici::ViciEvent{vici::EventChildUpDown, "taledge", p->msg});
  return 0;
}
