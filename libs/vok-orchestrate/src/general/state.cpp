// The derivation of a General turn's state, its result and its input text (see state.hpp).
#include "vok_orchestrate/general/state.hpp"

#include <cstdint>
#include <limits>
#include <set>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_runtime/process/writer.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_runtime/session/turn.hpp"
#include "vok_store/records/transaction.hpp"

namespace vok_orchestrate::general {

namespace json = vok_core::json;
using vok_store::records::RecordTransaction;

namespace {

// An unsigned JSON integer, else none.
std::optional<std::uint64_t> unsigned_of(const json::Value* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // A non-negative number may be held as a signed integer, so 5 is accepted in either form. -1 and
  // 5.0 both give none.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

const json::Value* json_member(const json::Value& v, std::string_view key) {
  // A value that is not an object is treated like one without the key, so callers need no type
  // check first. The pointer returned points into `v` and is valid only as long as `v` is.
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::optional<std::uint64_t> turn_count(const json::Value& conversation) {
  return unsigned_of(json_member(conversation, "turn_count"));
}

Result<std::optional<GeneralWorkResult>> stored_result(RecordTransaction& tx,
                                                       std::string_view receipt) {
  // A failed read or a record that does not decode is an error, while an absent record is an empty
  // optional; callers rely on the difference.
  const auto stored = VOK_TRY(tx.get_record(kResultKind, receipt));
  if (!stored) return std::nullopt;
  return VOK_TRY(json::from_value<GeneralWorkResult>(*stored));
}

OrchError not_general() {
  return OrchError::not_allowed("this is not a General turn");
}

}  // namespace

Result<std::optional<Submission>> read_submission(RecordTransaction& tx, std::string_view receipt) {
  const auto stored = VOK_TRY(tx.get_record(admission::kSubmissionKind, receipt));
  if (!stored) return std::nullopt;
  return VOK_TRY(json::from_value<Submission>(*stored));
}

Result<std::optional<GeneralSlot>> read_slot(RecordTransaction& tx, std::string_view conversation,
                                             std::uint64_t turn) {
  const auto stored = VOK_TRY(tx.get_record(kSlotKind, slot_id(conversation, turn)));
  if (!stored) return std::nullopt;
  return VOK_TRY(json::from_value<GeneralSlot>(*stored));
}

Result<GeneralWorkState> state(RecordTransaction& tx, const WorkReceipt& receipt) {
  // The stored result is consulted first, but only for Cancelled; with another kept state the
  // derivation below still runs. Because this comes before the session look-up, a cancelled turn
  // stays Cancelled after its conversation is gone.
  if (const auto kept = VOK_TRY(stored_result(tx, receipt.id));
      kept && kept->state == GeneralWorkState::Cancelled)
    return GeneralWorkState::Cancelled;
  const auto conversation = VOK_TRY(tx.get_session(receipt.conversation));
  // Checked before the turn number, so a receipt without a turn whose conversation is gone reports
  // Deleted and not an error.
  if (!conversation) return GeneralWorkState::Deleted;
  if (!receipt.turn) return std::unexpected(not_general());
  const std::uint32_t index = *receipt.turn;
  const auto slot = VOK_TRY(read_slot(tx, receipt.conversation, index));
  // The slot is required even for a closed turn: without it the call fails instead of deriving a
  // state.
  if (!slot) return std::unexpected(OrchError::not_allowed("the admitted General turn is missing"));
  const bool owner_alive = slot->owned();
  const auto turn = VOK_TRY(tx.get_session_turn(receipt.conversation, index));
  const std::optional<std::uint64_t> count = turn_count(*conversation);

  // With no turn record, the turn can still be waiting only if it is the next one to be written.
  // With a count of 3, index 3 is Starting when its slot is owned and Pending when not; index 2 or
  // 4, or a missing count, gives Interrupted.
  if (!turn) {
    if (count && *count == index)
      return owner_alive ? GeneralWorkState::Starting : GeneralWorkState::Pending;
    return GeneralWorkState::Interrupted;
  }
  // A count above the index means the turn is closed: a count of 4 closes turns 0 to 3. The order
  // of the checks decides between overlapping marks, so a cancelled turn that also carries an
  // ordinary error is Cancelled, not Failed.
  if (count && *count > index) {
    const json::Value* error = json_member(*turn, "error");
    if (error && error->is_string() &&
        error->get_ref<const std::string&>() == vok_runtime::session::kInterrupted)
      return GeneralWorkState::Interrupted;
    const json::Value* cancelled = json_member(*turn, "cancelled");
    if (cancelled && cancelled->is_boolean() && cancelled->get<bool>())
      return GeneralWorkState::Cancelled;
    // An incomplete turn is Failed even when it has no error.
    const json::Value* incomplete = json_member(*turn, "incomplete");
    if (incomplete && incomplete->is_boolean() && incomplete->get<bool>())
      return GeneralWorkState::Failed;
    // A JSON null counts as no error, the same as a missing member.
    return !error || error->is_null() ? GeneralWorkState::Completed : GeneralWorkState::Failed;
  }
  // The turn is open.
  const auto pid = unsigned_of(json_member(*turn, "pid"));
  // The range check must come before the cast below, which would turn 4294967297 into pid 1. An
  // open turn whose slot has no owner is Interrupted whatever its pid says.
  if (!pid || *pid > std::numeric_limits<std::uint32_t>::max() || !owner_alive)
    return GeneralWorkState::Interrupted;
  // The operating system can reuse a pid, so the recorded start goes along with it; it may be
  // none.
  const auto start = unsigned_of(json_member(*turn, "pid_start"));
  return vok_runtime::process::writer_alive(static_cast<std::uint32_t>(*pid), start)
             ? GeneralWorkState::Running
             : GeneralWorkState::Interrupted;
}

Result<std::optional<GeneralWorkResult>> result(RecordTransaction& tx, const WorkReceipt& receipt) {
  // A stored result is returned as it is, whatever its state. Everything below derives one from
  // the session and the executions, and writes nothing back.
  if (auto kept = VOK_TRY(stored_result(tx, receipt.id))) return kept;
  const GeneralWorkState derived = VOK_TRY(state(tx, receipt));
  if (!is_final(derived)) return std::nullopt;
  if (!receipt.turn) return std::unexpected(not_general());
  const std::uint32_t index = *receipt.turn;
  const auto conversation = VOK_TRY(tx.get_session(receipt.conversation));
  if (!conversation) return std::nullopt;
  const auto count = turn_count(*conversation);
  // A state can be final while the turn is still uncounted, as when the writer of an open turn has
  // died. Such a turn gives no result, since its index is not yet below the count.
  if (!count || *count <= index) return std::nullopt;
  const auto stored_turn = VOK_TRY(tx.get_session_turn(receipt.conversation, index));
  if (!stored_turn) return std::nullopt;
  const auto turn = VOK_TRY(json::from_value<vok_runtime::session::Turn>(*stored_turn));

  std::string scope = receipt.project;
  // Without a string `execution_scope` the conversation's executions are looked up in the
  // receipt's own project.
  if (const json::Value* s = json_member(*conversation, "execution_scope"); s && s->is_string())
    scope = s->get<std::string>();
  VOK_TRY(tx.executions().check_project(scope));
  // A scope other than the project must be bound to this very conversation and work item.
  // Otherwise the outputs collected below could belong to other work.
  if (scope != receipt.project) {
    const auto binding = VOK_TRY(tx.get_record("session_execution_scope", scope));
    if (!binding)
      return std::unexpected(
          OrchError::not_allowed("the conversation's work context is unavailable"));
    const json::Value* session = json_member(*binding, "session");
    const json::Value* work = json_member(*binding, "work");
    if (!session || !session->is_string() || *session != receipt.conversation || !work ||
        !work->is_string() || *work != receipt.work)
      return std::unexpected(
          OrchError::not_allowed("the conversation's work context belongs to another work item"));
  }

  // Turn 2 of conversation "c1" has the tag "session:c1/2".
  const std::string tag = "session:" + receipt.conversation + "/" + std::to_string(index);
  const auto invocations = VOK_TRY(tx.executions().invocations(scope, tag));
  std::vector<record::ArtifactRef> outputs;
  std::set<std::string> seen;
  bool gone = false;
  for (const auto& invocation : invocations) {
    for (const auto& produced : invocation.produced) {
      const std::string id = produced.str();
      // An artifact produced by several invocations is listed once, at its first appearance.
      // Missing ones are remembered too, so each id is looked up once.
      if (!seen.insert(id).second) continue;
      const auto artifact = VOK_TRY(tx.executions().artifact(scope, id));
      // A missing artifact does not end the loop: the remaining outputs are still collected, and
      // the result is marked Failed afterwards.
      if (!artifact) {
        gone = true;
        continue;
      }
      // An artifact whose meta has `before` set to true is left out of the outputs without
      // counting as gone.
      if (const json::Value* before = json_member(artifact->meta, "before");
          before && before->is_boolean() && before->get<bool>())
        continue;
      outputs.push_back(record::ArtifactRef::of(*artifact));
    }
  }

  GeneralWorkResult out;
  out.receipt = receipt.id;
  out.conversation = receipt.conversation;
  out.turn = index;
  // A missing output overrides the derived state, so even a Completed turn is reported as Failed.
  out.state = gone ? GeneralWorkState::Failed : derived;
  if (!turn.answer.empty()) out.answer = turn.answer;
  // The turn's own error takes precedence; the missing file is named as the cause only when there
  // is none.
  if (turn.error)
    out.error = turn.error;
  else if (gone)
    out.error = std::string(kFileGone);
  out.outputs = std::move(outputs);
  // A negative time would wrap to a huge unsigned number, so the field is left unset.
  if (const std::int64_t ms = turn.at.unix_ms(); ms >= 0)
    out.at_ms = static_cast<std::uint64_t>(ms);
  return out;
}

std::string submission_input(const Submission& submission) {
  std::string text = submission.spec.objective;
  // Trimming serves only the test for blank context; context that has text is appended with its
  // own white space.
  if (!vok_core::text::trim_white_space(submission.spec.context).empty()) {
    text += "\n\n";
    text += submission.spec.context;
  }
  if (!submission.artifacts.empty()) {
    // Each artifact becomes one line of the form "- art:ID NAME (KIND)"; without artifacts the
    // heading is left out as well.
    text += "\n\n== INPUTS ==";
    for (const auto& artifact : submission.artifacts) {
      text += "\n- art:";
      text += artifact.id.str();
      text += ' ';
      text += artifact.name;
      text += " (";
      text += artifact.kind.as_tag();
      text += ')';
    }
  }
  return text;
}

}  // namespace vok_orchestrate::general
