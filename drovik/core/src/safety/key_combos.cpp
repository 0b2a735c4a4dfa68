// The canonical form of key combinations and the refusal of blocked ones.
#include "drovik_core/safety/key_combos.hpp"

#include <algorithm>

#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"

namespace drovik_core::safety {

namespace {

std::string_view modifier_token(Modifier m) {
  switch (m) {
    case Modifier::cmd:
      return "cmd";
    case Modifier::ctrl:
      return "ctrl";
    case Modifier::alt:
      return "alt";
    case Modifier::shift:
      return "shift";
  }
  return "cmd";
}

std::optional<std::string_view> modifier_name(std::string_view piece) {
  if (piece == "cmd" || piece == "command") return "cmd";
  if (piece == "ctrl" || piece == "control") return "ctrl";
  if (piece == "alt" || piece == "option") return "alt";
  if (piece == "shift") return "shift";
  return std::nullopt;
}

std::string key_alias(std::string key) {
  if (key == "escape") return "esc";
  if (key == "enter") return "return";
  if (key == "backspace") return "delete";
  return key;
}

bool matches(const CanonicalCombo& combo, const CanonicalCombo& entry) {
  if (entry.key.empty() || combo.key != entry.key) return false;
  return std::ranges::all_of(entry.modifiers, [&](const std::string& m) {
    return std::ranges::binary_search(combo.modifiers, m);
  });
}

}  // namespace

CanonicalCombo canonical_parts(std::string_view text) {
  const std::string lower = vok_core::text::to_lower(text);
  CanonicalCombo out;
  std::string_view rest = lower;
  while (true) {
    const std::size_t plus = rest.find('+');
    const std::string_view piece = rest.substr(0, plus);
    if (const auto m = modifier_name(piece))
      out.modifiers.emplace_back(*m);
    else
      out.key = key_alias(std::string(piece));
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  std::ranges::sort(out.modifiers);
  const auto [first, last] = std::ranges::unique(out.modifiers);
  out.modifiers.erase(first, last);
  return out;
}

std::string combo_text(const KeyCombo& combo) {
  std::string text;
  for (const Modifier m : combo.modifiers) {
    text += modifier_token(m);
    text += '+';
  }
  text += combo.key;
  return text;
}

std::optional<std::string_view> blocked_entry(const KeyCombo& combo,
                                              std::span<const std::string_view> blocked) {
  const CanonicalCombo asked = canonical_parts(combo_text(combo));
  for (const std::string_view entry : blocked)
    if (matches(asked, canonical_parts(entry))) return entry;
  return std::nullopt;
}

AdapterError blocked_combo_error(const KeyCombo& combo) {
  const std::string text = combo_text(combo);
  return AdapterError(ErrorCode::policy_denied, "Key combination '" + text + "' is blocked")
      .with_suggestion(
          "Session key combinations (quit, log out, force quit, lock the screen) are never sent")
      .with_details(json::Value{{"kind", "blocked_key_combination"},
                                {"combination", text},
                                {"physical_delivery_started", false},
                                {"retryable", false}})
      .with_delivery(DeliveryDisposition::not_delivered);
}

}  // namespace drovik_core::safety
