// The rows of the methods whose features this program does not hold yet (waiting.cpp).
#pragma once

#include <span>

#include "vok_host/rows.hpp"

namespace vok_host::rows {

std::span<const Row> waiting();

}  // namespace vok_host::rows
