// Name and description resolution over the seven sources.
#include "drovik_core/tree/accname.hpp"

#include "vok_core/text/unicode.hpp"

namespace drovik_core {

bool is_blank(std::string_view text) {
  return vok_core::text::trim_white_space(text).empty();
}
bool is_blank(const std::optional<std::string>& text) {
  return !text || is_blank(*text);
}

namespace accname {

namespace {

struct Candidate {
  const std::optional<std::string>* text;
  NameSourceState state;
};

bool known_state(NameSourceState s) {
  return s == NameSourceState::read || s == NameSourceState::incomplete ||
         s == NameSourceState::not_applicable;
}

}  // namespace

LocatorField<std::string> resolve_name(const NameEvidence& e, const NameSourceStates& s) {
  const Candidate order[] = {{&e.label, s.label},
                             {&e.title_element, s.title_element},
                             {&e.title, s.title},
                             {&e.value, s.value},
                             {&e.description, s.description},
                             {&e.child_labels, s.child_labels},
                             {&e.placeholder, s.placeholder}};
  bool uncertain = false;
  for (const Candidate& c : order) {
    if (!known_state(c.state)) break;
    if (c.state == NameSourceState::not_applicable) continue;
    if (c.state == NameSourceState::incomplete) uncertain = true;
    if (!is_blank(*c.text)) {
      if (uncertain) return LocatorField<std::string>::not_read();
      return LocatorField<std::string>::of(**c.text);
    }
  }
  return uncertain ? LocatorField<std::string>::not_read() : LocatorField<std::string>::absent();
}

LocatorField<std::string> resolve_description(const NameEvidence& e, const NameSourceStates& s) {
  using F = LocatorField<std::string>;
  if (s.description == NameSourceState::not_applicable) return F::absent();
  const Candidate higher[] = {{&e.label, s.label},
                              {&e.title_element, s.title_element},
                              {&e.title, s.title},
                              {&e.value, s.value}};
  bool named = false;
  bool pending = false;
  for (const Candidate& c : higher) {
    if (c.state != NameSourceState::not_applicable && !is_blank(*c.text)) named = true;
    if (c.state == NameSourceState::incomplete) pending = true;
  }
  const bool incomplete = s.description == NameSourceState::incomplete;
  if (!is_blank(e.description)) {
    if (named) return incomplete ? F::not_read() : F::of(*e.description);
    return pending ? F::not_read() : F::absent();
  }
  if (named) return incomplete ? F::not_read() : F::absent();
  return incomplete && pending ? F::not_read() : F::absent();
}

}  // namespace accname

}  // namespace drovik_core
