// The ssh configuration's host names and the client's resolved settings (config.hpp).
#include "vok_reach/config.hpp"

#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_os/dirs.hpp"
#include "vok_os/fs/bounded.hpp"
#include "vok_reach/target.hpp"

namespace vok_reach::config {

namespace {

namespace fs = std::filesystem;
using vok_core::text::is_white_space;

// Bounds Include nesting: the file first given is depth 0, files at depth 16 are still read and
// depth 17 returns at once. No list of visited files is kept, so this is also what stops a file
// that includes itself.
constexpr int kDeepest = 16;
// A configuration file is small; one past this is not read. Its "Include" lines may name any
// file (a glob in someone else's folder, a device, a pipe), and read without a bound one of
// those would be held whole in memory, or read for ever, each time a computer is looked up.
constexpr std::size_t kFileLimit = 4 * 1024 * 1024;

// Failure to open, exceeding the limit and invalid UTF-8 all give nullopt, which `read` treats as
// a file with nothing in it. One bad byte therefore drops the whole file.
std::optional<std::string> read_text(const fs::path& file) {
  auto opened = vok_os::fs::File::open(file, O_RDONLY);
  if (!opened) return std::nullopt;
  auto bytes = vok_os::fs::read_bounded(std::move(*opened), kFileLimit);
  if (!bytes || !vok_core::text::valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// Folds only A to Z, whatever the locale; other bytes must be equal.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto l = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return l(x) == l(y);
         });
}

// The arguments of a line's rest: white space separates outside double quotes, a quote
// toggles quoting and is dropped, a "#" beginning an unquoted argument ends the line.
std::vector<std::string> arguments(std::string_view rest) {
  std::vector<std::string> out;
  std::string current;
  bool quoted = false, in_arg = false;
  std::size_t i = 0;
  while (i < rest.size()) {
    std::size_t at = i;
    const char32_t c = vok_core::text::next_scalar(rest, i);
    const std::string_view bytes = rest.substr(at, i - at);
    if (c == U'"') {
      quoted = !quoted;
      // Set even for an empty pair of quotes, so `""` yields an empty argument. Quotes join what
      // touches them: `a"b c"d` is the single argument `ab cd`.
      in_arg = true;
      continue;
    }
    if (!quoted && is_white_space(c)) {
      if (in_arg) out.push_back(std::exchange(current, {}));
      in_arg = false;
      continue;
    }
    // Within an argument the character is ordinary: `web#1` stays whole, while `web #1` gives just
    // `web`.
    if (!quoted && c == U'#' && !in_arg) break;
    current.append(bytes);
    in_arg = true;
  }
  if (in_arg) out.push_back(std::move(current));
  return out;
}

// The pattern must cover the whole name. A `*` tries every suffix, the empty one included: for
// `a*c` against `abc`, `c` fails on `bc`, then matches `c`. Each further `*` multiplies the
// attempts.
bool matches(std::u32string_view name, std::u32string_view pattern) {
  if (pattern.empty()) return name.empty();
  if (pattern.front() == U'*') {
    for (std::size_t k = 0; k <= name.size(); ++k)
      if (matches(name.substr(k), pattern.substr(1))) return true;
    return false;
  }
  if (name.empty()) return false;
  if (pattern.front() == U'?' || pattern.front() == name.front())
    return matches(name.substr(1), pattern.substr(1));
  return false;
}

// Matching works on scalars so that `?` takes one whole character; `é` is two bytes in UTF-8.
std::u32string scalars(std::string_view s) {
  std::u32string out;
  std::size_t i = 0;
  while (i < s.size()) out.push_back(vok_core::text::next_scalar(s, i));
  return out;
}

}  // namespace

