// The records of a work item's failures and their resolution.
//
// - `WorkRunRef`: one execution of a work item: an automation run, an orchestrated task, or a
//   General turn by its receipt. JSON {"kind":"automation","run":…}, {"kind":"task","task":…}
//   or {"kind":"general","receipt":…}. Read strictly: `kind` and the variant's one id key are
//   required, and any other key is refused. The same form is a work receipt's `parent`.
// - `WorkFailure`: one failure as the interface is shown it (written, never read back), keys
//   run, digest, error, resolved, interrupted, all always written.
// - `Resolution` (store kind "orch_work_resolution", id the failure identity "wf-…"): a user's
//   mark that one failure, by its digest, is resolved. Keys work, user, run, digest, at_ms, all
//   required when read; unknown keys skipped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "vok_core/json/declare.hpp"

namespace vok_orchestrate::general {

inline constexpr std::string_view kResolutionKind = "orch_work_resolution";

struct WorkRunRef {
  struct Automation {
    std::string run;
    friend bool operator==(const Automation&, const Automation&) = default;
  };
  struct Task {
    std::string task;
    friend bool operator==(const Task&, const Task&) = default;
  };
  struct General {
    std::string receipt;
    friend bool operator==(const General&, const General&) = default;
  };
  using Kind = std::variant<Automation, Task, General>;
  Kind kind;

  static WorkRunRef automation(std::string run) { return {Automation{std::move(run)}}; }
  static WorkRunRef task(std::string task) { return {Task{std::move(task)}}; }
  static WorkRunRef general(std::string receipt) { return {General{std::move(receipt)}}; }

  // The id the reference names (run, task or receipt id).
  const std::string& id() const;

  friend bool operator==(const WorkRunRef&, const WorkRunRef&) = default;
};
VOK_JSON_CODEC(WorkRunRef);

struct WorkFailure {
  WorkRunRef run;
  std::string digest;  // "v1:" and 64 hex digits
  std::string error;
  bool resolved = false;
  bool interrupted = false;

  friend bool operator==(const WorkFailure&, const WorkFailure&) = default;
};
VOK_JSON_CODEC(WorkFailure);

struct Resolution {
  std::string work;
  std::string user;
  WorkRunRef run;
  std::string digest;
  std::uint64_t at_ms = 0;

  friend bool operator==(const Resolution&, const Resolution&) = default;
};
VOK_JSON_CODEC(Resolution);

}  // namespace vok_orchestrate::general
