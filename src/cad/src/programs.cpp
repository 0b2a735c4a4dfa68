// The CAD programs' texts (programs.hpp). They are part of the environment's readiness
// contract ("warm" in cad.hpp): changing one makes an installed environment read as not ready
// until it is set up again.
#include "vok_cad/programs.hpp"

#include <fmt/format.h>

namespace vok_cad::programs {

namespace {

// Holds three Python programs as text and hands them out through small accessors. The first two
// form a chain joined by files in the working folder: generation runs source.py and leaves
// generated.step and parameters.json, and the exporter reads both together with request.json. The
// exporter then writes the STEP, STL and JSON files that publication checks. The third tests an
// installation and is the only one formatted before use.
constexpr std::string_view kGeneration =
    R"py(# Untrusted generation phase. No claims from this process count as validation.
import json
import Part

names = {"__name__": "__vok_cad_source__"}
with open("source.py", "rb") as source:
    code = source.read()
exec(compile(code, "source.py", "exec"), names)
shape = names.get("result")
if shape is not None and not isinstance(shape, Part.Shape) and hasattr(shape, "Shape"):
    shape = shape.Shape
shape.exportStep("generated.step")
with open("parameters.json", "w") as out:
    json.dump(names.get("parameters"), out, allow_nan=False)
)py";

// Works from the files generation left, not from its Python objects, and measures the shape again.
// Booleans are refused by name because Python counts them as integers. A side of 10.005 passes
// against a requested 10, while 10.02 fails the 0.01 mm tolerance. The 80-byte STL header is
// replaced by a fixed one of equal length before hashing, so preview_sha256 covers the file as
// finally written.
constexpr std::string_view kExport =
    R"py(# Trusted contained export driver. The project is a disposable staging directory.
import hashlib
import json
import math
import MeshPart
import Part

with open("request.json") as f:
    request = json.load(f)
stem = request["name"]
with open("parameters.json") as f:
    parameters = json.load(f)
if not isinstance(parameters, dict) or not 1 <= len(parameters) <= 32:
    raise ValueError("Define parameters as a dictionary of named dimensions in mm")
for key, value in parameters.items():
    if (not isinstance(key, str) or not 1 <= len(key) <= 80 or isinstance(value, bool)
            or not isinstance(value, (int, float)) or not math.isfinite(value)):
        raise ValueError("Parameters must be named finite numbers in mm")
shape = Part.Shape()
shape.read("generated.step")
if shape.isNull() or not shape.isValid() or len(shape.Solids) < 1:
    raise ValueError("The model must contain a valid solid")
box = shape.BoundBox
bounds = [box.XLength, box.YLength, box.ZLength]
if not all(math.isfinite(b) and b > 0 for b in bounds):
    raise ValueError("The model has invalid dimensions")
expected = request.get("expected_bounds")
if expected is not None and any(abs(a - b) > 0.01 for a, b in zip(bounds, expected)):
    raise ValueError("Measured dimensions %s do not match requested dimensions %s mm"
                     % (bounds, expected))
shape.exportStep(stem + ".step")
mesh = MeshPart.meshFromShape(Shape=shape, LinearDeflection=0.05, AngularDeflection=0.1)
mesh.write(stem + ".stl")
with open(stem + ".stl", "rb") as f:
    data = f.read()
if len(data) > 16777216:
    raise ValueError("The preview exceeds 16 MiB; simplify the model")
data = b"VOK_CAD_V1 UNITS=mm".ljust(80, b"\0") + data[80:]
with open(stem + ".stl", "wb") as f:
    f.write(data)
checks = {
    "format": "vok.cad.v1",
    "units": "mm",
    "parameters": parameters,
    "bounds": bounds,
    "valid": True,
    "solids": len(shape.Solids),
    "volume": shape.Volume,
    "preview_sha256": hashlib.sha256(data).hexdigest(),
}
with open(stem + ".json", "w") as f:
    f.write(json.dumps(checks, indent=2, allow_nan=False))
print(json.dumps(checks, separators=(",", ":"), allow_nan=False))
)py";

// This text goes through fmt, so its one pair of braces receives the version and any other literal
// brace would have to be doubled. Version parts 1, 0 and 2 are compared as "1.0.2". The box is
// exported and meshed with the exporter's deflection values, so the modules it needs are exercised
// too.
constexpr std::string_view kWarm = R"py(import FreeCAD
import MeshPart
import Part

version = ".".join(FreeCAD.Version()[:3])
assert version == "{}", "FreeCAD " + version + " is not the pinned build"
box = Part.makeBox(1, 2, 3)
assert box.isValid(), "the warm-up box is not a valid solid"
box.exportStep("warm.step")
MeshPart.meshFromShape(Shape=box, LinearDeflection=0.05, AngularDeflection=0.1).write("warm.stl")
print("CAD ready")
)py";

}  // namespace

std::string_view generation() {
  return kGeneration;
}
std::string_view exporter() {
  return kExport;
}
// fmt::runtime moves the format check to run time, where a malformed text throws.
std::string warm(std::string_view version) {
  return fmt::format(fmt::runtime(kWarm), version);
}

}  // namespace vok_cad::programs
