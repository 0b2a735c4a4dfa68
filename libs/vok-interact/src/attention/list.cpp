// Gathering the "Waiting for you" list of this computer (attention.hpp): the task records
// that may matter are picked on their stored JSON (a question, a schedule, a recent failure or
// a recent finish reported to a chat) before they are read, then worded with one cache of project
// names, chat titles and post sets per call.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <set>

#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_interact/attention/attention.hpp"
#include "vok_orchestrate/automation/run.hpp"
#include "vok_orchestrate/record/selections.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_orchestrate/runs/attention.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/approval/preview.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/session/post.hpp"
#include "vok_store/scrub.hpp"
#include "vok_store/store.hpp"
#include "vok_turn/approval/choice.hpp"
#include "vok_turn/fmt.hpp"
#include "vok_turn/labels/labels.hpp"

namespace vok_interact::attention {

namespace {

namespace json = vok_core::json;
namespace record = vok_orchestrate::record;
using record::TaskRecord;
using record::TaskState;

constexpr std::string_view kTarget = "vok_interact::attention";
constexpr std::uint64_t kPostPage = 500;
constexpr std::size_t kTitleChars = 80;
constexpr std::size_t kLineChars = 500;
constexpr std::size_t kChatChars = 40;

std::uint64_t age(std::uint64_t now, std::uint64_t at) {
  return at > now ? 0 : now - at;
}

// Project names, chat titles and the work ids posted into each chat, each read once.
class Names {
 public:
  explicit Names(const Engine& engine) : engine_(engine) {}

  std::optional<std::string> place(std::string_view project, const std::optional<std::string>& chat,
                                   const std::optional<std::string>& other) {
    const auto name = project_name(project);
    if (!name) return std::nullopt;
    if (chat)
      return fmt::format("{} \u00b7 {}", *name, vok_turn::fmt::clip(chat_title(*chat), kChatChars));
    if (other) return fmt::format("{} \u00b7 {}", *name, *other);
    return *name;
  }

  // Whether conversation `chat` holds a post of the work `work`.
  bool posted(const std::string& chat, std::string_view work) {
    auto it = posts_.find(chat);
    if (it == posts_.end()) it = posts_.emplace(chat, read_posts(chat)).first;
    return it->second.contains(work);
  }

 private:
  std::optional<std::string> project_name(std::string_view project) {
    if (const auto it = projects_.find(project); it != projects_.end()) return it->second;
    std::optional<std::string> name;
    if (auto got = engine_.store()->projects().get(project); got && *got) name = (*got)->name;
    projects_.emplace(std::string(project), name);
    return name;
  }

  std::string chat_title(const std::string& chat) {
    if (const auto it = chats_.find(chat); it != chats_.end()) return it->second;
    std::string title = "Untitled";
    if (auto got = engine_.store()->sessions().get(chat); got && *got) {
      const auto t = (*got)->find("title");
      if (t != (*got)->end() && t->is_string() &&
          !vok_core::text::trim_white_space(t->get_ref<const std::string&>()).empty())
        title = t->get<std::string>();
    }
    chats_.emplace(chat, title);
    return title;
  }

  std::set<std::string, std::less<>> read_posts(const std::string& chat) const {
    std::set<std::string, std::less<>> works;
    std::uint64_t after = 0;
    while (true) {
      auto page = vok_runtime::session::posts(engine_, chat, after, kPostPage);
      if (!page) break;
      for (const auto& entry : *page)
        if (entry.post.work) works.insert(*entry.post.work);
      if (page->size() < kPostPage) break;
      after = page->back().position;
    }
    return works;
  }

