// The geometry of a shape node: a rectangle or an ellipse taking the node's box, or a path of
// SVG path data kept byte for byte. JSON tagged inside the object: {"kind":"rectangle"},
// {"kind":"ellipse"} (keys beside `kind` ignored), {"kind":"path","data":"M0 0L10 10"}
// (undeclared keys refused). The path text is judged by the document check (path_data.hpp).
#pragma once

#include <string>
#include <variant>

#include "vok_core/json/declare.hpp"

namespace vok_design::model {

struct Shape {
  struct Rectangle {
    friend bool operator==(const Rectangle&, const Rectangle&) = default;
  };
  struct Ellipse {
    friend bool operator==(const Ellipse&, const Ellipse&) = default;
  };
  struct Path {
    std::string data;
    friend bool operator==(const Path&, const Path&) = default;
  };
  std::variant<Rectangle, Ellipse, Path> value;
  friend bool operator==(const Shape&, const Shape&) = default;
};
VOK_JSON_CODEC(Shape);

}  // namespace vok_design::model
