// The data network's DNS answers: a query for a listed name gets its IPv4
// address (an A record), any other name "no such name". Only what a client's
// resolver sends is read: one question, class IN, no compression in it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace edgeworld::dns {

inline constexpr uint8_t kNoError = 0;
inline constexpr uint8_t kFormErr = 1;
inline constexpr uint8_t kNxDomain = 3;
inline constexpr uint8_t kNotImp = 4;
inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kClassIn = 1;

// Names in lower case without the final dot -> dotted IPv4 address.
using Names = std::map<std::string, std::string>;

// The answer to a query datagram, or nullopt when it is no query at all (too
// short for a header, or a response). Names are matched without regard to
// case; a listed name asked for another type gets an empty answer.
std::optional<std::string> Answer(std::string_view query, const Names& names, uint32_t ttl = 60);

// A standard query (recursion desired) for `name`; for tests and tools.
std::string Query(uint16_t id, const std::string& name, uint16_t type = kTypeA);

struct Reply {
  uint16_t id = 0;
  uint8_t rcode = 0;
  std::vector<std::string> addresses;  // the A records' addresses
};
// Reads an answer (A records only); nullopt when malformed.
std::optional<Reply> ReadReply(std::string_view data);

// Asks `server` (port 53) for the A records of `name` from a socket opened
// in the network namespace `ns`, waiting at most `waitSeconds` for the
// answer; the error says why there is none ("no answer", "unreadable
// answer", or the socket's).
base::Result<Reply> Ask(const std::string& ns, const std::string& server, const std::string& name, int waitSeconds = 2);

}  // namespace edgeworld::dns
