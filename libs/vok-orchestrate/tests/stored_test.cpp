// Task and agent records through a real store in a temporary folder: the exact bytes of the
// stored rows, records that do not read (logged, kept, listed beside the rest, never created
// over), fresh ids drawn again on a clash, and the selections over 10,000 stored tasks.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "read_helpers.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/json/value.hpp"
#include "vok_orchestrate/record/selections.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_os/log.hpp"
#include "vok_store/typed_records.hpp"
#include "vok_test/raw_sql.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_orchestrate::record {
namespace {

namespace json = vok_core::json;

// Builds a task through TaskRecord::queued, the same path a submitted spec takes, so its fields
// hold what that function gives them: external origin, no links, an empty budget and no inputs.
TaskRecord task(std::string id, std::string project, std::uint64_t created) {
  TaskRecord t = TaskRecord::queued(std::move(id), std::move(project), "writer",
                                    spec::TaskSpec("write it"), Origin::external(), {}, {});
  // queued stamps the current time. A fixed value replaces it so that the orderings and the stored
  // bytes do not depend on when the test runs.
  t.created_ms = created;
  return t;
}

// Reads the json column with plain SQL, past the store's own readers, so a comparison sees the
// text as written and not a parsed and re-dumped copy.
std::string stored_text(const vok_test::TempDir& dir, std::string_view kind, std::string_view id) {
  const auto rows =
      vok_test::query(dir / "meta.db", "SELECT json FROM records WHERE kind='" + std::string(kind) +
                                           "' AND id='" + std::string(id) + "'");
  // The marker text makes a missing row show up as a failed comparison instead of an index into an
  // empty list.
  return rows.empty() ? std::string("(none)") : rows[0];
}

// Writes one task and one agent, compares each row with the record's compact JSON, then reads the
// records back. The two checks need each other: equal bytes alone would not show that the reader
// fills every field, and an equal record alone would not pin the stored text.
TEST(StoredRecords, TasksAndAgentsRoundTripWithTheirExactBytes) {
  vok_test::TempDir dir;
  const vok_store::Store store = vok_test::open_store(dir.path());
  TaskRecord t = task("t-0000abcd", "p1", 42);
  // A tool call and an open question put nested records into the row, so the round trip covers
  // more than flat fields.
  t.tool_calls = {ToolCallRecord{.id = "c", .action = "files.read"}};
  t.question = Question{"q-1", {}, 3, std::nullopt};
  ASSERT_TRUE(save_task(store, t));
  EXPECT_EQ(stored_text(dir, kTaskKind, t.id), testing::compact(t));
  // The outer `*` unwraps the result of the read and leaves an optional record. Comparing that
  // with `t` also fails when the record is absent.
  EXPECT_EQ(*get_task(store, t.id), t);

  AgentRecord a;
  a.name = "writer";
  a.project = "p1";
  a.scope = "p1-w";
  a.spec = spec::AgentSpec("writer").with_role("writes");
  a.created_ms = 1;
  a.inbox = {Mail{.from = "user", .text = "hello", .at_ms = 2}};
  ASSERT_TRUE(save_agent(store, a));
  // An agent's row id is its project and name joined by a slash, here "p1/writer". The scope
  // "p1-w" plays no part in it.
  EXPECT_EQ(stored_text(dir, kAgentKind, "p1/writer"), testing::compact(a));
  const auto agents = *load_agents(store, "p1");
  ASSERT_EQ(agents.records.size(), 1u);
  EXPECT_EQ(agents.records[0], a);

  // A record written without `reported` (an older writer) reads as already reported.
  ASSERT_EQ(vok_test::run_sql(dir / "meta.db",
                              "UPDATE records SET json=json_remove(json,'$.reported') "
                              "WHERE kind='orch_task'"),
            "");
  // The row was saved with `reported` false, as queued sets it, so a true here can only come from
  // the reader's default for an absent key.
  EXPECT_TRUE((*get_task(store, t.id))->reported);
}

// Puts a row that cannot become a TaskRecord between two good ones, then checks the three things
// the loader owes it: an entry in `unreadable`, one log event and an untouched row.
TEST(StoredRecords, AnUnreadableRecordIsLoggedKeptAndPassedOver) {
  vok_test::TempDir dir;
  const vok_store::Store store = vok_test::open_store(dir.path());
  ASSERT_TRUE(save_task(store, task("t-1", "p", 1)));
  // The row goes in as raw JSON because save_task takes a TaskRecord, whose `attempts` is unsigned
  // and cannot hold -1. Other required keys such as `owner` are absent too, yet the message names
  // the bad number: a wrong value ends the read before absent keys are looked for.
  ASSERT_TRUE(store.records().put(kTaskKind, "t-bad", "p",
                                  *json::parse(R"({"id":"t-bad","project":"p","attempts":-1})")));
  ASSERT_TRUE(save_task(store, task("t-2", "p", 2)));

  // The capture starts after the writes and before the load, so the single event counted below
  // belongs to load_tasks.
  vok_os::log::Capture log;
  const auto loaded = *load_tasks(store, "p");
  ASSERT_EQ(loaded.records.size(), 2u);  // the listing goes on past the bad one
  EXPECT_EQ(loaded.records[1].id, "t-2");
  ASSERT_EQ(loaded.unreadable.size(), 1u);
  // The entry carries kind, id and the reader's message, the same three values that the log event
  // holds as fields. Code that shows or searches either one relies on this text.
  EXPECT_EQ(loaded.unreadable[0],
            (Unreadable{"orch_task", "t-bad", "invalid value: integer `-1`, expected u32"}));
  const auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "vok_orchestrate::record");
  EXPECT_EQ(events[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                  {"kind", "orch_task"},
                                  {"id", "t-bad"},
                                  {"error", "invalid value: integer `-1`, expected u32"}}));
  EXPECT_TRUE(*store.records().exists(kTaskKind, "t-bad"));  // its row stays

  // The "Waiting for you" candidates do not stop at it either.
  std::vector<json::Value> values = *store.records().list(kTaskKind, std::nullopt);
  // With a schedule each of the three rows passes the candidate rule, which looks at raw JSON.
  // Without it the two good tasks would drop out, having neither a finish time nor a question, and
  // the bad row would not reach the typed read.
  for (json::Value& v : values) v["schedule"] = "daily";
  const auto candidates = attention_candidates(values, 10);
  EXPECT_EQ(candidates.records.size(), 2u);
  EXPECT_EQ(candidates.unreadable.size(), 1u);
}

