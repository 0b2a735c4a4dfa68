// External agent programs as the orchestrator sees them: an agent whose model spec reads
// "agent:{worker}" or "agent:{worker}:{model}" has its task turns run by that program, not by
// the turn loop.
//
//   parse_spec  the worker and optional model of such a spec (none for any other text)
//   Worker      one program: its name, one run of a job, and the clean-up of a run an
//               earlier process left behind (from the run state that run kept)
//   Workers     the catalog of programs: a worker by id, none when it knows no such id, or
//               a refusal with its text (say, the program is not installed); the offers
//               shown to the person (`WorkerOffer`, how far each program is set up) and the
//               set-up command of an offer's action (`WorkerSetup`)
//
// The programs themselves come with the workers' own component; until a catalog is given to
// the core (`CoreSettings::workers`), `Owners::worker_for` refuses every worker spec.
//
// Thread safety: a Worker and a Workers are shared; every operation may be called from any
// thread, and a run's callbacks may be called on threads of the worker's own.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_core/error_kinds.hpp"
#include "vok_core/json/boxed.hpp"
#include "vok_core/json/declare.hpp"
#include "vok_core/json/value_fwd.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_runtime/events/harness_event.hpp"

namespace vok_runtime::approval {
class ApprovalGate;
}  // namespace vok_runtime::approval

namespace vok_orchestrate::core::worker {

// What a worker spec names.
struct Spec {
  std::string worker;
  std::optional<std::string> model;  // none when empty or absent
  friend bool operator==(const Spec&, const Spec&) = default;
};

// The worker and model of "agent:{worker}[:{model}]": at least 6 bytes, the lower-case
// prefix "agent:", a worker part up to the next ":" that is not empty; the model is the text
// after that ":" (none when it is empty or there is no second ":"). None for any other text.
std::optional<Spec> parse_spec(std::string_view model);

// How one run ended: the answer, whether it stopped before it finished, and the cost the
// program reports (micro-USD), when it reports one.
struct WorkerRun {
  std::string answer;
  bool stopped = false;
  std::optional<std::uint64_t> cost_micro_usd{};
};

// One run of a program.
struct WorkerJob {
  // The run state an earlier run of this task kept, handed on.
  std::optional<vok_core::json::BoxedValue> state;
  std::string task;  // what the program is asked to do: the task's brief
  std::filesystem::path workspace;
  vok_os::sync::CancelToken cancel;
  // Keeps the run's state (replacing what was kept before), so that a later process can
  // finish or stop what this run leaves.
  std::function<void(const vok_core::json::Value&)> keep_state;
  // Each event of the run, in order.
  std::function<void(const vok_runtime::events::HarnessEvent&)> on_event;
  std::optional<std::string> model;
  // The gate the program's changes are asked through; none: it has none.
  std::shared_ptr<vok_runtime::approval::ApprovalGate> gate;
  bool acts_alone = false;  // may change without asking
};

// Why a program could not be had, or its run or its work folder failed: a kind, and the text
// (the program's own words for a failed run).
enum class WorkerErrorKind : std::uint8_t {
  refused,  // the catalog will not run the program
  failed,   // the run failed
  folder,   // the task's work folder could not be named or made
};

class WorkerError : public vok_core::KindAndText<WorkerErrorKind> {
 public:
  using KindAndText::KindAndText;
  static WorkerError refused(std::string message) { return {Kind::refused, std::move(message)}; }
  static WorkerError failed(std::string message) { return {Kind::failed, std::move(message)}; }
};

class Worker {
 public:
  virtual ~Worker() = default;
  virtual std::string name() const = 0;
  // Runs the job to its end; an error is the run's failure (`failed`, with its text).
  virtual std::expected<WorkerRun, WorkerError> run(WorkerJob job) = 0;
  // Finishes or stops what an earlier run left behind, from the state it kept.
  virtual void stop_left(const vok_core::json::Value& state) = 0;
};

// How far a program is set up, as an offer shows it; written as these texts, in this order.
enum class WorkerState : std::uint8_t {
  ready,              // "ready": it can run tasks now
  missing,            // "missing": the program (its connector) is not installed
  connector_missing,  // "connector_missing": installed, but not its protocol connector
  signed_out,         // "signed_out": installed, not signed in
  needs_update,       // "needs_update": its connector's version is not a checked one
  timed_out,          // "timed_out": the check did not finish in time
  unsupported,        // "unsupported": the program cannot be used here
};

// A model one can pick for a program: {"spec": "agent:{worker}:{model}", "title"}.
struct WorkerModel {
  std::string spec;
  std::string title;
  friend bool operator==(const WorkerModel&, const WorkerModel&) = default;
};

// The next set-up step the person can take: {"id": "worker-setup-v1:{worker}:{kind}",
// "kind" ("install", "update", "sign_in" or "check"), "label" (the button's text)}.
struct WorkerAction {
  std::string id;
  std::string kind;
  std::string label;
  friend bool operator==(const WorkerAction&, const WorkerAction&) = default;
};

// One program as offered to the person: {"spec", "title", "discoverable", "state",
// "models", "action"}, all six always written ("models" [] and "action" null when there are
// none). Only ever written.
struct WorkerOffer {
  std::string spec;  // "agent:{worker}"
  std::string title;
  bool discoverable = false;  // computed with the catalog's full check
  WorkerState state = WorkerState::ready;
  std::vector<WorkerModel> models;
  std::optional<WorkerAction> action;
  friend bool operator==(const WorkerOffer&, const WorkerOffer&) = default;
};

VOK_JSON_CODEC(WorkerState);
VOK_JSON_CODEC(WorkerModel);
VOK_JSON_CODEC(WorkerAction);
VOK_JSON_CODEC(WorkerOffer);

// A set-up command the host runs in a Terminal: the program first, its working folder, the
// environment to apply in order (a later pair of one name wins), and whether it starts with
// that environment alone, nothing inherited.
struct WorkerSetup {
  std::vector<std::string> command;
  std::filesystem::path folder;
  std::vector<std::pair<std::string, std::string>> env;
  bool isolated = false;
};

class Workers {
 public:
  virtual ~Workers() = default;
  // The worker of `id`; a null pointer when the catalog knows no such worker; a refusal
  // (`refused`, with its text) otherwise.
  virtual std::expected<std::shared_ptr<Worker>, WorkerError> worker(std::string_view id) const = 0;
  // The programs offered to the person, in the catalog's order; a catalog that offers
  // nothing answers the empty list.
  virtual std::vector<WorkerOffer> offers() const { return {}; }
  // The set-up command of the action `action_id` the person chose on the offer of `spec`:
  // none when no set-up is offered for that spec, a refusal (`refused`) with its text.
  virtual std::expected<std::optional<WorkerSetup>, WorkerError> setup(
      std::string_view /*spec*/, std::string_view /*action_id*/) const {
    return std::nullopt;
  }
};

}  // namespace vok_orchestrate::core::worker
