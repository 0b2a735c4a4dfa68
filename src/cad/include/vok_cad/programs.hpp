// The CAD programs the tool runs in the sandbox under the pinned FreeCAD, each passed to the
// program as text ("-c") and working only on files relative to its stage folder:
//   generation  runs the model's untrusted source.py and leaves generated.step and
//               parameters.json; nothing it claims counts;
//   export      trusted: re-imports generated.step, checks the solid and the parameters
//               against request.json, writes <name>.step, <name>.stl (its 80-byte header
//               replaced by "VOK_CAD_V1 UNITS=mm" and zeros) and the checks record <name>.json
//               {"format": "vok.cad.v1", "units": "mm", "parameters", "bounds", "valid",
//               "solids", "volume", "preview_sha256"};
//   warm-up     proves an environment: the pinned FreeCAD version (its first argument-free
//               line reads it from FreeCAD itself), a 1 x 2 x 3 box exported as STEP and STL,
//               then "CAD ready" on standard output.
//   sheets      the drawing sheets of a building version 1 description (request.json): the
//               floor plan, one to four cut sections and four elevations at a fixed scale,
//               every annotation checked against the paper, written as <name>.pdf with its
//               checks record <name>.checks.json (src/sheets.py, embedded at build time).
// Any failed check raises with its message; FreeCAD then exits 1 with the traceback on
// standard error, which the tool reports after "CAD output not changed: ".
#pragma once

#include <string>
#include <string_view>

namespace vok_cad::programs {

std::string_view generation();
std::string_view exporter();
std::string_view sheets();
// The warm-up check for a FreeCAD of `version` ("0.20.2").
std::string warm(std::string_view version);

}  // namespace vok_cad::programs