// agent_slot has to tell a free name from a name whose record cannot be read. If both looked
// empty, creating an agent would overwrite the stored row.
TEST(StoredRecords, NoAgentIsMadeOverAnUnreadableRecord) {
  vok_test::TempDir dir;
  const vok_store::Store store = vok_test::open_store(dir.path());
  ASSERT_TRUE(store.records().put(kAgentKind, "p/writer", "p",
                                  *json::parse(R"({"name":"writer","project":"p"})")));
  vok_os::log::Capture log;
  // The error returned inside the callback comes out as the result of transact, so the caller sees
  // the agent's message itself.
  const auto slot = store.records().transact(
      "p", [](vok_store::records::RecordTransaction& tx) { return agent_slot(tx, "p", "writer"); });
  ASSERT_FALSE(slot);
  EXPECT_EQ(slot.error().message(),
            "the stored record of agent `writer` cannot be read (missing field `scope`); it is "
            "kept and not replaced");
  EXPECT_EQ(log.events().size(), 1u);
  const auto free_slot = store.records().transact(
      "p", [](vok_store::records::RecordTransaction& tx) { return agent_slot(tx, "p", "other"); });
  ASSERT_TRUE(free_slot);
  // Success with an empty optional means the name is free. The unreadable case above is an error
  // instead, so a caller that checks the result first cannot mix them up.
  EXPECT_FALSE(*free_slot);
}

