/*
 * Keeps the printable name of each session state in one map and looks names up there, so that a
 * number outside the map gives empty text.
 */
#include "nwu-vici/app/vicistate.h"

namespace vici {

const std::map<VICIState, std::string> VICIStateToStringMap = {
    {VICIStateInactive, "INACTIVE"},
    {VICIStateWaitForCreateChildStatus, "WAIT_FOR_CREATE_CHILD_STATUS"},
    {VICIStateWaitForDeleteChildStatus, "WAIT_FOR_DELETE_CHILD_STATUS"},
    {VICIStateWaitForDeleteIkeSa, "WAIT_FOR_DELETE_IKESA"},
    {VICIStateConnected, "CONNECTED"},
};

std::string S(VICIState s) {
  auto it = VICIStateToStringMap.find(s);
  return it == VICIStateToStringMap.end() ? std::string() : it->second;
}

}  // namespace vici
