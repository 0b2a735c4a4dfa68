// A task's turn on an external program and the record of what the program wrote; see
// worker_turn.hpp.
#include "vok_orchestrate/core/worker_turn.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vok_core/invocation.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/saturating.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/on_behalf.hpp"
#include "vok_orchestrate/core/owners.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/turns.hpp"
#include "vok_orchestrate/text.hpp"
#include "vok_os/fs/contained_path.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/folder/snapshot.hpp"
#include "vok_runtime/workspace/pre_change.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_store/invocations.hpp"
#include "vok_store/projects.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"

namespace vok_orchestrate::core {

namespace {

namespace fs = std::filesystem;
namespace json = vok_core::json;
using HE = vok_runtime::events::HarnessEvent;
using vok_runtime::folder::Before;

constexpr std::string_view kWorkerTurnTarget = "vok_orchestrate::orchestrator::worker";
constexpr std::string_view kWorkerTurnAction = "program.files";
constexpr std::size_t kWorkerTurnIdBytes = 128;
// A program's error text is clipped: one that prints without end would otherwise have its whole
// output stored in the task's error and sent with every view and event of the task.
constexpr std::size_t kWorkerTurnErrorChars = 4000;

// A task id that may name a folder: ASCII letters, digits and "-", at most 128 bytes. An id
// with "/" or ".." would name a folder outside "work", run the program there and remove it.
bool worker_turn_plain_id(std::string_view id) {
  if (id.empty() || id.size() > kWorkerTurnIdBytes) return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// A path of the comparison that stays below the workspace folder as text and can be
// written as JSON: relative, UTF-8, no empty, "." or ".." piece, no NUL byte.
bool worker_turn_sound_path(const std::string& path) {
  return vok_core::text::valid_utf8(path) &&
         vok_os::fs::contained_names(path, vok_os::fs::HerePieces::refused).has_value();
}

std::vector<std::string> worker_turn_sound(std::vector<std::string> paths, std::string_view task) {
  std::erase_if(paths, [&](const std::string& p) {
    if (worker_turn_sound_path(p)) return false;
    vok_os::log::warn(kWorkerTurnTarget, "a path the program left was not recorded",
                      {{"task", std::string(task)}});
    return true;
  });
  return paths;
}

json::Value worker_turn_list(const std::vector<std::string>& paths) {
  json::Value list = json::Value::array();
  for (const std::string& p : paths) list.push_back(p);
  return list;
}

// The written files kept as artifacts: the first `kMaxCapturedFiles` paths are tried, each
// read below the folder without following links and within both the per-file bound and what
// is left of the run's total; a file that cannot be read, or would pass a bound, is left out.
std::vector<vok_tools::ProducedArtifact> worker_turn_captures(
    const fs::path& workspace, const std::vector<std::string>& written) {
  std::vector<vok_tools::ProducedArtifact> captured;
  std::uint64_t total = 0;
  const std::size_t tried = std::min(written.size(), kMaxCapturedFiles);
  for (std::size_t i = 0; i < tried && total < kMaxCapturedTotal; ++i) {
    const std::string& path = written[i];
    const std::uint64_t room = std::min(kMaxCapturedFile, kMaxCapturedTotal - total);
    auto bytes = vok_runtime::folder::read_capture(workspace, path, room);
    if (!bytes) continue;
    total += bytes->size();
    const auto slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    captured.push_back(
        vok_tools::ProducedArtifact::bytes(vok_core::artifact::ArtifactKind::Fixed::Blob,
                                           std::move(name), std::move(*bytes))
            .at(path));
  }
  return captured;
}

// Removes the task's work folder, only where it lies directly below the store's own "work"
// folder (which must be a real folder, not a link): a task folder that is a link has the link
// removed, never what it points to.
void worker_turn_remove_folder(const Inner& core, std::string_view task) {
  auto folder = work_folder(core.store().root(), task);
  if (!folder) return;
  std::error_code ec;
  const fs::path parent = folder->parent_path();
  if (!fs::is_directory(fs::symlink_status(parent, ec))) return;
  const auto status = fs::symlink_status(*folder, ec);
  if (ec || !fs::exists(status)) return;
  if (fs::is_symlink(status)) {
    fs::remove(*folder, ec);
    return;
  }
  const fs::path canonical_parent = fs::canonical(parent, ec);
  if (ec) return;
  const fs::path canonical = fs::canonical(*folder, ec);
  if (ec || canonical.parent_path() != canonical_parent) return;
  // remove_all removes the links inside without following them.
  fs::remove_all(canonical, ec);
}

}  // namespace

std::string work_summary(std::size_t written, std::size_t removed) {
  if (removed > 0 && written > 0) return fmt::format("wrote {}, removed {}", written, removed);
  if (removed > 0) return fmt::format("removed {} file{}", removed, removed == 1 ? "" : "s");
  return fmt::format("wrote {} file{}", written, written == 1 ? "" : "s");
}

std::expected<fs::path, worker::WorkerError> work_folder(const fs::path& root,
                                                         std::string_view task) {
  if (!worker_turn_plain_id(task))
    return std::unexpected(worker::WorkerError(
        worker::WorkerError::Kind::folder, fmt::format("the task id `{}` cannot name a work folder",
                                                       task.substr(0, kWorkerTurnIdBytes))));
  return root / "work" / std::string(task);
}

std::expected<void, worker::WorkerError> folder_before(const Inner& core, std::string_view task,
                                                       const fs::path& workspace) {
  auto folder = work_folder(core.store().root(), task);
  if (!folder) return std::unexpected(std::move(folder.error()));
  std::error_code ec;
  const fs::path manifest = *folder / "before.json";
  if (fs::is_regular_file(fs::symlink_status(manifest, ec))) return {};
  fs::create_directories(*folder, ec);
  if (ec)
    return std::unexpected(worker::WorkerError(
        worker::WorkerError::Kind::folder,
        fmt::format("could not make the work folder {}: {}", folder->string(), ec.message())));
  const Before before = Before::take(workspace, *folder / "before");
  auto saved = before.save(manifest);
  if (!saved)
    return std::unexpected(
        worker::WorkerError(worker::WorkerError::Kind::folder, saved.error().message()));
  return {};
}

Attempt run_worker_turn(Inner& core, const WorkerTurn& turn) {
  // The turn's bookkeeping runs on every way out.
  struct WrapUp {
    Inner& core;
    const WorkerTurn& turn;
    ~WrapUp() { core.turns().keep_late_inputs(turn.task, turn.agent, turn.steering, turn.thread); }
  } wrap_up{core, turn};
  const auto stopped = [&] { return Attempt(attempt::Stopped{core.tasks().stopped(turn.task)}); };

  auto workspace = vok_runtime::workspace::workspace_dir(core.store(), turn.scope);
  if (!workspace) return Attempt::retry(workspace.error().message());

  // A retry keeps the folder it got; anyone else waits for the program run there to end.
  if (!core.owners().folder_locks().parked(turn.task)) {
    auto guard = core.owners().folder_locks().lock_of(*workspace)->lock(turn.cancel);
    if (!guard) return stopped();
    core.owners().folder_locks().park(turn.task, std::move(*guard));
  }

  if (auto taken = folder_before(core, turn.task, *workspace); !taken)
    return Attempt::retry(taken.error().message());

  std::optional<json::Value> left;
  if (auto got = core.store().records().get(kWorkerRecordKind, turn.task); got && *got)
    left = std::move(**got);
  if (left) turn.worker->stop_left(*left);

  std::shared_ptr<vok_runtime::approval::ApprovalGate> gate;
  if (core.turns().approval_gate())
    gate = std::make_shared<vok_runtime::approval::ApprovalGate>(
        std::make_shared<OnBehalf>(turn.agent, turn.task, arc(core), core.turns().approval_gate()));

  const Handle held = arc(core);
  worker::WorkerJob job{
      .state = std::move(left),
      .task = turn.brief,
      .workspace = *workspace,
      .cancel = turn.cancel,
      .keep_state =
          [held, task = turn.task](const json::Value& state) {
            auto kept =
                held->store().records().put(kWorkerRecordKind, task, held->project(), state);
            if (!kept)
              vok_os::log::warn(
                  kWorkerTurnTarget,
                  fmt::format("could not keep the run's state: {}", kept.error().message()),
                  {{"task", task}});
          },
      .on_event = [held, task = turn.task, agent = turn.agent](
                      const HE& event) { held->turns().on_agent_event(task, agent, event); },
      .model = {},
      .gate = std::move(gate),
      .acts_alone = turn.acts_alone,
  };
  if (auto spec = worker::parse_spec(turn.label)) job.model = std::move(spec->model);

  const auto started = std::chrono::steady_clock::now();
  auto run = turn.worker->run(std::move(job));
  const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - started)
                                                 .count());
  const std::optional<std::uint64_t> cost = run ? run->cost_micro_usd : std::nullopt;
  (void)core.tasks().update_task(turn.task, [&](record::TaskRecord& r) {
    // The cost is the program's word: a sum that would wrap stops at the largest count.
    r.run_ms = vok_core::saturating_add(r.run_ms, ms);
    if (cost) r.usage.cost_micro_usd = vok_core::saturating_add(r.usage.cost_micro_usd, *cost);
  });