// Covers both ends of insert_new_task: it draws past taken ids until one is free, and it gives up
// with an error when the source yields nothing but taken ids.
TEST(StoredRecords, AFreshIdIsDrawnAgainOnAClash) {
  vok_test::TempDir dir;
  const vok_store::Store store = vok_test::open_store(dir.path());
  const TaskRecord old_task = task("t-taken", "p", 1);
  ASSERT_TRUE(save_task(store, old_task));
  // This task sits in project "q" while the insert runs in a transaction on "p". Its id must still
  // count as taken, since ids are unique across projects.
  ASSERT_TRUE(save_task(store, task("t-other-project", "q", 1)));
  // The first draw clashes within the project, the second with the other project, and the third is
  // free, so exactly three draws are used up.
  std::vector<std::string> draws = {"t-taken", "t-other-project", "t-free"};
  std::size_t next = 0;
  const auto made = store.records().transact("p", [&](vok_store::records::RecordTransaction& tx) {
    // The second callback builds the record from the id that was accepted, so a rejected draw
    // leaves no trace in the stored task.
    return insert_new_task(
        tx, [&] { return draws[next++]; },
        [](std::string id) { return task(std::move(id), "p", 2); });
  });
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->id, "t-free");
  EXPECT_EQ(**get_task(store, "t-taken"), old_task);  // never replaced
  EXPECT_TRUE(*get_task(store, "t-free"));

  // A source that repeats one taken id would loop without end if the number of draws had no limit.
  // The error also promises that nothing was written.
  const auto full = store.records().transact("p", [&](vok_store::records::RecordTransaction& tx) {
    return insert_new_task(
        tx, [] { return std::string("t-taken"); }, [](std::string id) { return task(id, "p", 3); });
  });
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(),
            "no free id was found for a new orch_task record; nothing was created");

  const std::string id = draw_task_id();
  // Ten characters are the prefix "t-" and eight more.
  EXPECT_EQ(id.size(), 10u);
  EXPECT_TRUE(id.starts_with("t-"));
}

