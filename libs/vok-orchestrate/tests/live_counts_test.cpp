// What the table of tasks counts for the graph (the open tasks, the newest finished, the
// summed usage) and for the agents' listing (who is asked a question, the person's first
// request in each conversation) against a pass over every task, after each kind of change the
// core makes, and the reaches of the table that count an entry again.
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "test_driver.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/live_table.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/record/lifecycle.hpp"
#include "vok_orchestrate/record/selections.hpp"

namespace vok_orchestrate::core {
namespace {

using record::TaskRecord;
using record::TaskState;
using testing::core_task;
using testing::DrivenCore;

// The window of finished tasks the tests look through: small, so that changes move tasks in
// and out of it.
constexpr std::size_t kWindow = 3;

// What the graph's picture holds of the tasks.
struct Counts {
  // Ids of the open tasks, of the newest finished ones within the window, and of the ancestors of
  // both.
  std::set<std::string> shown;
  record::Usage usage;
  std::uint64_t left_out = 0;
  friend bool operator==(const Counts&, const Counts&) = default;
};

// Used in failure messages only. It leaves out usage.measured and usage.model_calls, so two texts
// can look alike although the usages differ.
std::string text_of(const Counts& c) {
  std::string out = "shown:";
  for (const std::string& id : c.shown) out += " " + id;
  out += " | left out " + std::to_string(c.left_out) + " | tokens " +
         std::to_string(c.usage.prompt_tokens) + "/" + std::to_string(c.usage.completion_tokens) +
         " steps " + std::to_string(c.usage.steps) + " calls " +
         std::to_string(c.usage.tool_calls) + " asked " + std::to_string(c.usage.asked);
  return out;
}

// The counts read by passing over every task, as the picture once did.
Counts by_pass(const Inner& core) {
  // The records are copied first and worked on afterwards. `finished` points into this vector, so
  // nothing may be added to it once the loop below has begun.
  std::vector<TaskRecord> all;
  core.live().each_task([&](const TaskRecord& t) { all.push_back(t); });
  Counts out;
  // Set by hand so that the sum does not rest on what a default Usage holds. The table's picture
  // reports false for these unmeasured tasks as well.
  out.usage.measured = false;
  std::vector<const TaskRecord*> finished;
  for (const TaskRecord& t : all) {
    out.usage.add(t.usage);
    if (record::is_finished(t.state))
      finished.push_back(&t);
    else
      out.shown.insert(t.id);
  }
  // Newest finish first, then newest creation, then the greater id. Ids are unique in the table,
  // so the order is total and the window is cut at the same place on every run. With finishes 100
  // to 104 for f-0 to f-4, the window of three holds f-4, f-3 and f-2.
  std::ranges::sort(finished, [](const TaskRecord* a, const TaskRecord* b) {
    return std::tuple(a->finished_ms.value_or(0), a->created_ms, a->id) >
           std::tuple(b->finished_ms.value_or(0), b->created_ms, b->id);
  });
  for (std::size_t i = 0; i < finished.size() && i < kWindow; ++i)
    out.shown.insert(finished[i]->id);
  // The ancestors of what is shown.
  for (bool grew = true; grew;) {
    // A parent can stand before its child in the list, so one pass may miss a grandparent; the
    // loop runs until a pass adds nothing. Only a new insertion counts as growth, so parents in a
    // cycle cannot keep it going. A parent that is not in the table is skipped.
    grew = false;
    for (const TaskRecord& t : all)
      if (out.shown.contains(t.id) && t.parent &&
          std::ranges::any_of(all, [&](const TaskRecord& p) { return p.id == *t.parent; }) &&
          out.shown.insert(*t.parent).second)
        grew = true;
  }
  // This cannot go below zero, because `shown` holds only ids found in `all`.
  out.left_out = all.size() - out.shown.size();
  return out;
}

Counts by_table(const Inner& core) {
  const LiveTable::Picture picture = core.live().picture("p", {}, 1, kWindow);
  Counts out;
  for (const graph::TaskNode& t : picture.tasks) out.shown.insert(t.task);
  // The set swallows repeated ids, so comparing sizes is what reveals a task listed twice, for
  // example once as finished and once as an ancestor.
  EXPECT_EQ(out.shown.size(), picture.tasks.size()) << "a task shown twice";
  out.usage = picture.usage;
  out.left_out = picture.tasks_left_out;
  return out;
}

TaskRecord task_at(std::string id, std::uint64_t created, std::uint64_t tokens) {
  TaskRecord t = core_task(std::move(id));
  t.created_ms = created;
  t.usage.prompt_tokens = tokens;
  return t;
}

TaskRecord finished_at(std::string id, std::uint64_t created, std::uint64_t finished,
                       TaskState state = TaskState::Done) {
  // The creation time doubles as the prompt tokens, so tasks created at different times add
  // different amounts and a task missing from the sum, or counted twice, shows in the total.
  TaskRecord t = task_at(std::move(id), created, created);
  t.state = state;
  t.started_ms = created;
  t.finished_ms = finished;
  return t;
}

void settle_as(Inner& core, const std::string& id, TaskState state, std::uint64_t now) {
  // A failed ASSERT returns from this helper only; the calling change goes on, and the comparison
  // after it still runs.
  ASSERT_TRUE(core.tasks().update_task(
      id, [&](TaskRecord& r) { record::settle(r, state, "ok", std::nullopt, now); }));
}

struct Change {
  const char* what;
  std::function<void(DrivenCore&)> make;
};

// The changes run in order on one core and build on each other, so a step's effect depends on
// those before it. Moving, adding or dropping one changes which tasks the window of three holds
// for the later ones.
TEST(LiveCounts, TheKeptCountsAreWhatAPassOverEveryTaskFindsAfterEachChange) {
  const std::vector<Change> changes = {
      {"open tasks added",
       [](DrivenCore& c) {
         c.add(task_at("open-1", 10, 1));
         c.add(task_at("open-2", 11, 2));
         TaskRecord child = task_at("child", 12, 4);
         // The parent link puts a child under an open task, so cancelling the child later leaves
         // its parent shown in its own right.
         child.parent = "open-1";
         c.add(child);
       }},
      {"finished tasks added, more than the window",
       [](DrivenCore& c) {
         for (int i = 0; i < 5; ++i) c.add(finished_at("f-" + std::to_string(i), 20 + i, 100 + i));
       }},
      {"an old finished parent of an open task",
       [](DrivenCore& c) {
         // A finish at 2 is far older than the window, so old-root is shown only as the ancestor
         // of the open late-child. That still holds when late-child fails at 600 and is itself
         // among the newest finished.
         c.add(finished_at("old-root", 1, 2));
         TaskRecord late = task_at("late-child", 30, 8);
         late.parent = "old-root";
         c.add(late);
       }},
      {"an open task finishes, newest of all",
       [](DrivenCore& c) { settle_as(*c.core, "open-2", TaskState::Done, 500); }},
      {"an open task fails",
       [](DrivenCore& c) { settle_as(*c.core, "late-child", TaskState::Failed, 600); }},
      {"an open task is cancelled",
       [](DrivenCore& c) { settle_as(*c.core, "child", TaskState::Cancelled, 50); }},
      {"usage added through the core's update",
       [](DrivenCore& c) {
         // f-0 has dropped out of the window by now, but the usage sums the tasks left out too, so
         // the 7 tokens must still appear.
         ASSERT_TRUE(c.core->tasks().update_task("f-0", [](TaskRecord& r) {
           r.usage.completion_tokens += 7;
           ++r.usage.model_calls;
         }));
       }},
      {"usage added in a section of the core, as a turn's bookkeeping adds it",
       [](DrivenCore& c) {
         // These writes go straight to the entries, without update_task. Reaching an entry through
         // the locked state has to be enough for the table to count it again. The lock ends with
         // this function, before the counts are read.
         auto state = c.core->live().lock();
         auto it = state->tasks.find("open-1");
         ASSERT_NE(it, state->tasks.end());
         ++it->second.record.usage.steps;
         state->tasks.at("f-4").record.usage.tool_calls += 3;
         ++state->tasks.at("f-1").record.usage.asked;
       }},
      {"a failed task runs again",
       [](DrivenCore& c) {
         // The retry clears the finish time and queues the task, so late-child moves from the
         // finished to the open ones. That frees a place in the window, and f-3 (finished at 103)
         // comes back behind open-2 and f-4.
         ASSERT_TRUE(c.core->tasks().update_task(
             "late-child", [](TaskRecord& r) { ASSERT_TRUE(record::retry_record(r)); }));
       }},
      {"a finished task is forgotten",
       [](DrivenCore& c) {
         EXPECT_TRUE(c.core->tasks().forget("open-2", [](const TaskRecord&) { return true; }));
       }},
      {"a task leaves the table, a forgotten one too",
       [](DrivenCore& c) {
         EXPECT_TRUE(c.core->live().remove_task("f-4", [](const TaskRecord&) { return true; }));
         // The condition accepts any task, so false here can only mean that the entry is gone. A
         // second removal must not take its usage off the sum again.
         EXPECT_FALSE(c.core->live().remove_task("f-4", [](const TaskRecord&) { return true; }));
       }},
      {"a committed transaction replaces a task with a later finish",
       [](DrivenCore& c) {
         ASSERT_TRUE(c.core->live().commit([](LiveTable::Mirror& mirror) -> Status {
           // The new record keeps 21 prompt tokens but has none of the `asked` count added to f-1
           // above, so the old entry's usage must leave the sum before the new one is added.
           mirror.replace_task(finished_at("f-1", 21, 900, TaskState::Failed));
           return {};
         }));
       }},
      {"a finished task's finish moves back in a section",
       [](DrivenCore& c) { c.core->live().lock()->tasks.at("f-1").record.finished_ms = 3; }},
      {"a forgotten id is given to a new open task",
       [](DrivenCore& c) { c.add(task_at("open-2", 40, 16)); }},
      {"a touched task is removed in the section that touched it",
       [](DrivenCore& c) {
         auto state = c.core->live().lock();
         // The change marks f-3 to be counted again, and the erase then takes it away before any
         // reading. The table must drop what it had counted for f-3, without the extra 100 and
         // without looking for an entry that no longer exists.
         state->tasks.at("f-3").record.usage.prompt_tokens += 100;
         state->tasks.erase("f-3");
       }},
  };
  DrivenCore c;
  for (const Change& change : changes) {
    change.make(c);
    const Counts pass = by_pass(*c.core);
    const Counts table = by_table(*c.core);
    EXPECT_EQ(table, pass) << "after: " << change.what << "\n table: " << text_of(table)
                           << "\n pass:  " << text_of(pass);
    // Read twice: a reading counts what was touched once, and the second sees the same.
    EXPECT_EQ(by_table(*c.core), pass) << "read again after: " << change.what;
  }
}

// What the agents' listing reads of the tasks: the agents asked a question, and for each
// agent, own conversation and conversation asked about, the objective of the person's first
// request in it.
struct Facts {
  // Owners, not task ids: an agent with several open questions appears once.
  std::set<std::string> asking;
  // A key is missing when the agent has no such request, so a request that one side finds and the
  // other does not makes the maps differ.
  std::map<std::string, std::string> first;  // "agent|its own conversation|conversation"
  friend bool operator==(const Facts&, const Facts&) = default;
};

std::string text_of(const Facts& f) {
  std::string out = "asking:";
  for (const std::string& a : f.asking) out += " " + a;
  for (const auto& [asked, objective] : f.first) out += "\n  " + asked + " -> " + objective;
  return out;
}

// Every question the tests ask: each agent, with and without its own conversation "s-1",
// about each conversation.
template <class Visit>
void each_asked(const Visit& visit) {
  // Two agents, with and without a session, about three conversations: 12 keys. Asking about "s-1"
  // without a session matches only requests whose thread is "s-1"; with the session it also
  // matches requests without a thread.
  for (const std::string agent : {"ada", "bo"})
    for (const std::optional<std::string>& session :
         {std::optional<std::string>(), std::optional<std::string>("s-1")})
      for (const std::string chat : {"s-1", "th-1", "th-2"})
        visit(agent, session, chat, agent + "|" + session.value_or("-") + "|" + chat);
}

Facts facts_by_pass(const Inner& core) {
  std::vector<TaskRecord> all;
  core.live().each_task([&](const TaskRecord& t) { all.push_back(t); });
  // Oldest first, with the smaller id first within a millisecond, so the first match in the loop
  // below is the first request.
  std::ranges::sort(all, [](const TaskRecord& a, const TaskRecord& b) {
    return std::tie(a.created_ms, a.id) < std::tie(b.created_ms, b.id);
  });
  Facts out;
  for (const TaskRecord& t : all)
    if (record::is_unfinished(t.state) && t.question && !t.question->answer)
      out.asking.insert(t.owner);
  each_asked([&](const std::string& agent, const std::optional<std::string>& session,
                 const std::string& chat, const std::string& key) {
    for (const TaskRecord& t : all) {
      if (!record::is_person_task(t) || t.owner != agent ||
          vok_core::text::trim_white_space(t.objective).empty())
        continue;
      // A request with a thread belongs to that thread alone; one without belongs to the agent's
      // own conversation. An absent session equals no conversation, so requests without a thread
      // are then not found.
      if (t.thread ? *t.thread == chat : session == chat) {
        out.first.emplace(key, t.objective);
        // Leaves the visit for this key only; the next key searches again from the oldest task.
        return;
      }
    }
  });
  return out;
}

Facts facts_by_table(const Inner& core) {
  Facts out;
  for (const TaskRecord& t : core.tasks().questions()) out.asking.insert(t.owner);
  each_asked([&](const std::string& agent, const std::optional<std::string>& session,
                 const std::string& chat, const std::string& key) {
    if (auto first = core.tasks().first_request(agent, session, chat))
      out.first.emplace(key, *first);
  });
  return out;
}

TaskRecord request(std::string id, std::string owner, std::optional<std::string> thread,
                   std::uint64_t created, std::string objective) {
  TaskRecord t = core_task(std::move(id));
  t.owner = std::move(owner);
  t.thread = std::move(thread);
  t.created_ms = created;
  t.objective = std::move(objective);
  return t;
}

record::Question unanswered() {
  return record::Question{.id = "q-00000001", .request = {}, .asked_ms = 1, .answer = {}};
}

TEST(LiveCounts, TheListingsFactsAreWhatAPassOverEveryTaskFindsAfterEachChange) {
  const std::vector<Change> changes = {
      {"requests of two agents, in their own conversations and threads",
       [](DrivenCore& c) {
         c.add(request("r-1", "ada", std::nullopt, 10, "Plan the launch"));
         c.add(request("r-2", "ada", "th-1", 11, "Draft the notes"));
         c.add(request("r-3", "bo", std::nullopt, 12, "Check the dates"));
         c.add(request("r-4", "ada", std::nullopt, 20, "Later in the same conversation"));
         // Older than r-1, but blank, so the first request of ada's own conversation is still r-1
         // at 10.
         c.add(request("r-0", "ada", std::nullopt, 5, " \n "));  // says nothing
         c.add(request("r-8", "ada", "s-1", 15, "Its own conversation named as a thread"));
         // Oldest of them all, but the submission makes it admitted work, which is not a person's
         // request and must not come first.
         TaskRecord admitted = request("sub", "ada", std::nullopt, 1, "Admitted work");
         admitted.submission = "s-9";
         c.add(admitted);
       }},
      {"an earlier request in a thread",
       [](DrivenCore& c) { c.add(request("r-5", "ada", "th-1", 3, "Earlier")); }},
      {"two requests made in the same millisecond",
       [](DrivenCore& c) {
         c.add(request("r-7", "ada", "th-2", 30, "Second by id"));
         // Added second but first by id, so neither the order of adding nor the time alone can
         // decide.
         c.add(request("r-6", "ada", "th-2", 30, "First by id"));
       }},
      {"a task starts asking",
       [](DrivenCore& c) {
         c.core->live().lock()->tasks.at("r-3").record.question = unanswered();
       }},
      {"its question is answered",
       [](DrivenCore& c) {
         ASSERT_TRUE(c.core->tasks().update_task("r-3", [](TaskRecord& r) {
           // The task stays open and keeps its question; the answer alone must take bo out of the
           // asking agents.
           r.question->answer = vok_runtime::approval::ApprovalDecision::AllowOnce;
         }));
       }},
      {"a task asks, then ends",
       [](DrivenCore& c) {
         ASSERT_TRUE(
             c.core->tasks().update_task("r-2", [](TaskRecord& r) { r.question = unanswered(); }));
         // Compared inside the change, because settling clears the question and the comparison
         // after the step would find nobody asking.
         EXPECT_EQ(facts_by_table(*c.core), facts_by_pass(*c.core)) << "while it asks";
         settle_as(*c.core, "r-2", TaskState::Done, 50);
       }},
      {"a request moves to another thread",
       [](DrivenCore& c) { c.core->live().lock()->tasks.at("r-5").record.thread = "th-2"; }},
      {"a request moves to another agent",
       [](DrivenCore& c) {
         // At 10, r-1 now comes before bo's own r-3 at 12. For ada's conversation the first
         // becomes r-8 at 15, through its thread "s-1".
         ASSERT_TRUE(c.core->tasks().update_task("r-1", [](TaskRecord& r) { r.owner = "bo"; }));
       }},
      {"a request's thread is taken away",
       [](DrivenCore& c) { c.core->live().lock()->tasks.at("r-8").record.thread.reset(); }},
      {"a request is tied to admitted work",
       [](DrivenCore& c) { c.core->live().lock()->tasks.at("r-6").record.submission = "s-1"; }},
      {"the first request of a conversation is forgotten",
       [](DrivenCore& c) {
         // With r-5 gone, the first in th-2 is r-7: r-6 has the smaller id, but was tied to
         // admitted work in the step before.
         EXPECT_TRUE(c.core->tasks().forget("r-5", [](const TaskRecord&) { return true; }));
       }},
      {"a committed transaction replaces a request with one that says nothing",
       [](DrivenCore& c) {
         ASSERT_TRUE(c.core->live().commit([](LiveTable::Mirror& mirror) -> Status {
           // The blank objective takes r-8 out of the running, so ada's own conversation falls
           // back to r-4 at 20.
           mirror.replace_task(request("r-8", "ada", std::nullopt, 15, "   "));
           return {};
         }));
       }},
      {"a touched request is removed in the section that touched it",
       [](DrivenCore& c) {
         auto state = c.core->live().lock();
         // r-4 was the last request that counted in ada's own conversation. Its new objective must
         // not outlive the entry, so no first request is left there.
         state->tasks.at("r-4").record.objective = "changed";
         state->tasks.erase("r-4");
       }},
  };
  DrivenCore c;
  for (const Change& change : changes) {
    change.make(c);
    const Facts pass = facts_by_pass(*c.core);
    const Facts table = facts_by_table(*c.core);
    EXPECT_EQ(table, pass) << "after: " << change.what << "\n table: " << text_of(table)
                           << "\n pass:  " << text_of(pass);
  }
  // The last state, as the steps above leave it.
  const Facts last = facts_by_table(*c.core);
  EXPECT_EQ(last.asking, std::set<std::string>{});
  // Fixed answers, so that the pass and the table cannot agree on the same mistake. No key has ada
  // asking about "s-1", since what is left there is blank or admitted work. The finished r-2 is
  // still first in th-1: a request counts after its task has ended.
  const std::map<std::string, std::string> first = {
      {"ada|-|th-1", "Draft the notes"},   {"ada|-|th-2", "Second by id"},
      {"ada|s-1|th-1", "Draft the notes"}, {"ada|s-1|th-2", "Second by id"},
      {"bo|s-1|s-1", "Plan the launch"},
  };
  EXPECT_EQ(last.first, first) << text_of(last);
}

// Each way of reaching an entry of a table that is not const counts it again: a change made
// through it shows in the next reading.
TEST(LiveCounts, EveryReachForAChangeIsCountedAgain) {
  using Reach = std::function<TaskRt&(TaskEntries&, const std::string&)>;
  const std::vector<std::pair<const char*, Reach>> reaches = {
      {"find", [](TaskEntries& t, const std::string& id) -> TaskRt& { return t.find(id)->second; }},
      {"find, then *",
       [](TaskEntries& t, const std::string& id) -> TaskRt& { return (*t.find(id)).second; }},
      {"at", [](TaskEntries& t, const std::string& id) -> TaskRt& { return t.at(id); }},
      {"try_emplace of an id there",
       [](TaskEntries& t, const std::string& id) -> TaskRt& {
         // The id is there already, so the entry in place must come back. A fresh core_task
         // instead would make t-2 open again, and the last picture would show two tasks.
         return t.try_emplace(id, core_task(id)).first->second;
       }},
      {"emplace of an id there",
       [](TaskEntries& t, const std::string& id) -> TaskRt& {
         return t.emplace(id, TaskRt(core_task(id))).first->second;
       }},
  };
  for (const auto& [what, reach] : reaches) {
    LiveTable live;
    {
      auto state = live.lock();
      state->tasks.try_emplace("t-1", task_at("t-1", 1, 1));
      state->tasks.try_emplace("t-2", finished_at("t-2", 2, 3));
    }
    // This first reading makes the table count both entries, 1 + 2 = 3 tokens. Without it they
    // would still be new at the last reading and be counted then, however they had been reached.
    EXPECT_EQ(live.picture("p", {}, 1, kWindow).usage.prompt_tokens, 3u) << what;
    {
      auto state = live.lock();
      TaskRt& open = reach(state->tasks, "t-1");
      // The writes come after the reach has returned, so counting at the moment of the reach would
      // miss them; the entry has to be counted at the next reading.
      open.record.usage.prompt_tokens = 10;
      open.record.state = TaskState::Done;
      open.record.finished_ms = 7;
      reach(state->tasks, "t-2").record.usage.prompt_tokens = 20;
    }
    // A window of one makes the finish times matter: t-1 at 7 takes the place from t-2 at 3, while
    // the usage still sums both, 10 + 20 = 30.
    const LiveTable::Picture picture = live.picture("p", {}, 1, 1);
    EXPECT_EQ(picture.usage.prompt_tokens, 30u) << what;
    EXPECT_FALSE(picture.usage.measured) << what;
    ASSERT_EQ(picture.tasks.size(), 1u) << what;
    EXPECT_EQ(picture.tasks[0].task, "t-1") << what << ": finished last, so the newest";
    EXPECT_EQ(picture.tasks_left_out, 1u) << what;
  }
}

}  // namespace
}  // namespace vok_orchestrate::core
