// The work kinds: a page of the project's work items and one item in full (its view, the
// transcript of the execution shown, the answer it kept, its conversations, the model usage of
// its tasks and conversations, the template for similar work). The entries are the
// orchestrator's work snapshots read for the person ("user"); their views are the work views'
// (vok_interact/work), given the pending approvals of the host's table.
//
// Both reading kinds first file the caller's reference as a watcher of the project's
// orchestration events ("orch"), so a read that fails still leaves the watch in place.
#include "resource/work_kinds.hpp"
#include "resource/kind_params.hpp"
#include "resource/orchestrated.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <utility>

#include "approvals.hpp"
#include "context.hpp"
#include "conversations.hpp"
#include "feature_rows.hpp"
#include "resource/family.hpp"
#include "roles.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_host/answers.hpp"
#include "vok_host/resources.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_interact/interaction/listings.hpp"
#include "vok_interact/work/work.hpp"
#include "vok_interact/work/work_records.hpp"
#include "vok_orchestrate/admit/receipt_records.hpp"
#include "vok_orchestrate/automation/run.hpp"
#include "vok_orchestrate/general/snapshot.hpp"
#include "vok_orchestrate/general/snapshot_records.hpp"
#include "vok_orchestrate/record/work_failure_records.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"
#include "vok_turn/labels/labels.hpp"
#include "window_views.hpp"

