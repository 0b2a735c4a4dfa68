// The CAD window handlers and the cad skill (handlers.hpp).
#include "vok_cad/handlers.hpp"

#include <nlohmann/json.hpp>

#include "vok_host/setup.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/engine/registrar.hpp"
#include "vok_sdk/vok.hpp"

namespace vok_cad {

namespace {

// Connects the CAD state object to the application window and to the agent engine. One window
// handler reports the state and routes later state events to the window that asked; the other
// removes the setup once approval is given. The long text is the skill that agents read:
// register_skill writes it to disk inside the CAD store and hands its parent folder to the engine.
// It states input shapes, units and limits in prose, so a change to the build or drawing rules
// needs a matching change here.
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

- Use `cad.draw` for printable dimensioned floor plans, sections and elevations, with the same
  approved CAD setup. Do not construct drawings independently or guess dimensions from an STL
  preview. Start from the exercise brief, ask for missing design dimensions and keep the
  student's specified dimensions.
- Inputs: `name` and `building`, a version 1 object with all geometric values in millimetres:

```json
{"version": 1, "width": 8000, "depth": 6000, "wall_thickness": 200, "wall_height": 2800,
 "slab_thickness": 150, "roof_thickness": 150,
 "partitions": [{"id": "p1", "start": [4000, 200], "end": [4000, 5800], "thickness": 100}],
 "openings": [{"wall": "south", "offset": 1000, "width": 900, "height": 2100, "sill": 0, "kind": "door"},
              {"wall": "north", "offset": 2000, "width": 1200, "height": 1200, "sill": 900, "kind": "window"},
              {"wall": "p1", "offset": 1000, "width": 800, "height": 2000, "sill": 0, "kind": "door"}],
 "rooms": [{"label": "Living", "at": [2000, 3000]}, {"label": "Kitchen", "at": [6000, 3000]}],
 "sections": [{"name": "A", "axis": "x", "position": 2500}, {"name": "B", "axis": "y", "position": 3500}],
 "sheet": {"paper": "A3", "scale": 50, "title": "House exercise", "author": "Student"}}
```

| field | meaning |
|---|---|
| `width`, `depth` | outside faces; origin at the south-west outside corner, +x east, +y north |
| `wall_height` | finished floor z = 0 to the underside of the flat roof; the floor slab lies below zero |
| perimeter walls | ids `south`, `north`, `west`, `east`; `wall_thickness` lies inside the outside faces |
| `partitions` | 0 to 28 axis-aligned centre lines between inside faces, endpoints normalised west to east or south to north, unique simple ids |
| opening `offset` | from the west outside edge on north and south walls, from the south outside edge on west and east walls, from the normalised lower endpoint on partitions |
| opening size | clear `width` and `height`, `sill` from the finished floor; a `door` needs sill 0; openings stay clear of wall junctions and ends |
| `rooms` | up to 20 labels at interior points; labels define no walls or areas |
| `sections` | 1 to 4 cuts, unique upper-case names of 1 or 2 letters; an `x` cut at fixed x shows y increasing, a `y` cut at fixed y shows x increasing |
| `sheet` | landscape A4 or A3, scale denominator 50, 100 or 200, a one-line title of up to 80 characters, an author of up to 60 |

- Scope: one storey, rectangular perimeter, uniform wall height, straight orthogonal partitions
  and flat slab roofs. The plan cuts at +1200 mm; sections show cut solids and voids only;
  elevations show only the corresponding opaque facade (south x increasing, north x
  decreasing, east y increasing, west y decreasing). No perspective, stairs, sloped roofs,
  curved walls or multiple storeys.
- Results: each revision publishes an editable `<name>.json`, a vector `<name>.pdf` and
  `<name>.checks.json`. Open the PDF returned as `preview` and inspect the sheets and checks
  before claiming success. One view per page, dimensions in mm; print at "Actual size / 100%",
  not Fit; the scale bar is the physical print check.
- Dimensioning: overall dimensions on outside faces; opening chains with clear widths and the
  wall lengths between; partition chains with locations, lengths and thicknesses; interior
  opening widths beside their partition; section and elevation heights from the same opening
  and slab data. Dimensions are derived, never supplied. Door leaves are schematic, perimeter
  doors swinging inward, partition doors toward the positive perpendicular axis.
- Revisions and refusals: read the previous JSON, change only the requested fields and draw
  again with the same name; previous files stay intact. Unknown fields, invalid geometry,
  unsupported text, overlapping annotations and sheets too small at the requested scale are
  refused: correct the input or choose another paper or scale, never silently change a
  requested print scale. These are university concept exercises, not construction, structural
  or compliance drawings.
)md";

// Carries over the message alone, so the window shows the same text that Cad produced.
vok_host::HandlerResult fail(const Error& error) {
  return std::unexpected(vok_core::GeneralError(error.message()));
}

}  // namespace

