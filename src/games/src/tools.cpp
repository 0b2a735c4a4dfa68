// The game and Meshy adapters, the window handlers and the game-development skill
// (tools.hpp).
#include "vok_games/tools.hpp"

#include <nlohmann/json.hpp>

#include "vok_games/build.hpp"
#include "vok_games/files.hpp"
#include "vok_games/meshy.hpp"
#include "vok_games/preview.hpp"
#include "vok_host/setup.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/engine/registrar.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_tools/action_cache.hpp"

namespace vok_games {

namespace {

using vok_core::action::RiskTier;
using vok_tools::ActionDescriptor;

// Schema shared by the actions that take no input. Closing the object with additionalProperties
// false means that even one stray argument fails the schema, where an open object would accept it.
Value no_arguments() {
  return {{"type", "object"}, {"properties", Value::object()}, {"additionalProperties", false}};
}

// The three action names here are the strings GameTools::run compares against, so a rename has to
// be made in both places or the action ends in UnknownAction.
std::vector<ActionDescriptor> game_descriptors() {
  auto prepare = ActionDescriptor::create(
                     "games.prepare",
                     "Set up Godot for game creation on this computer. Checks the system's Godot 3 "
                     "build before first use. Always requires approval.",
                     RiskTier::Mutate)
                     .with_input_schema(no_arguments());
  // Matches the promise of approval in the description above; keep the flag and the text in step.
  prepare.ask_each_time = true;
  auto remove =
      ActionDescriptor::create(
          "games.remove",
          "Remove idle Godot setup. Keep all project games, editable source and exported builds.",
          RiskTier::Mutate)
          .with_input_schema(no_arguments());
  remove.ask_each_time = true;
  // An object with free keys and string values, used for both files and assets, for example
  // {"main.gd": "extends Node2D"}. The doubled braces around "type" matter: they make the object
  // {"type": "string"}, where single braces would make a two-element array.
  const Value map = {{"type", "object"}, {"additionalProperties", {{"type", "string"}}}};
  auto build =
      ActionDescriptor::create(
          "games.build",
          "Build and export a playable Godot game as a new revision. Read the "
          "game-development skill first. Supply complete GDScript project files and optional "
          "relative project asset paths. Earlier revisions are preserved. Open the returned "
          "game artifact to play beside chat.",
          RiskTier::Mutate)
          .with_input_schema(
              {{"type", "object"},
               {"required", {"name", "files"}},
               {"properties", {{"name", {{"type", "string"}}}, {"files", map}, {"assets", map}}},
               {"additionalProperties", false}});
  // Unlike the two setup actions, a build does not set ask_each_time. Only name and files are
  // required by its schema; assets may be left out.
  build.auto_eligible = true;
  // Filled by moves, because the elements of an initializer list are const and returning one would
  // copy every descriptor with its schema.
  std::vector<ActionDescriptor> out;
  out.push_back(std::move(prepare));
  out.push_back(std::move(remove));
  out.push_back(std::move(build));
  return out;
}

// These names are not compared anywhere in MeshyTools; its run hands the name on to the Meshy
// client, so that is where they have to be understood.
std::vector<ActionDescriptor> meshy_descriptors() {
  // One array serves as the enum of both meshy.submit and meshy.tasks, so the two accept the same
  // operations. The payload table in kSkill has a row for each of the six and has to follow a
  // change here.
  const Value operations = {"preview", "refine", "image", "remesh", "rig", "animate"};
  // Builds a closed object schema. A braced list of plain strings such as {"request", "task"}
  // arrives as a JSON array, while a list of key and value pairs arrives as an object, which is
  // what required and properties need.
  auto schema = [](Value required, Value properties) {
    return Value{{"type", "object"},
                 {"required", std::move(required)},
                 {"properties", std::move(properties)},
                 {"additionalProperties", false}};
  };
  const Value text = {{"type", "string"}};
  auto submit =
      ActionDescriptor::create(
          "meshy.submit",
          "Spend Meshy credits to generate or revise a 3D asset on the connected Meshy "
          "account. Read the game-development skill. Always requires approval. The request "
          "name prevents duplicate submissions. Parameters and reference inputs are sent to "
          "Meshy.",
          RiskTier::Mutate)
          .with_input_schema(schema({"request", "operation", "payload"},
                                    {{"request", text},
                                     {"operation", {{"type", "string"}, {"enum", operations}}},
                                     {"payload", {{"type", "object"}}}}));
  // The payload is declared only as an object, so this schema does not check its fields. Approval
  // is asked for each submission, since it spends credits.
  submit.ask_each_time = true;
  auto tasks = ActionDescriptor::create(
                   "meshy.tasks",
                   "Read the connected account's ten most recent Meshy API tasks to reconcile an "
                   "uncertain request. Does not generate or spend credits.",
                   RiskTier::Observe)
                   .with_input_schema(schema(
                       {"operation"}, {{"operation", {{"type", "string"}, {"enum", operations}}}}));
  auto recover =
      ActionDescriptor::create(
          "meshy.recover",
          "After comparing recent Meshy tasks, bind an existing task to an uncertain "
          "recorded request. No new generation or credit charge. Requires approval of the "
          "chosen task ID.",
          RiskTier::Mutate)
          .with_input_schema(schema({"request", "task"}, {{"request", text}, {"task", text}}));
  // Binding costs nothing, yet it decides which existing task a recorded request stands for, so
  // the person approves each one.
  recover.ask_each_time = true;
  auto status = ActionDescriptor::create(
                    "meshy.status",
                    "Read a recorded Meshy request's progress and actual credits without starting "
                    "another task.",
                    RiskTier::Observe)
                    .with_input_schema(schema({"request"}, {{"request", text}}));
  auto download = ActionDescriptor::create(
                      "meshy.download",
                      "Download a completed recorded Meshy asset into a new project assets folder. "
                      "Returns a GLB path to use with games.build.",
                      RiskTier::Mutate)
                      .with_input_schema(schema({"request"}, {{"request", text}}));
  // Changes the project but spends no credits, so it is marked like games.build and not like the
  // two Meshy actions that ask each time.
  download.auto_eligible = true;
  std::vector<ActionDescriptor> out;
  out.push_back(std::move(submit));
  out.push_back(std::move(tasks));
  out.push_back(std::move(recover));
  out.push_back(std::move(status));
  out.push_back(std::move(download));
  return out;
}

// Turns this library's result into the adapter's. Only the message of an error survives, wrapped
// as AdapterError::Tool, which keeps a failed action distinct from an UnknownAction. The explicit
// move is needed because *out is not a local variable and would otherwise be copied.
vok_tools::Result<vok_tools::ActionOutput> answer(Result<vok_tools::ActionOutput> out) {
  if (!out) return std::unexpected(vok_tools::AdapterError::Tool{out.error().message()});
  return std::move(*out);
}

// The same step for window and project handlers, whose errors are GeneralError; again only the
// message is carried over.
vok_host::HandlerResult handled(Result<Value> out) {
  if (!out) return std::unexpected(vok_core::GeneralError(out.error().message()));
  return std::move(*out);
}

// Missing key, value of another type and params that are not an object all give an empty string,
// so {"key": 5} reads the same as {}. Callers cannot tell these cases apart.
std::string text_param(const Value& params, const char* key) {
  if (!params.is_object()) return {};
  auto it = params.find(key);
  return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true counts; "true" and 1 give false. The type is tested before get<bool>(), which
// throws on a value that is not a boolean.
bool true_param(const Value& params, const char* key) {
  if (!params.is_object()) return false;
  auto it = params.find(key);
  return it != params.end() && it->is_boolean() && it->get<bool>();
}

// The md delimiter lets the text hold quotes and brackets freely: only a closing bracket followed
// by md and a quote ends it. The front matter starts right after the opening bracket so that the
// written SKILL.md begins with its --- line.
constexpr std::string_view kSkill = R"md(---
name: game-development
description: Create, play and revise 2D and 3D Godot games in VOK, with optional Meshy-generated assets.
---
# Game development

## Building

- Use `games.build` with complete project files. If Godot is missing, request `games.prepare`
  once. Setup always asks approval. Never install Godot through a shell or Run code.
- A game is a project result beside the chat, not a new VOK mode; its sources stay editable.
- Inputs of `games.build`: `name`, `files` (relative paths to complete UTF-8 source strings)
  and optional `assets` (relative destination paths to existing relative project asset
  paths). Include `project.godot` (config_version=4 for Godot 3), a main scene and its scripts.
- Write GDScript for Godot 3 (`extends Node2D`, `func _ready():`, `onready var`) and the GLES2
  renderer where it matters. No C#, native extensions, editor addons, hidden paths, shell
  commands or runtime network access.
- Use the built-in input actions ui_left, ui_right, ui_up, ui_down and ui_accept, or explicit
  mappings; show the game's controls and offer a restart action.

## Results

- The build returns `artifact`, `source`, `preview` and `export`. Read a shortened `artifact`
  with `get_evidence`. Every build checks every script and exports the game as a pack; a
  script error fails the build and keeps the old game. The build never starts the game.
- On this computer the Godot web export is not available, so a game cannot be played beside
  the chat; the exported pack (`export`) runs in a Godot 3 player. Never claim the game plays
  in the window here, and never claim an export works from a file address.

## Removal

- `games.remove` or "Remove Godot in Plugins" removes idle engine setup; project games stay.

## Revising

- Read all source of the prior revision first, change only the requested behaviour and
  visuals, submit the full file map under the same name and keep earlier revisions. Take asset
  paths from that revision's source tree. Every successful build is a new immutable folder and
  a failed build keeps the old game.

## Verification

- Do not claim a game works just because it exported. Report exactly which checks passed:
  the script check and the export; and what a person still has to try (starting it, input,
  the win and restart loop).

# Meshy

- Meshy is optional. Without a connected account ask the person to connect Meshy in
  "Plugins > Meshy"; never ask for an API key in the chat or pass it in a tool argument. Use
  local placeholder meshes while no account or no approval for paid generation is available.
- `meshy.submit` always asks before spending credits and sending its payload to Meshy. Give
  each distinct generation a new short `request` name. Repeating an identical request reuses
  its task; different parameters need a new name.
- A submission with an unknown outcome is resolved with `meshy.tasks` (compare task id, prompt,
  mode and time) and bound with `meshy.recover` under approval before anything new is created.
  Never retry under another name to bypass the refusal. Never infer cost from a balance or
  invent a credit estimate.

| operation | payload |
|---|---|
| preview | `prompt`, `ai_model` (for example "meshy-6-lite"), optional `target_polycount`, `should_remesh`; mode set by VOK |
| refine | `preview_task_id`, optional `texture_prompt`; mode set by VOK |
| image | `image_url` of an approved reference, `ai_model`, optional topology and texture parameters |
| remesh | `input_task_id`, `target_polycount` and the other documented remesh parameters |
| rig | `input_task_id` and the documented rigging parameters |
| animate | `rig_task_id`, `action_id` from Meshy's preset animation library |

- Use the current Meshy API documentation for optional fields and never put credentials in
  payloads. A preview is an untextured mesh, refined for textures as a separate approved
  request. Poll `meshy.status` by request name; on success `meshy.download` saves a GLB and a
  source receipt in a new project assets folder (also for rigging and animation results).
- To import into a game pass `assets` mapping a path such as assets/prop.glb to the returned
  project path to `games.build`; use a PackedScene instance of the imported GLB, add
  collision explicitly, verify scale, orientation, materials, polygon and texture budgets and
  actual gameplay. Imported GLB files must embed their resources. Never call a generated asset
  production-ready without inspection.
)md";

}  // namespace

std::vector<ActionDescriptor> GameTools::actions() {
  return game_descriptors();
}
// Uses the same builder as actions(), so both lists describe the same actions.
vok_tools::ActionList GameTools::action_list() {
  return vok_tools::made_once([] { return game_descriptors(); });
}
std::optional<std::string> GameTools::summary() {
  return "create, play and revise editable 2D and 3D Godot games with optional Meshy assets";
}

// Setup actions hold the permit and the games lock while they work; a build is passed straight on
// without taking either here. A name that matches none of the three is reported as UnknownAction,
// not as a tool failure.
vok_tools::Result<vok_tools::ActionOutput> GameTools::run(std::string_view action,
                                                          vok_tools::Value input,
                                                          const vok_tools::RunCtx& ctx,
                                                          const vok_os::sync::CancelToken& cancel) {
  if (action == "games.prepare" || action == "games.remove") {
    // Called on the spot: VOK_TRY returns from the enclosing function on error, so the lambda
    // gives it a Result to return, which answer() then converts.
    return answer([&]() -> Result<vok_tools::ActionOutput> {
      // The permit comes first and the lock second, the same order as in the games_remove handler;
      // reversing one of them could leave the two waiting on each other. This wait ends early when
      // the action is cancelled. Both stay in scope until the work is done.
      auto permit = games_->permit().lock(cancel);
      if (!permit) return std::unexpected(Error("Godot setup cancelled"));
      auto lock = VOK_TRY(games_->lock());
      if (action == "games.prepare")
        return vok_tools::ActionOutput(VOK_TRY(engine::prepare(*games_, cancel)));
      // Removal is not given the cancel token, unlike preparation.
      return vok_tools::ActionOutput(VOK_TRY(engine::remove(*games_)));
    }());
  }
  if (action == "games.build") return answer(build(*games_, input, ctx.workspace, cancel));
  return std::unexpected(vok_tools::AdapterError::UnknownAction{std::string(action)});
}

std::vector<ActionDescriptor> MeshyTools::actions() {
  return meshy_descriptors();
}
vok_tools::ActionList MeshyTools::action_list() {
  return vok_tools::made_once([] { return meshy_descriptors(); });
}
std::optional<std::string> MeshyTools::summary() {
  return "generate 3D game assets with the connected Meshy account";
}

// No name is checked here. An unknown action therefore comes back as whatever error the Meshy
// client gives, wrapped as a Tool error by answer(), and not as the UnknownAction that GameTools
// returns.
vok_tools::Result<vok_tools::ActionOutput> MeshyTools::run(
    std::string_view action, vok_tools::Value input, const vok_tools::RunCtx& ctx,
    const vok_os::sync::CancelToken& cancel) {
  return answer(games_->meshy().run(action, input, ctx.workspace, cancel));
}

// Checks a revision in stages before serving it: the shape of its path, then the manifest inside
// the folder, then the presence of a web build. Nothing is opened until the shape is accepted, and
// the first failure ends the call.
Result<Value> play(Games& games, const std::filesystem::path& workspace, const std::string& owner,
                   const std::string& revision) {
  const auto segments = VOK_TRY(files::relative(revision));
  // Accepts games/<name>/<48 hex digits>, for example games/pong/ followed by 48 characters such
  // as 3fa0. The count is tested first, so the indexes after it are never out of range.
  bool shaped = segments.size() == 3 && segments[0] == "games" && segments[2].size() == 48;
  // When the shape has already failed, the loop runs over an empty string and segments[2] is not
  // touched. One character that is not a hex digit turns shaped false for good. The cast is needed
  // because isxdigit is undefined for negative char values.
  for (char c : shaped ? segments[2] : std::string())
    shaped = shaped && std::isxdigit(static_cast<unsigned char>(c));
  if (!shaped) return std::unexpected(Error("Choose a game revision made by VOK"));
  // Called only for its error: the name is refused here if slug() refuses it, and the value is
  // dropped.
  VOK_TRY(slug(segments[1]));
  auto folder = VOK_TRY(Directory::root(workspace, false));
  // Goes down one segment at a time, so after the loop folder is the revision's own folder and any
  // step that fails ends the call.
  for (const auto& segment : segments) folder = VOK_TRY(folder.child(segment, false));
  // The manifest's file name is built from the game's name: for games/pong/... it is
  // pong.vok-game.json.
  const auto manifest =
      VOK_TRY(decode_manifest(VOK_TRY(folder.read(segments[1] + ".vok-game.json", 4096))));
  // The manifest has to agree with the path that led to it. A revision copied from games/pong/ to
  // games/other/ is refused, because its recorded path and name no longer match. The revision is
  // compared with the whole string the caller passed, not only with its last segment.
  if (manifest.version != 1 || manifest.revision != revision || manifest.name != segments[1])
    return std::unexpected(Error("Game revision does not match its source"));
  // Opened only to find out whether it can be; start() below receives the revision folder itself.
  // Every failure to open it gives this one message.
  auto web = folder.child("web", false);
  if (!web)
    return std::unexpected(Error(
        "This game has no web build: the Godot web export is not available on this computer, so "
        "it cannot be played beside the chat. Its pack is in the revision's build folder"));
  // The owner is stored with the preview, and lease() later refuses a caller with another owner.
  // On success the result holds the lease token and the address to open.
  return games.previews().start(owner, folder);
}

// Each handler captures its own copy of the shared pointer, so Games stays alive as long as any of
// them does.
vok_host::Handlers handlers(std::shared_ptr<Games> games) {
  vok_host::Handlers out;
  out["reduzuv.games_state"] =
      vok_host::WindowHandler([games](const vok_host::WindowHandlerCtx&, Value,
                                      const vok_os::sync::CancelToken&) -> vok_host::HandlerResult {
        return handled([&]() -> Result<Value> {
          // Both questions have to be answered: an error from either one fails the whole state
          // call instead of reporting a partial state.
          const bool ready = VOK_TRY(engine::ready(*games));
          const bool connected = VOK_TRY(games->meshy().connected());
          return Value{{"supported", true}, {"ready", ready}, {"connected", connected}};
        }());
      });
  out["reduzuv.meshy_connect"] = vok_host::WindowHandler(
      [games](const vok_host::WindowHandlerCtx&, Value params,
              const vok_os::sync::CancelToken& cancel) -> vok_host::HandlerResult {
        return handled(games->meshy().connect(text_param(params, "key"), cancel));
      });
  out["reduzuv.games_remove"] =
      vok_host::WindowHandler([games](const vok_host::WindowHandlerCtx&, Value params,
                                      const vok_os::sync::CancelToken&) -> vok_host::HandlerResult {
        // Approval has to be a literal true in the parameters; a missing value or the string
        // "true" is refused before any lock is tried.
        if (!true_param(params, "approved"))
          return std::unexpected(vok_core::GeneralError("Choose Remove Godot in Settings"));
        // Tries once instead of waiting as the games.remove action does, so the window gets its
        // answer at once when the permit is held. The permit is a local of the handler and so
        // outlives the removal below.
        auto permit = games->permit().try_lock();
        if (!permit)
          return std::unexpected(
              vok_core::GeneralError("Godot is in use. Stop the build before removing setup"));
        return handled([&]() -> Result<Value> {
          auto lock = VOK_TRY(games->lock());
          return engine::remove(*games);
        }());
      });
  out["reduzuv.game_play"] = vok_host::ProjectHandler(
      [games](const vok_host::ProjectHandlerCtx& ctx, Value params,
              const vok_os::sync::CancelToken&) -> vok_host::HandlerResult {
        auto folder =
            vok_runtime::workspace::workspace_dir(*ctx.engine->store(), ctx.project.id.str());
        if (!folder) return std::unexpected(vok_core::GeneralError(folder.error().message()));
        // The project id both finds the workspace and becomes the preview's owner. The game_lease
        // handler passes the same id; if the two differed, renewing or stopping would be refused.
        return handled(play(*games, *folder, ctx.project.id.str(), text_param(params, "revision")));
      });
  out["reduzuv.game_lease"] = vok_host::ProjectHandler(
      [games](const vok_host::ProjectHandlerCtx& ctx, Value params,
              const vok_os::sync::CancelToken&) -> vok_host::HandlerResult {
        // Without stop this renews the preview, moving its deadline on from now, so the window has
        // to call it again before the lease runs out. With stop true the preview is ended. An
        // unknown lease gives playing false and not an error.
        return handled(games->previews().lease(ctx.project.id.str(), text_param(params, "lease"),
                                               true_param(params, "stop")));
      });
  return out;
}

// The view points at a constant that lives as long as the program, so callers may keep it.
std::string_view skill() {
  return kSkill;
}

Result<void> register_skill(vok_sdk::Vok& vok, const Games& games) {
  std::error_code ec;
  // Passing ec selects the form that does not throw. Its value is not read; if the folder cannot
  // be opened, the VOK_TRY on the next line ends the registration.
  std::filesystem::create_directories(games.root(), ec);
  auto root = VOK_TRY(Directory::root(games.root(), false));
  auto skills = VOK_TRY(root.child("skills", true));
  auto folder = VOK_TRY(skills.child("game-development", true));
  VOK_TRY(folder.keep("SKILL.md", kSkill));
  // The parent skills folder is registered, not game-development itself, and only after SKILL.md
  // has been put in place, so an earlier failure leaves the engine without this directory.
  vok_runtime::engine::Registrar(vok.engine_mut()).add_skill_dir(skills.path());
  return {};
}

}  // namespace vok_games
