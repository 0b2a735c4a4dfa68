// The summaries made without a tool's distiller: the common result shapes, the generic
// summary and `shorten`. Outputs are read leniently through the small readers at the top,
// which give the defaults the model-facing texts rely on.
#include "vok_runtime/distill/summaries.hpp"

#include <cstdint>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "distill/output_reading.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_os/env.hpp"
#include "vok_store/bounded_writer.hpp"

namespace vok_runtime::distill {

using vok_core::json::Value;

namespace {

// The cap bounds the identifiers of a list or grep summary, while the count in the summary's text
// still covers the whole result.
constexpr std::size_t kListedIdentifiers = 12;
constexpr std::size_t kInlineArrayBytes = 400;
constexpr std::size_t kGenericMembers = 6;
constexpr std::string_view kRowsNotShown =
    " (rows not shown: get_evidence on this result, with `match`, reads them)";

// The verb of an action: its name after the first ".", or the whole name without one.
std::string_view verb_of(std::string_view action) {
  // Only the first dot splits: "files.read" gives "read", but "a.b.read" gives "b.read", which no
  // branch of distill_common knows.
  const auto dot = action.find('.');
  return dot == std::string_view::npos ? action : action.substr(dot + 1);
}

// Presence is enough, so {"path": null} passes here and the shape reader then reads the path as
// empty text.
bool has_any(const Value& output, std::initializer_list<std::string_view> keys) {
  for (const auto key : keys)
    if (member(output, key) != nullptr) return true;
  return false;
}

std::size_t array_size(const Value& output, std::string_view key) {
  const Value* v = member(output, key);
  return v && v->is_array() ? v->size() : 0;
}

// One of the two members may be missing: {"path": "a.txt"} gives "read a.txt (0 lines)", and
// without a path the identifier list still holds one empty string.
Distilled read_shape(const Value& out) {
  const std::string path = text_member(out, "path");
  return {fmt::format("read {} ({} lines)", path, count_member(out, "lines", 0)), {path}};
}

Distilled list_shape(const Value& out) {
  std::vector<std::string> ids;
  if (const Value* entries = member(out, "entries"); entries && entries->is_array()) {
    for (const auto& e : *entries) {
      // The limit is tested on the identifiers gathered, so entries that are not strings use none
      // of it, though array_size counts them in the summary.
      if (ids.size() == kListedIdentifiers) break;
      if (e.is_string()) ids.push_back(e.get<std::string>());
    }
  }
  return {
      fmt::format("{} entry(ies) under {}", array_size(out, "entries"), text_member(out, "path")),
      std::move(ids)};
}

Distilled grep_shape(const Value& out) {
  const Value* matches = member(out, "matches");
  // The tool's own count wins, since the array may hold fewer rows than were found; a missing,
  // negative or non-integer count falls back to the array's size.
  const std::uint64_t count = count_member(out, "count").value_or(array_size(out, "matches"));
  std::vector<std::string> ids;
  if (matches && matches->is_array()) {
    for (const auto& m : *matches) {
      if (ids.size() == kListedIdentifiers) break;
      const Value* path = m.is_object() ? member(m, "path") : nullptr;
      // A match without a text path names nothing and is skipped; one with a path but no usable
      // line is listed by its path alone, otherwise as "a.cpp:12".
      if (!path || !path->is_string()) continue;
      if (const auto line = count_member(m, "line"))
        ids.push_back(fmt::format("{}:{}", path->get_ref<const std::string&>(), *line));
      else
        ids.push_back(path->get<std::string>());
    }
  }
  return {fmt::format("{} match(es) for {}", count, text_member(out, "query")), std::move(ids)};
}

Distilled edit_shape(const Value& out) {
  const std::string path = text_member(out, "path");
  std::string summary = fmt::format("edited {}", path);
  const auto added = count_member(out, "added");
  const auto removed = count_member(out, "removed");
  // The change counts appear only when both are readable, so a missing one is not shown as zero.
  if (added && removed) summary += fmt::format(" (+{} -{})", *added, *removed);
  return {std::move(summary), {path}};
}

Distilled exec_shape(const Value& out) {
  const auto code = signed_member(out, "exit_code");
  // A missing or unreadable exit code must stay apart from success: it reads "ran" with the
  // identifier "exit=", code 0 reads "ok" with no identifier, and code 2 reads "exit 2" with
  // "exit=2".
  std::string status = !code ? "ran" : *code == 0 ? "ok" : fmt::format("exit {}", *code);
  // A text summary replaces the output tail even when it is empty, in which case nothing follows
  // the status.
  const Value* summary = member(out, "summary");
  const std::string said = summary && summary->is_string() ? summary->get<std::string>()
                                                           : text_member(out, "stdout_tail");
  const std::string tail = said.empty() ? std::string() : ": " + shorten(said, 100);
  std::vector<std::string> ids;
  if (!code)
    ids.emplace_back("exit=");
  else if (*code != 0)
    ids.push_back(fmt::format("exit={}", *code));
  // A command "make" with exit code 2 and the tail "no rule" becomes "make — exit 2: no rule".
  return {fmt::format("{} \u2014 {}{}", shorten(text_member(out, "command"), 60), status, tail),
          std::move(ids)};
}

Distilled diff_shape(const Value& out) {
  return {fmt::format("diff: {} file(s), +{} -{}", count_member(out, "files", 0),
                      count_member(out, "added", 0), count_member(out, "removed", 0)),
          {}};
}

}  // namespace

// The kept head is a prefix of the text, so equal byte sizes mean nothing was cut. The ellipsis
// comes on top of the limit: "abcdef" with n = 3 gives "abc…".
std::string shorten(std::string_view text, std::size_t n) {
  const std::string_view head = vok_core::text::first_chars(text, n);
  if (head.size() == text.size()) return std::string(text);
  std::string out(head);
  out += "\u2026";
  return out;
}

// The verb picks the one shape to try and the members confirm it. A known verb whose output lacks
// them gets nullopt, not another shape, so the caller can tell that no common summary applies.
std::optional<Distilled> distill_common(std::string_view action, const Value& output) {
  if (!output.is_object()) return std::nullopt;
  const std::string_view verb = verb_of(action);
  if (verb == "read") {
    if (has_any(output, {"path", "lines"})) return read_shape(output);
  } else if (verb == "list" || verb == "ls") {
    if (has_any(output, {"entries"})) return list_shape(output);
  } else if (verb == "grep" || verb == "search") {
    if (has_any(output, {"matches", "count"})) return grep_shape(output);
  } else if (verb == "edit" || verb == "write" || verb == "apply") {
    if (has_any(output, {"path"})) return edit_shape(output);
  } else if (verb == "exec" || verb == "run") {
    if (has_any(output, {"command", "exit_code"})) return exec_shape(output);
  } else if (verb == "diff") {
    if (has_any(output, {"files", "added", "removed"})) return diff_shape(output);
  }
  return std::nullopt;
}

// Exactly "0" turns inline rows off; an unset variable or any other text, "false" included, leaves
// them on.
bool inline_rows_from(const vok_os::env::Vars& vars) {
  const auto value = vars.get("VOK_INLINE_ROWS");
  return !(value && *value == "0");
}

Distilled generic_summary(const Value& output, bool inline_rows) {
  if (output.is_null()) return {"output recorded", {}};
  if (!output.is_object()) return {shorten(vok_core::json::dump(output), 200), {}};
  std::vector<std::string> parts;
  bool rows_hidden = false;
  std::size_t looked_at = 0;
  for (const auto& [key, value] : output.items()) {
    // Every member counts toward the limit, even a null or nested object that adds no part, so the
    // seventh ends the loop whatever the first six gave.
    if (looked_at++ == kGenericMembers) break;
    if (value.is_boolean() || value.is_number()) {
      parts.push_back(fmt::format("{}={}", key, vok_core::json::dump(value)));
    } else if (value.is_string()) {
      parts.push_back(fmt::format("{}={}", key, shorten(value.get_ref<const std::string&>(), 40)));
    } else if (value.is_array()) {
      // Only a short array's text is wanted: the writing stops past kInlineArrayBytes.
      vok_store::BoundedWriter rows(kInlineArrayBytes);
      // The switch is tested first, so nothing is written when rows are off. The bytes are used
      // only if the whole array was written: [1,2] under "rows" gives "rows=[1,2]", a longer array
      // "rows=80 items".
      if (inline_rows &&
          vok_core::json::TextWriter(rows, vok_core::json::InvalidUtf8::replace).value(value)) {
        parts.push_back(fmt::format("{}={}", key, rows.bytes()));
      } else {
        parts.push_back(fmt::format("{}={} items", key, value.size()));
        rows_hidden = true;
      }
    }
  }
  // This is reached by an empty object and by one whose examined members are all null or nested
  // objects.
  if (parts.empty()) return {"output recorded", {}};
  std::string summary = fmt::format("{}", fmt::join(parts, ", "));
  // The hint is added only when an array was too long to inline; with inline rows switched off,
  // the item counts stand alone.
  if (inline_rows && rows_hidden) summary += kRowsNotShown;
  return {std::move(summary), {}};
}

}  // namespace vok_runtime::distill
