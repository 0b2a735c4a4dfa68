// What an instance changes inside its component's expansion. An `InstanceOverride` addresses
// one node of the expansion, relative to the instance that carries it (`instance_chain`: the
// nested instance nodes passed through, outermost first; `definition_node_id`: the node in the
// definition reached), and gives one property's new value.
//
// JSON: InstanceOverride {"instance_chain","definition_node_id","value"} (every key required,
// undeclared keys refused, objects only); OverrideValue {"kind":"text"|"asset"|"visible"|
// "style","value":...} with the style content {"slot":StyleSlot,"style_id":"..."}: tag and
// content in either order, other keys skipped (also inside the style content).
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_design/model/style.hpp"

namespace vok_design::model {

struct OverrideValue {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Asset {
    std::string asset_id;
    friend bool operator==(const Asset&, const Asset&) = default;
  };
  struct Visible {
    bool visible = false;
    friend bool operator==(const Visible&, const Visible&) = default;
  };
  struct Style {
    StyleSlot slot;
    std::string style_id;
    friend bool operator==(const Style&, const Style&) = default;
  };
  std::variant<Text, Asset, Visible, Style> value;
  friend bool operator==(const OverrideValue&, const OverrideValue&) = default;
};
VOK_JSON_CODEC(OverrideValue);

// The property an override sets, the key under which one instance may set it once: the text,
// the asset, the visibility, or one style slot (an indexed slot counts per index).
struct OverrideProperty {
  enum class Kind : std::uint8_t { text, asset, visible, style };
  Kind kind = Kind::text;
  StyleSlot slot;  // for style
  friend bool operator==(const OverrideProperty& a, const OverrideProperty& b) {
    return a.kind == b.kind && (a.kind != Kind::style || a.slot == b.slot);
  }
};
OverrideProperty property(const OverrideValue& v);

struct InstanceOverride {
  std::vector<std::string> instance_chain;
  std::string definition_node_id;
  OverrideValue value;
  friend bool operator==(const InstanceOverride&, const InstanceOverride&) = default;
};
VOK_JSON_CODEC(InstanceOverride);

}  // namespace vok_design::model
