// The game build (build.hpp).
#include "vok_games/build.hpp"

#include <fcntl.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vok_cad/process/call_filter.hpp"
#include "vok_cad/process/run_on.hpp"
#include "vok_cad/process/sandbox.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_games/files.hpp"
#include "vok_os/dirs.hpp"
#include "vok_tools/action_output.hpp"

namespace vok_games {

namespace json = vok_core::json;

// The input of games.build.
struct BuildInput {
  // Becomes a folder name under games and part of the manifest's file name, so checked() holds it
  // to the slug rules.
  std::string name;
  // Path inside the game mapped to its source text; project.godot must be among the keys.
  std::map<std::string, std::string> files;
  // Path inside the game mapped to a path in the user's project folder. The bytes are not in the
  // request: files::stage reads them.
  std::map<std::string, std::string> assets;
};

VOK_JSON_CODEC(BuildInput);
VOK_JSON_CODEC(Manifest);

// Unknown keys are refused, so a misspelt "assets" fails the request instead of building a game
// without them. Leaving "assets" out is allowed and gives an empty map.
constexpr auto kBuild = json::record<BuildInput>(
    "struct Build", json::Policy{.refuse_unknown_keys = true},
    json::field("name", &BuildInput::name), json::field("files", &BuildInput::files),
    json::field("assets", &BuildInput::assets).or_default());
// Unknown keys are refused here too, so a manifest with an added key cannot be read by a decoder
// whose table lacks it.
constexpr auto kManifest = json::record<Manifest>(
    "struct Manifest", json::Policy{.refuse_unknown_keys = true},
    json::field("version", &Manifest::version), json::field("name", &Manifest::name),
    json::field("revision", &Manifest::revision));

VOK_JSON_CODEC_FROM(BuildInput, kBuild)
VOK_JSON_CODEC_FROM(Manifest, kManifest)

namespace {

// 2 GiB of memory, 256 MiB of files in total and 128 MiB for one file. build() repeats the file
// count, the total and the single file size when it checks the job folder and reads the pack, so
// change them together.
constexpr vok_cad::process::Limits kLimits{.cpu_seconds = 120,
                                           .memory_bytes = 2ull << 30,
                                           .max_files = 2048,
                                           .max_bytes = 256ull << 20,
                                           .max_file_bytes = 128ull << 20};

// The preset name "Linux" is the one build() passes to --export-pack. The export path is relative
// to the source folder, so the pack lands in the job's build folder beside it.
constexpr std::string_view kPreset =
    "[preset.0]\n"
    "\n"
    "name=\"Linux\"\n"
    "platform=\"Linux/X11\"\n"
    "runnable=true\n"
    "custom_features=\"\"\n"
    "export_filter=\"all_resources\"\n"
    "include_filter=\"\"\n"
    "exclude_filter=\"\"\n"
    "export_path=\"../build/game.pck\"\n"
    "patch_list=PoolStringArray(  )\n"
    "script_export_mode=1\n"
    "script_encryption_key=\"\"\n"
    "\n"
    "[preset.0.options]\n"
    "\n"
    "texture_format/bptc=false\n"
    "texture_format/s3tc=true\n"
    "texture_format/etc=false\n"
    "texture_format/etc2=false\n"
    "texture_format/no_bptc_fallbacks=true\n"
    "binary_format/64_bits=true\n"
    "binary_format/embed_pck=false\n"
    "custom_template/release=\"\"\n"
    "custom_template/debug=\"\"\n";

// Loads every GDScript the request names (listed in scripts.txt beside it), so that a parse
// error in a script no scene uses yet still fails the build.
constexpr std::string_view kChecker =
    "extends SceneTree\n"
    "\n"
    "func _init():\n"
    "\tvar list = File.new()\n"
    "\tif list.open(\"{}\", File.READ) != OK:\n"
    "\t\tprinterr(\"SCRIPT ERROR: cannot read the script list\")\n"
    "\t\tquit(1)\n"
    "\t\treturn\n"
    "\twhile not list.eof_reached():\n"
    "\t\tvar path = list.get_line()\n"
    "\t\tif path != \"\" and load(\"res://\" + path) == null:\n"
    "\t\t\tprinterr(\"SCRIPT ERROR: cannot load res://\" + path)\n"
    "\tlist.close()\n"
    "\tquit()\n";

// The path must be longer than the ending, so a bare ".gd" does not count as a script. The
// comparison is case-sensitive: "ship.PNG" does not match ".png".
bool ends_with_any(std::string_view path, std::initializer_list<std::string_view> endings) {
  for (auto e : endings)
    if (path.size() > e.size() && path.ends_with(e)) return true;
  return false;
}

// Turns the raw input into a BuildFiles or an error without touching the disk, so a bad request
// costs neither a lock nor a Godot run.
Result<files::BuildFiles> checked(const Value& input) {
  auto read = json::from_value<BuildInput>(input);
  if (!read) return std::unexpected(Error(read.error().message()));
  VOK_TRY(slug(read->name));
  // project.godot counts as one of the 128 source files.
  if (!read->files.contains("project.godot") || read->files.size() > 128 ||
      read->assets.size() > 32)
    return std::unexpected(
        Error("Provide project.godot and at most 128 source files and 32 assets"));
  std::uint64_t total = 0;
  for (const auto& [path, text] : read->files) {
    VOK_TRY(files::relative(path));
    if (path != "project.godot" &&
        !ends_with_any(path, {".gd", ".tscn", ".tres", ".gdshader", ".shader", ".svg", ".json"}))
      return std::unexpected(Error("Unsupported source file: " + path));
    // A path that is both a source and an asset would be written twice to the same place in the
    // source tree, the asset replacing the source.
    if (read->assets.contains(path) || text.size() > 262144)
      return std::unexpected(Error("Duplicate or oversized source: " + path));
    total += text.size();
  }
  // Eight files at the single file limit of 262144 bytes make exactly 2097152 and still pass; one
  // more byte fails.
  if (total > 2097152) return std::unexpected(Error("Game source exceeds 2 MiB"));
  // Both sides are checked as relative paths, because the key is written below the source folder
  // and the value is read below the project folder. The ending is tested on the key, the name
  // Godot will see.
  for (const auto& [game_path, project_path] : read->assets) {
    VOK_TRY(files::relative(game_path));
    VOK_TRY(files::relative(project_path));
    if (!ends_with_any(game_path, {".glb", ".png", ".jpg", ".webp", ".wav", ".ogg"}))
      return std::unexpected(Error("Unsupported game asset: " + game_path));
  }
  return files::BuildFiles{.name = read->name, .files = read->files, .assets = read->assets};
}

// What this Godot prints in the sandbox when it tries to make its per-project log folder as the
// sandbox's unprivileged user: removed before the standard error is searched for errors.
constexpr std::string_view kNoise =
    "ERROR: make_dir_recursive: Method failed. Returning: err\n   At: "
    "core/os/dir_access.cpp:185.\n";

// Searches from the start after each removal, so a copy formed by joining the text around a
// removed one is found too. The text shrinks each time, so the loop ends.
std::string without_noise(std::string text) {
  for (auto at = text.find(kNoise); at != std::string::npos; at = text.find(kNoise))
    text.erase(at, kNoise.size());
  return text;
}

// One Godot pass in the job folder; its standard error when it is not blank.
Result<std::optional<std::string>> pass(const std::filesystem::path& godot,
                                        const std::filesystem::path& job,
                                        std::vector<std::string> args,
                                        const vok_os::sync::CancelToken& cancel) {
  const auto bwrap = VOK_TRY(vok_cad::process::bubblewrap());
  // Godot is the only program of its sandbox: it may not start another, make a hard link or
  // change a mode or an owner.
  vok_cad::process::Confinement confinement{.stage = job, .readable = {}, .call_filter = true};
  // A program outside /usr gets its own folder added to the readable ones: /opt/godot/bin adds
  // /opt/godot.
  if (!godot.string().starts_with("/usr/")) confinement.readable.push_back(godot.parent_path());
  // HOME and TMPDIR point into the job folder, so what Godot writes there is removed with the job.
  // The 180 seconds here are separate from the 120 CPU seconds in kLimits.
  const auto spec = vok_cad::process::confined(bwrap, confinement, godot, args,
                                               {{"HOME", job.string()}, {"TMPDIR", job.string()}},
                                               std::chrono::seconds(180));
  // Kept in a local because run_on receives its address and needs it for the whole run.
  const auto filter = VOK_TRY(vok_cad::process::contained_call_filter());
  const auto run = VOK_TRY(vok_cad::process::run_on(job, spec, kLimits, cancel, &filter));
  const std::string cleaned = without_noise(run.stderr);
  // The exit code alone is not enough: the checker prints SCRIPT ERROR for a script that does not
  // load, goes on with the list and ends with a plain quit(). The search uses the cleaned text,
  // while the message shows the output as Godot printed it.
  if (run.code != 0 || cleaned.find("SCRIPT ERROR:") != std::string::npos ||
      cleaned.find("ERROR:") != std::string::npos)
    return std::unexpected(
        Error(fmt::format("Game build failed (exit {}). Earlier revisions are unchanged.\n{}\n{}",
                          run.code, run.stderr, run.stdout)));
  if (run.stderr.find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
  return run.stderr;
}

}  // namespace

// A manifest that cannot be turned into text gives an empty string, not an error.
std::string encode(const Manifest& manifest) {
  auto text = json::to_text(manifest);
  return text ? *text : std::string();
}

Result<Manifest> decode_manifest(std::string_view text) {
  auto read = json::from_text<Manifest>(text);
  if (!read) return std::unexpected(Error(read.error().message()));
  return std::move(*read);
}

// Godot works in a temporary job folder under the store. The sources, assets and finished pack are
// then written to a pending folder in the project, which is renamed to a random id near the end. A
// failure before that rename leaves earlier revisions as they were, and the two guards remove the
// temporary folders.
Result<vok_tools::ActionOutput> build(Games& games, const Value& input,
                                      const std::optional<std::filesystem::path>& project_folder,
                                      const vok_os::sync::CancelToken& cancel) {
  // Comes before the locks, so a malformed request fails at once instead of waiting for another
  // build.
  const auto request = VOK_TRY(checked(input));
  // The permit is shared through the Games object and its wait ends on cancel; the store lock
  // follows. Both are held until the function returns, which covers the clearing of the jobs
  // folder.
  auto permit = games.permit().lock(cancel);
  if (!permit) return std::unexpected(Error("Game build cancelled"));
  auto lock = VOK_TRY(games.lock());
  // Hashes the engine program again for this build, so a program that changed after setup stops
  // here.
  if (!VOK_TRY(engine::ready(games)))
    return std::unexpected(Error("Godot is not prepared. Request games.prepare first"));
  const auto godot = VOK_TRY(engine::program(games));
  if (!project_folder) return std::unexpected(Error("Select a project folder first"));
  auto project = VOK_TRY(Directory::root(*project_folder, false));

  auto store = VOK_TRY(Directory::root(games.root(), false));
  // Clears what an interrupted build left behind. This relies on the store lock above: without it,
  // the job of a build still running could be deleted.
  VOK_TRY(store.remove_child("jobs"));
  auto jobs = VOK_TRY(store.child("jobs", true));
  auto [job_name, job] = VOK_TRY(vok_cad::storage::temp_child(jobs, "game-"));
  // Never released, so the job folder goes on success as well as on failure.
  vok_cad::storage::RemoveOnDrop job_gone(jobs, job_name);
  // Keeps the asset bytes that were staged. The revision is written from them below, so it matches
  // what Godot exported even if a project file changes during the build.
  const auto assets = VOK_TRY(files::stage(job, project, request, kPreset));

  auto canonical = vok_os::dirs::canonicalize(job.path());
  if (!canonical) return std::unexpected(Error(canonical.error()));
  std::string scripts;
  // Every path ends with a newline, so the checker's last get_line() returns an empty line, which
  // it skips.
  for (const auto& [path, text] : request.files)
    if (path.ends_with(".gd")) scripts += path + "\n";
  VOK_TRY(job.write("scripts.txt", scripts));
  // The {} in kChecker is filled with the absolute path of the list. Any other brace added to that
  // script must be doubled, or fmt reads it as a placeholder.
  VOK_TRY(job.write("check.gd",
                    fmt::format(fmt::runtime(kChecker), (*canonical / "scripts.txt").string())));
  const std::string checker = (*canonical / "check.gd").string();

  Value diagnostics = Value::array();
  // The script check runs first, and its failure returns before the export starts. Each pass gets
  // its own sandbox run over the same job folder.
  for (auto args : {std::vector<std::string>{"--path", "source", "-s", checker},
                    std::vector<std::string>{"--path", "source", "--export-pack", "Linux",
                                             "../build/game.pck"}}) {
    // The loop variable is a copy of the list's element, so moving from it is allowed. Output that
    // did not count as an error is kept for the caller.
    if (auto noted = VOK_TRY(pass(godot, *canonical, std::move(args), cancel)))
      diagnostics.push_back(*noted);
  }
  // Godot has written to the job folder by now, so its file count and total size are checked
  // before the pack is loaded into memory.
  VOK_TRY(job.usage(2048, 256ull << 20));
  auto built = VOK_TRY(job.child("build", false));
  const std::string pack = VOK_TRY(built.read("game.pck", 128ull << 20));

  // The candidate revision, beside the revisions.
  auto games_dir = VOK_TRY(project.child("games", true));
  auto slug_dir = VOK_TRY(games_dir.child(request.name, true));
  // Made in the same folder as the finished revisions, so publishing is a rename inside one folder
  // and needs no copy.
  auto [candidate_name, candidate] = VOK_TRY(vok_cad::storage::temp_child(slug_dir, "pending-"));
  vok_cad::storage::RemoveOnDrop candidate_gone(slug_dir, candidate_name);
  (void)VOK_TRY(candidate.child("source", true));
  const std::filesystem::path source = candidate.path() / "source";
  // Written from the request, not copied from the job, so files Godot generated in its source
  // folder do not reach the revision.
  for (const auto& [path, text] : request.files) VOK_TRY(files::write(source, path, text));
  for (const auto& [path, bytes] : assets) VOK_TRY(files::write(source, path, bytes));
  VOK_TRY(files::write(source, "export_presets.cfg", kPreset));
  auto notices =
      VOK_TRY(Directory::root(games.root(), false)).child(engine::folder(games.pins()), false);
  if (!notices) return std::unexpected(notices.error());
  const std::string copyright = VOK_TRY(notices->read("COPYRIGHT.txt", 131072));
  VOK_TRY(candidate.write("GODOT-LICENSE.txt", engine::license()));
  VOK_TRY(candidate.write("GODOT-COPYRIGHT.txt", copyright));
  auto pack_dir = VOK_TRY(candidate.child("build", true));
  VOK_TRY(pack_dir.write("game.pck", pack));
  const std::string id = VOK_TRY(token());
  // For the name "maze" this is games/maze/ followed by the id. The manifest records this final
  // path while the files still lie in the pending folder.
  const std::string revision = fmt::format("games/{}/{}", request.name, id);
  const std::string manifest =
      encode(Manifest{.version = 1, .name = request.name, .revision = revision});
  const std::string manifest_name = request.name + ".vok-game.json";
  VOK_TRY(candidate.write(manifest_name, manifest));
  // Last checks of the three folders before publishing; a failure here still leaves the candidate
  // to its guard.
  VOK_TRY(candidate.current());
  VOK_TRY(slug_dir.current());
  VOK_TRY(project.current());
  // The revision becomes visible under its id at this point, with its files already complete.
  VOK_TRY(files::exclusive_rename(slug_dir, candidate_name, id));
  // The pending name no longer exists after the rename, so the guard has nothing left to remove.
  candidate_gone.release();

  Value listed = Value::array();
  for (const auto& [path, text] : request.files) listed.push_back(path);
  // The artifact value is the hash of the manifest text. That text holds the random id, so two
  // builds of the same sources get different values.
  vok_tools::ActionOutput out{Value{{"artifact", vok_core::hash::blake3_hex(manifest)},
                                    {"diagnostics", std::move(diagnostics)},
                                    {"name", request.name},
                                    {"revision", revision},
                                    {"source", revision + "/source/project.godot"},
                                    {"preview", revision + "/" + manifest_name},
                                    {"export", revision + "/build/game.pck"},
                                    {"files", std::move(listed)}}};
  out.produced.push_back(vok_tools::ProducedArtifact::bytes(vok_tools::ArtifactKind::Fixed::Text,
                                                            manifest_name, manifest));
  return out;
}

}  // namespace vok_games
