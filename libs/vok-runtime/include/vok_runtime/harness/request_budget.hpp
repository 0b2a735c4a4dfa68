// The token budget of a turn's requests and the tokens its pictures count for, as the
// harness's settings and its strong model decide them.
#pragma once

#include <cstdint>

namespace vok_runtime::harness {

class Harness;

// The harness's configured context budget; else the one derived from the strong model's
// context window (budget::request_budget).
std::uint32_t request_budget(const Harness& harness);

// 1600 per picture of the turn when the strong model reads pictures, else 0.
std::uint32_t picture_tokens(const Harness& harness);

}  // namespace vok_runtime::harness
