// Work snapshots: entries, pages, details, templates and the narrowing to one conversation
// (see snapshot.hpp).
#include "vok_orchestrate/general/snapshot.hpp"

#include <algorithm>
#include <set>

#include "transact.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/json/value.hpp"
#include "vok_orchestrate/automation/run.hpp"
#include "vok_orchestrate/general/snapshot_records.hpp"
#include "vok_orchestrate/general/state.hpp"
#include "vok_orchestrate/record/selections.hpp"
#include "vok_store/records/transaction.hpp"

namespace vok_orchestrate::general {

namespace json = vok_core::json;
using admission::Submission;
using admission::WorkReceipt;
using vok_store::records::RecordTransaction;

namespace {

// Submissions of one work item, child submissions included. The rows found by the query are
// compared again after decoding, so only an exact match on the work id is kept.
Result<std::vector<Submission>> snapshot_submissions(RecordTransaction& tx,
                                                     const std::string& work) {
  std::vector<Submission> out;
  for (const auto& value :
       VOK_TRY(tx.queries().matching(admission::kSubmissionKind, "receipt.work", work))) {
    Submission s = VOK_TRY(json::from_value<Submission>(value));
    if (s.receipt.work == work) out.push_back(std::move(s));
  }
  return out;
}

// Whether `a` was admitted after `b`: sequence, then creation, then id.
bool snapshot_later(const WorkReceipt& a, const WorkReceipt& b) {
  if (a.sequence != b.sequence) return a.sequence > b.sequence;
  if (a.created_ms != b.created_ms) return a.created_ms > b.created_ms;
  return a.id > b.id;
}

// Whether the receipt's execution has not started: its General turn is still pending, or its
// task is unfinished, unstarted and unclaimed.
bool snapshot_waiting(const WorkReceipt& r, const std::vector<TurnOfWork>& general,
                      const std::vector<record::TaskRecord>& tasks) {
  // A receipt with a turn is judged by that turn alone, even if it also names a task. If the turn
  // or the task is not in the lists passed in, the answer is false, which is why
  // select_conversation() must narrow those lists before asking.
  if (r.turn) {
    for (const auto& g : general)
      if (g.receipt.id == r.id) return g.state == GeneralWorkState::Pending;
    return false;
  }
  if (!r.task) return false;
  for (const auto& t : tasks)
    if (t.id == *r.task)
      return record::is_unfinished(t.state) && !t.started_ms && !t.execution_owner;
  return false;
}

}  // namespace

VOK_JSON_CODEC_FROM(WorkTemplate, records::kWorkTemplate)

Result<WorkEntry> entry(RecordTransaction& tx, const board::WorkItem& item, std::string_view user) {
  // The entry is filled in an order that matters: tasks and General turns come first, because the
  // waiting test and the list of failures are worked out from them.
  WorkEntry e;
  e.item = item;
  const std::vector<Submission> submissions = VOK_TRY(snapshot_submissions(tx, item.id));

  // The task tree: the item's tasks and those naming it, then every child below them.
  record::WorkEntryTasks tree = VOK_TRY(record::work_entry_tasks(tx, item.id, item.tasks));
  e.tasks = std::move(tree.tasks);
  e.missing_tasks = std::move(tree.missing);

  if (item.conversation) e.conversation_missing = !VOK_TRY(tx.get_session(*item.conversation));

  std::set<std::string> origins;
  // Points into the submissions vector, which must not change until the target and active receipt
  // have been taken from it below.
  const Submission* latest = nullptr;
  for (const Submission& s : submissions) {
    origins.insert(s.receipt.origin);
    e.targets.insert_or_assign(s.receipt.id, s.target);
    // A child submission adds its origin and target but is not listed as a receipt and cannot
    // become the latest one.
    if (s.receipt.parent) continue;
    e.receipts.push_back(s.receipt);
    if (!latest || snapshot_later(s.receipt, latest->receipt)) latest = &s;
  }
  e.origins.assign(origins.begin(), origins.end());

  for (const Submission& s : submissions) {
    if (!s.receipt.turn) continue;
    // The turn's state is worked out as every reader of it works it out (a conversation
    // deleted since the turn was settled reads deleted); its retained result goes beside it.
    const GeneralWorkState now = VOK_TRY(state(tx, s.receipt));
    e.general.push_back(TurnOfWork{s.receipt, now, VOK_TRY(result(tx, s.receipt))});
  }
  // Turns of different conversations can share an index, so creation time decides between them:
  // two turns with index 2 created at 50 and 40 come out as 40, then 50.
  std::ranges::stable_sort(e.general, [](const TurnOfWork& a, const TurnOfWork& b) {
    if (a.receipt.turn != b.receipt.turn) return a.receipt.turn < b.receipt.turn;  // none first
    return a.receipt.created_ms < b.receipt.created_ms;
  });

  if (latest) {
    e.target = latest->target;
    // Only the latest receipt can be the active one. If its work has already started, the field
    // stays empty even when an older receipt is still waiting.
    if (snapshot_waiting(latest->receipt, e.general, e.tasks))
      e.active_receipt = latest->receipt.id;
  }
  e.failures = VOK_TRY(failures(tx, user, item, e.tasks, e.general));

  if (item.run) {
    auto run = VOK_TRY(tx.get_record(automation::kRunKind, *item.run));
    // An item that names a run which is not stored fails the whole entry, and with it the
    // work_page() call that includes the item.
    if (!run) return std::unexpected(OrchError::not_allowed("the automation execution is missing"));
    (void)VOK_TRY(json::from_value<automation::Run>(*run));  // a run that does not read fails
    e.run = std::move(*run);
    if (const auto post = VOK_TRY(tx.get_record("automation_result_post", *item.run))) {
      const auto error = post->find("error");
      if (error != post->end() && error->is_string()) e.delivery_error = error->get<std::string>();
    }
  }
  return e;
}

// Narrows the entry in place to the conversation of the chosen receipt and returns the latest
// receipt of that conversation, which need not be the chosen one. An id that is not among the
// receipts is refused before anything is changed.
Result<WorkReceipt> WorkEntry::select_conversation(std::string_view execution) {
  const auto chosen =
      std::ranges::find_if(receipts, [&](const WorkReceipt& r) { return r.id == execution; });
  if (chosen == receipts.end())
    return std::unexpected(
        OrchError::not_allowed("the selected execution belongs to another work item"));
  // Copied, as is the picked receipt below, because the receipts are erased from further down and
  // references into the vector would then dangle.
  const std::string conversation = chosen->conversation;
  const WorkReceipt* latest = nullptr;
  for (const WorkReceipt& r : receipts) {
    if (r.conversation != conversation) continue;
    // On a full tie the later receipt in the list wins: of two with sequence 4 and creation time
    // 10, the second is picked.
    if (!latest ||
        std::tie(r.sequence, r.created_ms) >= std::tie(latest->sequence, latest->created_ms))
      latest = &r;
  }
  if (!latest)
    return std::unexpected(OrchError::not_allowed("the selected conversation is unavailable"));
  const WorkReceipt picked = *latest;

  // Tasks of the conversation and everything below them.
  std::set<std::string> kept;
  for (const auto& t : tasks)
    if (t.conversation && *t.conversation == conversation) kept.insert(t.id);
  // Sweeps until nothing is added, because a child may be listed before its parent. With C under
  // B, B under A and only A kept, the order C, B, A adds B in the first sweep and C in the second,
  // and the third ends the loop. Parents that form a loop cannot keep it going, since a further
  // sweep needs a newly added id.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& t : tasks)
      if (t.parent && kept.contains(*t.parent) && kept.insert(t.id).second) grew = true;
  }
  std::erase_if(tasks, [&](const record::TaskRecord& t) { return !kept.contains(t.id); });
  std::erase_if(item.tasks, [&](const std::string& id) { return !kept.contains(id); });
  std::erase_if(general,
                [&](const TurnOfWork& g) { return g.receipt.conversation != conversation; });
  std::erase_if(receipts, [&](const WorkReceipt& r) { return r.conversation != conversation; });

