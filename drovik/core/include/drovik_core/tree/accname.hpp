// An element's accessible name and description, decided from the candidate texts a platform
// exposes and from how completely each was read. The engine never reports a name that a
// source it has not read completely might have overridden: an incomplete higher-ranked
// source makes the name NotRead ("unknown") even when a lower one has text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "drovik_core/tree/field.hpp"

namespace drovik_core {

// The seven candidate sources of a name, in field order.
struct NameEvidence {
  std::optional<std::string> label;
  std::optional<std::string> title_element;
  std::optional<std::string> title;
  std::optional<std::string> value;  // a static text's value
  std::optional<std::string> child_labels;
  std::optional<std::string> placeholder;
  std::optional<std::string> description;
};

// How each source was read, in the same order. Any other byte value ends the name search.
enum class NameSourceState : std::uint8_t { read = 0, incomplete = 1, not_applicable = 2 };

struct NameSourceStates {
  NameSourceState label = NameSourceState::read;
  NameSourceState title_element = NameSourceState::read;
  NameSourceState title = NameSourceState::read;
  NameSourceState value = NameSourceState::not_applicable;
  NameSourceState child_labels = NameSourceState::read;
  NameSourceState placeholder = NameSourceState::read;
  NameSourceState description = NameSourceState::read;
};

namespace accname {

// Precedence: label, title element, title, value, description, child labels, placeholder.
LocatorField<std::string> resolve_name(const NameEvidence& evidence,
                                       const NameSourceStates& states);
// The description, only when it does not already serve as the name.
LocatorField<std::string> resolve_description(const NameEvidence& evidence,
                                              const NameSourceStates& states);

}  // namespace accname

// A text that is empty after trimming Unicode White_Space.
bool is_blank(std::string_view text);
inline bool is_blank(const std::string& text) {
  return is_blank(std::string_view(text));
}
// Absent counts as blank.
bool is_blank(const std::optional<std::string>& text);

}  // namespace drovik_core
