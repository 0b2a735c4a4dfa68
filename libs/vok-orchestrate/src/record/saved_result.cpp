// The saved result's field table and its conversions; see saved_result.hpp.
#include "vok_orchestrate/record/saved_result.hpp"

#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/json/value.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"

namespace vok_orchestrate::record {

namespace {

namespace json = vok_core::json;

// Keeps the outcome of a conversation turn as a JSON record stored under a task's id, so that it
// can be turned back into a harness outcome later. capture copies the outcome together with the
// conversation id, turn count and input; saved_result reads the record back, and outcome rebuilds
// the harness type from it. A field added to the outcome has to be added to the struct, this
// table, capture and outcome alike, or it is lost on the way.
constexpr auto kSavedResultRecord = json::record<SavedResult>(
    "struct SavedResult", json::field("conversation", &SavedResult::conversation),
    json::field("index", &SavedResult::index), json::field("input", &SavedResult::input),
    json::field("answer", &SavedResult::answer), json::field("cited", &SavedResult::cited),
    json::field("metrics", &SavedResult::metrics), json::field("steps", &SavedResult::steps),
    json::field("trivial", &SavedResult::trivial),
    json::field("cancelled", &SavedResult::cancelled),
    json::field("interrupted", &SavedResult::interrupted),
    json::field("steered", &SavedResult::steered), json::field("ran_out", &SavedResult::ran_out));

}  // namespace

VOK_JSON_CODEC_FROM(SavedResult, kSavedResultRecord)

SavedResult SavedResult::capture(const vok_runtime::session::Session& conversation,
                                 std::string_view input,
                                 const vok_runtime::harness::HarnessOutcome& outcome) {
  // The index is the session's turn count at the moment of the call, so it depends on when capture
  // runs relative to the session's own counting.
  return SavedResult{.conversation = conversation.record.id.str(),
                     .index = conversation.record.turn_count,
                     .input = std::string(input),
                     .answer = outcome.answer,
                     .cited = outcome.cited,
                     .metrics = outcome.metrics,
                     .steps = outcome.steps,
                     .trivial = outcome.trivial,
                     .cancelled = outcome.cancelled,
                     .interrupted = outcome.interrupted,
                     .steered = outcome.steered,
                     .ran_out = outcome.ran_out};
}

// Conversation, index and input have no place in the outcome and are left behind; the copy leaves
// this record unchanged.
vok_runtime::harness::HarnessOutcome SavedResult::outcome() const {
  vok_runtime::harness::HarnessOutcome out;
  out.answer = answer;
  out.cited = cited;
  out.steered = steered;
  out.metrics = metrics;
  out.steps = steps;
  out.trivial = trivial;
  out.cancelled = cancelled;
  out.interrupted = interrupted;
  out.ran_out = ran_out;
  return out;
}

// Tells three cases apart: a failed read or a record that does not parse is an error, no record
// under the task is an empty optional, and otherwise the parsed result is returned. A caller must
// not take an error to mean that nothing was saved.
Result<std::optional<SavedResult>> saved_result(const vok_store::Store& store,
                                                std::string_view task) {
  auto stored = store.records().get(kSavedResultKind, task);
  if (!stored) return std::unexpected(OrchError(std::move(stored).error()));
  if (!*stored) return std::nullopt;
  auto read = vok_core::json::from_value<SavedResult>(**stored);
  if (!read) return std::unexpected(OrchError(std::move(read).error()));
  return std::move(*read);
}

}  // namespace vok_orchestrate::record