  bool run_kept = false;
  if (run) {
    const vok_core::json::Value& stored = **run;
    const auto c = stored.find("conversation");
    run_kept = c != stored.end() && c->is_string() && *c == conversation;
  }
  // The run, its id on the item and its delivery error are dropped together, so the entry does not
  // show an error of a run it no longer has.
  if (!run_kept) {
    run.reset();
    item.run.reset();
    delivery_error.reset();
  }
  // Uses the sets narrowed above: tasks by the kept ids, General turns by the receipts that
  // remain, and an automation failure by whether the run was kept. It must therefore come after
  // those steps.
  std::erase_if(failures, [&](const WorkFailure& f) {
    if (const auto* t = std::get_if<WorkRunRef::Task>(&f.run.kind)) return !kept.contains(t->task);
    if (const auto* g = std::get_if<WorkRunRef::General>(&f.run.kind))
      return std::ranges::none_of(receipts,
                                  [&](const WorkReceipt& r) { return r.id == g->receipt; });
    return !run_kept;
  });
  const auto target_of = targets.find(picked.id);
  target = target_of == targets.end() ? std::nullopt
                                      : std::optional<admission::WorkTarget>(target_of->second);
  item.conversation = conversation;
  // Worked out anew, because the earlier value came from the latest receipt of the whole item,
  // which may lie in another conversation.
  active_receipt.reset();
  if (snapshot_waiting(picked, general, tasks)) active_receipt = picked.id;
  return picked;
}

