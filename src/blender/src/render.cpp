// The render job and its driver program (blender.hpp).
//
// The job parses the scene before it takes a lock or looks at the project, runs the pinned
// Blender in the sandbox on a private stage (also Blender's home and temporary folder), and
// trusts nothing Blender claims: it reads back only render.png, scene.glb and editable.blend
// as regular files of at most 64 MiB each, and publishes them with the scene text into a new
// render folder whose exclusive creation keeps two publications apart.
#include "vok_blender/blender.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vok_blender/scene.hpp"
#include "vok_cad/process/call_filter.hpp"
#include "vok_cad/process/run_on.hpp"
#include "vok_cad/process/sandbox.hpp"
#include "vok_os/dirs.hpp"

namespace vok_blender {

namespace {

using vok_cad::storage::Directory;

constexpr std::uint64_t kOutputLimit = 64ull << 20;
// The memory limit, 6442450944 bytes, is 6 GiB. The limit for one file equals kOutputLimit, so
// change the two together, or Blender could write a file that the job then refuses to read.
constexpr vok_cad::process::Limits kLimits{.cpu_seconds = 600,
                                           .memory_bytes = 6442450944ull,
                                           .max_files = 256,
                                           .max_bytes = 256ull << 20,
                                           .max_file_bytes = 64ull << 20};

// Runs inside Blender with the stage as its working folder. It rebuilds the scene from
// driver-request.json, and the file names it writes must match those render() reads. A box starts
// as a cube with corners at -1 and 1, so a dimension of 3 times 3 / 2 gives -1.5 and 1.5. The view
// layer is updated before the world bounds are checked, because matrix_world is stale until then.
// driver-result.json comes last, so its presence shows that saving, rendering and export were all
// passed.
constexpr std::string_view kDriver = R"py(import json
import math
import os

import bpy
import mathutils

if tuple(bpy.app.version) != ({major}, {minor}, {patch}):
    raise RuntimeError("Unexpected managed Blender version")
with open("driver-request.json") as f:
    request = json.load(f)
scene_data = request["scene"]
limits = request["limits"]
here = os.path.abspath(".")

bpy.ops.wm.read_factory_settings(use_empty=True)
scene = bpy.context.scene
scene.unit_settings.system = "METRIC"
scene.unit_settings.scale_length = 1.0
for obj in list(bpy.data.objects):
    bpy.data.objects.remove(obj, do_unlink=True)

materials = []
for i, entry in enumerate(scene_data["materials"]):
    material = bpy.data.materials.new("Material-%d" % i)
    material.use_nodes = True
    shader = material.node_tree.nodes.get("Principled BSDF")
    shader.inputs["Base Color"].default_value = entry["color"]
    shader.inputs["Alpha"].default_value = entry["color"][3]
    shader.inputs["Roughness"].default_value = entry["roughness"]
    shader.inputs["Metallic"].default_value = entry["metallic"]
    material.diffuse_color = entry["color"]
    materials.append(material)

objects = []
for i, entry in enumerate(scene_data["objects"]):
    shape = entry["shape"]
    if shape["type"] == "box":
        bpy.ops.mesh.primitive_cube_add(size=2)
        obj = bpy.context.active_object
        for v in obj.data.vertices:
            v.co.x *= shape["dimensions"][0] / 2
            v.co.y *= shape["dimensions"][1] / 2
            v.co.z *= shape["dimensions"][2] / 2
    elif shape["type"] == "sphere":
        bpy.ops.mesh.primitive_uv_sphere_add(segments=limits["sphere_segments"],
                                             ring_count=limits["sphere_rings"],
                                             radius=shape["radius"])
        obj = bpy.context.active_object
    elif shape["type"] == "cylinder":
        bpy.ops.mesh.primitive_cylinder_add(vertices=limits["cylinder_segments"],
                                            radius=shape["radius"], depth=shape["depth"],
                                            end_fill_type="NGON")
        obj = bpy.context.active_object
    elif shape["type"] == "mesh":
        mesh = bpy.data.meshes.new("Mesh-%d" % i)
        mesh.from_pydata(shape["vertices"], [], shape["triangles"])
        mesh.update()
        obj = bpy.data.objects.new("Object-%d" % i, mesh)
        scene.collection.objects.link(obj)
    else:
        raise RuntimeError("Unsupported validated shape")
    obj.name = "Object-%d" % i
    obj.rotation_mode = "XYZ"
    obj.location = entry["transform"]["position"]
    obj.rotation_euler = entry["transform"]["rotation"]
    obj.scale = entry["transform"]["scale"]
    obj.data.materials.append(materials[entry["material"]])
    objects.append(obj)

bpy.context.view_layer.update()
vertices = 0
triangles = 0
for obj in objects:
    mesh = obj.data
    mesh.calc_loop_triangles()
    vertices += len(mesh.vertices)
    triangles += len(mesh.loop_triangles)
    if vertices > limits["vertices"] or triangles > limits["triangles"]:
        raise RuntimeError("Actual scene exceeds its geometry budget")
    for v in mesh.vertices:
        world = obj.matrix_world @ v.co
        if any(not math.isfinite(c) or abs(c) > limits["world_limit"] for c in world):
            raise RuntimeError("Actual geometry exceeds its world bounds")


def aim(obj, target):
    direction = mathutils.Vector(target) - obj.location
    obj.rotation_euler = direction.to_track_quat("-Z", "Y").to_euler()


camera_data = bpy.data.cameras.new("Camera")
camera_data.lens = scene_data["camera"]["focal_length_mm"]
camera_data.clip_start = limits["clip_start"]
camera_data.clip_end = limits["clip_end"]
camera = bpy.data.objects.new("Camera", camera_data)
scene.collection.objects.link(camera)
camera.location = scene_data["camera"]["position"]
aim(camera, scene_data["camera"]["target"])
scene.camera = camera

for i, entry in enumerate(scene_data["lights"]):
    light = bpy.data.lights.new("Light-%d" % i, entry["type"].upper())
    light.energy = entry["energy"]
    if entry["type"] == "area":
        light.size = entry["size"]
    elif entry["type"] == "point":
        light.shadow_soft_size = entry["size"]
    holder = bpy.data.objects.new("Light-%d" % i, light)
    scene.collection.objects.link(holder)
    holder.location = entry["position"]
    if entry["type"] != "point":
        aim(holder, entry["target"])

render = scene.render
render.engine = "CYCLES"
scene.cycles.device = "CPU"
scene.cycles.samples = scene_data["render"]["samples"]
scene.cycles.use_denoising = False
render.threads_mode = "FIXED"
render.threads = limits["threads"]
render.resolution_x = scene_data["render"]["width"]
render.resolution_y = scene_data["render"]["height"]
render.resolution_percentage = 100
render.image_settings.file_format = "PNG"
render.image_settings.color_mode = "RGBA"
render.filepath = os.path.join(here, "render")
render.use_file_extension = True
render.use_compositing = False
render.use_sequencer = False
render.film_transparent = False

world = bpy.data.worlds.new("World")
world.use_nodes = True
background = world.node_tree.nodes.get("Background")
background.inputs[0].default_value = (0.08, 0.08, 0.08, 1)
background.inputs[1].default_value = 0.5
scene.world = world

bpy.context.preferences.filepaths.save_version = 0
bpy.ops.wm.save_as_mainfile(filepath=os.path.join(here, "editable.blend"))
bpy.ops.render.render(write_still=True)
bpy.ops.export_scene.gltf(filepath=os.path.join(here, "scene.glb"), export_format="GLB",
                          export_animations=False, export_cameras=False, export_lights=False)
with open("driver-result.json", "x") as f:
    json.dump({"version": 1, "vertices": vertices, "triangles": triangles,
               "engine": "CYCLES", "device": "CPU"}, f)
)py";

// Goes by the text after the last dot, so "cup.scene.json" is Json. A name without a dot is
// compared whole, and whatever matches nothing, such as .blend, is Binary.
vok_tools::ArtifactKind kind_of(std::string_view file) {
  const auto dot = file.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? file : file.substr(dot + 1);
  if (ext == "json") return vok_tools::ArtifactKind::Fixed::Json;
  if (ext == "png") return vok_tools::ArtifactKind::Fixed::Image;
  if (ext == "glb") return vok_tools::ArtifactKind::other("glb");
  return vok_tools::ArtifactKind::Fixed::Binary;
}

}  // namespace

