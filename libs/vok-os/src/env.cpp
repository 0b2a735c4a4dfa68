// Reading a variable of the environment and the unsigned numbers the settings hold.
#include "vok_os/env.hpp"

#include <cstdlib>

#include "vok_core/text/utf8.hpp"

namespace vok_os::env {

// Reads settings as text from the process environment or from a given map, and turns text into
// unsigned numbers. Both sources treat a value that is not valid UTF-8 as if it were not set.
std::optional<std::string> get(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (!vok_core::text::valid_utf8(s)) return std::nullopt;
  return s;
}

std::optional<std::string> get(const std::string& name) {
  return get(name.c_str());
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  // One leading plus is accepted: "+7" gives 7, while "+", "++7" and "-1" give nullopt.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (max - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

Vars Vars::process() {
  return Vars();
}

Vars Vars::of(Map values) {
  Vars vars;
  vars.given_ = std::move(values);
  return vars;
}

std::optional<std::string> Vars::get(std::string_view name) const {
  // A given map, even an empty one, replaces the environment entirely; a name it lacks is not
  // looked up there.
  if (!given_) return env::get(std::string(name));
  const auto it = given_->find(name);
  if (it == given_->end() || !vok_core::text::valid_utf8(it->second)) return std::nullopt;
  return it->second;
}

}  // namespace vok_os::env