// 2,000 generated tasks of two projects: schedule runs, pruning, questions, person tasks,
// agent tasks, attention candidates and the projects with work, each checked against what
// the generator made. (The cost of reading 10,000 is measured by vok_bench_orch_records.)
TEST(StoredSelections, OverThousandsOfStoredTasks) {
  vok_test::TempDir dir;
  const vok_store::Store store = vok_test::open_store(dir.path());
  constexpr int kTasks = 2'000;
  // Each project holds every one of these states.
  const auto state_of = [](int i) {
    // Dividing by two first gives an even index and the odd one after it the same state. With i %
    // 4 alone the even project would hold just Done and Failed. Here 0 and 1 are Done, 2 and 3
    // Waiting, 4 and 5 Failed, 6 and 7 Cancelled, and 8 starts again.
    const TaskState states[] = {TaskState::Done, TaskState::Waiting, TaskState::Failed,
                                TaskState::Cancelled};
    return states[(i / 2) % 4];
  };
  // Large enough for the subtraction of finish times below: the last task takes off 1,999 *
  // 100,000,000 ms, about a tenth of this value, so the unsigned result does not wrap.
  const std::uint64_t now = 2'000'000'000'000;
  std::vector<vok_store::RecordEntry> entries;
  for (int i = 0; i < kTasks; ++i) {
    // The five-digit padding makes the text order of the ids equal to their numeric order, which
    // the tie-breaks on id depend on.
    TaskRecord t = task(fmt::format("t-{:05}", i), i % 2 ? "p-odd" : "p-even",
                        static_cast<std::uint64_t>(1000 + i / 2));  // pairs share a time
    t.owner = i % 3 == 0 ? "writer" : "reader";
    if (i % 10 == 0) t.schedule = "daily";
    if (i % 7 == 0) t.conversation = "conv";
    if (i % 11 == 0) t.thread = "thread-a";
    t.state = state_of(i);
    if (i % 13 == 0) {
      // Ask times fall as i rises, the reverse of the creation order. Tasks 26 and 130 are both
      // waiting with an open question, asked at 1974 and 1870, so 130 has to come first. A
      // selection that kept the listing order would fail.
      t.question = Question{"q", {}, static_cast<std::uint64_t>(kTasks - i), std::nullopt};
      // 39 is 3 * 13, so every third question is already answered and must be left out of the open
      // ones while still counting for attention.
      if (i % 39 == 0) t.question->answer = ApprovalDecision::AllowOnce;
    }
    if (i % 17 == 0) t.children = {"t-x"};
    // Each task gets a finish time, waiting ones included, one step of 100,000,000 ms (almost 28
    // hours) further back per index. Open questions must therefore go by state and not by the
    // presence of this time.
    t.finished_ms = now - static_cast<std::uint64_t>(i) * 100'000'000;
    entries.push_back({std::string(kTaskKind), t.id, t.project, *json::to_value(t)});
  }
  ASSERT_TRUE(store.records().put_all(entries));

  // The same tasks are held in two forms: agent_tasks and attention_candidates work on raw JSON
  // values, the other selections on typed records.
  const std::vector<json::Value> stored = *store.records().list(kTaskKind, "p-even");
  const Loaded<TaskRecord> even = *load_tasks(store, "p-even");
  ASSERT_EQ(even.records.size(), std::size_t{kTasks / 2});
  ASSERT_TRUE(even.unreadable.empty());

  // Schedule runs: every 10th task is "daily" (all in p-even); newest first, ties by id
  // descending.
  const auto runs = schedule_runs(even.records, "daily", 3);
  ASSERT_EQ(runs.size(), 3u);
  // Task 1990 has the latest creation time among the multiples of ten, so it leads, followed by
  // 1980.
  EXPECT_EQ(runs[0].id, fmt::format("t-{:05}", kTasks - 10));
  EXPECT_EQ(runs[1].id, fmt::format("t-{:05}", kTasks - 20));
  // A limit of zero gives nothing, and a limit above the number of runs gives all 200 of them.
  EXPECT_TRUE(schedule_runs(even.records, "daily", 0).empty());
  EXPECT_EQ(schedule_runs(even.records, "daily", kTasks).size(), std::size_t{kTasks / 10});

  // Pruning: finished daily runs without children, beyond the newest 50.
  const auto prune = runs_to_prune(even.records, "daily");
  // Of the 200 daily runs 50 are waiting, and 9 finished ones have children, which leaves 141
  // candidates. Conversation and thread are not in the count because they do not protect a run.
  std::size_t candidates = 0;
  for (int i = 0; i < kTasks; i += 10)
    if (i % 17 != 0 && state_of(i) != TaskState::Waiting) ++candidates;
  // The kept fifty are counted among the candidates, not among all runs of the schedule, so 141 -
  // 50 = 91 ids are due. Protected runs do not use up places.
  EXPECT_EQ(prune.size(), candidates - kKeptRuns);
  for (const std::string& id : prune) EXPECT_NE(id, runs[0].id);

  // Open questions: unfinished (waiting) tasks with an unanswered question, oldest ask first.
  const auto questions = open_questions(even.records);
  // Starting at 1 compares each entry with the one before it and does nothing for a list of zero
  // or one entry.
  for (std::size_t k = 1; k < questions.size(); ++k)
    EXPECT_LE(questions[k - 1].question->asked_ms, questions[k].question->asked_ms);
  for (const auto& q : questions) {
    EXPECT_EQ(q.state, TaskState::Waiting);
    EXPECT_FALSE(q.question->answer);
  }
  std::size_t want_questions = 0;
  for (int i = 0; i < kTasks; i += 2)
    if (i % 13 == 0 && i % 39 != 0 && state_of(i) == TaskState::Waiting) ++want_questions;
  EXPECT_EQ(questions.size(), want_questions);
  // Guards against an empty pass: with no questions at all, the loops above would succeed without
  // checking anything. The generator yields 13.
  EXPECT_GT(want_questions, 0u);

  // Person tasks: no conversation; created_ms ascending, pairs kept in listing order.
  const auto person = person_tasks(even.records, "p-even");
  // Only the conversation decides here. Owner, schedule and thread do not, so 143 multiples of 14
  // are dropped from 1,000 tasks and 857 stay.
  std::size_t want_person = 0;
  for (int i = 0; i < kTasks; i += 2)
    if (i % 7 != 0) ++want_person;
  EXPECT_EQ(person.size(), want_person);
  for (std::size_t k = 1; k < person.size(); ++k)
    EXPECT_LE(person[k - 1].created_ms, person[k].created_ms);

  // An agent's tasks outside a thread, with its session as its own thread.
  const auto mine = *agent_tasks(stored, "p-even", "writer", "thread-a", std::nullopt);
  // The count has no test on i % 11: tasks in "thread-a" stay in, because that thread is passed as
  // the agent's own session. Owner and conversation decide, giving 334 - 48 = 286.
  std::size_t want_mine = 0;
  for (int i = 0; i < kTasks; i += 2)
    if (i % 3 == 0 && i % 7 != 0) ++want_mine;
  EXPECT_EQ(mine.size(), want_mine);
  // The strict comparison of time and id checks the order and also that no task comes twice.
  for (std::size_t k = 1; k < mine.size(); ++k)
    EXPECT_LT(std::pair(mine[k - 1].created_ms, mine[k - 1].id),
              std::pair(mine[k].created_ms, mine[k].id));
  // With a thread as the last argument the selection turns round and returns just the tasks of
  // that thread.
  const auto in_thread = *agent_tasks(stored, "p-even", "writer", std::nullopt, "thread-a");
  for (const auto& t : in_thread) EXPECT_EQ(t.thread, "thread-a");
  // The values belong to "p-even", so asking for "p-odd" is an error and not an empty list. A
  // caller must pass values of the project it names.
  EXPECT_EQ(agent_tasks(stored, "p-odd", "writer", std::nullopt, std::nullopt).error().message(),
            "task belongs to another project");

  // Attention: a question, a schedule, or finished within seven days.
  const auto all = *store.records().list(kTaskKind, std::nullopt);
  const auto attention = attention_candidates(all, now);
  // Answered questions count as well, unlike in the open list. Seven days are 604,800,000 ms, so
  // by finish time alone tasks 0 to 6 qualify; task 7 lies 700,000,000 ms back.
  std::size_t want_attention = 0;
  for (int i = 0; i < kTasks; ++i)
    if (i % 13 == 0 || i % 10 == 0 ||
        static_cast<std::uint64_t>(i) * 100'000'000 <= kAttentionWindowMs)
      ++want_attention;
  EXPECT_EQ(attention.records.size(), want_attention);

  // Projects with work: both hold waiting tasks.
  const auto every = *load_tasks(store, std::nullopt);
  // Each project is named once, however many of its tasks are unfinished.
  EXPECT_EQ(projects_with_work(every.records), (std::vector<std::string>{"p-even", "p-odd"}));
}