Result<WorkPage> work_page(core::Inner& core, std::string_view user, bool archived,
                           std::optional<std::string> cursor, std::size_t limit) {
  if (user.empty()) return std::unexpected(OrchError::not_allowed("a user identity is required"));
  // A limit of 0 becomes 1, and one above kPageMost is lowered to it.
  limit = std::clamp<std::size_t>(limit, 1, kPageMost);
  return detail::transact(core, [&](RecordTransaction& tx) -> Result<WorkPage> {
    std::vector<board::WorkItem> passed;
    std::optional<std::string> after = cursor;
    // Collects one item more than asked for, which shows whether another page exists: a limit of
    // 20 stops at 21. The archive filter is applied after reading, so several stored pages may be
    // needed to fill one page of results.
    while (passed.size() <= limit) {
      const auto page =
          VOK_TRY(tx.queries().page(board::kWorkKind, "updated_ms", after, kPageMost));
      for (const auto& value : page) {
        board::WorkItem w = VOK_TRY(json::from_value<board::WorkItem>(value));
        const bool mine = std::ranges::find(w.archived_by, user) != w.archived_by.end();
        // Moves on for rows that the filter drops as well; otherwise a stored page without a match
        // would be read again and again.
        after = VOK_TRY(json::to_text(json::Value::array({w.updated_ms, w.id})));
        if (mine == archived) passed.push_back(std::move(w));
        if (passed.size() > limit) break;
      }
      // A page that is not full means that the store has no further rows.
      if (page.size() < kPageMost) break;
    }
    WorkPage out;
    if (passed.size() > limit) {
      passed.resize(limit);
      // The cursor comes from the last item that is kept. The reading position already stands at
      // the surplus item, so handing that out would make the next page skip it.
      out.next =
          VOK_TRY(json::to_text(json::Value::array({passed.back().updated_ms, passed.back().id})));
    }
    for (const auto& w : passed) out.entries.push_back(VOK_TRY(entry(tx, w, user)));
    return out;
  });
}

// Returns the item as a page with one entry and no cursor. Whether the user has archived the item
// makes no difference here.
Result<WorkPage> work_detail(core::Inner& core, std::string_view user, std::string_view item) {
  if (user.empty()) return std::unexpected(OrchError::not_allowed("a user identity is required"));
  return detail::transact(core, [&](RecordTransaction& tx) -> Result<WorkPage> {
    const auto stored = VOK_TRY(tx.get_record(board::kWorkKind, item));
    if (!stored) return std::unexpected(OrchError::not_allowed("the work item is unavailable"));
    WorkPage out;
    out.entries.push_back(
        VOK_TRY(entry(tx, VOK_TRY(json::from_value<board::WorkItem>(*stored)), user)));
    return out;
  });
}

// Builds a template from the earliest submission of the item, or of one conversation when an
// execution is given. The execution is looked up among all submissions, so a child submission can
// be named here, unlike in select_conversation().
Result<WorkTemplate> work_template(core::Inner& core, std::string_view item,
                                   std::optional<std::string> execution) {
  return detail::transact(core, [&](RecordTransaction& tx) -> Result<WorkTemplate> {
    const std::vector<Submission> all = VOK_TRY(snapshot_submissions(tx, std::string(item)));
    std::vector<const Submission*> candidates;
    if (execution) {
      const auto chosen = std::ranges::find_if(
          all, [&](const Submission& s) { return s.receipt.id == *execution; });
      if (chosen == all.end())
        return std::unexpected(
            OrchError::not_allowed("the selected submission belongs to another work item"));
      for (const auto& s : all)
        if (s.receipt.conversation == chosen->receipt.conversation) candidates.push_back(&s);
    } else {
      for (const auto& s : all) candidates.push_back(&s);
    }
    const Submission* first = nullptr;
    // The strict comparison keeps the first one found when sequence and creation time are equal.
    // With (2, 10), (1, 30) and (1, 20) the choice moves to the second and then to the third, as
    // sequence counts before time.
    for (const Submission* s : candidates)
      if (!first || std::tie(s->receipt.sequence, s->receipt.created_ms) <
                        std::tie(first->receipt.sequence, first->receipt.created_ms))
        first = s;
    if (!first)
      return std::unexpected(OrchError::not_allowed("the original work submission is unavailable"));
    return WorkTemplate{first->spec.objective, first->spec.artifacts, first->target};
  });
}

}  // namespace vok_orchestrate::general
