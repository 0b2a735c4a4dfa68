// A node's look: fill, text color, stroke, corner radius, opacity, drop shadows, clipping and
// the shared text style. JSON {"fill","text_color","stroke","radius","opacity","shadows",
// "clip","text_style"}, every key written (an absent optional as null); Stroke {"color",
// "width"}; Shadow {"color","x","y","blur","spread"}. Undeclared keys are refused; the array
// form of the values in key order is read.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_design/model/paint.hpp"

namespace vok_design::model {

struct Stroke {
  ColorValue color;
  double width = 0;
  friend bool operator==(const Stroke&, const Stroke&) = default;
};
VOK_JSON_CODEC(Stroke);

struct Shadow {
  ColorValue color;
  double x = 0;
  double y = 0;
  double blur = 0;
  double spread = 0;
  friend bool operator==(const Shadow&, const Shadow&) = default;
};
VOK_JSON_CODEC(Shadow);

struct Appearance {
  std::optional<Paint> fill;
  std::optional<ColorValue> text_color;
  std::optional<Stroke> stroke;
  double radius = 0;
  double opacity = 1;
  std::vector<Shadow> shadows;
  bool clip = false;
  std::optional<std::string> text_style;
  friend bool operator==(const Appearance&, const Appearance&) = default;
};
VOK_JSON_CODEC(Appearance);

}  // namespace vok_design::model
