/*
 * Builds and parses DNS datagrams byte by byte. On the serving side, Answer checks the query's
 * header, reads its question with ReadName and joins a fresh header, the question's own bytes and
 * at most one A record. On the asking side, Ask sends what Query builds through a socket opened in
 * a namespace and hands the datagram it receives to ReadReply. The name readers share one
 * convention: they move the caller's offset `at` forward, and after a failure that offset must not
 * be used.
 */
#include "tools/edgeworld/dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

#include "tools/edgeworld/netns.h"

namespace edgeworld::dns {

namespace {

// Does no bounds check: the caller makes sure that `at + 1` lies inside `d`. The casts keep bytes
// from 0x80 up from being sign-extended into the result.
uint16_t Be16(std::string_view d, std::size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(d[at]) << 8) | static_cast<uint8_t>(d[at + 1]));
}

void Put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

// Reads an uncompressed name from `at`; returns the name in lower case and
// moves `at` past it.
std::optional<std::string> ReadName(std::string_view d, std::size_t& at) {
  std::string name;
  // 128 rounds are enough for the longest name accepted: 127 one-letter labels and 126 dots make
  // 253 characters, and the last round reads the closing zero.
  for (int labels = 0; labels < 128; ++labels) {
    if (at >= d.size()) return std::nullopt;
    uint8_t len = static_cast<uint8_t>(d[at++]);
    if (len == 0) return name;
    if (len > 63 || at + len > d.size()) return std::nullopt;  // compression or overrun
    if (!name.empty()) name += '.';
    for (std::size_t i = 0; i < len; ++i)
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(d[at + i])));
    at += len;
    if (name.size() > 253) return std::nullopt;
  }
  return std::nullopt;
}

// Skips a name that may end in a compression pointer.
bool SkipName(std::string_view d, std::size_t& at) {
  // Ends on any input, as each round moves `at` forward. A pointer takes two bytes and closes the
  // name, so it is stepped over and not followed.
  for (;;) {
    if (at >= d.size()) return false;
    uint8_t len = static_cast<uint8_t>(d[at]);
    if ((len & 0xc0) == 0xc0) {
      at += 2;
      return at <= d.size();
    }
    ++at;
    if (len == 0) return true;
    // May run past the end; the check at the top of the next round catches that.
    at += len;
  }
}

// Reads the first three bytes of `q`, so the caller checks the size first. A plain query with
// recursion desired has 0x01 in its flag byte and gets 0x85 back.
std::string Header(std::string_view q, uint8_t rcode, uint16_t qd, uint16_t an) {
  std::string out;
  out += q.substr(0, 2);  // id
  uint8_t f1 = static_cast<uint8_t>(q[2]);
  // QR, the query's opcode, AA, the query's RD.
  out += static_cast<char>(0x80 | (f1 & 0x78) | 0x04 | (f1 & 0x01));
  out += static_cast<char>(rcode & 0x0f);
  Put16(out, qd);
  Put16(out, an);
  Put16(out, 0);
  Put16(out, 0);
  return out;
}

}  // namespace

std::optional<std::string> Answer(std::string_view q, const Names& names, uint32_t ttl) {
  if (q.size() < 12) return std::nullopt;
  if (static_cast<uint8_t>(q[2]) & 0x80) return std::nullopt;  // a response
  uint8_t opcode = (static_cast<uint8_t>(q[2]) >> 3) & 0x0f;
  if (opcode != 0) return Header(q, kNotImp, 0, 0);
  if (Be16(q, 4) != 1) return Header(q, kFormErr, 0, 0);
  std::size_t at = 12;
  auto name = ReadName(q, at);
  if (!name || at + 4 > q.size()) return Header(q, kFormErr, 0, 0);
  uint16_t type = Be16(q, at);
  uint16_t cls = Be16(q, at + 2);
  // The question goes back as it came, in the client's own letter case; the lower-case name serves
  // the lookup alone. Whatever follows the question in the query is left out.
  std::string_view question = q.substr(12, at + 4 - 12);
  auto it = names.find(*name);
  if (cls != kClassIn || it == names.end()) return Header(q, kNxDomain, 1, 0) + std::string(question);
  in_addr a{};
  // Another type, or a listed address that does not parse, gives "no error" with no records. "No
  // such name" would tell the client that the name has no A record either.
  bool answer = type == kTypeA && ::inet_pton(AF_INET, it->second.c_str(), &a) == 1;
  std::string out = Header(q, kNoError, 1, answer ? 1 : 0) + std::string(question);
  if (answer) {
    // A compression pointer: the two top bits set, then offset 12, where the question starts right
    // behind the header.
    Put16(out, 0xc00c);  // the question's name
    Put16(out, kTypeA);
    Put16(out, kClassIn);
    Put16(out, static_cast<uint16_t>(ttl >> 16));
    Put16(out, static_cast<uint16_t>(ttl & 0xffff));
    Put16(out, 4);
    // inet_pton stored the address in network byte order, so its bytes are copied as they lie.
    out.append(reinterpret_cast<const char*>(&a.s_addr), 4);
  }
  return out;
}

