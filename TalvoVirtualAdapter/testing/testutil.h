// Helpers of the adapter library's tests: each test binary runs in a network
// namespace of its own (see netns_env.cpp).
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace talvo::test {

// Runs `ip` with the arguments; fails the test when it exits non-zero.
std::string Ip(const std::vector<std::string>& args);
// Runs `ip` and returns its output without checking the exit status.
std::string IpQuiet(const std::vector<std::string>& args, int* exit_code = nullptr);
// Index of an interface by name; 0 when there is none.
uint32_t IndexOf(const std::string& name);
// An Ethernet interface with an alias (description), brought up.
uint32_t MakeDummy(const std::string& name, const std::string& alias = "");
void DeleteLink(const std::string& name);
// The text of the adapter library's log file, and a fresh start of it.
std::string LogText();
void ClearLog();
// Temporary folder of this test binary.
std::string TempDir();

}  // namespace talvo::test