  const Engine& engine_;
  std::map<std::string, std::optional<std::string>, std::less<>> projects_;
  std::map<std::string, std::string, std::less<>> chats_;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> posts_;
};

// The ids of live cleared marks; expired ones (or ones without a usable time) are deleted.
std::set<std::string, std::less<>> live_marks(const Engine& engine, std::string_view kind,
                                              std::uint64_t now) {
  std::set<std::string, std::less<>> live;
  const auto records = engine.store()->records();
  auto marks = records.list(kind, std::nullopt);
  if (!marks) return live;
  for (const json::Value& mark : *marks) {
    if (!mark.is_object()) continue;
    const auto id = mark.find("id");
    if (id == mark.end() || !id->is_string()) continue;
    const auto at = mark.find("at_ms");
    const bool usable =
        at != mark.end() &&
        (at->is_number_unsigned() || (at->is_number_integer() && at->get<std::int64_t>() >= 0)) &&
        age(now, at->get<std::uint64_t>()) <= kMarkLifeMs;
    if (usable)
      live.insert(id->get<std::string>());
    else
      (void)records.remove(kind, id->get_ref<const std::string&>());
  }
  return live;
}

std::string trimmed(const std::optional<std::string>& text) {
  return text ? std::string(vok_core::text::trim_white_space(*text)) : std::string();
}

// The line of a task's failure or result: without a reply, the task named by its title.
std::string task_line(const TaskRecord& task, Kind kind, const std::string& title) {
  if (kind == Kind::Failed) {
    if (!task.reply) return "Did not finish: " + title;
    return vok_turn::fmt::clip(vok_store::scrub::scrub(task.error.value_or("did not finish")),
                               kLineChars);
  }
  if (!task.reply) return "Done: " + title;
  const std::string result = trimmed(task.result);
  if (result.empty()) return "It finished without an answer.";
  return vok_turn::fmt::clip(vok_store::scrub::scrub(result), kLineChars);
}

// The items of one automation run: a question item per unanswered question while it waits
// (its steps' first, in step order, then the run's own in key order), or its outcome once it
// ended; nothing while it runs.
void run_items(const vok_orchestrate::automation::Run& run, Names& names,
               const std::set<std::string, std::less<>>& cleared, const Labels& labels,
               std::vector<Item>& items) {
  using vok_orchestrate::automation::RunPhase;
  using vok_orchestrate::automation::RunQuestion;
  using vok_runtime::approval::ApprovalDecision;
  auto place = names.place(run.project, run.conversation, std::nullopt);
  if (!place) return;
  if (run.phase == RunPhase::waiting_approval && !run.cancel_requested) {
    const auto add = [&](const RunQuestion& q) {
      if (q.decision) return;
      // A question about an action is worded as the chat's card words it.
      std::string line =
          q.action ? labels.approval_line(vok_runtime::approval::scrubbed(*q.action)) : q.detail;
      if (!q.files.empty()) {
        std::vector<std::string> shown;
        for (const auto& f : q.files) shown.push_back(f.name);
        line += fmt::format("\nFiles: {}", fmt::join(shown, ", "));
      }
      Item item;
      item.id = q.id;
      item.kind = Kind::Question;
      item.project = run.project;
      item.chat = run.conversation;
      item.title = q.action ? line : q.title;
      item.place = *place;
      item.line = std::move(line);
      item.at_ms = run.updated_ms;
      item.choices = {
          {.label = "Approve", .decision = ApprovalDecision::AllowOnce, .hint = std::nullopt},
          {.label = "Deny", .decision = ApprovalDecision::Deny, .hint = std::nullopt}};
      items.push_back(std::move(item));
    };
    for (const auto& step : run.steps)
      if (step.question) add(*step.question);
    for (const auto& [key, q] : run.questions) add(q);
    return;
  }
  if (!vok_orchestrate::automation::is_final(run.phase) && run.phase != RunPhase::interrupted)
    return;
  std::string id = fmt::format("automation-result/{}/{}", run.id, run.updated_ms);
  if (cleared.contains(id)) return;
  Item item;
  item.id = std::move(id);
  item.kind = run.phase == RunPhase::completed ? Kind::Finished : Kind::Failed;
  item.project = run.project;
  item.chat = run.conversation;
  item.title = run.revision.draft.name;
  item.place = std::move(*place);
  item.line = vok_turn::fmt::clip(run.error.value_or(run.output.text), kLineChars);
  item.at_ms = run.updated_ms;
  items.push_back(std::move(item));
}

}  // namespace

void sort_items(std::vector<Item>& items) {
  std::ranges::stable_sort(items, [](const Item& a, const Item& b) {
    const bool qa = a.kind == Kind::Question;
    const bool qb = b.kind == Kind::Question;
    if (qa != qb) return qa;
    return a.at_ms > b.at_ms;
  });
}

Result<std::vector<Item>> try_list_at(const Engine& engine, const Labels& labels,
                                      std::uint64_t now) {
  // The store narrows the rows to those that may matter (through its index of them, so a
  // project's many plain finished tasks cost nothing here) before any is decoded.
  const auto stored = VOK_TRY(
      engine.store()->records().waiting(record::kTaskKind, now > kWindowMs ? now - kWindowMs : 0));
  // A record that does not read is logged with its kind and id and passed over.
  const std::vector<TaskRecord> tasks = record::attention_candidates(stored, now).records;
  const auto cleared = live_marks(engine, kClearedKind, now);
  Names names(engine);
  std::vector<Item> items;

  for (const TaskRecord& task : tasks) {
    if (task.run || !task.question || task.question->answer) continue;
    auto place = names.place(task.project, std::nullopt, task.owner);
    if (!place) continue;
    // Worded from the request with its credentials taken out before its preview is clipped:
    // scrubbing the clipped line afterwards would miss a key the clip cut short of its shape.
    const auto request = vok_runtime::approval::scrubbed(task.question->request);
    const std::string line = labels.approval_line(request);
    Item item;
    item.id = task.question->id;
    item.kind = Kind::Question;
    item.project = task.project;
    item.task = task.id;
    item.agent = request.agent;
    item.title = line;
    item.place = std::move(*place);
    item.line = vok_turn::approval::approval_title(request) + " " + line;
    item.at_ms = task.question->asked_ms;
    item.choices = vok_turn::approval::approval_choices(request);
    items.push_back(std::move(item));
  }

  std::map<std::string, std::uint64_t, std::less<>> newest;
  for (const TaskRecord& task : tasks)
    if (record::is_finished(task.state) && task.schedule && task.finished_ms) {
      auto& at = newest[*task.schedule];
      at = std::max(at, *task.finished_ms);
    }

  for (const TaskRecord& task : tasks) {
    if (task.run || !task.finished_ms || age(now, *task.finished_ms) > kWindowMs) continue;
    Kind kind;
    if (task.state == TaskState::Failed) {
      if (!task.origin.is_external() || task.parent) continue;
      kind = Kind::Failed;
    } else if (task.state == TaskState::Done) {
      if (!task.report_to) continue;
      kind = Kind::Finished;
    } else {
      continue;
    }
    if (task.schedule && newest[*task.schedule] != *task.finished_ms) continue;
    if (task.report_to && !names.posted(*task.report_to, task.id)) continue;
    std::string id = fmt::format("{}/{}/{}", kind == Kind::Failed ? "failed" : "finished", task.id,
                                 *task.finished_ms);
    if (cleared.contains(id)) continue;
    auto place = names.place(task.project, task.report_to, task.owner);
    if (!place) continue;
    std::string title = vok_turn::fmt::clip(task.objective, kTitleChars);
    std::string line = task_line(task, kind, title);
    Item item;
    item.id = std::move(id);
    item.kind = kind;
    item.project = task.project;
    item.chat = task.report_to;
    item.task = task.id;
    item.agent = task.owner;
    item.title = std::move(title);
    item.place = std::move(*place);
    item.line = std::move(line);
    item.at_ms = *task.finished_ms;
    items.push_back(std::move(item));
  }
  const auto runs =
      vok_orchestrate::runs::attention_runs(*engine.store(), now > kWindowMs ? now - kWindowMs : 0);
  if (!runs) return std::unexpected(InteractError(runs.error().message()));
  for (const auto& run : *runs) run_items(run, names, cleared, labels, items);
  sort_items(items);
  return items;
}

Result<std::vector<Item>> try_list(const Engine& engine, const Labels& labels) {
  return try_list_at(engine, labels, now_ms());
}

std::vector<Item> list_at(const Engine& engine, const Labels& labels, std::uint64_t now) {
  auto items = try_list_at(engine, labels, now);
  if (items) return std::move(*items);
  const std::string error = items.error().chain();
  vok_os::log::error(kTarget, "could not read pending work", {{"error", error}});
  Item item;
  item.id = std::string(kUnavailableId);
  item.kind = Kind::Failed;
  item.title = "Could not load pending work";
  item.place = "This computer";
  item.line = error;
  item.at_ms = now;
  return {std::move(item)};
}

std::vector<Item> list(const Engine& engine, const Labels& labels) {
  return list_at(engine, labels, now_ms());
}

std::set<std::string, std::less<>> notified_at(const Engine& engine, std::uint64_t now) {
  return live_marks(engine, kNotifiedKind, now);
}

std::set<std::string, std::less<>> notified(const Engine& engine) {
  return notified_at(engine, now_ms());
}

}  // namespace vok_interact::attention
