// Runs one NAS encode or decode a given number of times, for counting
// instructions where wall-clock timing is too noisy:
//   valgrind --tool=callgrind nas_icount decode RegistrationRequest 2000
// minus the same run with 0 is the cost of 2000 decodes.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/nas/messages.h"
#include "common/utils/logger/log.h"
#include "parsers/nas/parser.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: nas_icount encode|decode <message> <count>\n");
    return 2;
  }
  logger::SetLevel(logger::ErrorLevel);
  const bool decode = std::strcmp(argv[1], "decode") == 0;
  const long count = std::atol(argv[3]);
  for (const auto& n : nasbench::kMessages) {
    if (std::strcmp(n.name, argv[2]) != 0) continue;
    nas::Parser p;
    auto m = n.make();
    auto wire = *p.Encode(nullptr, m);
    size_t sink = 0;
    for (long i = 0; i < count; ++i) {
      if (decode) {
        auto d = p.Decode(nullptr, wire);
        sink += d.has_value();
      } else {
        auto e = p.Encode(nullptr, m);
        sink += e->size();
      }
    }
    std::printf("%zu\n", sink);
    return 0;
  }
  std::fprintf(stderr, "nas_icount: no message %s\n", argv[2]);
  return 2;
}
