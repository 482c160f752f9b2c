#include "common/curl/curl_lib.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/base/eventually.h"
#include "platform/dynlib.h"

namespace {

using namespace std::chrono_literals;

bool Mapped() { return platform::LibraryMapped(curl::kLibraryName); }

// Reads a local file through libcurl: a whole transfer, with the caller's
// write callback called from inside the library.
std::string ReadThrough(const curl::Hold& c, const std::string& path) {
  std::string body;
  CURL* h = c->easy_init();
  if (!h) return "no transfer";
  const std::string url = "file://" + path;
  c->easy_setopt(h, CURLOPT_URL, url.c_str());
  c->easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(p, s * n);
    return s * n;
  });
  c->easy_setopt(h, CURLOPT_WRITEDATA, &body);
  CURLcode rc = c->easy_perform(h);
  c->easy_cleanup(h);
  return rc == CURLE_OK ? body : std::string("failed: ") + c->easy_strerror(rc);
}

class CurlLib : public ::testing::Test {
 protected:
  void SetUp() override {
    curl::SetLinger(20ms);
    file_ = std::filesystem::temp_directory_path() / ("curlrt-" + std::to_string(getpid()));
    std::ofstream(file_) << "seven\n";
  }
  void TearDown() override {
    std::filesystem::remove(file_);
    curl::SetLinger(0ms);
  }
  std::filesystem::path file_;
};

// The program does not link libcurl: it is mapped for the holds and leaves
// after them, and loads again, working, at the next use.
TEST_F(CurlLib, LoadedForItsHoldsAndGoneAfterTheLinger) {
  ASSERT_TRUE(base::Eventually([] { return !curl::Loaded(); }));
  EXPECT_FALSE(Mapped()) << "the test program must not link libcurl itself";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto c = curl::Use();
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_TRUE(curl::Loaded());
    EXPECT_TRUE(Mapped());
    EXPECT_EQ(ReadThrough(*c, file_), "seven\n");
    c->reset();
    EXPECT_TRUE(base::Eventually([] { return !curl::Loaded(); }));
    EXPECT_FALSE(Mapped());
  }
}

// A live hold keeps the library, however long it lasts; so does a second
// hold when the first ends; a hold taken during the linger starts it over.
TEST_F(CurlLib, AnyLiveHoldKeepsTheLibrary) {
  auto first = curl::Use();
  ASSERT_TRUE(first) << first.error().Text();
  auto second = curl::Use();
  ASSERT_TRUE(second) << second.error().Text();
  first->reset();
  std::this_thread::sleep_for(100ms);  // five lingers
  EXPECT_TRUE(curl::Loaded());
  EXPECT_EQ(ReadThrough(*second, file_), "seven\n");
  second->reset();
  auto third = curl::Use();  // likely during the linger
  ASSERT_TRUE(third) << third.error().Text();
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(Mapped());
  EXPECT_EQ(ReadThrough(*third, file_), "seven\n");
  third->reset();
  EXPECT_TRUE(base::Eventually([] { return !curl::Loaded(); }));
}

// Transfers on several threads at once, while holds come and go around them.
TEST_F(CurlLib, ConcurrentHoldsShareOneLoad) {
  std::vector<std::thread> ts;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        auto c = curl::Use();
        if (c && ReadThrough(*c, file_) == "seven\n") ++good;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(good, 160);
  EXPECT_TRUE(base::Eventually([] { return !curl::Loaded(); }));
  EXPECT_FALSE(Mapped());
}

}  // namespace
