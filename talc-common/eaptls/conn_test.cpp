#include "talc-common/eaptls/conn.h"

#include <thread>

#include <gtest/gtest.h>

namespace eaptls {
namespace {

struct EapTlsConnFixture : ::testing::Test {
  std::shared_ptr<BlockChan> in = std::make_shared<BlockChan>(kQueueRoom);
  std::shared_ptr<BlockChan> out = std::make_shared<BlockChan>(kQueueRoom);
  Conn c{in, out};

  std::string ReadN(std::size_t n) {
    std::string buf(n, '\0');
    auto got = c.Read(reinterpret_cast<uint8_t*>(buf.data()), n);
    EXPECT_TRUE(got) << got.error().Text();
    buf.resize(got ? *got : 0);
    return buf;
  }
};

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST_F(EapTlsConnFixture, ReadsBlocksInOrderAcrossSmallReads) {
  ASSERT_TRUE(in->Send(B("abcdef")));
  ASSERT_TRUE(in->Send(B("XY")));
  EXPECT_EQ(ReadN(4), "abcd");
  EXPECT_EQ(ReadN(10), "ef");  // the rest of the first block before the second
  EXPECT_EQ(ReadN(10), "XY");
  EXPECT_EQ(c.Taken(), 2u);
}

TEST_F(EapTlsConnFixture, ZeroLengthReadReturnsAtOnce) {
  auto got = c.Read(nullptr, 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0u);
}

TEST_F(EapTlsConnFixture, EndOfStream) {
  uint8_t buf[8];
  ASSERT_TRUE(in->Send(Bytes{}));  // an empty block ends the stream
  auto got = c.Read(buf, sizeof buf);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ErrEOF());

  in->Close();
  got = c.Read(buf, sizeof buf);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ErrEOF());
}

TEST_F(EapTlsConnFixture, ReadWaitsForTheNextBlock) {
  std::thread feeder([&] { in->Send(B("late")); });
  EXPECT_EQ(ReadN(16), "late");
  feeder.join();
}

TEST_F(EapTlsConnFixture, WriteQueuesOneCopyPerCall) {
  Bytes data = B("hello");
  auto n = c.Write(data.data(), data.size());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 5u);
  data[0] = 'J';  // the queued block is a copy
  auto blk = out->TryRecv();
  ASSERT_TRUE(blk);
  EXPECT_EQ(*blk, B("hello"));
  EXPECT_FALSE(out->TryRecv());
}

TEST_F(EapTlsConnFixture, WriteAfterCloseOfQueueIsDropped) {
  out->Close();
  Bytes data = B("alert");
  auto n = c.Write(data.data(), data.size());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

TEST_F(EapTlsConnFixture, CloseLeavesQueuesOpenAndAddressesAreNone) {
  EXPECT_TRUE(c.Close());
  EXPECT_FALSE(in->Closed());
  EXPECT_FALSE(out->Closed());
  EXPECT_FALSE(c.LocalAddr());
  EXPECT_FALSE(c.RemoteAddr());
  EXPECT_TRUE(c.SetDeadline(base::Now()));
  EXPECT_TRUE(c.SetReadDeadline(base::Now()));
  EXPECT_TRUE(c.SetWriteDeadline(base::Now()));
  auto [a, b] = c.Channels();
  EXPECT_EQ(a, in);
  EXPECT_EQ(b, out);
  EXPECT_EQ(c.GetInChan(), in);
  EXPECT_EQ(c.GetOutChan(), out);
}

TEST_F(EapTlsConnFixture, TellsWhenItWaitsForInput) {
  auto idle = std::make_shared<base::Chan<uint64_t>>(16);
  c.SetIdleChan(idle);
  ASSERT_TRUE(in->Send(B("ab")));
  EXPECT_EQ(ReadN(1), "a");  // a block was waiting: notice with 0 taken
  EXPECT_EQ(idle->TryRecv(), std::optional<uint64_t>(0));
  EXPECT_EQ(ReadN(1), "b");  // served from what was taken: no notice
  EXPECT_FALSE(idle->TryRecv());
  std::thread feeder([&] {
    auto n = idle->Recv();  // the reader announces that it waits, having taken 1 block
    EXPECT_EQ(n, std::optional<uint64_t>(1));
    in->Send(B("c"));
  });
  EXPECT_EQ(ReadN(1), "c");
  feeder.join();
}

// A stream set under the connection receives every operation.
struct FakeStream : StreamConn {
  int reads = 0, writes = 0, closes = 0;
  base::Result<std::size_t> Read(uint8_t*, std::size_t n) override {
    ++reads;
    return n;
  }
  base::Result<std::size_t> Write(const uint8_t*, std::size_t n) override {
    ++writes;
    return n;
  }
  base::Status Close() override {
    ++closes;
    return {};
  }
  std::optional<std::string> LocalAddr() override { return "local"; }
  std::optional<std::string> RemoteAddr() override { return "remote"; }
  base::Status SetDeadline(base::TimePoint) override { return base::Failf("deadline"); }
  base::Status SetReadDeadline(base::TimePoint) override { return base::Failf("deadline"); }
  base::Status SetWriteDeadline(base::TimePoint) override { return base::Failf("deadline"); }
};

TEST(EapTlsConnInner, PassesEveryOperationThrough) {
  auto inner = std::make_shared<FakeStream>();
  auto in = std::make_shared<BlockChan>(1), out = std::make_shared<BlockChan>(1);
  Conn c(in, out, inner);
  uint8_t buf[3];
  EXPECT_EQ(c.Read(buf, 3).value(), 3u);
  EXPECT_EQ(c.Write(buf, 2).value(), 2u);
  EXPECT_TRUE(c.Close());
  EXPECT_EQ(c.LocalAddr(), "local");
  EXPECT_EQ(c.RemoteAddr(), "remote");
  EXPECT_FALSE(c.SetDeadline(base::Now()));
  EXPECT_EQ(inner->reads + inner->writes + inner->closes, 3);
  EXPECT_EQ(out->Len(), 0u);
}

}  // namespace
}  // namespace eaptls
