// The key lookup: the environment first, then the process-wide key source.
#include "vok_model/keys/api_key.hpp"

#include <mutex>
#include <shared_mutex>

#include "vok_core/text/unicode.hpp"
#include "vok_os/env.hpp"

namespace vok_model::keys {

namespace {

struct Slot {
  std::shared_mutex lock;
  SharedKeySource source;
};

Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace

void set_source(SharedKeySource source) {
  SharedKeySource old;
  {
    std::unique_lock lock(slot().lock);
    old = std::exchange(slot().source, std::move(source));
  }
  // The replaced handle is let go outside the lock.
}

SharedKeySource source() {
  std::shared_lock lock(slot().lock);
  return slot().source;
}

std::optional<std::string> env(std::string_view variable) {
  auto v = vok_os::env::get(std::string(variable));
  if (v && !vok_core::text::trim_white_space(*v).empty()) return v;
  return std::nullopt;
}

std::optional<std::string> api_key(std::string_view variable) {
  if (auto v = env(variable)) return v;
  std::shared_lock lock(slot().lock);
  if (!slot().source) return std::nullopt;
  return slot().source->key(variable);
}

bool has_api_key(std::string_view variable) {
  if (env(variable)) return true;
  std::shared_lock lock(slot().lock);
  return slot().source && slot().source->has(variable);
}

}  // namespace vok_model::keys
