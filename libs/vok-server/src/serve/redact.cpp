// Keeping secrets and other users' paths out of error texts sent to callers: the store's
// credential scrubber, this server's own token forms, and the home folders of other users.
#include <array>
#include <string>

#include "routes.hpp"
#include "vok_store/scrub.hpp"

namespace vok_server::serve {

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}
bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
// Where a path in running text ends.
bool ends_path(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '`' ||
         c == ',' || c == ')' || c == ']' || c == ':' || c == ';';
}

// Our token forms: "vok_", "vokl_", "voks_" followed by 64 lower-case hexadecimal digits.
std::size_t token_at(std::string_view t, std::size_t i) {
  if (i > 0 && is_name_byte(t[i - 1])) return 0;
  static constexpr std::array<std::string_view, 3> kPrefixes = {"vokl_", "voks_", "vok_"};
  for (const auto prefix : kPrefixes) {
    if (!t.substr(i).starts_with(prefix)) continue;
    std::size_t k = i + prefix.size();
    while (k < t.size() && is_hex(t[k]) && k - i - prefix.size() < 64) ++k;
    if (k - i - prefix.size() == 64) return k - i;
  }
  return 0;
}

// A path in another user's home folder ("/home/<name>/…" or "/Users/<name>/…").
std::size_t other_home_at(std::string_view t, std::size_t i, std::string_view user) {
  for (const std::string_view root : {"/home/", "/Users/"}) {
    if (!t.substr(i).starts_with(root)) continue;
    if (i > 0 && !ends_path(t[i - 1]) && t[i - 1] != '=' && t[i - 1] != '(') continue;
    std::size_t k = i + root.size();
    while (k < t.size() && !ends_path(t[k]) && t[k] != '/') ++k;
    const std::string_view owner = t.substr(i + root.size(), k - i - root.size());
    if (owner.empty() || owner == user) return 0;
    while (k < t.size() && !ends_path(t[k])) ++k;
    return k - i;
  }
  return 0;
}

}  // namespace

std::string redact_for_caller(std::string_view text, std::string_view user_name) {
  const std::string scrubbed = vok_store::scrub::scrub(text);
  const std::string_view t = scrubbed;
  std::string out;
  out.reserve(t.size());
  for (std::size_t i = 0; i < t.size();) {
    std::size_t n = token_at(t, i);
    if (n == 0) n = other_home_at(t, i, user_name);
    if (n == 0) {
      out += t[i++];
      continue;
    }
    out += vok_store::scrub::kMarker;
    i += n;
  }
  return out;
}

}  // namespace vok_server::serve
