// The credential scrubber: text a person pasted or a tool printed passes through it before
// the store keeps it or an agent hands it on. Each credential it recognises (a password in
// a URL, the value of a secret-named setting, a vendor token of a known shape) becomes the
// marker "[redacted]"; every other byte is kept as it was.
//
// Invariants: a pure function of its input (no state, no configuration, no failure), and
// idempotent: scrubbing scrubbed text changes nothing further.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vok_store::scrub {

inline constexpr std::string_view kMarker = "[redacted]";

// The words that make a setting name a secret's name, tried in this order.
inline constexpr std::array<std::string_view, 4> kSecretNames = {"KEY", "TOKEN", "SECRET",
                                                                 "PASSWORD"};

// One vendor token shape: a published prefix, then a run of allowed bytes of at least
// `min_run`. A fixed shape replaces the prefix and exactly `min_run` bytes of the run;
// the others replace the whole run.
struct Shape {
  std::string_view prefix;
  bool (*allowed)(unsigned char byte);
  std::size_t min_run;
  bool fixed_length;
};

// The token shapes, tried in this order (the first match wins): Anthropic API keys, OpenAI
// secret keys (and services with the same form), GitHub classic and fine-grained personal
// access tokens, AWS access key ids.
extern const std::array<Shape, 5> SHAPES;

// The text with every recognised credential replaced by the marker.
std::string scrub(std::string_view text);

// False when `scrub` would give the text back unchanged for certain (it holds none of the
// marks a pass begins at); true when it may change it. Writers check first and skip the
// copy, since most text holds no credential.
bool needs_scrub(std::string_view text);
// Whether any string inside `value`, at any depth, needs_scrub.
bool any_needs_scrub(const nlohmann::ordered_json& value);

// Scrubs every string inside `value` in place, at any depth; member names, numbers,
// booleans and null are left alone.
void scrub_all(nlohmann::ordered_json& value);

// A copy of a conversation turn whose string members `input` and `answer` are scrubbed;
// everything else, and a turn that is not an object, is copied unchanged.
nlohmann::ordered_json turn(const nlohmann::ordered_json& turn);

}  // namespace vok_store::scrub
