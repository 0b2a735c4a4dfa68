// `extract` and the listing, capping and clipping it answers with. Lower-casing and
// trimming of the filter are Unicode-aware (vok_core::text); counts of characters are
// Unicode scalar values, the listing budget is in bytes.
#include "vok_runtime/evidence/extract.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/pretty.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"

namespace vok_runtime::evidence {

using vok_core::json::Value;

namespace {

// An array index segment: decimal digits with one optional leading "+", within 64 bits.
std::optional<std::uint64_t> index_segment(std::string_view segment) {
  // Only one sign is taken off, so "++1" fails at the second plus and a lone "+" fails as empty.
  if (segment.starts_with('+')) segment.remove_prefix(1);
  if (segment.empty()) return std::nullopt;
  std::uint64_t n = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : segment) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `n` cannot wrap. With n = 1844674407370955161 a next digit 5
    // gives exactly the 64-bit maximum and passes, while 6 is refused.
    if (n > (kMax - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// The value at the dotted path; none when a segment does not resolve.
const Value* walk_path(const Value& root, std::string_view path) {
  const Value* at = &root;
  std::size_t start = 0;
  // The `<=` lets the last segment through; `start` ends up one past the size, which stops the
  // loop.
  while (start <= path.size()) {
    const std::size_t dot = std::min(path.find('.', start), path.size());
    const std::string_view segment = path.substr(start, dot - start);
    start = dot + 1;
    // Empty segments are skipped, so "a..b" and ".a.b." lead to the same value as "a.b", and a
    // path of dots alone gives the root.
    if (segment.empty()) continue;
    // The container decides how a segment is read: "0" is a position in an array but a key in an
    // object.
    if (at->is_array()) {
      const auto index = index_segment(segment);
      if (!index || *index >= at->size()) return nullptr;
      at = &(*at)[static_cast<std::size_t>(*index)];
    } else if (at->is_object()) {
      const auto it = at->find(segment);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else {
      // Segments remain but the value here is a scalar, which has nothing below it.
      return nullptr;
    }
  }
  return at;
}

// Lists the keys of the root, even when the path failed further down. For a root that is no object
// the list is empty.
std::string no_such_path(const Value& root, std::string_view path) {
  std::vector<std::string_view> keys;
  if (root.is_object())
    for (auto it = root.begin(); it != root.end(); ++it) keys.emplace_back(it.key());
  std::sort(keys.begin(), keys.end());
  return fmt::format("no such path `{}` in this evidence (top-level keys: {}).", path,
                     fmt::join(keys, ", "));
}

// The lines of a text as items: split at line feeds, a carriage return before a line feed
// dropped, no empty line after a final line feed.
std::vector<Value> lines_of(std::string_view text) {
  std::vector<Value> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    // The size test limits this to lines that ended in a line feed; a carriage return at the very
    // end of the text stays.
    if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(std::string(line));
    start = end + 1;
  }
  return lines;
}

// Gives the number of items `lines_of` would make, without building them: "a\nb" has 2 lines,
// "a\n" has 1 and an empty text 0.
std::size_t line_count(std::string_view text) {
  if (text.empty()) return 0;
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) +
         (text.ends_with('\n') ? 0 : 1);
}

// Lower-cases only the item, so the needle must arrive in lower case already, as `extract` passes
// it.
bool contains_needle(const Value& item, std::string_view needle) {
  return vok_core::text::to_lower(text_of(item)).find(needle) != std::string::npos;
}

std::string render_json(const Value& value, std::uint64_t limit) {
  std::string out;
  vok_core::json::StringSink sink(out);
  vok_core::json::PrettySink pretty(sink);
  // Neither sink refuses and ill-formed text is replaced, so this cannot fail.
  (void)vok_core::json::write_to(pretty, cap_arrays(value, limit),
                                 vok_core::json::InvalidUtf8::replace);
  return clip(out);
}

// Members of an object that hold or name the needle, one result line each.
std::string search_object(const Value& object, std::string_view needle, std::uint64_t offset,
                          std::uint64_t limit) {
  std::vector<std::string> results;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const Value& value = *it;
    // A text of several lines is searched line by line like an array; a one-line text falls to the
    // last branch and is shown whole.
    const bool multi_line =
        value.is_string() && value.get_ref<const std::string&>().find('\n') != std::string::npos;
    if (multi_line || value.is_array()) {
      // `items` may point into this vector, so it has to live until `window` has returned.
      const std::vector<Value> lines =
          multi_line ? lines_of(value.get_ref<const std::string&>()) : std::vector<Value>();
      const std::span<const Value> items =
          multi_line ? std::span<const Value>(lines)
                     : std::span<const Value>(value.get_ref<const Value::array_t&>());
      // Checked first because `window` would otherwise add a "0 of n items" line for each member
      // without a hit. The offset and limit then apply to each member's listing separately.
      if (std::any_of(items.begin(), items.end(),
                      [&](const Value& item) { return contains_needle(item, needle); }))
        results.push_back(fmt::format("{}: {}", it.key(), window(items, needle, offset, limit)));
    } else if (vok_core::text::to_lower(it.key()).find(needle) != std::string::npos ||
               contains_needle(value, needle)) {
      results.push_back(fmt::format("{}: {}", it.key(), one_line(value)));
    }
  }
  if (results.empty()) return fmt::format("nothing here matches `{}`.", needle);
  return clip(fmt::format("{}", fmt::join(results, "\n")));
}

// n + 1 as decimal text, also for the largest 64-bit n.
std::string plus_one(std::uint64_t n) {
  // Adding 1 here would wrap to 0, so the sum is written out as text.
  if (n == std::numeric_limits<std::uint64_t>::max()) return "18446744073709551616";
  return std::to_string(n + 1);
}

}  // namespace

// Never fails: a missing field or one of the wrong type is treated as not given, and an input that
// is no object gives the default query.
EvidenceQuery EvidenceQuery::from_input(const Value& input) {
  EvidenceQuery query;
  if (!input.is_object()) return query;
  const auto text = [&](std::string_view key) -> std::optional<std::string> {
    const auto it = input.find(key);
    if (it == input.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto count = [&](std::string_view key, std::uint64_t fallback) {
    const auto it = input.find(key);
    if (it == input.end()) return fallback;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    // Signed integers are accepted from 0 up; -1, 2.5 and "3" all give the fallback.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
      return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return fallback;
  };
  query.path = text("path");
  query.match = text("match");
  query.offset = count("offset", 0);
  query.limit = count("limit", kDefaultLimit);
  return query;
}

// Picks the form of the answer from the value at the path. Arrays, long texts and filtered texts
// become numbered listings through `window`, a filtered object goes through `search_object`, and
// everything else is printed as JSON. With a filter on a number, boolean or null, the value is
// printed unfiltered.
std::string extract(const Value& output, const EvidenceQuery& query) {
  const Value* at = &output;
  if (query.path && !query.path->empty()) {
    at = walk_path(output, *query.path);
    if (!at) return no_such_path(output, *query.path);
  }
  std::optional<std::string> needle;
  if (query.match) {
    const std::string_view trimmed = vok_core::text::trim_white_space(*query.match);
    // A filter of white space alone counts as no filter; an empty needle would match every item.
    if (!trimmed.empty()) needle = vok_core::text::to_lower(trimmed);
  }
  // Views the string held in `needle`, which must stay unchanged for the rest of the call.
  const std::optional<std::string_view> needle_view =
      needle ? std::optional<std::string_view>(*needle) : std::nullopt;
  // A limit of 0 would list nothing and point back to the same offset, so at least one item is
  // asked for.
  const std::uint64_t limit = std::max<std::uint64_t>(query.limit, 1);

  if (at->is_string()) {
    const auto& text = at->get_ref<const std::string&>();
    // A text that fits is shown whole as a JSON string; a longer one is listed by line so that the
    // reader can page through it.
    if (!needle && line_count(text) <= limit) return render_json(*at, limit);
    const std::vector<Value> lines = lines_of(text);
    return window(lines, needle_view, query.offset, limit);
  }
  if (at->is_array())
    return window(at->get_ref<const Value::array_t&>(), needle_view, query.offset, limit);
  if (at->is_object() && needle) return search_object(*at, *needle, query.offset, limit);
  return render_json(*at, limit);
}

// Filters first and pages second: `offset` and `limit` count matching items, while the number in
// brackets is the item's position in the full list. For a, b, ab with needle b the lines read "[1]
// b" and "[2] ab".
std::string window(std::span<const Value> items, std::optional<std::string_view> needle,
                   std::uint64_t offset, std::uint64_t limit) {
  std::vector<std::size_t> matching;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (!needle || contains_needle(items[i], *needle)) matching.push_back(i);
  const std::uint64_t n = matching.size();
  std::string header = needle ? fmt::format("{} of {} items match `{}`", n, items.size(), *needle)
                              : fmt::format("{} items", n);
  if (n == 0) return header + ".";

  std::string lines;
  // The budget covers the header and the lines with their line feeds; the range note added below
  // is not counted.
  std::size_t used = header.size();
  std::uint64_t taken = 0;
  for (std::uint64_t k = offset; k < n && taken < limit; ++k, ++taken) {
    const std::size_t position = matching[static_cast<std::size_t>(k)];
    const std::string line = fmt::format("\n[{}] {}", position, one_line(items[position]));
    if (used + line.size() > kListingBudgetBytes) break;
    used += line.size();
    lines += line;
  }
  // With 10 items, offset 2 and limit 3 the loop takes positions 2 to 4, so `end` is 5 and the
  // note reads "showing 3-5; pass offset=5 for more". The range counts from 1, the offset from 0.
  const std::uint64_t end = offset + taken;
  if (offset != 0 || end < n) {
    header += fmt::format(" (showing {}-{}{})", plus_one(offset), end,
                          end < n ? fmt::format("; pass offset={} for more", end) : "");
  }
  return header + ":" + lines;
}

// Copies the value and shortens arrays at every depth. With limit 2, [1,2,3,4,5] becomes 1, 2 and
// a text saying "+3 more of 5", so a cut array holds limit + 1 elements.
Value cap_arrays(const Value& value, std::uint64_t limit) {
  if (value.is_array()) {
    Value out = Value::array();
    const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(value.size(), limit));
    for (std::size_t i = 0; i < kept; ++i) out.push_back(cap_arrays(value[i], limit));
    if (value.size() > kept) {
      out.push_back(fmt::format("\u2026 (+{} more of {}; use offset or match)", value.size() - kept,
                                value.size()));
    }
    return out;
  }
  if (value.is_object()) {
    Value out = Value::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = cap_arrays(*it, limit);
    return out;
  }
  return value;
}

// A string comes back bare, without JSON quotes or escapes, so filters and listings work on its
// real characters.
std::string text_of(const Value& value) {
  if (value.is_string()) return value.get<std::string>();
  return vok_core::json::dump(value);
}

std::string one_line(const Value& value) {
  std::string text = text_of(value);
  // One byte replaces one byte, so the length stays the same, and no item can break the
  // one-line-per-item listing.
  std::replace(text.begin(), text.end(), '\n', ' ');
  const std::string_view head = vok_core::text::first_chars(text, kItemLineChars);
  // Equal sizes mean nothing was cut; only a shortened text gets the ellipsis.
  if (head.size() == text.size()) return text;
  std::string out(head);
  out += "\u2026";
  return out;
}

}  // namespace vok_runtime::evidence
