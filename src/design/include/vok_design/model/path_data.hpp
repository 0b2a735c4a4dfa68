// The path data a shape may carry: SVG 1.1 path data without elliptical arcs, at most 65,536
// bytes and 4,096 segments, beginning with a move-to, every number and every absolute point
// it reaches (reflected control points of smooth curves included) finite, of magnitude at
// most 1,000,000 and not negative zero. The check never repairs; it has no message of its
// own (the document check words a refusal).
#pragma once

#include <string_view>

namespace vok_design::model {

bool valid_path(std::string_view data);

// Whether reading segments from the start, up to the first syntax error, meets an elliptical
// arc: the document check then says "Elliptical arc paths are not supported".
bool path_has_arc(std::string_view data);

}  // namespace vok_design::model
