// The CAD window handlers and the cad skill (handlers.hpp).
#include "vok_cad/handlers.hpp"

#include <nlohmann/json.hpp>

#include "vok_host/setup.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_sdk/vok.hpp"

namespace vok_cad {

namespace {

constexpr std::string_view kSkill = R"md(---
name: cad
description: Create and revise parametric solid models with source, STEP, a 3D preview and measured dimensions.
---
# Parametric CAD

## Setup

- Use `cad.build` for parametric solid geometry. If it reports that CAD is not prepared,
  request `cad.prepare` once. That setup always requires the person's approval.
- Do not install CAD through Run code, the terminal or a project command, and do not request
  setup just to view an existing model.

## Inputs

- Read the current source (`.py` of the latest revision) before a revision and keep unrelated
  parameters unchanged.
- Pass a short `name` (letters, digits, hyphens, underscores) and complete Python `code`. The
  code runs under FreeCAD's Python (`import Part`, `import FreeCAD`) and defines two names:
  `parameters`, finite named numeric dimensions in mm (a dictionary of 1 to 32 entries), and
  `result`, one FreeCAD Part shape (a `Part.Shape` such as a solid or a compound of solids).
- The capability validates and exports the result itself: do not write exports, install
  packages, use the network, start programs or access absolute paths. The code runs in a
  sandbox without network whose only writable folder is its own.
- Example, a bracket of two joined plates with two holes in the top face:

```python
import FreeCAD
import Part

parameters = {"width": 40, "depth": 30, "height": 25, "wall": 4, "hole": 5}
w, d, h, t, hole = (parameters[k] for k in ("width", "depth", "height", "wall", "hole"))
base = Part.makeBox(w, d, t)
upright = Part.makeBox(w, t, h)
shape = base.fuse(upright)
for x in (w / 4, 3 * w / 4):
    shape = shape.cut(Part.makeCylinder(hole / 2, t, FreeCAD.Vector(x, d * 0.6, 0)))
result = shape.removeSplitter()
```

  For it pass `expected_bounds` [40, 30, 25]. The trusted export step compares the measured
  bounds of the solid with the request within 0.01 mm. Give expected bounds only when the task
  specifies the overall dimensions; never invent them for an irregular shape.

## Results

- Every successful build returns a new revision with an editable `.py`, an exchange `.step`,
  a preview `.stl` and a measured `.json` (bounds, solids, volume, parameters). Open the
  returned preview path and check the measured bounds and parameters before reporting
  success.
- A failed build leaves the previous revision intact. To revise, read the `.py`, change the
  requested parameter and build again with the same name; never delete the previous revision
  as part of a build.

## Limits of use

- Generated geometry is not certified for manufacturing, loads, code compliance or safety.
  Require professional review where safety depends on it. Do not send models to machines or
  claim finite-element validation, toolpaths or manufacturing certification.

# Architecture exercise sheets

- Dimensioned floor plans, sections and elevations (`cad.draw`) are not offered by this
  build yet. Do not construct drawings independently or guess dimensions from an STL preview;
  tell the person that the sheets are not available here.
)md";

vok_host::HandlerResult fail(const Error& error) {
  return std::unexpected(vok_core::GeneralError(error.message()));
}

}  // namespace

std::string_view skill() {
  return kSkill;
}

vok_host::Handlers handlers(std::shared_ptr<Cad> cad) {
  vok_host::Handlers out;
  out["reduzuv.cad_state"] =
      vok_host::WindowHandler([cad](const vok_host::WindowHandlerCtx& ctx, nlohmann::ordered_json,
                                    const vok_os::sync::CancelToken&) -> vok_host::HandlerResult {
        cad->attach(ctx.feed);
        return cad->state();
      });
  out["reduzuv.cad_remove"] = vok_host::WindowHandler(
      [cad](const vok_host::WindowHandlerCtx&, nlohmann::ordered_json params,
            const vok_os::sync::CancelToken& cancel) -> vok_host::HandlerResult {
        auto approved = params.is_object() ? params.find("approved") : params.end();
        if (!params.is_object() || approved == params.end() || !approved->is_boolean() ||
            !approved->get<bool>())
          return std::unexpected(
              vok_core::GeneralError("Choose Remove in Storage to remove CAD setup"));
        auto removed = cad->remove(cancel);
        if (!removed) return fail(removed.error());
        return std::move(*removed);
      });
  return out;
}

Result<void> register_skill(vok_sdk::Vok& vok, const Cad& cad) {
  auto store = VOK_TRY(storage::Directory::root(cad.store(), true));
  auto skills = VOK_TRY(store.child("cad-skills", true));
  auto folder = VOK_TRY(skills.child("cad", true));
  VOK_TRY(folder.write("SKILL.md", kSkill));
  vok.engine_mut().add_skill_dir(skills.path());
  return {};
}

}  // namespace vok_cad
