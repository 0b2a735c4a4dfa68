// Tone: the emphasis of a line a person reads, shared by report blocks, trace entries and
// activity lines: normal (the default), muted, accent, success, warning, error.
//
// JSON: the lower-case name as a string. Reading also takes the one-member object
// {"muted": null}; any other name fails listing the six, another JSON type fails as an
// invalid type. Reports leave a normal tone out; trace entries and activity lines always
// write theirs.
#pragma once

#include <cstdint>
#include <string_view>

#include "vok_core/json/declare.hpp"

namespace vok_turn::report {

enum class Tone : std::uint8_t { Normal, Muted, Accent, Success, Warning, Error };

std::string_view tone_name(Tone tone);

VOK_JSON_CODEC(Tone);

}  // namespace vok_turn::report
