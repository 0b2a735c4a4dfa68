// The large tools' overhead beside the outside programs they run: one Blender render of the
// test scene through the tool (parse, locks, stage, sandboxed run with its watch, checks,
// publication) against the same sandboxed Blender command run directly, and one CAD build
// (two FreeCAD runs, copies, checks, publication) against the two FreeCAD runs alone. The
// overhead is the difference of the two figures of a pair. Each iteration runs the real
// program, so the counts are small.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "vok_blender/blender.hpp"
#include "vok_blender/scene.hpp"
#include "vok_cad/cad.hpp"
#include "vok_cad/commands.hpp"
#include "vok_cad/process/sandbox.hpp"
#include "vok_cad/programs.hpp"
#include "vok_cad/tools.hpp"
#include "vok_core/hash.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Value = nlohmann::ordered_json;
const auto kNever = vok_os::sync::CancelToken::never();

// Both Blender benchmarks render this one scene, so its own render time cancels out when their
// figures are compared.
Value test_scene() {
  return Value::parse(R"({"name": "bench", "scene": {
      "version": 1, "units": "meters",
      "objects": [
        {"material": 0, "transform": {"position": [0, 0, 0.5], "rotation": [0, 0, 0.4], "scale": [1, 1, 1]},
         "shape": {"type": "box", "dimensions": [1, 1, 1]}},
        {"material": 0, "transform": {"position": [1.6, 0, 0.5], "rotation": [0, 0, 0], "scale": [1, 1, 1]},
         "shape": {"type": "sphere", "radius": 0.5}}],
      "materials": [{"color": [0.8, 0.2, 0.2, 1], "roughness": 0.5, "metallic": 0}],
      "camera": {"position": [6, -6, 4], "target": [0, 0, 0.5], "focal_length_mm": 35},
      "lights": [{"type": "point", "position": [3, -3, 5], "target": [0, 0, 0], "energy": 800, "size": 0.2}],
      "render": {"width": 96, "height": 64, "samples": 2}}})");
}

// Pins the Blender installed on this machine: the size and hash are taken from the program's own
// bytes, with links resolved first, so the pins match whichever build is there. Null when it
// cannot be prepared, which the callers turn into a skipped benchmark.
std::shared_ptr<vok_blender::Blender> prepared_blender(const vok_test::TempDir& tmp) {
  vok_blender::Pins pins;
  const std::string bytes = vok_test::read_file(fs::canonical(pins.program));
  pins.size = bytes.size();
  pins.sha256 = vok_core::hash::sha256_hex(bytes);
  auto blender = vok_blender::Blender::create(tmp.path(), pins);
  auto hold = blender->wait(kNever);
  if (!blender->prepare(kNever)) return nullptr;
  return blender;
}

void BM_BlenderRenderThroughTheTool(benchmark::State& state) {
  vok_test::TempDir tmp;
  fs::create_directories(tmp / "project");
  auto blender = prepared_blender(tmp);
  if (!blender) return state.SkipWithError("no Blender to prepare");
  for (auto _ : state) {
    auto out = vok_blender::render(*blender, test_scene(), tmp / "project", kNever);
    if (!out) return state.SkipWithError(out.error().message().c_str());
    state.PauseTiming();
    // Each render starts without the output of the one before. The removal is kept off the clock,
    // as the direct run has no such step in its timed part.
    fs::remove_all(tmp / "project" / "blender");
    state.ResumeTiming();
  }
}

void BM_BlenderRenderDirect(benchmark::State& state) {
  vok_test::TempDir tmp;
  // Used only for the check below, so that this benchmark is skipped under the same condition as
  // its pair; the render itself goes round it.
  auto blender = prepared_blender(tmp);
  if (!blender) return state.SkipWithError("no Blender to prepare");
  // Parsed once before the loop, so the scene's parsing counts towards the tool's overhead and not
  // towards the direct run.
  const auto scene = vok_blender::scene::Scene::parse(test_scene().dump());
  const auto bwrap = vok_cad::process::bubblewrap();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path stage = fs::canonical(tmp.path()) / "direct";
    fs::remove_all(stage);
    fs::create_directories(stage);
    vok_test::write_file(stage / "driver.py", vok_blender::driver("3.4.1"));
    vok_test::write_file(stage / "driver-request.json", scene->driver_request()->dump());
    // Without --python-exit-code Blender ends with 0 even when the script raises, and the check of
    // the exit code below would take a failed render for a good one. --factory-startup keeps the
    // user's own settings out of the figure.
    const std::vector<std::string> args = {
        "--background", "--factory-startup", "--disable-autoexec", "--python-exit-code", "1",
        "--python",     "driver.py"};
    // HOME and TMPDIR point into the stage, so what Blender writes there goes with the stage when
    // the next iteration clears it.
    const auto spec = vok_cad::process::confined(
        *bwrap, {.stage = stage, .readable = {}}, fs::canonical("/usr/bin/blender"), args,
        {{"HOME", stage.string()}, {"TMPDIR", stage.string()}}, std::chrono::seconds(300));
    state.ResumeTiming();
    auto run = vok_tools::subprocess::run_spec(spec);
    if (!run || run->code != 0) return state.SkipWithError("Blender did not render");
  }
}

