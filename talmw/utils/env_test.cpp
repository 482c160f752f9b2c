#include <gtest/gtest.h>

#include "common/utils/logger/log.h"
#include "talmw/utils/env.h"

namespace {

class Env : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = std::make_shared<logger::MemoryOutput>();
    old_ = logger::SetOutput(out_);
  }
  void TearDown() override {
    logger::SetOutput(old_);
    unsetenv("CORVANTA_ENV_T");
  }
  bool Logged(const std::string& s) {
    for (auto& l : out_->Lines())
      if (l.find(s) != std::string::npos) return true;
    return false;
  }
  std::shared_ptr<logger::MemoryOutput> out_;
  std::shared_ptr<logger::Output> old_;
};

TEST_F(Env, IntTable) {
  struct Row {
    const char* value;  // nullptr: unset
    uint32_t want;
  } rows[] = {{nullptr, 7}, {"42", 42}, {"4294967295", 4294967295u}, {"4294967296", 7}, {"-1", 7}, {"+1", 7},
              {"", 7},      {"1x", 7}};
  for (auto r : rows) {
    if (r.value) {
      setenv("CORVANTA_ENV_T", r.value, 1);
    } else {
      unsetenv("CORVANTA_ENV_T");
    }
    EXPECT_EQ(mwutils::GetEnvInt("CORVANTA_ENV_T", 7), r.want) << (r.value ? r.value : "unset");
  }
  unsetenv("CORVANTA_ENV_T");
  EXPECT_EQ(mwutils::GetEnvInt("CORVANTA_ENV_T", -1), 4294967295u);  // default cut to 32 bits
  EXPECT_TRUE(Logged("GetEnvInt for CORVANTA_ENV_T. Returning Default"));
}

TEST_F(Env, StringBoolFloat) {
  setenv("CORVANTA_ENV_T", "", 1);
  EXPECT_EQ(mwutils::GetEnvString("CORVANTA_ENV_T", "d"), "");
  EXPECT_TRUE(mwutils::GetEnvBool("CORVANTA_ENV_T", true));
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"}) {
    setenv("CORVANTA_ENV_T", t, 1);
    EXPECT_TRUE(mwutils::GetEnvBool("CORVANTA_ENV_T", false)) << t;
  }
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"}) {
    setenv("CORVANTA_ENV_T", f, 1);
    EXPECT_FALSE(mwutils::GetEnvBool("CORVANTA_ENV_T", true)) << f;
  }
  setenv("CORVANTA_ENV_T", "yes", 1);
  EXPECT_TRUE(mwutils::GetEnvBool("CORVANTA_ENV_T", true));
  setenv("CORVANTA_ENV_T", "2.5e3", 1);
  EXPECT_DOUBLE_EQ(mwutils::GetEnvFloat64("CORVANTA_ENV_T", 1), 2500.0);
  setenv("CORVANTA_ENV_T", "abc", 1);
  EXPECT_DOUBLE_EQ(mwutils::GetEnvFloat64("CORVANTA_ENV_T", 1.5), 1.5);
  EXPECT_TRUE(Logged("GetEnvFloat64 for CORVANTA_ENV_T. Returning Default[1.5]"));
  setenv("CORVANTA_ENV_T", "secret-value", 1);
  mwutils::GetEnvString("CORVANTA_ENV_T", "");
  EXPECT_FALSE(Logged("secret-value"));  // names only, never values
}

}  // namespace
