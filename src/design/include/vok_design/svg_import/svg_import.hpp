// Importing a fragment of SVG markup. Only a small strict subset is read: one `svg` root with
// `xmlns`, `width`, `height` and a `viewBox` of "0 0 W H", and under it `rect`, `circle`,
// `ellipse` and `path` elements with their own attributes and a plain hexadecimal fill (or
// "none"). Anything else (groups, transforms, styles, strokes, text, comments, CDATA, entity
// or character references, a DOCTYPE, units) is refused with one message; nothing is skipped,
// approximated or repaired. The markup is tokenised by the component's own strict pull
// reader, which hands over attribute values as the raw bytes between their quotes.
//
// A fragment becomes one group: a container carrying the whole markup and its SHA-256, and
// one shape node per element, under identities derived from a caller's prefix and the digest,
// so the same markup with the same prefix always gives the same operations.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_design/error.hpp"
#include "vok_design/model/document.hpp"
#include "vok_design/model/operation.hpp"

namespace vok_design::svg_import {

struct SvgShape {
  model::Geometry geometry;
  std::optional<std::string> fill;
  model::Shape shape;
  friend bool operator==(const SvgShape&, const SvgShape&) = default;
};

struct SvgFragment {
  std::string sha256;
  std::string text;
  std::vector<SvgShape> shapes;
  double width = 0;
  double height = 0;

  // The group's insert operations (1 + the number of shapes), or "Invalid SVG import identity".
  Result<std::vector<model::Operation>> into_operations(std::string_view parent_id,
                                                        std::uint64_t index,
                                                        std::string_view prefix) &&;
  // The insert command for `d`, proven to apply and to resolve; `d` is not changed.
  Result<model::Command> command_for_document(const model::Document& d, std::string_view command_id,
                                              std::string_view parent_id, std::uint64_t index,
                                              std::string_view prefix) &&;
};

Result<SvgFragment> parse_svg(std::string_view bytes);

// One element tag's attributes by name, the values as written between their quotes.
Result<std::map<std::string, std::string, std::less<>>> attributes(std::string_view tag_attributes);

// A number attribute: missing gives 0 with `may_default`; must be greater than 0 with
// `positive`.
Result<double> number(const std::optional<std::string>& value, bool may_default, bool positive);

}  // namespace vok_design::svg_import