// The view points at a constant with static lifetime, so callers may keep it without copying the
// text.
std::string_view skill() {
  return kSkill;
}

// Both lambdas copy the shared pointer, so the Cad object lives as long as the returned map or a
// copy of either handler, even after the caller drops its own pointer.
vok_host::Handlers handlers(std::shared_ptr<Cad> cad) {
  vok_host::Handlers out;
  out["reduzuv.cad_state"] =
      vok_host::WindowHandler([cad](const vok_host::WindowHandlerCtx& ctx, nlohmann::ordered_json,
                                    const vok_os::sync::CancelToken&) -> vok_host::HandlerResult {
        // Attached before the state is read, so a change between the two steps reaches the window
        // as an event instead of being missed. Attaching replaces the earlier emitter, so events
        // follow the latest caller.
        cad->attach(ctx.feed);
        // A missing or unusable environment is an ordinary answer with ready false, not an error,
        // which lets a window ask before any setup has happened.
        return cad->state();
      });
  // Cad::remove does not wait its turn: while a build or a setup in this process holds the lease,
  // the window gets "CAD is in use. Try again when it finishes" and nothing is removed.
  out["reduzuv.cad_remove"] = vok_host::WindowHandler(
      [cad](const vok_host::WindowHandlerCtx&, nlohmann::ordered_json params,
            const vok_os::sync::CancelToken& cancel) -> vok_host::HandlerResult {
        auto approved = params.is_object() ? params.find("approved") : params.end();
        // Only the JSON boolean true counts as approval: {"approved": true} passes, while
        // {"approved": 1}, {"approved": "true"}, {} and null are refused before anything is
        // touched. The order of the tests matters, since the iterator may be read only once it is
        // known not to be the end, and get<bool>() throws on a value of another type.
        if (!params.is_object() || approved == params.end() || !approved->is_boolean() ||
            !approved->get<bool>())
          return std::unexpected(
              vok_core::GeneralError("Choose Remove in Storage to remove CAD setup"));
        // Runs to its end within this call, with progress sent as events through the attached
        // emitter. The lease has ended by the time it returns, so the last event was sent with
        // busy already cleared.
        auto removed = cad->remove(cancel);
        if (!removed) return fail(removed.error());
        // The value is {"removed": true}, also when there was no setup, because removing a missing
        // folder succeeds.
        return std::move(*removed);
      });
  return out;
}

// Lays out cad-skills/cad/SKILL.md below the store, creating the folders as needed, so agents can
// read the skill, and learn from it to request cad.prepare, before any setup has run. A failure at
// any step returns before the engine is told of the folder.
Result<void> register_skill(vok_sdk::Vok& vok, const Cad& cad) {
  auto store = VOK_TRY(storage::Directory::root(cad.store(), true));
  auto skills = VOK_TRY(store.child("cad-skills", true));
  auto folder = VOK_TRY(skills.child("cad", true));
  // keep() compares first: at an ordinary start the file already matches and nothing is written or
  // synced, while a changed skill text replaces the old file.
  VOK_TRY(folder.keep("SKILL.md", kSkill));
  // The engine gets cad-skills, the parent that holds one folder per skill, not the cad folder
  // itself, and gets it only once SKILL.md is in place.
  vok_runtime::engine::Registrar(vok.engine_mut()).add_skill_dir(skills.path());
  return {};
}

}  // namespace vok_cad
