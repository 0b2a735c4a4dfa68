// The runs that need the person (see attention.hpp).
#include "vok_orchestrate/runs/attention.hpp"

#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/json/value.hpp"
#include "vok_orchestrate/runs/runs.hpp"
#include "vok_store/store.hpp"

namespace vok_orchestrate::runs {

namespace json = vok_core::json;
using automation::Run;
using automation::RunQuestion;

namespace {

// Records of this kind are kept under the question's id and lead to the run that holds it.
constexpr std::string_view kAttentionIndexKind = "automation_question_index";
constexpr std::size_t kAttentionIdBytes = 128;

// The run's question of `id` (and of `digest`, when given): step questions first, in step
// order, then the action questions by key.
std::optional<RunQuestion> attention_question(const Run& run, std::string_view id,
                                              std::optional<std::string_view> digest) {
  // Without a digest the id alone decides. With one, a question of the same id but other content
  // does not fit.
  const auto fits = [&](const RunQuestion& q) {
    return q.id == id && (!digest || q.digest == *digest);
  };
  for (const auto& step : run.steps)
    if (step.question && fits(*step.question)) return step.question;
  for (const auto& [key, q] : run.questions)
    if (fits(q)) return q;
  return std::nullopt;
}

constexpr auto kQuestionIndexTable = json::record<QuestionIndex>(
    "struct QuestionIndex", json::field("project", &QuestionIndex::project),
    json::field("run", &QuestionIndex::run), json::field("question", &QuestionIndex::question),
    json::field("digest", &QuestionIndex::digest));

}  // namespace

// An index that does not decode is an error, so a damaged entry is not mistaken for a question
// that was never indexed.
Result<QuestionIndex> read_question_index(const json::Value& stored) {
  const json::Doc doc = json::Doc::mirror(stored);
  QuestionIndex out;
  VOK_TRY(kQuestionIndexTable.read(json::In(doc, json::Doc::root, json::Mode::value), out));
  return out;
}

// An empty value means there is no such run; a failed read or decode is an error.
Result<std::optional<Run>> stored_automation_run(const vok_store::Store& store,
                                                 std::string_view id) {
  const auto stored = VOK_TRY(store.records().get(automation::kRunKind, id));
  if (!stored) return std::optional<Run>();
  return std::optional(VOK_TRY(json::from_value<Run>(*stored)));
}

// Goes from the id to its index entry, from there to the run, and then to the question inside it.
// An unknown id gives an empty result, while an index entry that no longer agrees with its run is
// an error, so a changed approval is not reported as merely absent.
Result<std::optional<FoundQuestion>> find_question(const vok_store::Store& store,
                                                   std::string_view id) {
  // Ids of the wrong shape are answered as not found without reading the store. The length must be
  // 3 to 128 bytes, so the bare prefix "aq-" passes this test and is simply looked up.
  if (id.size() < 3 || id.size() > kAttentionIdBytes || !id.starts_with("aq-"))
    return std::optional<FoundQuestion>();
  const auto index = VOK_TRY(store.records().get(kAttentionIndexKind, id));
  if (!index) {
    // Asked before the index existed: looked for among the open runs by id alone.
    for (const json::Value& value : VOK_TRY(store.records().in_states(
             automation::kRunKind, "phase", open_phases(), "updated_ms", 0))) {
      Run run = VOK_TRY(json::from_value<Run>(value));
      // The question is a copy, so moving the run into the result does not disturb it.
      if (auto q = attention_question(run, id, std::nullopt))
        return std::optional(FoundQuestion{.run = std::move(run), .question = std::move(*q)});
    }
    return std::optional<FoundQuestion>();
  }
  const QuestionIndex read = VOK_TRY(read_question_index(*index));
  auto stored = VOK_TRY(stored_automation_run(store, read.run));
  if (!stored)
    return std::unexpected(
        OrchError::not_allowed("the retained approval's execution is unavailable"));
  Run run = std::move(*stored);
  // Two separate agreements: the run must still be of the project the index names, and the entry
  // must name the very id it was found under.
  if (run.project != read.project || read.question != id)
    return std::unexpected(OrchError::not_allowed("the retained approval changed ownership"));
  // Now the digest counts too. A question with the right id whose digest differs from the index is
  // refused as changed.
  auto q = attention_question(run, id, read.digest);
  if (!q) return std::unexpected(OrchError::not_allowed("the retained approval changed identity"));
  return std::optional(FoundQuestion{.run = std::move(run), .question = std::move(*q)});
}

// Open runs come first, with 0 in place of `since_ms`, so an old run still waiting is not dropped
// for its age. Finished runs follow, limited by `since_ms`.
Result<std::vector<Run>> attention_runs(const vok_store::Store& store, std::uint64_t since_ms) {
  std::vector<Run> out;
  for (const json::Value& value : VOK_TRY(store.records().in_states(
           automation::kRunKind, "phase", open_phases(), "updated_ms", 0)))
    out.push_back(VOK_TRY(json::from_value<Run>(value)));
  // These must match the phase names as stored; a finished phase missing from the list would leave
  // its runs out of the result.
  static const std::vector<std::string> finished{"completed", "failed", "cancelled", "interrupted"};
  for (const json::Value& value : VOK_TRY(store.records().in_states(
           automation::kRunKind, "phase", finished, "updated_ms", since_ms)))
    out.push_back(VOK_TRY(json::from_value<Run>(value)));
  return out;
}

}  // namespace vok_orchestrate::runs
