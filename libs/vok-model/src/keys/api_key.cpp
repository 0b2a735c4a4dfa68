// The API-key lookup: the environment first, then the saved keys handed in.
#include "vok_model/keys/api_key.hpp"

#include "vok_connect/keys/key_source.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_os/env.hpp"

namespace vok_model::keys {

std::optional<std::string> api_key(std::string_view name,
                                   const vok_connect::keys::KeySource* source) {
  const std::string var(name);
  if (auto v = vok_os::env::get(var.c_str()); v && !vok_core::text::trim_white_space(*v).empty())
    return v;
  if (source) return source->api_key(name);
  return std::nullopt;
}

}  // namespace vok_model::keys
