// InteractError: the error of the interaction layer's controllers, commands and stores, the
// general error of the outer layers (vok_core::GeneralError): its message, then the messages
// of its causes, outermost first, as the lower layer's error reported them (a facade error and
// the agent error under it).
#pragma once

#include "vok_core/general_error.hpp"
#include "vok_core/result.hpp"

namespace vok_interact {

using InteractError = vok_core::GeneralError;

template <class T>
using Result = vok_core::Expected<T, InteractError>;
using Status = vok_core::Expected<void, InteractError>;

}  // namespace vok_interact