// Three tasks share one time, so each sort is told apart by its tie rule. The sorts work in place,
// hence a new copy for each.
TEST(Selections, OrderingsOfEqualTimes) {
  std::vector<TaskRecord> tasks = {task("t-b", "p", 5), task("t-a", "p", 5), task("t-ab", "p", 5),
                                   task("t-0", "p", 1)};
  std::vector<TaskRecord> creation = tasks;
  sort_by_creation(creation);
  std::vector<std::string> ids;
  for (const auto& t : creation) ids.push_back(t.id);
  // Ties go by id ascending, where a prefix comes first: "t-a" before "t-ab" before "t-b".
  EXPECT_EQ(ids, (std::vector<std::string>{"t-0", "t-a", "t-ab", "t-b"}));
  std::vector<TaskRecord> reverse = tasks;
  sort_by_reverse_creation(reverse);
  // Newest first, with ties by id descending, is the exact reverse of the creation order.
  EXPECT_EQ(reverse.front().id, "t-b");
  EXPECT_EQ(reverse.back().id, "t-0");
  std::vector<TaskRecord> person = tasks;
  sort_for_person(person);
  ids.clear();
  for (const auto& t : person) ids.push_back(t.id);
  // Ties keep the order of the input, so this sort must be stable; ids play no part.
  EXPECT_EQ(ids, (std::vector<std::string>{"t-0", "t-b", "t-a", "t-ab"}));  // gathered order
  std::vector<TaskRecord> prune = tasks;
  sort_for_pruning(prune);
  // Pruning order puts the newest run first, again with the greatest id ahead on a tie, so
  // whatever lies past the kept count is the oldest.
  EXPECT_EQ(prune.front().id, "t-b");
}

