// The former place of vok_turn/approval/channel.hpp, kept for the code above this layer that still
// names it here; new code includes vok_turn/approval/channel.hpp.
#pragma once

#include "vok_interact/turn_parts.hpp"
#include "vok_turn/approval/channel.hpp"
