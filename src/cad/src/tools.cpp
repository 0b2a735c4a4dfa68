// The CAD tool adapter (tools.hpp).
#include "vok_cad/tools.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "vok_cad/commands.hpp"
#include "vok_cad/programs.hpp"
#include "vok_cad/publish.hpp"
#include "vok_os/fs/contained.hpp"
#include "vok_tools/action_cache.hpp"

namespace vok_cad {

namespace {

using Value = nlohmann::ordered_json;
using storage::Directory;
using vok_core::action::RiskTier;
using vok_tools::ActionDescriptor;

Value no_arguments() {
  return Value{
      {"type", "object"}, {"properties", Value::object()}, {"additionalProperties", false}};
}

// The action names here must match the strings run() compares, or an offered action ends as
// UnknownAction. prepare and remove, which act on the setup itself, set ask_each_time; build and
// draw set auto_eligible instead.
std::vector<ActionDescriptor> descriptors() {
  auto prepare = ActionDescriptor::create(
                     "cad.prepare",
                     "Set up CAD on the project's computer with its installed FreeCAD "
                     "(freecadcmd): nothing is downloaded. First setup can take a few minutes.",
                     RiskTier::Mutate)
                     .with_input_schema(no_arguments());
  prepare.ask_each_time = true;
  // Nested braces become a JSON object only when each element is a pair starting with a string.
  // The list under required holds plain strings and so stays an array, while the pairs under
  // properties become an object.
  Value build_schema = {
      {"type", "object"},
      {"required", {"name", "code"}},
      {"properties",
       {{"name", {{"type", "string"}}},
        {"code", {{"type", "string"}}},
        {"expected_bounds",
         {{"type", "array"}, {"items", {{"type", "number"}}}, {"minItems", 3}, {"maxItems", 3}}}}},
      {"additionalProperties", false}};
  auto build = ActionDescriptor::create(
                   "cad.build",
                   "Build a parametric solid. Read the cad skill first. Defines result and "
                   "parameters in mm. Previous revisions are never overwritten. Requires prepared "
                   "CAD; use cad.prepare if missing.",
                   RiskTier::Mutate)
                   .with_input_schema(std::move(build_schema));
  build.auto_eligible = true;
  // The building's fields are described in text only, so the schema itself accepts any object
  // there. draw() likewise checks just that it is an object and how long it is.
  Value draw_schema = {
      {"type", "object"},
      {"required", {"name", "building"}},
      {"properties",
       {{"name", {{"type", "string"}, {"maxLength", 60}}},
        {"building",
         {{"type", "object"},
          {"description",
           "Building version 1 in mm. Required: version=1, width, depth (outside faces), "
           "wall_thickness, wall_height, slab_thickness, roof_thickness, partitions "
           "[{id,start:[x,y],end:[x,y],thickness}], openings "
           "[{wall,offset,width,height,sill,kind:door|window}], rooms [{label,at:[x,y]}], "
           "sections [{name,axis:x|y,position}], sheet "
           "{paper:A4|A3,scale:50|100|200,title,author}. Perimeter wall ids "
           "south/north/west/east. Clear openings measured from west/south edge; partition "
           "offsets from normalized lower endpoint."}}}}},
      {"additionalProperties", false}};
  auto draw = ActionDescriptor::create(
                  "cad.draw",
                  "Create dimensioned architectural exercise sheets: floor plan, cut-only "
                  "sections and four exterior elevations in a fixed-scale vector PDF. Read the "
                  "cad skill for the building version 1 schema. Rectangular single-storey "
                  "buildings with axis-aligned partitions and flat roofs only. Requires prepared "
                  "CAD; use cad.prepare if missing. Earlier revisions remain intact.",
                  RiskTier::Mutate)
                  .with_input_schema(std::move(draw_schema));
  draw.auto_eligible = true;
  auto remove = ActionDescriptor::create(
                    "cad.remove",
                    "Remove idle CAD setup from this computer. Keep all project models and source "
                    "files.",
                    RiskTier::Mutate)
                    .with_input_schema(no_arguments());
  remove.ask_each_time = true;
  std::vector<ActionDescriptor> out;
  out.push_back(std::move(prepare));
  out.push_back(std::move(build));
  out.push_back(std::move(draw));
  out.push_back(std::move(remove));
  return out;
}

// A missing key, a value of another type and an input that is not an object all give an empty
// string, so callers need only one test.
std::string text_of(const Value& input, const char* key) {
  if (!input.is_object()) return {};
  auto it = input.find(key);
  return it != input.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The name becomes part of file names such as name + ".py", so dots, slashes and spaces are
// refused: "bracket-v2" passes, "a.b" and a 61-character name do not. The cast is needed because
// isalnum is undefined for most negative char values.
Result<std::string> checked_name(const Value& input) {
  const std::string name = text_of(input, "name");
  bool ok = !name.empty() && name.size() <= 60;
  for (char c : name)
    ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
  if (!ok)
    return std::unexpected(
        Error("Use a short name containing letters, numbers, hyphens or underscores"));
  return name;
}

// Copies a file a sandboxed program left, as a regular file reached without links and within
// `limit`, into `to`.
Result<void> copy_generated(const std::filesystem::path& stage, std::string_view file,
                            std::uint64_t limit, const Directory& to) {
  auto opened = vok_os::fs::open_within(stage, stage / std::string(file));
  if (!opened) {
    if (opened.error().kind() == vok_os::IoErrorKind::invalid_input)
      return std::unexpected(Error("Invalid generated CAD data"));
    return std::unexpected(Error(opened.error()));
  }
  struct stat st {};
  if (::fstat(opened->fd(), &st) != 0) return std::unexpected(Error::last_os_error());
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit)
    return std::unexpected(Error("Invalid generated CAD data"));
  const std::string bytes =
      VOK_TRY(storage::read_open_file(opened->fd(), static_cast<std::uint64_t>(st.st_size), limit));
  // The file can grow between fstat and the read, so the limit is tested twice. read_open_file
  // stops at limit + 1 bytes, which is enough to show the excess.
  if (bytes.size() > limit) return std::unexpected(Error("Generated CAD data is too large"));
  return to.write(file, bytes);
}

// The lease, the recovery and a fresh cad-jobs: what a build and a drawing share.
Result<std::pair<Lease, Directory>> begin_job(Cad& cad, const vok_os::sync::CancelToken& cancel) {
  auto lease = VOK_TRY(cad.lease(true, cancel));
  // The setup can change before the lease is held, so ready() is asked again here although build
  // and draw asked at their start.
  if (!cad.ready()) return std::unexpected(Error("CAD setup changed. Request cad.prepare again"));
  VOK_TRY(publish::recover(cad.store()));
  return std::pair{std::move(lease), Directory(VOK_TRY(Directory::root(cad.store(), false)))};
}

Result<Directory> fresh_jobs(const Directory& store) {
  // Deletes the whole jobs folder with anything an earlier job left, so the caller must hold the
  // lease: a job running at the same time would lose its files. current() comes first so that a
  // replaced store is noticed before the deletion.
  VOK_TRY(store.current());
  VOK_TRY(store.remove_child(kJobs));
  return store.child(kJobs, true);
}

}  // namespace

// Works in two stages, each in its own folder: the first runs the given source, the second runs
// the exporter on copies of two result files. Input and project are checked before the lease is
// taken, and VOK_TRY returns at the first failure, so commit is reached only when both contained()
// calls succeed.
Result<vok_tools::ActionOutput> build(Cad& cad, const Value& input,
                                      const std::optional<std::filesystem::path>& project_folder,
                                      const vok_os::sync::CancelToken& cancel) {
  if (!cad.ready())
    return std::unexpected(Error("CAD is not prepared. Request cad.prepare before building"));
  const std::string name = VOK_TRY(checked_name(input));
  const std::string code = text_of(input, "code");
  // The length is in bytes: 65536 passes, 65537 does not. Missing code arrives as an empty string
  // and is caught by the blank test, because find_first_not_of then finds nothing.
  if (code.size() > 65536 || code.find_first_not_of(" \t\r\n\f\v") == std::string::npos)
    return std::unexpected(Error("Provide CAD source up to 64 KiB"));
  // Stays null when no bounds are given, and the exporter's request then carries a JSON null.
  Value expected = nullptr;
  if (input.is_object() && input.contains("expected_bounds")) {
    const Value& given = input.at("expected_bounds");
    bool ok = given.is_array() && given.size() == 3;
    for (const auto& v : given)
      ok = ok && v.is_number() && std::isfinite(v.get<double>()) && v.get<double>() > 0;
    if (!ok)
      return std::unexpected(
          Error("Expected dimensions must be three positive finite numbers in mm"));
    expected = given;
  }
  if (!project_folder) return std::unexpected(Error("Select a project folder first"));
  auto project = VOK_TRY(publish::Project::open(*project_folder));

  auto [lease, store] = VOK_TRY(begin_job(cad, cancel));
  cad.phase("Building model");
  auto jobs = VOK_TRY(fresh_jobs(store));
  auto [generate_name, generate] = VOK_TRY(storage::temp_child(jobs, "cad-generate-"));
  // Locals are destroyed in reverse order, so this folder is removed while jobs and the lease are
  // still alive, on an early return as well.
  storage::RemoveOnDrop generate_gone(jobs, generate_name);
  VOK_TRY(generate.write("source.py", code));
  VOK_TRY(contained(cad.pins(), programs::generation(), generate.path(), cancel));

  auto [validate_name, validate] = VOK_TRY(storage::temp_child(jobs, "cad-validate-"));
  storage::RemoveOnDrop validate_gone(jobs, validate_name);
  // The limit is 16 * 2^20 = 16777216 bytes. Copying by name leaves behind whatever else the
  // generated program put in its folder.
  VOK_TRY(copy_generated(generate.path(), "generated.step", 16ull << 20, validate));
  VOK_TRY(copy_generated(generate.path(), "parameters.json", 16384, validate));
  // Taken from the input and not from the first folder, where a program has run since source.py
  // was written.
  VOK_TRY(validate.write(name + ".py", code));
  const Value request = {{"name", name}, {"expected_bounds", expected}};
  VOK_TRY(validate.write("request.json", request.dump()));
  VOK_TRY(contained(cad.pins(), programs::exporter(), validate.path(), cancel));
  // commit receives the store's path, not this handle, so the path must still lead to the folder
  // opened in begin_job after the time the programs took.
  VOK_TRY(store.current());
  auto out = VOK_TRY(publish::commit(cad.store(), project, name, validate.path()));
  cad.phase("Model is ready");
  return out;
}

// Follows the order of build() with a single stage: the building goes to the sheets program as
// JSON, and its results are committed from the same folder.
Result<vok_tools::ActionOutput> draw(Cad& cad, const Value& input,
                                     const std::optional<std::filesystem::path>& project_folder,
                                     const vok_os::sync::CancelToken& cancel) {
  if (!cad.ready())
    return std::unexpected(Error("CAD is not prepared. Request cad.prepare before drawing"));
  const std::string name = VOK_TRY(checked_name(input));
  if (!input.is_object() || !input.contains("building") || !input.at("building").is_object())
    return std::unexpected(Error("Provide a building version 1 object"));
  // The indented form is both what the limit measures and what is saved as the source, so a
  // building whose compact form is under 64 KiB can still be refused.
  const std::string indented = input.at("building").dump(2);
  if (indented.size() > 65536) return std::unexpected(Error("Building source exceeds 64 KiB"));
  if (!project_folder) return std::unexpected(Error("Select a project folder first"));
  auto project = VOK_TRY(publish::Project::open(*project_folder));

  auto [lease, store] = VOK_TRY(begin_job(cad, cancel));
  auto jobs = VOK_TRY(fresh_jobs(store));
  auto [draw_name, stage] = VOK_TRY(storage::temp_child(jobs, "cad-draw-"));
  storage::RemoveOnDrop stage_gone(jobs, draw_name);
  const Value request = {{"name", name}, {"building", input.at("building")}};
  VOK_TRY(stage.write("request.json", request.dump()));
  cad.phase("Drawing architectural sheets");
  VOK_TRY(contained(cad.pins(), programs::sheets(), stage.path(), cancel));
  // Written after the sheets program has ended, so the saved source comes from the input; write()
  // replaces an entry the program may have left under that name.
  VOK_TRY(stage.write(name + ".json", indented));
  VOK_TRY(store.current());
  auto out = VOK_TRY(publish::commit_drawings(cad.store(), project, name, stage.path()));
  cad.phase("Drawings are ready");
  return out;
}

std::vector<vok_tools::ActionDescriptor> CadTools::actions() {
  return descriptors();
}

vok_tools::ActionList CadTools::action_list() {
  return vok_tools::made_once([] { return descriptors(); });
}

std::optional<std::string> CadTools::summary() {
  return "create parametric solids and dimensioned floor plans, cut sections and exterior "
         "elevations as printable PDF sheets";
}

vok_tools::Result<vok_tools::ActionOutput> CadTools::run(std::string_view action,
                                                         vok_tools::Value input,
                                                         const vok_tools::RunCtx& ctx,
                                                         const vok_os::sync::CancelToken& cancel) {
  // A starting value that each branch reaching the end overwrites; the unknown-action branch
  // returns on its own.
  Result<vok_tools::ActionOutput> out = std::unexpected(Error(""));
  if (action == "cad.prepare") {
    auto answer = cad_->prepare(cancel);
    if (answer)
      out = vok_tools::ActionOutput(std::move(*answer));
    else
      out = std::unexpected(answer.error());
  } else if (action == "cad.remove") {
    auto answer = cad_->remove(cancel);
    if (answer)
      out = vok_tools::ActionOutput(std::move(*answer));
    else
      out = std::unexpected(answer.error());
  } else if (action == "cad.build") {
    // The workspace may be empty: build and draw then stop with "Select a project folder first",
    // while prepare and remove do not use it.
    out = build(*cad_, input, ctx.workspace, cancel);
  } else if (action == "cad.draw") {
    out = draw(*cad_, input, ctx.workspace, cancel);
  } else {
    return std::unexpected(vok_tools::AdapterError::UnknownAction{std::string(action)});
  }
  // CAD errors leave here as message text in AdapterError::Tool; UnknownAction is kept for names
  // that match no branch above.
  if (!out) return std::unexpected(vok_tools::AdapterError::Tool{out.error().message()});
  return std::move(*out);
}

}  // namespace vok_cad
