// Targets and shell quoting (target.hpp).
#include "vok_reach/target.hpp"

#include <fmt/format.h>

namespace vok_reach::target {

namespace {

// Turns typed text into a user and host for ssh, and joins words into a command line that a POSIX
// shell splits back into the same words. Parsing returns a message for the person at the first
// rule broken, and fills the target only from checked text. Quoting takes raw words; one quoted
// beforehand would arrive with its quotes.
constexpr std::string_view kTypeOne = "Type a computer: host or user@host";
constexpr std::string_view kNoDash = "A computer's name cannot start with -";

bool allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '@';
}

// The character at `i` as the person typed it: the whole UTF-8 sequence it starts.
std::string_view char_at(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  // The lead byte tells the length: 0xC3 gives 2, 0xE2 gives 3, and a stray 0x80 gives 1.
  std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return s.substr(i, std::min(n, s.size() - i));
}

}  // namespace

// Only spaces are trimmed; a tab at either end is refused as a character.
vok_core::Expected<Target, std::string> Target::parse(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty()) return std::unexpected(std::string(kTypeOne));
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!allowed(text[i]))
      return std::unexpected(fmt::format("`{}` cannot be in a computer's name", char_at(text, i)));
  Target t;
  std::string_view host = text;
  // Splits at the first @, so "a@b@c" leaves "b@c" as host and is refused below.
  if (const auto at = text.find('@'); at != std::string_view::npos) {
    host = text.substr(at + 1);
    if (host.find('@') != std::string_view::npos)
      return std::unexpected(std::string("A computer's name has one @ at most"));
    const std::string_view user = text.substr(0, at);
    if (user.empty()) return std::unexpected(std::string(kTypeOne));
    if (user.front() == '-') return std::unexpected(std::string(kNoDash));
    t.user = std::string(user);
  }
  if (host.empty()) return std::unexpected(std::string(kTypeOne));
  if (host.front() == '-') return std::unexpected(std::string(kNoDash));
  t.host = std::string(host);
  return t;
}

std::string Target::text() const {
  return user ? *user + "@" + host : host;
}

std::string quote(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    // A single quote cannot be escaped inside single quotes, so close, add \' and reopen: it's
    // becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string command_line(std::span<const std::string> words) {
  std::string out;
  for (const auto& w : words) {
    // An empty word still adds '', so only the first word goes without a space.
    if (!out.empty()) out += ' ';
    out += quote(w);
  }
  return out;
}

}  // namespace vok_reach::target
