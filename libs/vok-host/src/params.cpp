#include "vok_host/params.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace vok_host::params {

namespace {
const Value* find_member(const Value& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}
}  // namespace

std::string text(const Value& params, std::string_view key) {
  const Value* v = find_member(params, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<std::uint64_t> count(const Value& params, std::string_view key) {
  const Value* v = find_member(params, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

std::uint64_t clamped(const Value& params, std::string_view key, std::uint64_t fallback) {
  auto n = count(params, key);
  return n ? std::clamp<std::uint64_t>(*n, 2, 1000) : fallback;
}

bool flag(const Value& params, std::string_view key, bool fallback) {
  const Value* v = find_member(params, key);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

Value member(const Value& params, std::string_view key) {
  const Value* v = find_member(params, key);
  return v ? *v : Value();
}

}  // namespace vok_host::params