// Expands the pattern one path component at a time, carrying the list of paths built so far. A
// wildcard component replaces each path by its matching entries; a pattern that matches nothing
// gives an empty list.
std::vector<fs::path> glob(const fs::path& pattern) {
  std::vector<fs::path> candidates{fs::path()};
  for (const auto& part : pattern) {
    const std::string component = part.string();
    if (component.find_first_of("*?") == std::string::npos) {
      // Appended without looking at the disk; a path that does not exist is dropped by the
      // regular-file test at the end.
      for (auto& c : candidates) c /= part;
      continue;
    }
    const std::u32string want = scalars(vok_core::text::lossy_utf8(component));
    std::vector<fs::path> next;
    for (const auto& c : candidates) {
      std::error_code ec;
      fs::directory_iterator it(c.empty() ? fs::path(".") : c, ec);
      // A folder that is missing or cannot be listed adds nothing, and the other candidates go on.
      if (ec) continue;
      std::vector<std::string> names;
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = vok_core::text::lossy_utf8(it->path().filename().string());
        if (name.starts_with('.')) continue;
        // The lossy form serves the comparison alone; the name's own bytes are kept, since a
        // repaired name would not open the file.
        if (matches(scalars(name), want)) names.push_back(it->path().filename().string());
      }
      // Directory order is unspecified; sorting keeps the order of the host names stable between
      // runs.
      std::ranges::sort(names);
      for (const auto& n : names) next.push_back(c / n);
    }
    candidates = std::move(next);
  }
  std::vector<fs::path> out;
  for (const auto& c : candidates) {
    std::error_code ec;
    // Links are followed. Folders, devices and pipes drop out here, and opening a pipe for reading
    // could block.
    if (fs::is_regular_file(c, ec)) out.push_back(c);
  }
  return out;
}

// Adds host names in order of first appearance, expanding an Include where it stands. `base` is
// passed down unchanged, so a relative Include in a nested file is still resolved against it, not
// against that file's folder.
void read(const fs::path& file, const fs::path& base, int depth, std::vector<std::string>& names) {
  if (depth > kDeepest) return;
  const auto text = read_text(file);
  if (!text) return;
  std::string_view rest_of_file = *text;
  while (!rest_of_file.empty()) {
    const std::size_t lf = rest_of_file.find('\n');
    std::string_view line = rest_of_file.substr(0, lf);
    rest_of_file = lf == std::string_view::npos ? std::string_view{} : rest_of_file.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = vok_core::text::trim_white_space(line);
    if (line.empty() || line.starts_with('#')) continue;
    // The keyword ends at white space or `=`, so `Host web`, `Host=web` and `Host = web` read
    // alike.
    std::size_t end = 0;
    while (end < line.size()) {
      std::size_t next = end;
      const char32_t c = vok_core::text::next_scalar(line, next);
      if (c == U'=' || is_white_space(c)) break;
      end = next;
    }
    const std::string_view keyword = line.substr(0, end);
    std::string_view rest = vok_core::text::trim_start_white_space(line.substr(end));
    if (rest.starts_with('=')) rest = vok_core::text::trim_start_white_space(rest.substr(1));
    const auto args = arguments(rest);
    if (ascii_iequals(keyword, "include")) {
      for (const auto& a : args) {
        fs::path pattern;
        const auto home = a.starts_with("~/") ? vok_os::dirs::home() : std::nullopt;
        if (home) {
          // Dropping both characters of `~/` matters: joining a path that begins with `/` would
          // replace the home folder.
          pattern = *home / a.substr(2);
        } else if (fs::path(a).is_absolute()) {
          pattern = a;
        } else {
          pattern = base / a;
        }
        for (const auto& f : glob(pattern)) read(f, base, depth + 1, names);
      }
    } else if (ascii_iequals(keyword, "host")) {
      for (const auto& a : args) {
        // Patterns and negations name no single computer: `Host web *.lan !db` adds only `web`.
        if (a.find_first_of("*?!") != std::string::npos) continue;
        if (!target::Target::parse(a)) continue;
        if (std::ranges::find(names, a) == names.end()) names.push_back(a);
      }
    }
  }
}

std::vector<std::string> host_names(const fs::path& file, const fs::path& base) {
  std::vector<std::string> names;
  read(file, base, 0, names);
  return names;
}

// Reads `key value` lines. User, host name and port must all be present; for a repeated key the
// last line wins.
std::optional<KnownHost> parse_resolved(std::string_view alias, std::string_view output) {
  std::optional<std::string> user, hostname, port_text;
  while (!output.empty()) {
    const std::size_t lf = output.find('\n');
    std::string_view line = output.substr(0, lf);
    output = lf == std::string_view::npos ? std::string_view{} : output.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, sp);
    const std::string value(vok_core::text::trim_white_space(line.substr(sp + 1)));
    if (key == "hostname") hostname = value;
    if (key == "user") user = value;
    if (key == "port") port_text = value;
  }
  if (!user || !hostname || !port_text) return std::nullopt;
  std::string_view digits = *port_text;
  // `from_chars` does not accept a leading plus.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint16_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // `65536` fails as out of range for 16 bits, and `22x` because parsing stops before the end.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return KnownHost{.alias = std::string(alias),
                   .user = std::move(*user),
                   .hostname = std::move(*hostname),
                   .port = value};
}

}  // namespace vok_reach::config