// A plate of 40 x 30 x 4 fused with a wall of 40 x 4 x 25 from the same corner: the bounds are 40,
// 30 (the plate's) and 25 (the wall's). These are the expected_bounds of both CAD benchmarks, so a
// changed size must be changed there as well. The shapes use plain numbers, not `parameters`, so
// the two must be kept alike by hand.
constexpr std::string_view kBracket = R"py(import FreeCAD
import Part
parameters = {"width": 40, "depth": 30, "height": 25, "wall": 4}
result = Part.makeBox(40, 30, 4).fuse(Part.makeBox(40, 4, 25)).removeSplitter()
)py";

// As prepared_blender, but only the hash is taken from the installed program; the other pins keep
// their defaults. Null when FreeCAD cannot be prepared.
std::shared_ptr<vok_cad::Cad> prepared_cad(const vok_test::TempDir& tmp) {
  vok_cad::Pins pins;
  pins.sha256 = vok_core::hash::sha256_hex(vok_test::read_file(fs::canonical(pins.program)));
  auto cad = vok_cad::Cad::create(tmp.path(), pins);
  if (!cad->prepare(kNever)) return nullptr;
  return cad;
}

void BM_CadBuildThroughTheTool(benchmark::State& state) {
  vok_test::TempDir tmp;
  fs::create_directories(tmp / "project");
  auto cad = prepared_cad(tmp);
  if (!cad) return state.SkipWithError("no FreeCAD to prepare");
  // The JSON library makes an object of a list whose items are all pairs starting with a string,
  // and an array of any other, so {40, 30, 25} becomes an array. The project folder is not cleared
  // between iterations: a build after the first meets what the earlier ones left.
  const Value input = {{"name", "bracket"}, {"code", kBracket}, {"expected_bounds", {40, 30, 25}}};
  for (auto _ : state) {
    auto out = vok_cad::build(*cad, input, tmp / "project", kNever);
    if (!out) return state.SkipWithError(out.error().message().c_str());
  }
}

void BM_CadBuildTwoFreecadRunsDirect(benchmark::State& state) {
  vok_test::TempDir tmp;
  auto cad = prepared_cad(tmp);
  if (!cad) return state.SkipWithError("no FreeCAD to prepare");
  const auto bwrap = vok_cad::process::bubblewrap();
  const auto freecad = vok_cad::pinned_program(cad->pins());
  const fs::path stage = fs::canonical(tmp.path()) / "direct";
  // Runs one program text in the sandbox and answers whether it ended with 0. It reads `stage` by
  // reference, and both runs of an iteration share that folder. The spec is made inside the timed
  // part here, unlike in the direct Blender run.
  auto run = [&](std::string_view program) {
    const std::vector<std::string> args = {"-c", std::string(program)};
    const auto spec = vok_cad::process::confined(
        *bwrap, {.stage = stage, .readable = {}}, *freecad, args,
        {{"HOME", stage.string()}, {"TMPDIR", stage.string()}, {"PYTHONDONTWRITEBYTECODE", "1"}},
        std::chrono::seconds(300));
    auto done = vok_tools::subprocess::run_spec(spec);
    return done && done->code == 0;
  };
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh stage with the same source and request for each iteration, made off the clock, so
    // copying the inputs is part of the tool's overhead only.
    fs::remove_all(stage);
    fs::create_directories(stage);
    vok_test::write_file(stage / "source.py", std::string(kBracket));
    vok_test::write_file(stage / "request.json",
                         R"({"name":"bracket","expected_bounds":[40,30,25]})");
    state.ResumeTiming();
    // The order matters: the exporter starts in the stage as the generation left it, and is not
    // started at all when the generation fails.
    if (!run(vok_cad::programs::generation()) || !run(vok_cad::programs::exporter()))
      return state.SkipWithError("FreeCAD did not build");
  }
}

// The programs run as child processes, whose work the CPU column does not count, so compare the
// wall times of a pair. The count is fixed at five because the library would otherwise choose its
// own.
BENCHMARK(BM_BlenderRenderThroughTheTool)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BlenderRenderDirect)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CadBuildThroughTheTool)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CadBuildTwoFreecadRunsDirect)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
