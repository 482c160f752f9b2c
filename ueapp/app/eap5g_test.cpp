// The EAP completion's interface dump (setUEIPAddr) at each log level, with a
// listing that works and one that fails for want of a free descriptor.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "common/utils/logger/testing/log_capture.h"
#include "ueapp/app/session.h"

namespace app {
namespace {

// While it lives no descriptor can be opened, so the listing's netlink
// socket fails with EMFILE.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &old_), 0);
    const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(lowest, 0);
    ::close(lowest);
    rlimit low = old_;
    low.rlim_cur = static_cast<rlim_t>(lowest);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  }
  ~NoFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

 private:
  rlimit old_{};
};

TEST(SetUEIPAddr, WritesTheDumpByLevelAndAListingFailureAtEveryLevel) {
  struct Case {
    uint32_t level;
    bool listingFails;
    bool addrLine;       // "UE IP Addr: ..." (trace)
    bool interfaces;     // "Interface: ..." (info)
    bool addresses;      // "  address: ..." (trace)
    bool notListed;      // "Interfaces not listed: ..." (error)
  };
  using namespace logger;
  const Case cases[] = {
      {ErrorLevel, false, false, false, false, false}, {ErrorLevel, true, false, false, false, true},
      {WarnLevel, false, false, false, false, false},  {WarnLevel, true, false, false, false, true},
      {InfoLevel, false, false, true, false, false},   {InfoLevel, true, false, false, false, true},
      {DebugLevel, false, false, true, false, false},  {DebugLevel, true, false, false, false, true},
      {TraceLevel, false, true, true, true, false},    {TraceLevel, true, true, false, false, true},
  };
  auto sess = NewUESess(nullptr, "", std::make_shared<UEProfile>());
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "level " << c.level << (c.listingFails ? ", listing fails" : ", listing works"));
    logger::testing::LogCapture logs(c.level);
    {
      std::unique_ptr<NoFreeDescriptors> full;
      if (c.listingFails) full = std::make_unique<NoFreeDescriptors>();
      // A thread of its own: a thread keeps its netlink socket between
      // listings, which would hide the failure. The failing listing's thread
      // is in a namespace of its own too, as the process keeps the listing of
      // its namespace until something changes there.
      std::thread([&] {
        if (c.listingFails) {
          ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "needs root";
        }
        EXPECT_TRUE(sess->setUEIPAddr(0x0a2d0001).has_value());
      }).join();
    }
    EXPECT_EQ(logs.Contains("UE IP Addr: "), c.addrLine);
    EXPECT_EQ(logs.Contains("Interface: lo "), c.interfaces);  // the loopback is always there
    EXPECT_EQ(logs.Contains("  address: 127.0.0.1/8"), c.addresses);
    EXPECT_EQ(logs.With("Interfaces not listed: ").size(), c.notListed ? 1u : 0u);
  }
}

}  // namespace
}  // namespace app
