// A folder of the running test's own under the temporary folder, so that
// tests running at the same time (other programs, other cases) never share
// one: <temp>/<prefix><pid>_<test name>.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace testpeers {

// The running test's folder; nothing is made or removed.
inline std::filesystem::path TestDir(std::string_view prefix) {
  return std::filesystem::temp_directory_path() / (std::string(prefix) + std::to_string(::getpid()) + "_" +
                                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
}

}  // namespace testpeers
