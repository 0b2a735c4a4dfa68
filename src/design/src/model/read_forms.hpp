// Reading forms the value and record codecs of the model share beyond vok_core's tables: the
// unsigned 8-bit number, and values tagged beside their content (`Sizing`, `ColorValue`,
// `OverrideValue`), whose content may be absent for some variants, which vok_core's adjacent
// codec does not allow.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "vok_core/json/record.hpp"

namespace vok_design::model::detail {

// An unsigned 8-bit integer ("u8" in the reader's messages), for a style slot's index.
struct U8 {
  static vok_core::json::Status write(vok_core::json::Writer& w, std::uint8_t v) {
    return w.u64(v);
  }
  static vok_core::json::Status read(const vok_core::json::In& in, std::uint8_t& out) {
    namespace json = vok_core::json;
    if (in.kind() == json::Kind::u64) {
      if (in.node().num.u > std::numeric_limits<std::uint8_t>::max())
        return std::unexpected(json::invalid_value(json::describe(in), "u8"));
      out = static_cast<std::uint8_t>(in.node().num.u);
      return {};
    }
    if (in.kind() == json::Kind::i64)
      return std::unexpected(json::invalid_value(json::describe(in), "u8"));
    return std::unexpected(json::invalid_type(in, "u8"));
  }
};

// A unit value that only null stands for: where the shared rule (`read_unit`) also takes {} in
// buffered content, a value named beside an absent content does not.
inline vok_core::json::Status read_null_unit(const vok_core::json::In& in) {
  namespace json = vok_core::json;
  if (in.kind() == json::Kind::null) return {};
  return std::unexpected(json::invalid_type(in, "unit"));
}

// What a value tagged beside its content accepts besides a tag given as its name.
struct AdjacentForms {
  // The array form [tag, content], its tag a name or, in buffered content, the variant's
  // position; and in the object form the tag as a one-member object {"name": null}.
  bool loose = false;
  // In buffered content that one-member tag may also be {"name": {}}.
  bool empty_unit_in_content = false;
  // A content met before the tag is read as buffered content whatever the enclosing value's
  // mode; otherwise in that mode, as a content met after the tag.
  bool held_as_content = false;
};

// The variant named by a tag: its name, where `unit_objects` also a one-member object
// {"name": null} (where `empty_unit` and in buffered content also {"name": {}}), or, where
// `by_position`, the variant's position in declared order. Any other tag fails as a wrong type.
inline vok_core::json::Result<std::size_t> adjacent_tag(const vok_core::json::In& tag,
                                                        std::span<const std::string_view> names,
                                                        bool by_position, bool unit_objects,
                                                        bool empty_unit) {
  namespace json = vok_core::json;
  const auto lookup = [&](std::string_view text) -> json::Result<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == text) return i;
    return std::unexpected(json::unknown_variant(text, names));
  };
  switch (tag.kind()) {
    case json::Kind::string:
      return lookup(tag.str());
    case json::Kind::object: {
      if (!unit_objects) return std::unexpected(json::invalid_type(tag, "variant identifier"));
      if (tag.count() != 1)
        return std::unexpected(json::invalid_value("map", "map with a single key"));
      const json::In member = tag.at(tag.node().first);
      const std::size_t which = VOK_TRY(lookup(member.key()));
      VOK_TRY(empty_unit ? json::read_unit(member) : read_null_unit(member));
      return which;
    }
    case json::Kind::u64:
      if (by_position) {
        if (tag.node().num.u < names.size()) return static_cast<std::size_t>(tag.node().num.u);
        return std::unexpected(json::invalid_value(
            json::describe(tag), "variant index 0 <= i < " + std::to_string(names.size())));
      }
      [[fallthrough]];
    default:
      return std::unexpected(json::invalid_type(tag, "variant identifier"));
  }
}

// Reads a value whose tag (`kind`) and content (`value`) stand beside each other. Keys other
// than the two are skipped; a content met before the tag is held and read once the tag is
// known. `content(which, in)` reads the content of variant `which` (`in` is null when the
// object has none; the variant decides whether that is a missing field). The loose forms are
// those `forms` names (the node's values take them); without them the tag is a string.
template <class Content>
vok_core::json::Status read_adjacent(const vok_core::json::In& in, std::string_view expecting,
                                     std::span<const std::string_view> names, AdjacentForms forms,
                                     Content&& content) {
  namespace json = vok_core::json;
  constexpr std::size_t none = static_cast<std::size_t>(-1);
  if (in.kind() == json::Kind::object) {
    std::size_t which = none;
    bool content_seen = false;
    std::uint32_t held = 0;
    VOK_TRY(in.each([&](const json::In& member) -> json::Status {
      if (member.key() == "kind") {
        if (which != none) return std::unexpected(json::duplicate_field("kind"));
        which =
            VOK_TRY(adjacent_tag(member, names, false, forms.loose, forms.empty_unit_in_content));
        if (held != 0) {
          const json::In kept =
              forms.held_as_content ? in.at(held).with_mode(json::Mode::content) : in.at(held);
          return content(which, &kept);
        }
        return {};
      }
      if (member.key() == "value") {
        if (content_seen) return std::unexpected(json::duplicate_field("value"));
        content_seen = true;
        if (which != none) return content(which, &member);
        held = member.index();
      }
      return {};
    }));
    if (which == none) return std::unexpected(json::missing_field("kind"));
    if (!content_seen) return content(which, nullptr);
    return {};
  }
  if (in.kind() == json::Kind::array && forms.loose) {
    if (in.count() == 0) return std::unexpected(json::invalid_length(0, expecting));
    const json::In tag = in.at(in.node().first);
    const std::size_t which =
        VOK_TRY(adjacent_tag(tag, names, in.mode() == json::Mode::content, false, false));
    if (in.count() == 1) return std::unexpected(json::invalid_length(1, expecting));
    const json::In second = in.at(tag.node().next);
    VOK_TRY(content(which, &second));
    if (in.count() > 2) return std::unexpected(json::overlong(in.mode(), in.count(), 2));
    return {};
  }
  return std::unexpected(json::invalid_type(in, expecting));
}

// The policies of the design records: undeclared keys refused, with or without the array form.
inline constexpr vok_core::json::Policy kClosed{.refuse_unknown_keys = true};
inline constexpr vok_core::json::Policy kClosedObject{.refuse_unknown_keys = true,
                                                      .accept_array_form = false};
inline constexpr vok_core::json::Policy kOpenObject{.accept_array_form = false};

}  // namespace vok_design::model::detail
