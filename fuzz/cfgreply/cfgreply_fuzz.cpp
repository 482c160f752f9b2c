// Fuzzes the configuration agent's download reply reader: whatever the bytes,
// it gives at most as many items as the count byte says, in order, each
// wholly inside the reply and as long as its length says; it stops at the
// item that runs past the end, and an item past the end is only ever that
// one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "talmw/cfglib/subscriber.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A buffer of exactly the input's size, so AddressSanitizer sees a read past it.
  std::string buf(reinterpret_cast<const char*>(data), size);
  std::string_view reply(buf);
  int items = 0;
  std::size_t end = reply.empty() ? 0 : 1;  // where the next item's length starts
  cfglib::ReplyRead r = cfglib::ReadDownloadReply(
      reply,
      [&](const cfglib::ReplyItem& it) {
        if (it.index != items) std::abort();
        ++items;
        if (end + 2 + it.length > reply.size()) std::abort();
        const std::size_t want_len = static_cast<uint8_t>(reply[end]) << 8 | static_cast<uint8_t>(reply[end + 1]);
        if (it.length != want_len) std::abort();
        if (it.row.size() != (it.length ? it.length : 0)) std::abort();
        if (it.length != 0 && it.row.data() != reply.data() + end + 2) std::abort();
        end += 2 + it.length;
      },
      [&](int index, std::size_t length) {
        if (index != items) std::abort();
        if (end + 2 + length <= reply.size()) std::abort();  // it did fit
      });
  if (r.count != (reply.empty() ? 0 : static_cast<uint8_t>(reply[0]))) std::abort();
  if (items > r.count) std::abort();
  if (r.truncated_at >= 0) {
    if (r.truncated_at != items) std::abort();
  } else if (items != r.count) {
    std::abort();
  }
  return 0;
}
