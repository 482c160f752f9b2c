/*
 * Turns a line such as "register-aka until=smc drop:reg-accept" into a Scenario. ParseScenario
 * splits it at white space, Preset builds the base, and ApplyOption takes the remaining words from
 * left to right. Fault words go on to applyFault, which appends to `faults`; other words are
 * checked against kOptions and kept as text in `options`, and some of them set typed fields too.
 * The program calls ApplyOption again for its own flags, so these come last and win. Presets and
 * OptionForms supply the listing, and Presets also decides which first words name a preset.
 */
#include "tools/edgesim/scenario.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>

#include "common/base/gofmt.h"
#include "tools/edgesim/link.h"

namespace edgesim {
namespace {

// Bad hexadecimal gives an empty value instead of an error, so this is meant for literals in the
// code, not for user input; hexOption handles that.
Bytes H(std::string_view hex) { return base::Unhex(hex).value_or(Bytes{}); }

// Sets the key material only; `user` and `realm` keep the defaults of the type.
Subscriber DefaultSubscriber() {
  Subscriber s;
  s.k = H("465b5ce8b199b49faa5f0a2ee238a6bc");
  s.opc = H("cd63cb71954a9f4e48a5994e37a02baf");
  s.sqn = H("ff9bb4d0b607");
  s.amf = H("b9b9");
  return s;
}

// Words with these names are handled by applyFault and are not looked up in kOptions. The
// transparent comparison lets a string_view be looked up without making a string.
const std::set<std::string, std::less<>> kFaultKinds = {
    "drop",  "dup",      "delay",     "reorder", "bad-mac",        "plain",         "malformed",
    "split", "coalesce", "tcp-reset", "silent",  "foreign-sender", "malformed-link"};

// Option words and whether they take an argument (true: required, false:
// none; absent from the second set: optional).
const std::map<std::string, bool, std::less<>> kOptions = {
    {"until", true},
    {"then", true},
    {"identity", true},
    {"auth-result", false},
    {"reg-reject", true},
    {"eaptls-untrusted", false},
    {"start-again", false},
    {"stop", false},
    {"start-when-connected", false},
    {"smc", true},
    {"smc-caps-mismatch", false},
    {"snn", true},
    {"predef-key", true},
    {"completion-nas", true},
    {"nas-refused", false},
    {"nas-silent", false},
    {"pdu-reject", true},
    {"pdu-silent", false},
    {"pdu-no-address", false},
    {"pdu-dns", true},
    {"nw-release", true},
    {"release-silent", false},
    {"dereg-silent", false},
    {"nw-dereg", true},
    {"modify", false},
    {"child", true},
    {"vici", true},
    {"user-plane", true},
    {"auth-reject", false},
    {"eap-failure", false},
    {"sqn", true},
    {"user", true},
    {"realm", true},
    {"k", true},
    {"opc", true},
    {"amf", true},
    {"pdu-address", true},
    {"dns", true},
    {"nas", true},
};
// Options whose argument may be left out.
const std::set<std::string, std::less<>> kOptionalArg = {"auth-reject", "eap-failure", "vici", "child", "nw-release"};

// The steps "until" accepts. The text for until=STEP in OptionForms repeats them and has to be
// kept in line.
const std::set<std::string, std::less<>> kSteps = {"reg-request", "smc", "completion", "reg-accept", "pdu-accept"};

// Reads an algorithm number with or without its prefix, in either case: "NEA2", "nea2" and "2" all
// give 2. Anything after the digits, or a number above 3, fails. Whether the simulator supports
// the number is for the caller to decide.
base::Result<uint8_t> algo(std::string_view t, std::string_view prefix) {
  std::string s(t);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  if (s.starts_with(prefix)) s.erase(0, prefix.size());
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > 3) return base::Failf("algorithm {:?}", t);
  return static_cast<uint8_t>(v);
}

// Writes `out` only when the value decodes to exactly `n` octets, so a failed option leaves the
// old key in place.
base::Status hexOption(Bytes& out, std::string_view value, std::size_t n, std::string_view what) {
  auto b = base::Unhex(value);
  if (!b || b->size() != n) return base::Failf("{} wants {} octets in hexadecimal, got {:?}", what, n, value);
  out = *b;
  return {};
}

// Splits the rest of a fault word into `target` and `arg` by the form its kind wants: after=NAME,
// MSG:MS, A,B, or just a name. The message names themselves are not checked, so a misspelt one is
// accepted here and finds no match in FaultOn.
base::Status applyFault(Scenario& s, std::string_view kind, std::string_view rest) {
  Fault f;
  f.kind = std::string(kind);
  if (kind == "foreign-sender") {
    f.target = std::string(rest);
  } else if (kind == "tcp-reset" || kind == "silent") {
    // "after=" has 6 characters, so a size of 6 means the name is missing. "tcp-reset:after=smc"
    // gives the target "smc".
    if (!rest.starts_with("after=") || rest.size() == 6) return base::Failf("{} wants after=NAME", kind);
    f.target = std::string(rest.substr(6));
  } else if (kind == "delay") {
    // Splits at the last colon: "smc:500" gives the target "smc" and the argument "500".
    const auto c = rest.rfind(':');
    if (c == std::string_view::npos) return base::Failf("delay wants MSG:MS");
    f.target = std::string(rest.substr(0, c));
    f.arg = std::string(rest.substr(c + 1));
    unsigned ms = 0;
    // Parsed only to reject a bad number; the Fault keeps the text.
    auto [p, ec] = std::from_chars(f.arg.data(), f.arg.data() + f.arg.size(), ms);
    if (ec != std::errc() || p != f.arg.data() + f.arg.size()) return base::Failf("delay of {:?} ms", f.arg);
  } else if (kind == "reorder" || kind == "coalesce") {
    const auto c = rest.find(',');
    if (c == std::string_view::npos) return base::Failf("{} wants A,B", kind);
    f.target = std::string(rest.substr(0, c));
    f.arg = std::string(rest.substr(c + 1));
  } else {
    f.target = std::string(rest);
  }
  // foreign-sender is the one kind that may stand alone.
  if (f.target.empty() && kind != "foreign-sender") return base::Failf("{} wants a message name", kind);
  // Faults add up, so the same kind can be given for several messages, while a repeated option
  // replaces the earlier one.
  s.faults.push_back(std::move(f));
  return {};
}

}  // namespace

