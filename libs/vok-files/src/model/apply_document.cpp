// Document edits (blocks by number from the end backwards, layout, find and replace) and
// find-and-replace on plain text.
#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "model/text_util.hpp"
#include "vok_files/model/apply.hpp"
#include "vok_files/model/markdown.hpp"
#include "vok_files/model/rules.hpp"

namespace vok_files::model {

namespace {

Error no_block(std::uint64_t number, std::size_t count) {
  return Error::input(
      fmt::format("there is no block {}; the document has blocks 1 to {}", number, count));
}

// Shortest decimal text of a range end: 0.5, 4, 144, -2.
std::string shortest(double x) {
  return plain_number(x);
}

// Both ends belong to the range; `name` is how the error message calls the value.
struct Limit {
  std::string_view name;
  double low, high;
};

// An absent value passes, since the edit does not touch that setting. Line spacing 4 is accepted,
// while 4.1 gives "line spacing must be from 0.5 to 4".
Status check(const std::optional<double>& value, const Limit& limit) {
  if (!value) return {};
  if (std::isfinite(*value) && *value >= limit.low && *value <= limit.high) return {};
  return std::unexpected(Error::input(fmt::format("{} must be from {} to {}", limit.name,
                                                  shortest(limit.low), shortest(limit.high))));
}

constexpr Limit kLine{"line spacing", 0.5, 4};
constexpr Limit kBefore{"paragraph before", 0, 144};
constexpr Limit kAfter{"paragraph after", 0, 144};
// The one range that goes below zero, so characters can also be set closer together.
constexpr Limit kCharacter{"character spacing", -2, 20};
constexpr Limit kTop{"top margin", 0, 6};
constexpr Limit kRight{"right margin", 0, 6};
constexpr Limit kBottom{"bottom margin", 0, 6};
constexpr Limit kLeft{"left margin", 0, 6};

// Every value is checked before the first one is stored, so a refused layout edit leaves the
// document's layout as it was. A new setting needs its check in the upper half and its assignment
// in the lower half.
Status layout(Document& d, const Edit::Layout& e) {
  VOK_TRY(check(e.line_spacing, kLine));
  VOK_TRY(check(e.paragraph_before, kBefore));
  VOK_TRY(check(e.paragraph_after, kAfter));
  VOK_TRY(check(e.character_spacing, kCharacter));
  VOK_TRY(check(e.margin_top, kTop));
  VOK_TRY(check(e.margin_right, kRight));
  VOK_TRY(check(e.margin_bottom, kBottom));
  VOK_TRY(check(e.margin_left, kLeft));
  if (e.section_margins)
    for (const auto& s : *e.section_margins) {
      VOK_TRY(check(s.top, kTop));
      VOK_TRY(check(s.right, kRight));
      VOK_TRY(check(s.bottom, kBottom));
      VOK_TRY(check(s.left, kLeft));
    }
  if (e.line_spacing) d.line_spacing = *e.line_spacing;
  if (e.paragraph_before) d.paragraph_before = *e.paragraph_before;
  if (e.paragraph_after) d.paragraph_after = *e.paragraph_after;
  if (e.character_spacing) d.character_spacing = *e.character_spacing;
  if (e.margin_top) d.margin_top = e.margin_top;
  if (e.margin_right) d.margin_right = e.margin_right;
  if (e.margin_bottom) d.margin_bottom = e.margin_bottom;
  if (e.margin_left) d.margin_left = e.margin_left;
  if (e.section_margins) {
    // This comes after the single margins above and overrides them when one edit gives both. Each
    // document margin becomes the value its sections share: tops of 1 and 1 give 1, lefts of 1 and
    // 1.5 give none. An empty list leaves all four at none.
    d.section_margins = *e.section_margins;
    const auto& s = d.section_margins;
    const auto side = [&](double SectionMargins::*field) -> std::optional<double> {
      if (s.empty()) return std::nullopt;
      const double first = s.front().*field;
      // Margins closer than 0.0001 count as the same, so tiny rounding differences do not make a
      // shared margin look mixed.
      for (const auto& m : s)
        if (!(std::fabs(m.*field - first) < 0.0001)) return std::nullopt;
      return first;
    };
    d.margin_top = side(&SectionMargins::top);
    d.margin_right = side(&SectionMargins::right);
    d.margin_bottom = side(&SectionMargins::bottom);
    d.margin_left = side(&SectionMargins::left);
  }
  return {};
}

// Replaces in the text of the blocks and in their table cells. Each text is searched on its own,
// so a phrase that runs from one block or cell into the next is not found. No match at all is an
// error, not a silent success.
Status find_in_document(Document& d, const Edit::Find& e) {
  if (e.find.empty()) return std::unexpected(Error::input("`find` is empty"));
  bool found = false;
  for (auto& block : d.blocks) {
    // The call has to stand left of `||`: with `found` first, the replacing would stop after the
    // first match.
    found = detail::replace_every(block.text, e.find, e.replace) > 0 || found;
    for (auto& row : block.rows)
      for (auto& cell : row) found = detail::replace_every(cell, e.find, e.replace) > 0 || found;
  }
  if (!found)
    return std::unexpected(
        Error::input(fmt::format("the document does not contain \"{}\"", e.find)));
  return {};
}

// A block edit with the number it applies to. `edit` points into the caller's list, which must
// stay unchanged while the edits are applied.
struct Placed {
  std::uint64_t number;
  int order;  // 0 insertion, 1 replacement or deletion
  const Edit* edit;
};

}  // namespace

// Block numbers in the edits mean the blocks as they were at the start. The first pass checks the
// numbers and the edit types and changes nothing; then block edits run from the end backwards, and
// layout and find edits follow.
Status apply_document(Document& document, const std::vector<Edit>& edits) {
  std::vector<Placed> placed;
  const std::size_t count = document.blocks.size();
  for (const auto& edit : edits) {
    if (const auto* e = edit.get<Edit::Block>()) {
      if (e->number < 1 || e->number > count) return std::unexpected(no_block(e->number, count));
      placed.push_back({e->number, 1, &edit});
    } else if (const auto* e = edit.get<Edit::Delete>()) {
      if (e->number < 1 || e->number > count) return std::unexpected(no_block(e->number, count));
      placed.push_back({e->number, 1, &edit});
    } else if (const auto* e = edit.get<Edit::After>()) {
      // Number 0 is allowed here, unlike for the other two edits: it inserts before the first
      // block.
      if (e->number > count) return std::unexpected(no_block(e->number, count));
      placed.push_back({e->number, 0, &edit});
    } else if (!edit.is<Edit::Layout>() && !edit.is<Edit::Find>()) {
      return std::unexpected(wrong(Kind::Document, edit));
    }
  }
  // From the highest number down, an edit moves only blocks already dealt with. At the same number
  // the insertion goes first: text after block 3 goes in at index 3 and leaves block 3 at index 2,
  // whereas a replacement of two blocks made first would be split by it.
  std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
    if (a.number != b.number) return a.number > b.number;
    return a.order < b.order;
  });
  std::set<std::uint64_t> changed;
  for (const auto& p : placed) {
    if (const auto* e = p.edit->get<Edit::After>()) {
      auto blocks = parse_markdown(e->text);
      document.blocks.insert(document.blocks.begin() + static_cast<std::ptrdiff_t>(p.number),
                             std::make_move_iterator(blocks.begin()),
                             std::make_move_iterator(blocks.end()));
      continue;
    }
    // A replacement and a deletion of the same block also clash. Insertions have left the loop
    // above, so they may share a number with a change.
    if (!changed.insert(p.number).second)
      return std::unexpected(Error::input(fmt::format("block {} is changed twice", p.number)));
    const auto* block = p.edit->get<Edit::Block>();
    // A deletion takes the same path as a replacement, only with empty text.
    auto blocks = parse_markdown(block ? std::string_view(block->text) : std::string_view());
    const auto at = document.blocks.begin() + static_cast<std::ptrdiff_t>(p.number - 1);
    // The first new block takes over the old one's `origin`. It has to be read now, because
    // `erase` destroys the block and makes `at` invalid.
    if (!blocks.empty()) blocks.front().origin = at->origin;
    const auto next = document.blocks.erase(at);
    document.blocks.insert(next, std::make_move_iterator(blocks.begin()),
                           std::make_move_iterator(blocks.end()));
  }
  // These run in the order given, after all block edits, so a find also sees text that was
  // inserted or replaced by the same call.
  for (const auto& edit : edits) {
    if (const auto* e = edit.get<Edit::Layout>()) VOK_TRY(layout(document, *e));
    if (const auto* e = edit.get<Edit::Find>()) VOK_TRY(find_in_document(document, *e));
  }
  return {};
}

// Each find works on the result of the one before it, so a later edit can match text that an
// earlier one put in. Any other kind of edit is refused.
Status apply_text(std::string& text, const std::vector<Edit>& edits) {
  for (const auto& edit : edits) {
    const auto* e = edit.get<Edit::Find>();
    if (!e) return std::unexpected(wrong(Kind::Text, edit));
    if (e->find.empty()) return std::unexpected(Error::input("`find` is empty"));
    if (detail::replace_every(text, e->find, e->replace) == 0)
      return std::unexpected(
          Error::input(fmt::format("the file does not contain \"{}\"", e->find)));
  }
  return {};
}

}  // namespace vok_files::model