// `n` finished runs of schedule "s", "t-00" the oldest.
std::vector<TaskRecord> done_runs(int n) {
  std::vector<TaskRecord> runs;
  for (int i = 0; i < n; ++i) {
    // Time and padded id rise together, so a higher index is newer by either measure. The padding
    // holds for up to 100 runs.
    TaskRecord t = task(fmt::format("t-{:02}", i), "p", static_cast<std::uint64_t>(100 + i));
    t.schedule = "s";
    t.state = TaskState::Done;
    runs.push_back(t);
  }
  return runs;
}

// Walks one list through the ways a run escapes pruning: it is among the fifty newest removable
// runs, it has children, it is still running, or it has a handoff key.
TEST(Selections, PruningKeepsFiftyAndNeverTakesLinkedRuns) {
  std::vector<TaskRecord> runs = done_runs(51);
  EXPECT_EQ(runs_to_prune(runs, "s"), (std::vector<std::string>{"t-00"}));
  // With a child the oldest run is no longer removable. Fifty removable runs remain, exactly the
  // number kept.
  runs[0].children = {"c"};
  EXPECT_TRUE(runs_to_prune(runs, "s").empty());
  // Back to plain runs but one fewer: fifty in all, so the limit itself is not exceeded.
  runs.pop_back();
  runs[0].children.clear();
  EXPECT_TRUE(runs_to_prune(runs, "s").empty());
  runs[1].state = TaskState::Running;
  // The copy of a finished run becomes the oldest of 51 through its creation time of 1. It still
  // stays, since the handoff key protects it, and with t-01 running just 49 runs are removable.
  runs.push_back(runs[2]);
  runs.back().id = "t-new";
  runs.back().created_ms = 1;
  runs.back().handoff_key = "k";
  EXPECT_TRUE(runs_to_prune(runs, "s").empty());
}

// The third argument has three meanings: left out, the schedule is unknown; empty, its task names
// no work item; otherwise it is the item to protect.
TEST(Selections, APrunedRunMayHaveTheWorkItemItsAdmissionMadeButNotTheSchedules) {
  std::vector<TaskRecord> runs = done_runs(52);
  for (std::size_t i = 0; i < runs.size(); ++i)
    runs[i].item = fmt::format("w-{:02}", i);  // each admitted run has its own work item
  runs[1].item = "board";                      // the item the schedule's task names
  // A schedule that is not known keeps every run with a work item.
  EXPECT_TRUE(runs_to_prune(runs, "s").empty());
  // One whose task names no item lets the oldest two go, their own items with them.
  EXPECT_EQ(runs_to_prune(runs, "s", std::string()), (std::vector<std::string>{"t-01", "t-00"}));
  // One whose task names "board" keeps the run of that item, however old.
  EXPECT_EQ(runs_to_prune(runs, "s", std::string("board")), (std::vector<std::string>{"t-00"}));
  // The rule for a single run knows nothing of the fifty kept; it answers only whether this run
  // could go. A run of another schedule could not.
  EXPECT_FALSE(is_prunable_run(runs[1], "s", std::string("board")));
  EXPECT_TRUE(is_prunable_run(runs[1], "s", std::string()));
  EXPECT_FALSE(is_prunable_run(runs[1], "other", std::string()));
}

