// The former place of vok_turn/inspect/usage_view.hpp, kept for the code above this layer that
// still names it here; new code includes vok_turn/inspect/usage_view.hpp.
#pragma once

#include "vok_interact/turn_parts.hpp"
#include "vok_turn/inspect/usage_view.hpp"
