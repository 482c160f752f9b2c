// The NAS security context of a UE session.
#pragma once

#include <memory>

namespace app {

// Keys and COUNTs of the NAS security; a fresh one is empty.
struct SecCtxt {};

inline std::shared_ptr<SecCtxt> NewSecCtxt() { return std::make_shared<SecCtxt>(); }

}  // namespace app
