#include "tools/nascheck/nascheck.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "platform/process.h"

namespace nascheck {

namespace {

void Collect(const base::Json& j, std::string_view field, std::vector<std::string>& out) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.key() == field) {
        const auto& v = it.value();
        if (v.is_string()) {
          out.push_back(v.get<std::string>());
        } else if (v.is_array()) {
          for (const auto& e : v) {
            if (e.is_string()) out.push_back(e.get<std::string>());
          }
        }
      }
      if (it.value().is_structured()) Collect(it.value(), field, out);
    }
  } else if (j.is_array()) {
    for (const auto& e : j) Collect(e, field, out);
  }
}

void CollectExperts(const base::Json& j, std::vector<Expert>& out) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.key() == "_ws.expert") {
        auto one = [&out](const base::Json& e) {
          if (!e.is_object()) return;
          Expert x;
          if (auto m = e.find("_ws.expert.message"); m != e.end() && m->is_string()) x.message = m->get<std::string>();
          if (auto s = e.find("_ws.expert.severity"); s != e.end() && s->is_string()) {
            x.severity = static_cast<uint32_t>(std::strtoul(s->get<std::string>().c_str(), nullptr, 10));
          }
          out.push_back(std::move(x));
        };
        if (it.value().is_array()) {
          for (const auto& e : it.value()) one(e);
        } else {
          one(it.value());
        }
      } else if (it.value().is_structured()) {
        CollectExperts(it.value(), out);
      }
    }
  } else if (j.is_array()) {
    for (const auto& e : j) CollectExperts(e, out);
  }
}

}  // namespace

std::vector<std::string> Packet::Values(std::string_view field) const {
  std::vector<std::string> out;
  Collect(layers, field, out);
  return out;
}

std::string Packet::Value(std::string_view field) const {
  auto v = Values(field);
  return v.empty() ? std::string() : v.front();
}

std::vector<std::string> Packet::Problems() const {
  std::vector<std::string> out;
  if (malformed) out.push_back("Malformed Packet");
  for (const auto& e : experts) {
    if (e.message.starts_with("Malformed Packet")) continue;  // counted above
    if (e.severity >= 0x600000 || e.message.find("Extraneous Data") != std::string::npos) out.push_back(e.message);
  }
  return out;
}

std::string PcapPath(std::string_view name) {
  const char* dir = std::getenv("NASCHECK_DIR");
  std::filesystem::path d =
      dir != nullptr && *dir != '\0' ? std::filesystem::path(dir) : std::filesystem::temp_directory_path() / "nascheck";
  std::error_code ec;
  std::filesystem::create_directories(d, ec);
  return (d / fmt::format("{}.pcap", name)).string();
}

bool Available() { return platform::HaveProgram("text2pcap") && platform::HaveProgram("tshark"); }

base::Result<std::vector<Packet>> Dissect(const std::vector<std::vector<uint8_t>>& pdus, const std::string& pcapPath,
                                          const std::vector<std::string>& tsharkArgs) {
  std::string hex;
  for (const auto& pdu : pdus) {
    // One packet per offset-0 block; an empty PDU cannot be written by text2pcap.
    hex += "000000";
    for (uint8_t b : pdu) hex += fmt::format(" {:02x}", b);
    hex += "\n";
  }
  // Two programs (copies of a test suite run at once, say) may dissect under
  // one name: each writes and reads a file of its own, then moves it to the
  // name, so no tshark reads a pcap another text2pcap is writing.
  static std::atomic<unsigned> serial{0};
  const std::string own = fmt::format("{}.{}-{}.tmp", pcapPath, ::getpid(), serial++);
  struct MoveIntoPlace {
    const std::string& from;
    const std::string& to;
    ~MoveIntoPlace() {
      std::error_code ec;
      std::filesystem::rename(from, to, ec);
      if (ec) std::filesystem::remove(from, ec);
    }
  } keep{own, pcapPath};

  platform::RunOptions o;
  o.stdin_data = hex;
  o.timeout = std::chrono::milliseconds(60000);
  auto w = platform::Run("text2pcap", {"-q", "-P", "nas-5gs", "-", own}, o);
  if (!w) return base::Fail(w.error());
  if (w->exit_code != 0) return base::Failf("text2pcap failed ({}): {}", w->exit_code, w->err);

  std::vector<std::string> args = {"-r", own, "-T", "json", "--no-duplicate-keys"};
  args.insert(args.end(), tsharkArgs.begin(), tsharkArgs.end());
  platform::RunOptions t;
  t.timeout = std::chrono::milliseconds(60000);
  auto r = platform::Run("tshark", args, t);
  if (!r) return base::Fail(r.error());
  if (r->exit_code != 0) return base::Failf("tshark failed ({}): {}", r->exit_code, r->err);
  base::Json doc = base::Json::parse(r->out, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return base::Failf("tshark printed no JSON list");
  std::vector<Packet> out;
  for (const auto& p : doc) {
    Packet pkt;
    const auto& src = p.contains("_source") ? p["_source"] : p;
    if (src.contains("layers")) pkt.layers = src["layers"];
    pkt.malformed = !pkt.Values("_ws.malformed").empty() || pkt.layers.contains("_ws.malformed");
    CollectExperts(pkt.layers, pkt.experts);
    out.push_back(std::move(pkt));
  }
  if (out.size() != pdus.size()) {
    return base::Failf("tshark printed {} packets for {} PDUs", out.size(), pdus.size());
  }
  return out;
}

}  // namespace nascheck
