// The workspace surface: surface references, selections with their marks, focus, their JSON
// forms and the sentences that describe them to a model (present directives: present.cpp).
#include "vok_core/surface.hpp"

#include <iterator>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "vok_core/json/record.hpp"
#include "vok_core/text/utf8.hpp"

namespace vok_core::surface {

namespace {

constexpr auto kSurfaceRef =
    json::record<SurfaceRef>("struct SurfaceRef", json::field("kind_tag", &SurfaceRef::kind_tag),
                             json::field("title", &SurfaceRef::title).optional(),
                             json::field("artifact", &SurfaceRef::artifact).optional(),
                             json::field("path", &SurfaceRef::path).optional(),
                             json::field("locator", &SurfaceRef::locator).optional());

constexpr auto kFocus =
    json::record<Focus>("struct Focus", json::field("surface", &Focus::surface).optional(),
                        json::field("selection", &Focus::selection).optional());

// Selected text shown to the model is cut to this many Unicode scalar values.
constexpr std::size_t kSelectedTextLimit = 120;

bool selection_is_empty(const Selection& s) {
  if (s.text || s.line) return false;
  for (const auto& [name, value] : s.marks)
    if (!value->is_null()) return false;
  return true;
}

// The selected text as the digest quotes it: line feeds as blanks, at most the first
// kSelectedTextLimit scalar values, nothing marking the cut.
std::string selected_excerpt(std::string_view text) {
  std::string out(text::first_chars(text, kSelectedTextLimit));
  for (char& c : out)
    if (c == '\n') c = ' ';
  return out;
}

std::string surface_phrase(const SurfaceRef& s) {
  std::string out = fmt::format("a {} surface", s.kind_tag);
  if (!s.title.empty()) fmt::format_to(std::back_inserter(out), " \"{}\"", s.title);
  if (s.path) fmt::format_to(std::back_inserter(out), " (file {})", *s.path);
  if (s.locator) fmt::format_to(std::back_inserter(out), " ({})", *s.locator);
  if (s.artifact)
    fmt::format_to(std::back_inserter(out), " [artifact {}]", s.artifact->short_form());
  return out;
}

std::string selection_phrase(const Selection& s) {
  std::vector<std::string> items;
  for (auto& [name, text] : s.named()) items.push_back(fmt::format("{} {}", name, text));
  if (s.line) items.push_back(fmt::format("line {}", *s.line));
  if (s.text) items.push_back(fmt::format("selected \"{}\"", selected_excerpt(*s.text)));
  return fmt::format("selection: {}", fmt::join(items, ", "));
}

}  // namespace

VOK_JSON_CODEC_FROM(SurfaceRef, kSurfaceRef)
VOK_JSON_CODEC_FROM(Focus, kFocus)

// Selection is written and read by hand: its marks are members of its own object, which a
// field table cannot express (the table skips the keys it does not know).
json::Status json_write(json::Writer& w, const Selection& v) {
  VOK_TRY(w.begin_object());
  if (v.text) {
    VOK_TRY(w.key("text"));
    VOK_TRY(w.string(*v.text));
  }
  if (v.line) {
    VOK_TRY(w.key("line"));
    VOK_TRY(w.u64(*v.line));
  }
  for (const auto& [name, value] : v.marks) {
    VOK_TRY(w.key(name));
    VOK_TRY(w.value(*value));
  }
  return w.end_object();
}

// Every key is known here (any other than "text" and "line" is a mark), so a key met twice
// is always refused; from JSON text this is the only place a repeated mark shows.
json::Status json_read(const json::In& in, Selection& out) {
  if (in.kind() != json::Kind::object)
    return std::unexpected(json::invalid_type(in, "struct Selection"));
  Selection sel;
  bool seen_text = false;
  bool seen_line = false;
  VOK_TRY(in.each([&](const json::In& member) -> json::Status {
    const std::string_view key = member.key();
    if (key == "text") {
      if (std::exchange(seen_text, true)) return std::unexpected(json::duplicate_field(key));
      return json::read(member, sel.text);
    }
    if (key == "line") {
      if (std::exchange(seen_line, true)) return std::unexpected(json::duplicate_field(key));
      return json::read(member, sel.line);
    }
    auto [it, inserted] = sel.marks.try_emplace(std::string(key));
    if (!inserted) return std::unexpected(json::duplicate_field(key));
    return json::read(member, it->second);
  }));
  out = std::move(sel);
  return {};
}

std::optional<std::string> Selection::mark(std::string_view name) const {
  const auto it = marks.find(name);
  if (it == marks.end() || it->second->is_null()) return std::nullopt;
  if (it->second->is_string()) return it->second->get<std::string>();
  return json::dump(*it->second);
}

std::vector<std::pair<std::string, std::string>> Selection::named() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : marks)
    if (auto text = mark(name)) out.emplace_back(name, std::move(*text));
  return out;
}

bool Focus::is_empty() const {
  return !surface && (!selection || selection_is_empty(*selection));
}

std::optional<std::string> Focus::digest() const {
  if (is_empty()) return std::nullopt;
  std::vector<std::string> parts;
  if (surface) parts.push_back(surface_phrase(*surface));
  if (selection && !selection_is_empty(*selection)) parts.push_back(selection_phrase(*selection));
  return fmt::format("The user is currently viewing {}.", fmt::join(parts, "; "));
}

}  // namespace vok_core::surface
