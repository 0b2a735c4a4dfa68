// Work views: what the page shows of one tracked request (a `WorkEntry`, the orchestrator's
// raw snapshot of a work item) or of a page of them: one state word, its label, a reason, the
// questions that wait for the person, a clipped summary and error, the produced files and the
// buttons that apply. The views are pure: they read their inputs, allocate their results and
// touch nothing else; none of them fails.
//
// JSON (an external interface: every key always written, absent values as null, in this
// order):
//   view  {"delivery_error","run","id","project","title","target","start_receipt",
//          "conversation","conversation_missing","root_task","tasks","state","status",
//          "reason","questions","summary","error","failures","outputs","origin","updated_ms",
//          "cancel_tasks","cancel_conversation","retry_task"}
//   page  {"items","next"}
//   question {"files","request","id","task","title","detail","choices"}, where "id" is a
//          string (a task's question), a number (a conversation's pending approval) or
//          {"run","question","digest"} (an automation run's question).
//
// State words: "attention", "in_progress", "waiting", "completed", "resolved", "failed",
// "cancelled", "interrupted".
//
// The automation run of an entry is read from its stored JSON: "id", "phase",
// "cancel_requested", "steps" (each with an optional "question" and "output" with "files"),
// "questions" (an object of questions by key), "origin" {"kind"}, "output" {"text"} and
// "updated_ms";
// a run question is {"id","title","detail","files","digest","decision","action"}. A member
// that is missing or of another type reads as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vok_core/json/value_decl.hpp"
#include "vok_orchestrate/general/snapshot.hpp"
#include "vok_orchestrate/record/tool_call.hpp"
#include "vok_runtime/approval/request.hpp"
#include "vok_turn/approval/choice.hpp"

namespace vok_turn::labels {
class Labels;
}  // namespace vok_turn::labels

namespace vok_interact::work {

using vok_orchestrate::general::WorkEntry;
using vok_orchestrate::general::WorkPage;
using vok_orchestrate::record::ArtifactRef;
using vok_runtime::approval::ApprovalRequest;

// An approval a live conversation waits on, held by the host (not stored).
struct ConversationQuestion {
  std::string conversation;
  ApprovalRequest request;
  std::uint64_t id = 0;  // the pending approval's number within the host
};

enum class State : std::uint8_t {
  Attention,
  InProgress,
  Waiting,
  Completed,
  Resolved,
  Failed,
  Cancelled,
  Interrupted
};
// The JSON word and the label shown ("Needs your attention", "In progress", ...).
std::string_view state_word(State state);
std::string_view state_label(State state);

// What an answer goes to.
struct AutomationRef {
  std::string run;
  std::string question;
  std::string digest;
  friend bool operator==(const AutomationRef&, const AutomationRef&) = default;
};
using ApprovalRef = std::variant<std::string, std::uint64_t, AutomationRef>;

struct Question {
  std::vector<ArtifactRef> files;
  std::optional<ApprovalRequest> request;
  ApprovalRef id;
  std::optional<std::string> task;
  std::string title;
  std::string detail;
  std::vector<vok_turn::approval::Choice> choices;
};

struct WorkView {
  std::optional<std::string> delivery_error;
  std::optional<std::string> run;
  std::string id;
  std::string project;
  std::string title;
  std::optional<vok_orchestrate::admission::WorkTarget> target;
  std::optional<std::string> start_receipt;
  std::optional<std::string> conversation;
  bool conversation_missing = false;
  std::optional<std::string> root_task;
  std::vector<std::string> tasks;
  State state = State::Waiting;
  std::string status;
  std::optional<std::string> reason;
  std::vector<Question> questions;
  std::optional<std::string> summary;
  std::optional<std::string> error;
  std::vector<vok_orchestrate::general::WorkFailure> failures;
  std::vector<ArtifactRef> outputs;
  std::string origin;
  std::uint64_t updated_ms = 0;
  std::vector<std::string> cancel_tasks;
  bool cancel_conversation = false;
  std::optional<std::string> retry_task;
};

struct Page {
  std::vector<WorkView> items;
  std::optional<std::string> next;
};

// The view of one entry, which it consumes; `approvals` are the host's pending conversation
// approvals.
WorkView view(WorkEntry entry, const vok_turn::labels::Labels& labels,
              const std::vector<ConversationQuestion>& approvals);
// Every entry of the page through `view`, in order, with the page's cursor.
Page project(WorkPage page, const vok_turn::labels::Labels& labels,
             const std::vector<ConversationQuestion>& approvals);
// The answer the work item keeps: its run's output, or the latest of its tasks' results and
// its General turns' answers.
std::optional<std::string> retained_answer(const WorkEntry& entry);

vok_core::json::Value to_json(const WorkView& view);
vok_core::json::Value to_json(const Page& page);
vok_core::json::Value to_json(const Question& question);

}  // namespace vok_interact::work
