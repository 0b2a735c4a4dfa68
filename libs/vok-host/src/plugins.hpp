// The capability and plug-in methods' rows (plugins.cpp): "capabilities", the three
// "capability_*" methods, the plug-in and marketplace methods.
#pragma once

#include <span>

#include "vok_host/rows.hpp"

namespace vok_host::plugins {

std::span<const rows::Row> plugin_rows();

}  // namespace vok_host::plugins
