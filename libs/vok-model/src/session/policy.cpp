// SessionPolicy::from: each VOK_SESSION_* variable trimmed of white space, then read by
// its own rule; anything not valid keeps the default.
#include "vok_model/session/policy.hpp"

#include <limits>
#include <optional>
#include <string>

#include "vok_core/text/unicode.hpp"
#include "vok_os/env.hpp"

namespace vok_model::session {

namespace {

// The variable's value trimmed of white space; none when unset or not valid UTF-8.
std::optional<std::string> trimmed(const vok_os::env::Vars& vars, const char* name) {
  auto v = vars.get(name);
  if (!v) return std::nullopt;
  return std::string(vok_core::text::trim_white_space(*v));
}

template <class T>
T number_or(const vok_os::env::Vars& vars, const char* name, T fallback) {
  const auto v = trimmed(vars, name);
  if (!v) return fallback;
  const auto n = vok_os::env::parse_unsigned(*v, std::numeric_limits<T>::max());
  return n ? static_cast<T>(*n) : fallback;
}

}  // namespace

SessionPolicy SessionPolicy::from(const vok_os::env::Vars& vars) {
  SessionPolicy p;
  const auto reuse = trimmed(vars, "VOK_SESSION_REUSE");
  p.reuse = !(reuse && *reuse == "0");
  p.max_context = number_or<std::uint32_t>(vars, "VOK_SESSION_MAX_CONTEXT", p.max_context);
  p.max_turns = number_or<std::uint32_t>(vars, "VOK_SESSION_MAX_TURNS", p.max_turns);
  p.idle_s = number_or<std::uint64_t>(vars, "VOK_SESSION_IDLE_S", p.idle_s);
  const auto keep = trimmed(vars, "VOK_SESSION_KEEP_FILES");
  p.keep_files = keep && *keep == "1";
  return p;
}

}  // namespace vok_model::session
