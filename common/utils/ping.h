// Ping of one host and the parsing of its summary into PingStats.
//
// The command line keeps the service's form ("ping -4 <host> -n 4 -w 1000");
// on this platform it is run as iputils ping with the same meaning (count,
// source address, payload size, type of service, reply time-out). The parser
// reads the service's summary form ("Pinging host [ip] ... Packets: Sent = ...")
// and iputils' own summary.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "common/utils/shell.h"

namespace utils {

inline constexpr uint32_t DefaultPingCount = 1;
inline constexpr uint32_t DefaultPingPacketSize = 56;
inline constexpr uint32_t DefaultPingTOS = 0;
inline constexpr uint32_t DefaultPingTimeout = 0;

struct PingStats {
  std::string HostName;
  std::string IP;
  uint64_t PacketsTransmitted = 0;
  uint64_t PacketsReceived = 0;
  uint64_t PacketLossCount = 0;
  uint64_t PacketLoss = 0;
  double MinRTTms = 0;
  double AvgRTTms = 0;
  double MaxRTTms = 0;
};

class PingCmd {
 public:
  PingCmd(const std::string& host, bool ping6);

  PingCmd& WithCount(uint32_t count);
  PingCmd& WithTimeout(uint32_t seconds);
  PingCmd& WithSource(const std::string& addr);
  PingCmd& WithPacketSize(uint32_t size);
  PingCmd& WithTOS(uint32_t tos);

  std::string GetCmd() const { return cmd_; }
  PingCmd& FormCmd();
  PingCmd& Start();
  std::string Output() const;
  PingStats Stats();

  // The program and arguments that run the current command line here.
  std::vector<std::string> SystemArgv() const;

 private:
  base::Status Parse(const std::string& text);

  std::string baseCmd_;
  std::string cmd_;
  std::string host_;
  bool ping6_ = false;
  uint32_t count_ = DefaultPingCount;
  double interval_ = 1.0;  // seconds between echo requests
  std::string interface_;
  std::string source_;
  uint32_t packetSize_ = DefaultPingPacketSize;
  uint32_t tos_ = DefaultPingTOS;
  uint32_t timeout_ = DefaultPingTimeout;
  std::unique_ptr<ShellCommand> runner_;
  std::string invalid_;  // why the command line could not be run
  PingStats stats_;
};

std::unique_ptr<PingCmd> NewPingCmd(const std::string& host, bool ping6);

// The pause between two echo requests of a ping (a setting; default 1 s, the
// pace of the platform's ping program). A command takes the value in force
// when it is made.
void SetPingInterval(double seconds);
double PingInterval();

// Whether `host` is an IP address or a DNS host name (letters, digits,
// hyphens and dots; no label starting with a hyphen). Only such hosts are
// handed to the ping program.
bool ValidPingHost(const std::string& host);

// The text with every CR LF pair removed (lines joined without a separator).
std::string RemoveCRLF(const std::string& s);

// Parses a ping summary (either form) for `host`; the error is
// "ping to host[<host>] failed..ERROR: <text>" when the text holds none.
base::Result<PingStats> ParsePingSummary(const std::string& host, const std::string& text);

}  // namespace utils
