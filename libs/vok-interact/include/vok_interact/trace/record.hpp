// The former place of vok_turn/trace/record.hpp, kept for the code above this layer that still
// names it here; new code includes vok_turn/trace/record.hpp.
#pragma once

#include "vok_interact/turn_parts.hpp"
#include "vok_turn/trace/record.hpp"
