// The names of the meta-tools as context reports use them: reports count tool definitions
// with and without them. The one test lives with the meta-tools' definitions.
#pragma once

#include "vok_runtime/catalog/meta_tools.hpp"

namespace vok_runtime::events {

using catalog::is_meta_tool;

}  // namespace vok_runtime::events
