// Tests: one part of the root in force replaced, the others kept. An empty
// part is what a root without it gives (see root.h).
#pragma once

#include <type_traits>
#include <utility>

#include "talue/service/root.h"

namespace root_testing {

template <typename F>
void SetPart(F talue::Root::*part, std::type_identity_t<F> value) {
  talue::InstallRoot(talue::ChangedRoot([&](talue::Root& r) { r.*part = std::move(value); }));
}

}  // namespace root_testing
