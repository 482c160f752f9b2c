// The states of a VICI session of the session server, with their names.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace vici {

// An 8-bit state number.
enum VICIState : uint8_t {
  VICIStateInactive = 0,
  VICIStateWaitForCreateChildStatus = 1,
  VICIStateWaitForDeleteChildStatus = 2,
  VICIStateWaitForDeleteIkeSa = 3,
  VICIStateConnected = 4,
};

// Each state's name.
extern const std::map<VICIState, std::string> VICIStateToStringMap;

// The name of a state number; empty text for a number that is no state.
std::string S(VICIState s);

}  // namespace vici
