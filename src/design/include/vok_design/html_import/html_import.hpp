// Importing a fragment of HTML. Only a small strict subset is read: the groups `p`, `div`,
// `section` and `article` with one attribute, `style` (eight CSS properties with narrow value
// forms), inline `span`s without attributes, text, and comments; every tag is closed
// explicitly. Anything else is refused with one message and never approximated; the
// approximations that remain (merged spans, paragraph margins, flex shrinking, wrapped
// spaces) are announced as warnings. The markup is tokenized by the component's own HTML
// tokenizer and the style attributes by its own CSS tokenizer.
//
// A fragment becomes one root group carrying the whole markup and its SHA-256, and one object
// per element under identities derived from a caller's prefix and the digest, so the same
// markup with the same prefix always gives the same operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_design/error.hpp"
#include "vok_design/model/asset.hpp"
#include "vok_design/model/document.hpp"
#include "vok_design/model/geometry.hpp"
#include "vok_design/model/node.hpp"
#include "vok_design/model/operation.hpp"

namespace vok_design::html_import {

// An imported element's own style (not a shared design style).
struct Style {
  model::Sizing width = model::Sizing::fill();
  model::Sizing height = model::Sizing::hug();
  std::optional<std::string> background;
  std::optional<std::string> color;
  double gap = 0;
  double padding_top = 0;
  double padding_right = 0;
  double padding_bottom = 0;
  double padding_left = 0;
  bool width_set = false;
  bool height_set = false;
  bool row = true;
  bool direction_set = false;
  bool flex = false;
  friend bool operator==(const Style&, const Style&) = default;
};

// One future design object: a group (`container`) or a run of text.
struct Element {
  std::optional<std::size_t> parent;  // position in `elements`; absent at top level
  Style style;
  model::NodeKind kind;
  friend bool operator==(const Element&, const Element&) = default;
};

struct HtmlFragment {
  model::HtmlSource source;           // the whole input and its SHA-256
  std::vector<Element> elements;      // document order, parents before children; 1 to 512
  std::vector<std::string> warnings;  // each once, in byte order; never empty

  // The root group's and the elements' insert operations, or "Invalid HTML import identity".
  Result<std::vector<model::Operation>> into_operations(std::string_view parent_id,
                                                        std::uint64_t index,
                                                        std::string_view prefix) &&;
  // The insert command for `d`, proven to apply and to resolve; `d` is not changed.
  Result<model::Command> command_for_document(const model::Document& d, std::string_view command_id,
                                              std::string_view parent_id, std::uint64_t index,
                                              std::string_view prefix) &&;
};

Result<HtmlFragment> parse_html(std::string_view bytes);

// Reads one `style` attribute's declarations into `style`.
Status read_declarations(std::string_view value, Style& style);

}  // namespace vok_design::html_import
