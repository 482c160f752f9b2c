#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/base/clock.h"
#include "common/utils/duration.h"
#include "common/utils/zip.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct DurRow {
  const char* text;
  bool ok;
  base::Duration want;
};

class ToDurationTable : public ::testing::TestWithParam<DurRow> {};

TEST_P(ToDurationTable, AcceptsAndRefuses) {
  auto r = utils::ToDuration(GetParam().text);
  ASSERT_EQ(r.has_value(), GetParam().ok) << GetParam().text;
  if (r) {
    EXPECT_EQ(*r, GetParam().want);
  } else if (std::string(GetParam().text).find_first_not_of("0123456789") != std::string::npos &&
             std::string(GetParam().text).size() < 20) {
    EXPECT_EQ(r.error().Text(),
              std::string("invalid duration format: [") + GetParam().text + "]. Valid Format: <num>[ms|s|m|h|d|w|y]");
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, ToDurationTable,
                         ::testing::Values(DurRow{"12h", true, 12h}, DurRow{"7d", true, 168h}, DurRow{"0s", true, 0s},
                                           DurRow{"90m", true, 90min}, DurRow{"1y", true, 8760h},
                                           DurRow{"2w", true, 336h}, DurRow{"250ms", true, 250ms},
                                           DurRow{"1h30m", false, {}}, DurRow{"1.5h", false, {}},
                                           DurRow{"5", false, {}}, DurRow{"10H", false, {}}, DurRow{"", false, {}},
                                           DurRow{" 7d", false, {}}, DurRow{"-1s", false, {}}, DurRow{"+1s", false, {}},
                                           DurRow{"7d ", false, {}}, DurRow{"99999999999999999999s", false, {}},
                                           DurRow{"9223372036854775807y", false, {}}));

TEST(ToDuration, ErrorGivesZero) {
  auto r = utils::ToDuration("x");
  ASSERT_FALSE(r);
}

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/corvanta-utils-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

void Touch(const fs::path& p, base::TimePoint mtime, const std::string& content = "x") {
  std::ofstream(p) << content;
  struct timespec ts[2];
  auto ns = mtime.time_since_epoch().count();
  ts[0].tv_sec = ts[1].tv_sec = ns / 1000000000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1000000000;
  ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
}

TEST(FindFilesOlderThan, OnlyRegularFilesStrictlyOlder) {
  auto clock = std::make_shared<base::ManualClock>();
  base::SetClock(clock);
  TempDir d;
  auto now = clock->Now();
  Touch(d.path / "b.log", now - 48h);
  Touch(d.path / "a.log", now - 25h);
  Touch(d.path / "exact.log", now - 24h);  // exactly the age: not listed
  Touch(d.path / "new.log", now - 1h);
  fs::create_directory(d.path / "sub");
  fs::create_symlink(d.path / "a.log", d.path / "link.log");
  ::mkfifo((d.path / "pipe").c_str(), 0600);
  auto r = utils::FindFilesOlderThanDuration(d.path.string(), 24h);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].name, "a.log");
  EXPECT_EQ((*r)[1].name, "b.log");
  EXPECT_EQ((*r)[1].size, 1);

  TempDir empty;
  r = utils::FindFilesOlderThanDuration(empty.path.string(), 24h);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_FALSE(utils::FindFilesOlderThanDuration((d.path / "missing").string(), 24h));
  base::SetClock(nullptr);
}

std::vector<std::string> UnzipList(const std::string& zipfile) {
  auto r = platform::Run("unzip", {"-Z1", zipfile});
  std::vector<std::string> names;
  std::string line;
  for (char c : r->out) {
    if (c == '\n') {
      names.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return names;
}

TEST(Zip, OneFileIsNamedByItsBaseName) {
  TempDir src, dst;
  Touch(src.path / "talvo.log", base::Now(), std::string(10000, 'a'));
  std::string out = (dst.path / "talvo.zip").string();
  auto r = utils::Zip(out, {(src.path / "talvo.log").string()});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, out);
  auto t = platform::Run("unzip", {"-t", out});
  EXPECT_EQ(t->exit_code, 0) << t->out;
  EXPECT_EQ(UnzipList(out), std::vector<std::string>{"talvo.log"});
  auto v = platform::Run("unzip", {"-v", out});
  EXPECT_NE(v->out.find("Defl"), std::string::npos) << v->out;
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(Zip, FoldersDepthFirstInNameOrder) {
  TempDir src, dst;
  fs::create_directories(src.path / "logs" / "b");
  Touch(src.path / "logs" / "z.txt", base::Now());
  Touch(src.path / "logs" / "a.txt", base::Now());
  Touch(src.path / "logs" / "b" / "c.txt", base::Now());
  Touch(src.path / "one.txt", base::Now());
  std::string out = (dst.path / "x.zip").string();
  ASSERT_TRUE(utils::Zip(
      out, {(src.path / "logs").string(), "", (src.path / "one.txt").string(), (src.path / "missing").string()}));
  EXPECT_EQ(platform::Run("unzip", {"-t", out})->exit_code, 0);
  EXPECT_EQ(UnzipList(out),
            (std::vector<std::string>{"logs", "logs/a.txt", "logs/b", "logs/b/c.txt", "logs/z.txt", "one.txt"}));
}

TEST(Zip, UnwritableDestinationFails) {
  TempDir src;
  Touch(src.path / "f", base::Now());
  EXPECT_FALSE(utils::Zip((src.path / "no" / "dir" / "x.zip").string(), {(src.path / "f").string()}));
}

}  // namespace