// The fallback is for an option that was not given. One given without a value returns an empty
// string, so the two cases can be told apart only with a fallback that is not empty.
std::string Scenario::Option(std::string_view option, std::string_view fallback) const {
  auto it = options.find(std::string(option));
  return it == options.end() ? std::string(fallback) : it->second;
}

// Returns the first match, as a pointer into `faults`; adding another fault may make it dangle.
const Fault* Scenario::FaultOn(std::string_view kind, std::string_view target) const {
  for (const auto& f : faults)
    if (f.kind == kind && f.target == target) return &f;
  return nullptr;
}

// ParseScenario compares the first word with these names, and Preset has its own list of names it
// can build. A new preset needs an entry in both.
const std::vector<PresetInfo>& Presets() {
  static const std::vector<PresetInfo> p = {
      {"register-eaptls", "the whole road with EAP-TLS (default)"},
      {"register-aka", "the whole road with 5G-AKA"},
      {"link-script", "plug-in only: sends the link datagrams of then=SCRIPT and records the answers"},
      {"no-start", "the trigger is recorded, no 5G-Start follows"},
  };
  return p;
}

// Text for the listing only; nothing is parsed from it. A new option also has to go into kOptions
// or kFaultKinds, or ApplyOption rejects it.
const std::vector<PresetInfo>& OptionForms() {
  static const std::vector<PresetInfo> p = {
      {"until=STEP", "stop after reg-request, smc, completion, reg-accept or pdu-accept"},
      {"then=SCRIPT", "link datagrams (hex, separated by '/') sent after the road stopped"},
      {"identity:TYPE", "an Identity Request for TYPE (1 SUCI, 5 IMEISV) before authentication"},
      {"auth-result", "EAP-Success in an Authentication Result instead of the Security Mode Command"},
      {"reg-reject:CAUSE", "Registration Reject with the 5GMM cause instead of authentication"},
      {"auth-reject[:after-tls]", "Authentication Reject (after the TLS handshake with :after-tls)"},
      {"eap-failure[:STEP]", "EAP failure (link message 10) after STEP (default: at once)"},
      {"eaptls-untrusted", "an EAP-TLS server certificate from a CA the client does not hold"},
      {"start-again", "a second 5G-Start after the Registration Request"},
      {"stop", "a 5G-Stop after the Registration Request"},
      {"start-when-connected", "a 5G-Start once the PDU session stands"},
      {"smc:NEA/NIA", "the algorithms of the Security Mode Command (e.g. smc:1/2)"},
      {"smc-caps-mismatch", "altered replayed UE security capabilities"},
      {"snn:TEXT", "another serving network name"},
      {"predef-key:HEX", "the key to expect instead of KN3IWF"},
      {"completion-nas:ADDR:PORT", "the NAS endpoint the completion carries (:0 for address 0)"},
      {"nas-refused", "nothing listens at the NAS endpoint"},
      {"nas-silent", "connections to the NAS endpoint are never answered"},
      {"pdu-reject:CAUSE", "PDU Session Establishment Reject"},
      {"pdu-silent", "no answer to the PDU Session Establishment Request"},
      {"pdu-no-address", "an accept without PDU address"},
      {"pdu-dns:none/empty/v4/v4v6", "the DNS containers of the accept"},
      {"nw-release[:once]", "the network releases every PDU session it sets up (once: only the first)"},
      {"release-silent", "no answer to the PDU Session Release Request"},
      {"dereg-silent", "no answer to the Deregistration Request"},
      {"nw-dereg:CAUSE/none/unknown", "the network deregisters the UE"},
      {"modify", "a PDU Session Modification Command"},
      {"child:failed/deleted", "child SA status variants"},
      {"vici:ike-down",
       "an ike-updown event through the VICI pass-through, once the UE's data adapter holds the PDU address"},
      {"vici:child-down[:up-child/other]",
       "a child-updown event through the VICI pass-through, once the UE's data adapter holds the PDU address"},
      {"user-plane:off", "carry no user plane"},
      {"sqn:HEX k:HEX opc:HEX amf:HEX user:NAME realm:NAME", "the subscriber"},
      {"pdu-address:ADDR dns:ADDR[,ADDR] nas:ADDR:PORT", "addresses handed out"},
      {"drop:MSG dup:MSG delay:MSG:MS reorder:A,B", "faults on a message"},
      {"bad-mac:MSG plain:MSG malformed:MSG", "faults on a message's protection or body"},
      {"split:MSG coalesce:A,B", "TCP framing faults"},
      {"tcp-reset:after=MSG silent:after=MSG", "the NAS connection is reset or goes silent"},
      {"foreign-sender malformed-link:KIND", "link faults (KIND: short, tlv-count, tlv-length)"},
  };
  return p;
}