std::string driver(std::string_view version) {
  // Parts that cannot be read stay 0, so "1.2" gives 1, 2 and 0.
  int major = 0, minor = 0, patch = 0;
  (void)std::sscanf(std::string(version).c_str(), "%d.%d.%d", &major, &minor, &patch);
  std::string text(kDriver);
  // Replaces the first place where the key stands, which is enough as each key occurs once. The
  // Python text is full of braces of its own, so a format call over the whole text would take them
  // for fields.
  auto put = [&](std::string_view key, int value) {
    const auto at = text.find(key);
    if (at != std::string::npos) text.replace(at, key.size(), std::to_string(value));
  };
  put("{major}", major);
  put("{minor}", minor);
  put("{patch}", patch);
  return text;
}

// Works in three stages: check the request and the engine, run Blender on a private stage, then
// publish into the project. The project is not written to until all the output has been read, so a
// failed render leaves nothing there.
Result<vok_tools::ActionOutput> render(Blender& blender, const Value& input,
                                       const std::optional<std::filesystem::path>& project,
                                       const vok_os::sync::CancelToken& cancel) {
  const auto parsed = VOK_TRY(scene::Scene::parse(input.dump()));
  if (!project) return std::unexpected(Error("Select a project folder first"));
  // Held until the function returns. Locals are destroyed in reverse order, so the stage is
  // removed while the locks are still held.
  auto hold = VOK_TRY(blender.wait(cancel));
  if (!blender.ready())
    return std::unexpected(Error("Blender is not installed. Request blender.prepare first"));
  // The quick ready() test comes first; this one reads and hashes the whole program before each
  // render.
  const auto program = VOK_TRY(blender.proved());
  // Allowed only because the locks are held. It removes the whole jobs folder, so it must come
  // before the new stage is made below.
  VOK_TRY(blender.clean());

  auto root = VOK_TRY(Directory::root(blender.root(), false));
  auto jobs = VOK_TRY(root.child("jobs", true));
  auto [stage_name, stage] = VOK_TRY(vok_cad::storage::temp_child(jobs, "render-"));
  vok_cad::storage::RemoveOnDrop stage_gone(jobs, stage_name);
  // This is what the driver reads. The text published with the render is `parsed.bytes` instead.
  const Value request = VOK_TRY(parsed.driver_request());
  VOK_TRY(stage.write("driver.py", driver(blender.pins().version)));
  VOK_TRY(stage.write("driver-request.json", request.dump()));

  // The same resolved path serves as the sandbox's stage, the working folder, HOME and TMPDIR, and
  // is the one the output is read from.
  auto canonical = vok_os::dirs::canonicalize(stage.path());
  if (!canonical) return std::unexpected(Error(canonical.error()));
  const std::string where = canonical->string();
  const auto bwrap = VOK_TRY(vok_cad::process::bubblewrap());
  // A downloaded engine lives in the store: the sandbox reads its folder. Blender is the only
  // program of its sandbox: it may not start another, make a hard link or change a mode or
  // an owner.
  vok_cad::process::Confinement confinement{
      .stage = *canonical, .readable = {}, .call_filter = true};
  // A program at /usr/bin/blender adds nothing here, while one at /s/blender/e/blender adds the
  // folder /s/blender/e.
  if (!program.string().starts_with("/usr/")) confinement.readable.push_back(program.parent_path());
  // Without --python-exit-code Blender would exit 0 even after the driver raised an exception, and
  // the test of the exit code would miss it. Blender handles its arguments in order, so the option
  // stands before --python. The driver's name is relative and relies on the stage being the
  // working folder.
  const std::vector<std::string> args = {
      "--background", "--factory-startup", "--disable-autoexec", "--python-exit-code", "1",
      "--python",     "driver.py"};
  // The 300 seconds limit elapsed time, while cpu_seconds in kLimits counts processor time, which
  // runs faster with several threads: two busy threads use 600 seconds of it in 300.
  const auto spec =
      vok_cad::process::confined(bwrap, confinement, program, args,
                                 {{"HOME", where}, {"TMPDIR", where}}, std::chrono::seconds(300));
  // The run gets a pointer to this filter, so it must stay alive until run_on returns. It belongs
  // with `call_filter = true` in the confinement above.
  const auto filter = VOK_TRY(vok_cad::process::contained_call_filter());
  const auto run = VOK_TRY(vok_cad::process::run_on(*canonical, spec, kLimits, cancel, &filter));
  if (run.code != 0)
    return std::unexpected(Error(
        fmt::format("Blender render failed (exit {}).\n{}\n{}", run.code, run.stderr, run.stdout)));
  struct stat st {};
  // An exit code of 0 alone does not show that the driver reached its end, so its last file must
  // exist too. A symbolic link is not followed and does not count. Only the presence of the file
  // matters; its contents are never read.
  if (::fstatat(stage.fd(), "driver-result.json", &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode))
    return std::unexpected(Error("Blender render did not finish.\n" + run.stderr));

  auto from_stage = VOK_TRY(Directory::root(*canonical, false));
  const std::string name = parsed.request.name;
  std::vector<std::pair<std::string, std::string>> files;
  // All three files are read into memory before the project is opened, so a missing or oversized
  // one ends the job with no folder created there. Together they may take up to 192 MiB.
  files.emplace_back(name + ".png", VOK_TRY(from_stage.read("render.png", kOutputLimit)));
  files.emplace_back(name + ".glb", VOK_TRY(from_stage.read("scene.glb", kOutputLimit)));
  files.emplace_back(name + ".blend", VOK_TRY(from_stage.read("editable.blend", kOutputLimit)));
  // The scene text comes from the parsed request and not from the stage, where Blender could have
  // changed it.
  files.emplace_back(name + ".scene.json", parsed.bytes);

  auto project_dir = Directory::root(*project, false);
  if (!project_dir)
    return std::unexpected(
        Error("Cannot save in this project folder: " + project_dir.error().message()));
  auto renders = project_dir->child("blender", true);
  if (!renders)
    return std::unexpected(
        Error("Cannot save in this project folder: " + renders.error().message()));
  std::string folder;
  // mkdirat fails on a name that exists, so making the folder also claims it. With "cup" and
  // "cup-2" taken the render goes to "cup-3"; the last name tried is "cup-999".
  for (int n = 1; n <= 999 && folder.empty(); ++n) {
    const std::string candidate = n == 1 ? name : fmt::format("{}-{}", name, n);
    if (::mkdirat(renders->fd(), candidate.c_str(), 0777) == 0) folder = candidate;
  }
  if (folder.empty())
    return std::unexpected(Error("This project has too many renders named " + name));

  // Starts with an empty value so that `*out.output` has something to assign to at the end.
  vok_tools::ActionOutput out{Value()};
  // A function of its own, so that a failed VOK_TRY returns here and not from render(), which
  // still has to remove the half-filled folder.
  auto publish = [&]() -> Result<void> {
    auto into = VOK_TRY(renders->child(folder, false));
    for (const auto& [file, bytes] : files) {
      VOK_TRY(into.write(file, bytes));
      out.produced.push_back(vok_tools::ProducedArtifact::bytes(kind_of(file), file, bytes)
                                 .at("blender/" + folder + "/" + file));
    }
    return {};
  };
  if (auto published = publish(); !published) {
    // This call created the folder itself, so no earlier render can be lost by removing it. A
    // failure here is passed over, and the caller gets the error that stopped the publishing.
    if (renders->remove_tree_child(folder)) (void)renders->sync();  // best effort
    return std::unexpected(published.error());
  }
  Value paths = Value::array();
  // The same paths, relative to the project, as the artifacts carry. The vertex and triangle
  // counts below likewise come from the parsed scene and not from Blender.
  for (const auto& [file, bytes] : files) paths.push_back("blender/" + folder + "/" + file);
  *out.output = Value{{"name", name},
                      {"folder", "blender/" + folder},
                      {"vertices", parsed.vertices},
                      {"triangles", parsed.triangles},
                      {"files", std::move(paths)}};
  return out;
}

}  // namespace vok_blender
