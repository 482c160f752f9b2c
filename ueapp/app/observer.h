// A look at each local EAP-5G message a session takes from its queue, before
// it is handled: tests set one to follow the order of the session's work.
// Nothing in the client sets it; with none set a message costs one atomic
// load.
#pragma once

#include <functional>

namespace app {

struct N3iwfEap5gUDPMsg;

// Runs on the session's strand, as part of the item's handling.
using Eap5gMessageObserver = std::function<void(const N3iwfEap5gUDPMsg&)>;

// Installs `o` for every session (an empty function removes it).
void SetEap5gMessageObserver(Eap5gMessageObserver o);

}  // namespace app