// Builds a scenario with the default subscriber and picks the authentication method. link-script
// and no-start get EAP-TLS like the default; their names are kept in `preset`, which is all that
// sets them apart here.
base::Result<Scenario> Preset(std::string_view name) {
  Scenario s;
  s.subscriber = DefaultSubscriber();
  s.preset = std::string(name);
  if (name == "register-eaptls" || name == "link-script" || name == "no-start") {
    s.method = Method::EapTls;
  } else if (name == "register-aka") {
    s.method = Method::Aka;
  } else {
    return base::Failf("unknown scenario {:?}", name);
  }
  return s;
}

// Checks one word and stores it. The order is fixed: split the word, send faults away, check that
// the name is known and whether it may have a value, then check the value itself, and record it
// last. A word that fails is therefore not recorded in `options`.
base::Status ApplyOption(Scenario& s, std::string_view word) {
  // The first colon or equals sign ends the name, so "until=smc" and "until:smc" mean the same.
  // Later ones stay in the value: "tcp-reset:after=smc" gives "tcp-reset" and "after=smc", and
  // "nas:ADDR:6002" leaves "ADDR:6002".
  const auto sep = word.find_first_of(":=");
  const std::string_view name = word.substr(0, sep);
  const std::string_view value = sep == std::string_view::npos ? std::string_view{} : word.substr(sep + 1);
  if (kFaultKinds.count(name)) return applyFault(s, name, value);
  auto it = kOptions.find(name);
  if (it == kOptions.end()) return base::Failf("unknown option {:?}", word);
  // Names in kOptionalArg pass this test and the next one whatever kOptions says of them.
  // auth-reject is marked as taking no value, yet "auth-reject:after-tls" gets through.
  if (it->second && value.empty() && !kOptionalArg.count(name)) return base::Failf("option {} wants a value", name);
  if (!it->second && !value.empty() && !kOptionalArg.count(name)) return base::Failf("option {} takes no value", name);

  auto& sub = s.subscriber;
  if (name == "until" && !kSteps.count(value)) return base::Failf("until: unknown step {:?}", value);
  if (name == "smc") {
    const auto slash = value.find('/');
    if (slash == std::string_view::npos) return base::Failf("smc wants NEA/NIA");
    auto nea = algo(value.substr(0, slash), "nea");
    auto nia = algo(value.substr(slash + 1), "nia");
    // Narrower than algo: 3 is refused for both, and 0 is allowed for ciphering but not for
    // integrity. So "0/2" passes while "3/2" and "2/0" fail.
    if (!nea || !nia || *nea > 2 || *nia < 1 || *nia > 2) return base::Failf("smc: unsupported pair {:?}", value);
    s.nea = *nea;
    s.nia = *nia;
  } else if (name == "snn") {
    s.snn = std::string(value);
  } else if (name == "sqn") {
    if (auto st = hexOption(sub.sqn, value, 6, "sqn"); !st) return st;
  } else if (name == "k") {
    if (auto st = hexOption(sub.k, value, 16, "k"); !st) return st;
  } else if (name == "opc") {
    if (auto st = hexOption(sub.opc, value, 16, "opc"); !st) return st;
  } else if (name == "amf") {
    if (auto st = hexOption(sub.amf, value, 2, "amf"); !st) return st;
  } else if (name == "predef-key") {
    // Decoded only to check that it is 32 octets; the key stays in `options` as hexadecimal text.
    Bytes k;
    if (auto st = hexOption(k, value, 32, "predef-key"); !st) return st;
  } else if (name == "user") {
    sub.user = std::string(value);
  } else if (name == "realm") {
    sub.realm = std::string(value);
  } else if (name == "pdu-address") {
    if (!link::ParseIPv4(value)) return base::Failf("pdu-address {:?}", value);
    s.pduAddress = std::string(value);
  } else if (name == "dns") {
    // The list given replaces the earlier one instead of adding to it. A bad address fails after
    // the old list is gone, which does no harm as long as callers give up on the scenario then, as
    // ParseScenario and main do.
    s.dns.clear();
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto c = rest.find(',');
      // With no comma left, `c` is npos and the rest is the last address. For "A,B" the loop takes
      // A, then B, then ends on the empty rest. An empty item before a comma fails as a bad
      // address.
      const auto a = rest.substr(0, c);
      if (!link::ParseIPv4(a)) return base::Failf("dns {:?}", a);
      s.dns.emplace_back(a);
      rest = c == std::string_view::npos ? std::string_view{} : rest.substr(c + 1);
    }
  } else if (name == "nas" || name == "completion-nas") {
    // The last colon splits address and port. A plain "0" needs no port and skips the checks
    // below.
    const auto c = value.rfind(':');
    if (c == std::string_view::npos && value != "0") return base::Failf("{} wants ADDR:PORT", name);
    if (value != "0") {
      const auto addr = value.substr(0, c);
      unsigned port = 0;
      const auto p = value.substr(c + 1);
      auto [q, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
      // An empty address or "0" is let through, which is how ":0" can stand for address 0. The
      // port must be a whole number up to 65535.
      if ((!addr.empty() && addr != "0" && !link::ParseIPv4(addr)) || ec != std::errc() || q != p.data() + p.size() ||
          port > 65535)
        return base::Failf("{} {:?}", name, value);
      // Only "nas" changes where the network listens. For "completion-nas" the text in `options`
      // is enough, so the completion can name an endpoint other than the real one.
      if (name == "nas") {
        s.nasAddress = std::string(addr);
        s.nasPort = static_cast<uint16_t>(port);
      }
    }
  } else if (name == "pdu-dns") {
    if (value != "none" && value != "empty" && value != "v4" && value != "v4v6")
      return base::Failf("pdu-dns {:?}", value);
    // This form needs an IPv6 server to hand out, so one is filled in unless the scenario has some
    // already.
    if (value == "v4v6" && s.dnsV6.empty()) s.dnsV6 = {"fd00:45::53"};
  } else if (name == "child") {
    if (value != "failed" && value != "deleted") return base::Failf("child {:?}", value);
  } else if (name == "nw-release") {
    if (!value.empty() && value != "once") return base::Failf("nw-release {:?}", value);
  } else if (name == "vici") {
    // Only the beginning of a child-down value is checked; what follows it is stored as given.
    if (value != "ike-down" && !value.starts_with("child-down")) return base::Failf("vici {:?}", value);
  } else if (name == "user-plane") {
    if (value != "off" && value != "on") return base::Failf("user-plane {:?}", value);
  } else if (name == "identity" || name == "reg-reject" || name == "pdu-reject") {
    // Must fit one octet. An empty or partly numeric text fails too. The number is dropped after
    // the check and the text kept.
    unsigned v = 0;
    auto [q, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (ec != std::errc() || q != value.data() + value.size() || v > 255) return base::Failf("{} {:?}", name, value);
  } else if (name == "nw-dereg") {
    // The number is parsed first, but its result counts only when the value is neither "none" nor
    // "unknown".
    unsigned v = 0;
    auto [q, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (value != "none" && value != "unknown" && (ec != std::errc() || q != value.data() + value.size() || v > 255))
      return base::Failf("nw-dereg {:?}", value);
  }
  // Reached by each word that passed, including those that also set a field above. Given twice,
  // the last value wins; an option without a value is stored as an empty string, so its presence
  // can still be seen.
  s.options[std::string(name)] = std::string(value);
  return {};
}

base::Result<Scenario> ParseScenario(std::string_view text) {
  // Views into `text`, valid because they are used only inside this call.
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i) words.push_back(text.substr(i, j - i));
    i = j;
  }
  std::string_view preset = "register-eaptls";
  std::size_t first = 0;
  // Only the first word can name a preset. "register-aka until=smc" skips it with `first` = 1,
  // while "until=smc" alone keeps the default preset and `first` = 0. A misspelt preset, or one
  // further along, is reported as an unknown option.
  if (!words.empty()) {
    for (const auto& p : Presets())
      if (p.name == words[0]) {
        preset = words[0];
        first = 1;
      }
  }
  auto s = Preset(preset);
  if (!s) return s;
  // Left to right, so the later of two conflicting words wins; the first bad word ends the parse
  // with its error.
  for (std::size_t k = first; k < words.size(); ++k)
    if (auto st = ApplyOption(*s, words[k]); !st) return base::Fail(st.error());
  return s;
}

}  // namespace edgesim
