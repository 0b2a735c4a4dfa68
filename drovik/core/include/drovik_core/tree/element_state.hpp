// The reported state of one element (its role token, state words, value and three optional
// flags), the state-word test, and `value_matches`: the rule by which a value read back after
// a write is accepted as the requested one.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_core/json/declare.hpp"

namespace drovik_core {

struct ElementState {
  std::string role;
  std::vector<std::string> states;
  std::optional<std::string> value;
  std::optional<bool> enabled;
  std::optional<bool> hidden;
  std::optional<bool> offscreen;

  // The visibility decidable without the element's frame: absent unless `offscreen` is known
  // false; then the negation of `hidden` when known, else whether "hidden" is missing from
  // the state words.
  std::optional<bool> visible_without_bounds() const;

  friend bool operator==(const ElementState&, const ElementState&) = default;
};

// {"role", "states" (left out when empty), "value", "enabled", "hidden", "offscreen" (each
// left out when absent)}.
VOK_JSON_CODEC(ElementState);

// Exact, case-sensitive membership; false for an empty list.
bool has_state(const std::vector<std::string>& states, std::string_view word);

// The normal form of a text: a view of the text itself when it holds no carriage return (no
// copy is made, so the text must outlive it), else a normalised text of its own.
class NormalizedText {
 public:
  explicit NormalizedText(std::string_view unchanged) : view_(unchanged) {}
  explicit NormalizedText(std::string changed) : owned_(std::move(changed)) {}
  std::string_view view() const { return owned_ ? std::string_view(*owned_) : view_; }
  operator std::string_view() const { return view(); }
  const char* data() const { return view().data(); }
  std::size_t size() const { return view().size(); }
  friend bool operator==(const NormalizedText& a, const NormalizedText& b) {
    return a.view() == b.view();
  }

 private:
  std::string_view view_;
  std::optional<std::string> owned_;
};

// CR LF pairs become LF, then lone CRs become LF; a text without CR comes back unchanged, as a
// view of itself.
NormalizedText normalize_text(std::string_view text);

// Whether `observed` (read back from an element of `role`) matches `requested`: equal texts
// or equal normalize_text forms; for the numeric roles ("incrementor", "scrollbar", "slider",
// "handle") also equal 128-bit integers, or floats within 0.000001 below 2^53.
bool value_matches(std::string_view role, std::string_view requested,
                   const std::optional<std::string>& observed);

// The order of two signed 128-bit decimal texts (an optional sign, one or more ASCII
// digits), compared exactly; none when either is not one.
std::optional<std::strong_ordering> compare_integer_texts(std::string_view a, std::string_view b);

}  // namespace drovik_core
