#include "tools/nascheck/nascheck.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tools/testpeers/require.h"

namespace {

// A plain Registration reject, cause 22 (congestion).
const std::vector<uint8_t> kReject = {0x7e, 0x00, 0x44, 0x16};

// Several dissections under one pcap name at once (two copies of a test
// program share the build tree's pcap folder): each reads back its own PDUs,
// and the name is left holding one whole pcap, with no file of a call behind.
TEST(NasCheck, DissectionsUnderOneNameAtOnceEachReadTheirOwn) {
  REQUIRE_PEER(nascheck::Available(), "tshark");
  const std::filesystem::path path = nascheck::PcapPath("nascheck_one_name");
  constexpr int kCallers = 4;
  std::vector<std::string> errors(kCallers);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      const std::vector<std::vector<uint8_t>> pdus(static_cast<size_t>(c + 1), kReject);
      for (int round = 0; round < 3 && errors[c].empty(); ++round) {
        auto r = nascheck::Dissect(pdus, path.string());
        if (!r) {
          errors[c] = r.error().Text();
        } else if (r->size() != pdus.size()) {
          errors[c] = std::to_string(r->size()) + " packets for " + std::to_string(pdus.size()) + " PDUs";
        } else {
          for (const auto& pkt : *r) {
            if (pkt.Value("nas_5gs.mm.message_type") != "0x44" || !pkt.Problems().empty()) {
              errors[c] = "not the reject it wrote: " + pkt.layers.dump();
            }
          }
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  for (int c = 0; c < kCallers; ++c) EXPECT_EQ(errors[c], "") << "caller " << c;

  EXPECT_TRUE(std::filesystem::exists(path));
  // None of this program's own files is left (other copies of the test may
  // be writing theirs beside them).
  const std::string own = path.filename().string() + "." + std::to_string(::getpid()) + "-";
  for (const auto& e : std::filesystem::directory_iterator(path.parent_path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(own)) << e.path() << " left behind";
  }
}

}  // namespace
