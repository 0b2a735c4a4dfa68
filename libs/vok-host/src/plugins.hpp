// The capability and plug-in methods' rows (plugins.cpp): "capabilities", the three
// "capability_*" methods, the plug-in and marketplace methods, and the records they answer.
#pragma once

#include <span>

#include "vok_host/rows.hpp"

namespace vok_host::plugins {

std::span<const rows::Row> plugin_rows();
// A listed capability, a disconnected account, a plug-in's status and a marketplace choice:
// the records the page reads in these rows' answers, from the tables their codecs write with.
std::span<const rows::PageRecord> plugin_records();

}  // namespace vok_host::plugins