namespace vok_host::resource {

namespace {

namespace work_views = vok_interact::work;
using vok_orchestrate::admission::WorkReceipt;
using vok_orchestrate::general::WorkEntry;
using vok_orchestrate::general::WorkPage;

constexpr std::uint64_t kWorkPageDefault = 50;
constexpr std::uint64_t kWorkPageMost = 100;
constexpr std::uint64_t kWorkTranscriptPage = 30;

// "work_list": a page of the person's work ("archived" ones, from "cursor", at most "limit");
// "work_get": one item ("work"), shown at the execution of "receipt", its transcript before
// the turn "before".
struct WorkReadInput {
  std::string work;
  std::optional<std::string> receipt;
  std::optional<std::uint64_t> before;
  std::optional<std::string> cursor;
  bool archived = false;
  std::optional<std::uint64_t> limit;
};
constexpr auto kWorkReadInput = params::record<WorkReadInput>(
    params::field("work", &WorkReadInput::work), params::field("receipt", &WorkReadInput::receipt),
    params::field("before", &WorkReadInput::before),
    params::field("cursor", &WorkReadInput::cursor),
    params::field("archived", &WorkReadInput::archived),
    params::field("limit", &WorkReadInput::limit));

Result<Value> work_json(const auto& value) {
  return answers::json_of(value);
}

// The newest receipt of each conversation, oldest first; `ordered` is every receipt by
// (created_ms, sequence).
std::vector<WorkReceipt> newest_per_conversation(const std::vector<WorkReceipt>& ordered) {
  std::map<std::string, WorkReceipt> newest;
  for (const WorkReceipt& r : ordered) newest.insert_or_assign(r.conversation, r);
  std::vector<WorkReceipt> out;
  out.reserve(newest.size());
  for (auto& [conversation, r] : newest) out.push_back(std::move(r));
  std::ranges::stable_sort(
      out, {}, [](const WorkReceipt& r) { return std::pair(r.created_ms, r.sequence); });
  return out;
}

// The stored conversation `id`; none when it is not stored.
Result<std::optional<Value>> stored_conversation(const Context& x, const std::string& id) {
  auto found = x.engine->store()->sessions().get(id);
  if (!found) return fail(found.error().message());
  return std::move(*found);
}

// The usage entries: every task's, then one per (conversation, label) that made model calls.
Result<Value> work_usage(const Context& x, const WorkEntry& entry) {
  Value out = Value::array();
  for (const auto& task : entry.tasks) {
    Value usage = VOK_TRY(work_json(task.usage));
    out.push_back(Value{{"id", task.id},
                        {"label", task.objective},
                        {"model", task.model},
                        {"usage", std::move(usage)}});
  }
  std::set<std::pair<std::string, std::string>> pairs;
  for (const WorkReceipt& r : entry.receipts)
    if (!r.task) pairs.emplace(r.conversation, entry.item.title);
  if (entry.run) {
    namespace automation = vok_orchestrate::automation;
    if (auto run = vok_core::json::from_value<automation::Run>(*entry.run)) {
      for (const automation::StepExecution& done : run->steps) {
        const auto& steps = run->revision.draft.steps;
        const auto step = std::ranges::find(steps, done.id, &automation::Step::id);
        if (step != steps.end() && std::holds_alternative<automation::action::Agent>(step->action))
          pairs.emplace(done.conversation, step->name);
      }
    }
  }
  for (const auto& [conversation, label] : pairs) {
    const auto stored = VOK_TRY(stored_conversation(x, conversation));
    if (!stored || !stored->is_object()) continue;
    const auto usage = stored->find("usage");
    if (usage == stored->end() || !usage->is_object()) continue;
    const auto calls = usage->find("model_calls");
    if (calls == usage->end() || !calls->is_number_integer() || *calls <= 0) continue;
    const auto model = stored->find("model");
    out.push_back(Value{{"id", conversation},
                        {"label", label},
                        {"model", model == stored->end() ? Value() : *model},
                        {"usage", *usage}});
  }
  return out;
}

// The answer the shown execution kept: its task's result, or for General work the answer of
// the latest General turn of its conversation.
std::optional<std::string> shown_answer(const WorkEntry& entry, const WorkReceipt& shown) {
  if (shown.task) {
    const auto task =
        std::ranges::find(entry.tasks, *shown.task, &vok_orchestrate::record::TaskRecord::id);
    return task == entry.tasks.end() ? std::nullopt : task->result;
  }
  for (auto it = entry.general.rbegin(); it != entry.general.rend(); ++it)
    if (it->receipt.conversation == shown.conversation)
      return it->result ? it->result->answer : std::nullopt;
  return std::nullopt;
}

// What "work_get" answers: the item's view, the transcript of the execution shown, the answer
// it kept, its conversations (the newest receipt of each, oldest first), the model usage of its
// tasks and conversations, the template for similar work (null when none) and the execution
// shown (null when none).
struct WorkDetail {
  Value item;
  Value transcript;
  std::optional<std::string> retained;
  Value conversations;
  Value usage;
  Value template_json;
  std::optional<std::string> active_receipt;
};
constexpr auto kWorkDetail = answers::record<WorkDetail>(
    vok_core::json::field("item", &WorkDetail::item),
    vok_core::json::field("transcript", &WorkDetail::transcript),
    vok_core::json::field("retained", &WorkDetail::retained),
    vok_core::json::field("conversations", &WorkDetail::conversations),
    vok_core::json::field("usage", &WorkDetail::usage),
    vok_core::json::field("template", &WorkDetail::template_json),
    vok_core::json::field("active_receipt", &WorkDetail::active_receipt));
constexpr auto kWorkDetailTypes = std::to_array<answers::PageType>({
    {.member = "item", .type = "ItemView"},
    {.member = "transcript", .type = "TranscriptTurn[]"},
    {.member = "conversations",
     .type = "{ receipt: string; conversation: string; at_ms: number }[]"},
    {.member = "usage", .type = "UsageEntry[]"},
    {.member = "template", .type = "WorkTemplate | null"},
});

// What "work_list" answers: a page of the views.
constexpr auto kWorkListTypes = std::to_array<answers::PageType>({
    {.member = "items", .type = "ItemView[]"},
});

// The members of a view the page reads as records of their own: who does the work (null
// before it is admitted) and its failures among them.
constexpr auto kItemViewTypes = std::to_array<answers::PageType>({
    {.member = "target", .type = "WorkTarget | null"},
    {.member = "questions", .type = "WorkQuestion[]"},
    {.member = "failures", .type = "WorkFailure[]"},
    {.member = "outputs", .type = "{ id: string; name: string; kind: string }[]"},
});
// A question of a view: what an answer goes to is a task's id, an approval's number or an
// automation run's question.
constexpr auto kWorkQuestionTypes = std::to_array<answers::PageType>({
    {.member = "files", .type = "{ id: string; name: string; kind: string }[]"},
    {.member = "request", .type = "ApprovalRequest | null"},
    {.member = "id", .type = "string | number | RunQuestionRef"},
    {.member = "choices", .type = "Choice[]"},
});

Result<Value> work_get_answer(const Context& x, const WorkReadInput& input, const Roles& roles,
                              const std::vector<work_views::ConversationQuestion>& questions) {
  const std::string& id = input.work;
  WorkPage page = VOK_TRY(work_detail_of(roles, id));
  WorkEntry& entry = page.entries.front();
  std::optional<std::string> retained = work_views::retained_answer(entry);

  std::vector<WorkReceipt> ordered = entry.receipts;
  std::ranges::stable_sort(
      ordered, {}, [](const WorkReceipt& r) { return std::pair(r.created_ms, r.sequence); });
  const std::vector<WorkReceipt> newest = newest_per_conversation(ordered);
  Value conversations = Value::array();
  for (const WorkReceipt& r : newest)
    conversations.push_back(
        Value{{"receipt", r.id}, {"conversation", r.conversation}, {"at_ms", r.created_ms}});

  std::optional<WorkReceipt> shown;
  if (const auto& asked = input.receipt) {
    const auto found = std::ranges::find(ordered, *asked, &WorkReceipt::id);
    if (found == ordered.end()) return fail("the selected execution belongs to another work item");
    shown = *found;
  } else if (!newest.empty()) {
    shown = newest.back();
  }
  if (shown) {
    auto standing = entry.select_conversation(shown->id);
    if (!standing) return fail(standing.error().message());
    retained = shown_answer(entry, *shown);
    shown = std::move(*standing);
  }

  Value usage = VOK_TRY(work_usage(x, entry));
  const vok_turn::labels::Labels labels(x.agents().labelers());
  work_views::Page views = work_views::project(std::move(page), labels, questions);
  if (views.items.empty()) return fail("the work item is unavailable");
  work_views::WorkView& item = views.items.front();
  if (shown) {
    item.conversation = shown->conversation;
    item.conversation_missing = !VOK_TRY(stored_conversation(x, shown->conversation));
  }

  Value transcript = Value::array();
  if (item.conversation && !item.conversation_missing) {
    std::optional<std::uint32_t> before;
    // A position too large for a turn index keeps its low bits, as every narrower count does.
    if (const auto b = input.before) before = static_cast<std::uint32_t>(*b);
    auto turns = vok_interact::interaction::transcript(
        *x.engine, x.agents().labelers(), *item.conversation, before, kWorkTranscriptPage);
    if (!turns) return std::unexpected(host_error(turns.error()));
    // As "transcript" answers it: a turn of the chat still open here is not among its rows.
    if (const SharedConv conv = x.conversations.conv_of(*item.conversation))
      conv->at_one_moment([&](bool turn_open) { leave_open_turn(*conv, turn_open, *turns); });
    transcript = VOK_TRY(work_json(*turns));
  }

  Value template_json;
  if (!item.conversation_missing && !item.run && shown) {
    auto made = roles.admission().work_template(item.id, shown->id);
    if (!made) return fail(made.error().message());
    template_json = VOK_TRY(work_json(*made));
  }

  return answers::of(kWorkDetail,
                     WorkDetail{.item = work_views::to_json(item),
                                .transcript = std::move(transcript),
                                .retained = std::move(retained),
                                .conversations = std::move(conversations),
                                .usage = std::move(usage),
                                .template_json = std::move(template_json),
                                .active_receipt = shown ? std::optional(shown->id) : std::nullopt});
}

// work_list and work_get: one road up to where the kind decides.
Result<Value> work_read_kind(const Context& x, const Call& call, const WorkReadInput& input,
                             const CancelToken& cancel) {
  const Roles roles(VOK_TRY(resource_orchestrator(x, call, cancel)));
  watch_orchestration(x, call);
  const std::vector<work_views::ConversationQuestion> questions = conversation_questions(x);
  if (call.kind == OperationKind::WorkGet) return work_get_answer(x, input, roles, questions);

  const std::uint64_t limit = std::min(input.limit.value_or(kWorkPageDefault), kWorkPageMost);
  auto page = roles.reports().work_page(kWorkUser, input.archived, input.cursor, limit);
  if (!page) return fail(page.error().message());
  const vok_turn::labels::Labels labels(x.agents().labelers());
  return work_views::to_json(work_views::project(std::move(*page), labels, questions));
}

}  // namespace

std::vector<vok_interact::work::ConversationQuestion> conversation_questions(const Context& x) {
  std::vector<vok_interact::work::ConversationQuestion> out;
  for (const auto& [id, notice] : x.approvals().pending()) {
    const auto session = notice.find("session");
    const auto request = notice.find("request");
    if (session == notice.end() || !session->is_string() || request == notice.end()) continue;
    auto read = vok_core::json::from_value<vok_runtime::approval::ApprovalRequest>(*request);
    if (!read) continue;
    out.push_back(
        {.conversation = session->get<std::string>(), .request = std::move(*read), .id = id});
  }
  return out;
}

Result<vok_orchestrate::general::WorkPage> work_detail_of(const Roles& roles,
                                                          std::string_view item) {
  auto page = roles.reports().work_detail(kWorkUser, item);
  if (!page) return fail(page.error().message());
  if (page->entries.empty()) return fail("the work item is unavailable");
  return std::move(*page);
}

std::span<const KindRow> work_rows() {
  constexpr KindReading kRead = inputs::reads<kWorkReadInput, &work_read_kind>;
  static constexpr auto kRows = std::to_array<KindRow>({
      kind_row(OperationKind::WorkAdmit)
          .device()
          .by(inputs::reads<kWorkAdmitInput, &work_admit_kind>)
          .returns_page("WorkReceipt"),
      kind_row(OperationKind::WorkReceipt)
          .device()
          .by(inputs::reads<kWorkRequestInput, &work_receipt_kind>)
          .returns_page("WorkReceipt | null"),
      kind_row(OperationKind::WorkExecute)
          .device()
          .by(inputs::reads<kWorkExecuteInput, &work_execute_kind>)
          .returns_page("WorkReceipt"),
      kind_row(OperationKind::WorkList)
          .device()
          .by(kRead)
          .returns(answers::typed_shape<vok_interact::work::records::kPage, kWorkListTypes>),
      kind_row(OperationKind::WorkGet)
          .device()
          .by(kRead)
          .returns(answers::typed_shape<kWorkDetail, kWorkDetailTypes>),
      kind_row(OperationKind::WorkAnswer)
          .device()
          .by(inputs::reads<kWorkHoldInput, &work_answer_kind>)
          .returns(answers::shape<answers::kDone>),
      kind_row(OperationKind::WorkCancel)
          .device()
          .by(inputs::reads<kWorkHoldInput, &work_cancel_kind>)
          .returns(answers::shape<answers::kDone>),
      kind_row(OperationKind::WorkArchive)
          .device()
          .by(inputs::reads<kWorkMarkInput, &work_archive_kind>)
          .returns(answers::shape<answers::kDone>),
      kind_row(OperationKind::WorkResolve)
          .device()
          .by(inputs::reads<kWorkMarkInput, &work_resolve_kind>)
          .returns(answers::shape<answers::kDone>),
      kind_row(OperationKind::CancelTask)
          .device()
          .by(inputs::reads<kTaskControlInput, &task_control_kind>)
          .returns(answers::record_shape<kTaskStopping>),
      kind_row(OperationKind::RetryTask)
          .device()
          .by(inputs::reads<kTaskControlInput, &task_control_kind>)
          .returns(answers::record_shape<kTaskStopping>),
  });
  return kRows;
}

}  // namespace vok_host::resource

