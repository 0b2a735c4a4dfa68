// The former place of vok_turn/labels/labels.hpp, kept for the code above this layer that still
// names it here; new code includes vok_turn/labels/labels.hpp.
#pragma once

#include "vok_interact/turn_parts.hpp"
#include "vok_turn/labels/labels.hpp"
