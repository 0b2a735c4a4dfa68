// How every host method reads its parameters. None of these readers fails: a params value
// that is not an object reads as an object without keys.
//   text       the member when it is a JSON string, else ""
//   count      the member when it is a non-negative JSON integer, else none
//   clamped    the count raised to at least 2 and lowered to at most 1000; `fallback` (not
//              clamped) when there is no count (terminal sizes)
//   flag       the member when it is a JSON boolean, else `fallback`
//   member     a copy of the member, JSON null when missing (typed parameters decode it)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vok_host::params {

using Value = nlohmann::ordered_json;

std::string text(const Value& params, std::string_view key);
std::optional<std::uint64_t> count(const Value& params, std::string_view key);
std::uint64_t clamped(const Value& params, std::string_view key, std::uint64_t fallback);
bool flag(const Value& params, std::string_view key, bool fallback);
Value member(const Value& params, std::string_view key);

}  // namespace vok_host::params