  if (!run) {
    if (turn.cancel.cancelled()) return stopped();
    // The program's own words, bounded like every text a task keeps.
    return Attempt::retry(clip(run.error().message(), kWorkerTurnErrorChars));
  }
  if (run->stopped) return stopped();
  return attempt::Answered{std::move(run->answer)};
}

void record_work(Inner& core, std::string_view task) {
  // Released last, once what the program did is recorded.
  std::optional<FolderLocks::Guard> guard = core.owners().folder_locks().take(task);

  auto folder = work_folder(core.store().root(), task);
  if (!folder) return;
  const std::optional<Before> before = Before::load(*folder / "before.json");
  if (!before) return;

  std::string owner;
  std::string scope;
  std::shared_ptr<worker::Worker> program;
  {
    auto state = core.live().lock();
    auto it = state->tasks.find(std::string(task));
    if (it == state->tasks.end()) return;
    owner = it->second.record.owner;
    if (auto agent = state->agents.find(owner); agent != state->agents.end()) {
      scope = agent->second.record.scope;
      program = agent->second.worker;
    }
  }

  const vok_store::Store& store = core.store();
  if (auto left = store.records().get(kWorkerRecordKind, task); left && *left && program)
    program->stop_left(**left);

  [&] {
    if (scope.empty()) return;
    auto workspace = vok_runtime::workspace::workspace_dir(store, scope);
    if (!workspace) return;

    vok_runtime::folder::Kept kept = before->changed(*workspace);
    const std::vector<std::string> written = worker_turn_sound(std::move(kept.changed), task);
    const std::vector<std::string> removed = worker_turn_sound(std::move(kept.removed), task);
    const std::vector<std::string> no_copy = worker_turn_sound(std::move(kept.no_copy), task);
    if (written.empty() && removed.empty()) return;

    std::vector<vok_tools::ProducedArtifact> produced = worker_turn_captures(*workspace, written);
    std::set<std::string, std::less<>> captured;
    for (const auto& p : produced)
      if (p.path) captured.insert(*p.path);
    for (auto& copy : kept.before)
      if (!copy.path || worker_turn_sound_path(*copy.path)) produced.push_back(std::move(copy));

    json::Value input = json::Value::object();
    input["task"] = std::string(task);
    input["agent"] = owner;
    vok_core::Invocation call = vok_core::Invocation::create(
        kWorkerTurnAction, vok_core::RiskTier::Mutate, std::move(input));
    const std::string id_text(task);
    if (auto stored = vok_runtime::workspace::keep_produced(store, core.engine()->sniffers(), scope,
                                                            call, produced);
        !stored)
      vok_os::log::warn(
          kWorkerTurnTarget,
          fmt::format("could not keep what the program wrote: {}", stored.error().message()),
          {{"task", id_text}});
    json::Value output = json::Value::object();
    output["written"] = worker_turn_list(written);
    output["removed"] = worker_turn_list(removed);
    output["no_copy"] = worker_turn_list(no_copy);
    call.mark_ok(std::move(output));
    if (auto put = store.invocations().put(scope, call); !put) {
      vok_os::log::warn(kWorkerTurnTarget,
                        fmt::format("could not record the work: {}", put.error().message()),
                        {{"task", id_text}});
      return;
    }

    std::vector<vok_runtime::events::FileBefore> befores;
    for (const vok_core::ArtifactId& made : call.produced) {
      auto artifact = store.projects().resolve_artifact(scope, made.str());
      if (!artifact || !*artifact) continue;
      const json::Value& meta = (*artifact)->meta;
      if (!meta.is_object()) continue;
      const auto flag = meta.find("before");
      const auto path = meta.find("path");
      if (flag == meta.end() || !flag->is_boolean() || !flag->get<bool>()) continue;
      if (path == meta.end() || !path->is_string()) continue;
      if (!captured.contains(path->get<std::string>())) continue;
      befores.push_back(vok_runtime::events::FileBefore{path->get<std::string>(), made.str()});
    }

    const std::string call_id = fmt::format("work-{}", call.id.str());
    core.turns().on_agent_event(
        task, owner,
        HE{HE::ToolCall{call_id, std::string(kWorkerTurnAction), json::Value::object()}});
    HE::ToolResult result;
    result.id = call_id;
    result.action = std::string(kWorkerTurnAction);
    result.ok = true;
    result.summary = work_summary(written.size(), removed.size());
    result.invocation = call.id.str();
    result.files = written;
    result.before = std::move(befores);
    core.turns().on_agent_event(task, owner, HE{std::move(result)});
    core.turns().collect_outputs(task, owner, scope);
  }();

  (void)store.records().remove(kWorkerRecordKind, task);
  worker_turn_remove_folder(core, task);
}

}  // namespace vok_orchestrate::core