std::string Query(uint16_t id, const std::string& name, uint16_t type) {
  std::string out;
  Put16(out, id);
  Put16(out, 0x0100);  // RD
  Put16(out, 1);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, 0);
  std::size_t start = 0;
  // "a.bc" becomes 1 'a' 2 'b' 'c', and the zero follows after the loop. Empty labels are skipped,
  // so a final dot changes nothing.
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    if (dot > start) {
      out += static_cast<char>(dot - start);
      out += name.substr(start, dot - start);
    }
    start = dot + 1;
  }
  out += '\0';
  Put16(out, type);
  Put16(out, kClassIn);
  return out;
}

std::optional<Reply> ReadReply(std::string_view d) {
  if (d.size() < 12 || !(static_cast<uint8_t>(d[2]) & 0x80)) return std::nullopt;
  Reply r;
  r.id = Be16(d, 0);
  r.rcode = static_cast<uint8_t>(d[3]) & 0x0f;
  uint16_t qd = Be16(d, 4), an = Be16(d, 6);
  std::size_t at = 12;
  for (uint16_t i = 0; i < qd; ++i) {
    if (!SkipName(d, at) || at + 4 > d.size()) return std::nullopt;
    at += 4;
  }
  for (uint16_t i = 0; i < an; ++i) {
    // The ten fixed bytes are type, class, a four-byte TTL and, at offset 8, the length of the
    // data behind them.
    if (!SkipName(d, at) || at + 10 > d.size()) return std::nullopt;
    uint16_t type = Be16(d, at);
    uint16_t len = Be16(d, at + 8);
    at += 10;
    if (at + len > d.size()) return std::nullopt;
    // Other records, such as a CNAME ahead of the address, are passed over by their length.
    if (type == kTypeA && len == 4) {
      char buf[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, d.data() + at, buf, sizeof buf);
      r.addresses.push_back(buf);
    }
    at += len;
  }
  return r;
}

// Sends one query and does not repeat it. A reply with an error code still counts as success here,
// so the caller has to look at `rcode`.
base::Result<Reply> Ask(const std::string& ns, const std::string& server, const std::string& name, int waitSeconds) {
  auto fd = OpenSocketIn(ns, AF_INET, SOCK_DGRAM);
  if (!fd) return base::Fail(fd.error());
  // `waitSeconds` has to be above zero: a zero timeval means no timeout at all.
  timeval tv{waitSeconds, 0};
  ::setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  if (::inet_pton(AF_INET, server.c_str(), &sa.sin_addr) != 1) {
    ::close(*fd);
    return base::Failf("{}: not an IPv4 address", server);
  }
  const std::string q = Query(0x2345, name);
  ::sendto(*fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  char buf[512];
  ssize_t n = ::recv(*fd, buf, sizeof buf, 0);
  ::close(*fd);
  if (n <= 0) return base::Failf("no answer");
  auto r = ReadReply(std::string_view(buf, static_cast<std::size_t>(n)));
  if (!r) return base::Failf("unreadable answer");
  return *r;
}

}  // namespace edgeworld::dns
