// What the simulated network does in one run: the subscriber, the
// authentication method, the algorithms, the addresses it hands out, the
// options that change its answers and the faults it injects. Named presets
// carry the same names in the library and on the command line; options and
// faults are words added after the preset:
//
//   auto s = edgesim::ParseScenario("register-aka until=smc smc:1/2 drop:reg-accept");
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "tools/edgesim/security.h"

namespace edgesim {

enum class Method { EapTls, Aka };

struct Subscriber {
  std::string user = "edgeuser";
  std::string realm = "corvanta.test";
  // 5G-AKA (TS 35.208 test set 1 by default).
  Bytes k;
  Bytes opc;
  Bytes sqn;  // 6 octets: the next SQN the network uses
  Bytes amf;  // 2 octets

  std::string Supi() const { return "nai-" + user + "@" + realm; }
  std::string Suci() const { return "suci-1-" + realm + "-0-0-0-" + user; }
  AkaCredentials Credentials() const { return {k, opc, amf}; }
};

// One fault on a message or step, named by its short name ("smc",
// "reg-accept", ...). `arg` holds what follows the second colon (the
// milliseconds of a delay, the second message of a reorder or coalesce).
struct Fault {
  std::string kind;    // drop, dup, delay, reorder, bad-mac, plain, malformed, split, coalesce,
                       // tcp-reset, silent, foreign-sender, malformed-link
  std::string target;  // message or step short name; "after=NAME" forms keep the name here
  std::string arg;
  bool operator==(const Fault&) const = default;
};

struct Scenario {
  std::string preset = "register-eaptls";
  Subscriber subscriber;
  Method method = Method::EapTls;
  uint8_t nea = 2;
  uint8_t nia = 2;
  std::string snn = "5g.mcc450.mnc060.3gppnetwork.org";

  // Addresses handed out.
  std::string ueAddress = "192.168.1.5";       // inner address of the IKE SA (EAP completion)
  std::string nasAddress = "192.168.124.100";  // NAS endpoint (EAP completion)
  uint16_t nasPort = 6002;
  std::string upAddress = "192.168.125.100";  // user-plane address (child SA status)
  std::string pduAddress = "10.45.3.77";      // PDU address of the session
  std::vector<std::string> dns = {"10.45.0.53"};
  std::vector<std::string> dnsV6;
  std::string dnn = "dnn1";
  uint32_t ikeId = 7;
  uint32_t childId = 42;
  // Names the DNS responder answers (name -> IPv4 address).
  std::map<std::string, std::string> names = {{"edge.corvanta.test", "10.45.0.80"}};

  // Options: the word before the first ':' or '=' and what follows it
  // ("until" -> "smc", "reg-reject" -> "3", "modify" -> "").
  std::map<std::string, std::string> options;
  std::vector<Fault> faults;

  bool Has(std::string_view option) const { return options.count(std::string(option)) > 0; }
  std::string Option(std::string_view option, std::string_view fallback = "") const;
  // The first fault of `kind` on `target`, if any.
  const Fault* FaultOn(std::string_view kind, std::string_view target) const;
};

struct PresetInfo {
  std::string name;
  std::string what;
};
// The presets, in the order --list-scenarios prints them.
const std::vector<PresetInfo>& Presets();
// The options and faults a scenario text may add, with their forms.
const std::vector<PresetInfo>& OptionForms();

// The preset alone.
base::Result<Scenario> Preset(std::string_view name);
// Adds one option or fault word to `s`.
base::Status ApplyOption(Scenario& s, std::string_view word);
// A preset (optional; "register-eaptls" when the first word is an option)
// followed by option and fault words, separated by white space.
base::Result<Scenario> ParseScenario(std::string_view text);

}  // namespace edgesim
