// The records of work admission: who does the work (`WorkTarget`), the answer a caller keeps
// for an admitted request (`WorkReceipt`) and the stored form of the request with everything
// resolved when it was admitted (`Submission`, store kind "orch_work_submission", id = the
// submission key). A receipt has no record of its own: it is read as its submission's
// `receipt`.
//
// A request is named by its submission key (`identity`): "wr-" and the BLAKE3 of the compact
// JSON array [project, origin, request key]. What it asks is fingerprinted by its request
// digest (`request_digest`): "v1:" (or "v2:" when it continues an earlier execution) and the
// BLAKE3 of the compact JSON array [target, task spec (, selected execution)]. Both texts are
// streamed straight into the hasher in the codec's compact form.
//
// JSON:
//   WorkTarget  {"kind":"general","model":null|"…"} or {"kind":"agent","name":"…"}; the tag is
//               written first and may stand anywhere when read; arrays hold the tag first.
//   WorkReceipt all 13 keys always, in order: id, project, origin, request, digest,
//               conversation, work, task, turn, model, created_ms, sequence, parent (the
//               optional ones as null). `task`, `turn`, `parent` read absent when missing;
//               `sequence` reads 0.
//   Submission  receipt, target, spec, artifacts, rules, agent (null when none), images
//               (left out when empty; reads empty when missing).
// Records given as arrays of their values in key order are read too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vok_core/artifact.hpp"
#include "vok_core/json/declare.hpp"
#include "vok_core/rules/binding.hpp"
#include "vok_orchestrate/error.hpp"
#include "vok_orchestrate/record/task_image.hpp"
#include "vok_orchestrate/record/work_failure.hpp"
#include "vok_orchestrate/spec/agent_spec.hpp"
#include "vok_orchestrate/spec/task_spec.hpp"
#include "vok_orchestrate/spec/work_target.hpp"

namespace vok_orchestrate::admission {

inline constexpr std::string_view kSubmissionKind = "orch_work_submission";
inline constexpr std::string_view kSequenceKind = "orch_work_receipt_sequence";

// The bounds of a request's names, in bytes.
inline constexpr std::size_t kMaxOrigin = 64;
inline constexpr std::size_t kMaxRequest = 256;

// Who does the work (spec/work_target.hpp), by the name admission has always used.
namespace target = spec::target;
using spec::WorkTarget;

struct WorkReceipt {
  std::string id;       // the submission key
  std::string project;  // the admitting orchestrator's project
  std::string origin;
  std::string request;
  std::string digest;
  std::string conversation;
  std::string work;                   // the work item
  std::optional<std::string> task;    // an agent's queued task
  std::optional<std::uint32_t> turn;  // General work: the conversation turn it claimed
  std::string model;                  // the model selection the work runs with
  std::uint64_t created_ms = 0;
  std::uint64_t sequence = 0;  // its number within its work item, from 1
  // The run this work was admitted under; admission leaves it none.
  std::optional<general::WorkRunRef> parent;

  friend bool operator==(const WorkReceipt&, const WorkReceipt&) = default;
};
VOK_JSON_CODEC(WorkReceipt);

struct Submission {
  WorkReceipt receipt;
  WorkTarget target;
  spec::TaskSpec spec;
  std::vector<vok_core::Artifact> artifacts;        // resolved at admission
  std::vector<vok_core::rules::RuleBinding> rules;  // each pinned to a version
  std::optional<spec::AgentSpec> agent;             // the agent as admitted; none for General
  std::vector<record::TaskImage> images;

  friend bool operator==(const Submission&, const Submission&) = default;
};
VOK_JSON_CODEC(Submission);

// The submission key of a request: "wr-" and 64 lower-case hex digits. An origin of 1 to 64
// bytes and a request key of 1 to 256 bytes, both valid UTF-8, are required ("a submission
// needs an origin and a bounded request key"); the project is not bounded.
Result<std::string> identity(std::string_view project, std::string_view origin,
                             std::string_view request);

// The request digest of `target` and `spec`, "v2:" when it continues `selected` (the
// submission key of an earlier execution), else "v1:".
Result<std::string> request_digest(const WorkTarget& target, const spec::TaskSpec& spec,
                                   const std::optional<std::string>& selected);

// Whether a stored submission answers a request of `project` with `digest`: both must equal
// its receipt's, byte for byte ("the submission key already names another request").
Status check(const Submission& stored, std::string_view project, std::string_view digest);

}  // namespace vok_orchestrate::admission
