// The process-wide key source and the API-key lookup (environment first, then the source).
#include "vok_model/keys/key_source.hpp"

#include <mutex>

#include "vok_core/text/unicode.hpp"
#include "vok_model/accounts/model_account.hpp"
#include "vok_os/env.hpp"

namespace vok_model::keys {

namespace {
std::mutex g_mutex;
std::shared_ptr<const KeySource> g_source;
}  // namespace

void install(std::shared_ptr<const KeySource> s) {
  std::lock_guard lock(g_mutex);
  g_source = std::move(s);
}

std::shared_ptr<const KeySource> source() {
  std::lock_guard lock(g_mutex);
  return g_source;
}

std::optional<std::string> api_key(std::string_view name) {
  const std::string var(name);
  if (auto v = vok_os::env::get(var.c_str()); v && !vok_core::text::trim_white_space(*v).empty())
    return v;
  if (auto s = source()) return s->api_key(name);
  return std::nullopt;
}

}  // namespace vok_model::keys
