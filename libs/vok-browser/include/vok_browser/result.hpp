// Failures of the browser subsystem are plain texts meant for the person and the model: a
// DevTools command fails with its method name, a colon, a blank and the browser's message,
// and callers pass such texts on unchanged. The browser tool wraps them in its AdapterError.
#pragma once

#include <string>

#include "vok_core/result.hpp"

namespace vok_browser {

template <class T>
using Result = vok_core::Expected<T, std::string>;
using Status = vok_core::Expected<void, std::string>;

}  // namespace vok_browser