namespace vok_host {

namespace {

// A receipt's parent: the execution whose work it continues (null when none).
constexpr auto kWorkReceiptTypes = std::to_array<answers::PageType>({
    {.member = "parent", .type = "WorkRunRef"},
});
constexpr auto kWorkFailureTypes = std::to_array<answers::PageType>({
    {.member = "run", .type = "WorkRunRef"},
});
constexpr auto kWorkTemplateTypes = std::to_array<answers::PageType>({
    {.member = "target", .type = "WorkTarget"},
});

}  // namespace

std::span<const rows::PageRecord> work_records() {
  static constexpr auto kRecords = std::to_array<rows::PageRecord>({
      // What work admission answers: the receipt of the admitted work.
      {"WorkReceipt", answers::typed_record_shape<vok_orchestrate::admission::records::kWorkReceipt,
                                                  kWorkReceiptTypes>},
      // A work item's view, as "work_list" and "work_get" answer it.
      {"ItemView",
       answers::typed_record_shape<vok_interact::work::records::kView, resource::kItemViewTypes>},
      {"WorkQuestion", answers::typed_record_shape<vok_interact::work::records::kQuestion,
                                                   resource::kWorkQuestionTypes>},
      // One failure of a work item, by the execution that failed.
      {"WorkFailure", answers::typed_record_shape<vok_orchestrate::general::records::kWorkFailure,
                                                  kWorkFailureTypes>},
      // The request that would repeat an item's first execution.
      {"WorkTemplate", answers::typed_record_shape<vok_orchestrate::general::records::kWorkTemplate,
                                                   kWorkTemplateTypes>},
  });
  return kRecords;
}

}  // namespace vok_host