TEST(Selections, AttentionCandidateRule) {
  // Larger than the attention window, so the unsigned subtractions below do not wrap.
  const std::uint64_t now = 1'000'000'000'000;
  struct Case {
    std::string_view text;
    bool want;
  };
  // The window includes its far edge: a finish exactly that long ago still counts, one millisecond
  // more does not.
  const std::string at_edge = std::to_string(now - kAttentionWindowMs);
  const std::string past_edge = std::to_string(now - kAttentionWindowMs - 1);
  const std::string future = std::to_string(now + 5);
  const std::string texts[] = {
      R"({"finished_ms":)" + at_edge + "}",
      R"({"finished_ms":)" + future + "}",
      R"({"finished_ms":)" + past_edge + "}",
      R"({"finished_ms":)" + past_edge + R"(,"question":{}})",
      R"({"finished_ms":)" + past_edge + R"(,"schedule":"s"})",
      R"({"question":null})",
      R"({"finished_ms":-5})",
      R"({"finished_ms":5.5})",
      R"({})",
  };
  // Matches `texts` by position, so a new case needs an entry in both. A finish in the future
  // counts, and so does an old task with a question or a schedule. A null question does not.
  // Neither does -5, which would become a huge future time if it were read as unsigned.
  const bool wants[] = {true, true, false, true, true, false, false, false, false};
  for (std::size_t i = 0; i < std::size(texts); ++i)
    EXPECT_EQ(is_attention_candidate(*json::parse(texts[i]), now), wants[i]) << texts[i];
}

// Gathers the tasks of a work item from three sources: the ids listed, the tasks whose `item`
// names it, and the children of both, found through `parent`. The `children` lists are left empty
// here, so the walk cannot rely on them.
TEST(Selections, WorkEntryTasksFollowChildrenOnceAndEndCycles) {
  vok_test::TempDir dir;
  const vok_store::Store store = vok_test::open_store(dir.path());
  TaskRecord listed = task("t-listed", "p", 3);
  listed.item = "w-1";  // listed and pointing at the item: once
  TaskRecord pointing = task("t-pointing", "p", 2);
  pointing.item = "w-1";
  TaskRecord child = task("t-child", "p", 4);
  // Reached only through t-pointing, which itself is not in the list, so the walk has to go on
  // from tasks found by item.
  child.parent = "t-pointing";
  TaskRecord loop_a = task("t-loop-a", "p", 5);
  // The two loop tasks are each other's parent. From t-loop-a the walk reaches t-loop-b and then
  // t-loop-a again, where it must stop because that task is already taken.
  loop_a.parent = "t-loop-b";
  TaskRecord loop_b = task("t-loop-b", "p", 1);
  loop_b.parent = "t-loop-a";
  for (const auto& t : {listed, pointing, child, loop_a, loop_b}) ASSERT_TRUE(save_task(store, t));
  const auto entry = store.records().transact("p", [](vok_store::records::RecordTransaction& tx) {
    return work_entry_tasks(tx, "w-1", {"t-listed", "t-gone", "t-loop-a"});
  });
  ASSERT_TRUE(entry) << entry.error().message();
  std::vector<std::string> ids;
  for (const auto& t : entry->tasks) ids.push_back(t.id);
  // The order is by creation time, 1 to 5, and not by how a task was found. Each appears once,
  // although t-listed is found twice.
  EXPECT_EQ(
      ids, (std::vector<std::string>{"t-loop-b", "t-pointing", "t-listed", "t-child", "t-loop-a"}));
  // An id without a stored task is reported apart and does not fail the whole read.
  EXPECT_EQ(entry->missing, (std::vector<std::string>{"t-gone"}));
}

// The first reference with an id wins, so "a" keeps the name "first" and the later one is dropped,
// while the order of first sight stays: a, b, c.
TEST(Selections, ArtifactsOncePerId) {
  ArtifactWalk walk;
  walk.add({ArtifactRef{"a", "first", "text"}, ArtifactRef{"b", "b", "text"}});
  walk.add({ArtifactRef{"a", "second", "json"}, ArtifactRef{"c", "c", "text"}});
  // take is called on a moved walk, which gives up its list; the walk is not used afterwards.
  const auto kept = std::move(walk).take();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].name, "first");
  EXPECT_EQ(kept[2].id, "c");
}

}  // namespace
}  // namespace vok_orchestrate::record
