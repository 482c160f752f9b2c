// For test programs that use the NATS C client. Including this header
// registers one environment: the client library's threads and buffers are
// released once, after the last test.
#pragma once

#include <gtest/gtest.h>

#include <nats/nats.h>

namespace testpeers {

class NatsLibrary : public ::testing::Environment {
 public:
  void TearDown() override { nats_CloseAndWait(5000); }
};

// One per program, however many files include this header.
[[maybe_unused]] inline ::testing::Environment* const kNatsLibrary =
    ::testing::AddGlobalTestEnvironment(new NatsLibrary);

}  // namespace testpeers
