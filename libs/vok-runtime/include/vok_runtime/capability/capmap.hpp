// The capability map: what each offered action can do, as the system prompt of a turn and
// the context preview describe it. An action's declared capabilities count first; a mapper
// derives them for actions that declare none.
#pragma once

#include <functional>
#include <vector>

#include "vok_core/action.hpp"

namespace vok_runtime::capability {

// Derives the capabilities of an action from its descriptor. Shared by copying.
using Mapper =
    std::function<std::vector<vok_core::action::Capability>(const vok_core::ActionDescriptor&)>;

// A copy of the descriptor's declared capabilities when it has any; otherwise what `mapper`
// derives (nothing for an empty mapper). The mapper is not called for a descriptor that
// declares capabilities.
std::vector<vok_core::action::Capability> capabilities_of(
    const vok_core::ActionDescriptor& descriptor, const Mapper& mapper);

// A mapper that derives nothing, so that only declared capabilities count.
Mapper declared_only();

}  // namespace vok_runtime::capability
