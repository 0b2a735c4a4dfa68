// The live table's own operations over its entries, without a core around it.
#include "vok_orchestrate/core/live_table.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "vok_orchestrate/core/inner.hpp"

namespace vok_orchestrate::core {
namespace {

using vok_orchestrate::testing::core_task;

record::AgentRecord live_agent(std::string name) {
  record::AgentRecord a;
  a.name = std::move(name);
  a.project = "p";
  return a;
}

void put(LiveTable& live, const record::TaskRecord& task) {
  auto state = live.lock();
  // try_emplace leaves an entry that is already there as it is, so the old one has to go first.
  // The new entry starts again at version 1.
  state->tasks.erase(task.id);
  state->tasks.try_emplace(task.id, task);
}

// The hand-off takes a condition because the task may have changed since the caller chose it. It
// returns the new copy, the previous work and the version it made, which is what the undo needs to
// recognise its own change.
TEST(LiveTable, HandWorkChecksAgainAndUndoesOnlyItsOwnChange) {
  LiveTable live;
  record::TaskRecord t = core_task("t-1");
  t.work = "w-old";
  put(live, t);
  const auto serves_old = [](const record::TaskRecord& r) { return r.work == "w-old"; };

  EXPECT_FALSE(live.hand_work("t-none", serves_old, "w-new"));
  EXPECT_FALSE(live.hand_work(
      "t-1", [](const record::TaskRecord&) { return false; }, "w-new"));
  // Neither refusal may leave a trace: one had no such task, the other a condition that said no.
  EXPECT_EQ(live.lock()->tasks.at("t-1").record.work, "w-old");

  const auto handed = live.hand_work("t-1", serves_old, "w-new");
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->copy.work, "w-new");
  EXPECT_EQ(handed->previous, "w-old");
  EXPECT_EQ(handed->version, 2u);  // an entry starts at version 1
  EXPECT_EQ(live.lock()->tasks.at("t-1").version, 2u);
  // Handed on already: it no longer serves the old work.
  EXPECT_FALSE(live.hand_work("t-1", serves_old, "w-other"));

  // The entry is still at version 2, the one the hand-off made, so the old work comes back.
  live.undo_hand("t-1", *handed);
  {
    auto state = live.lock();
    EXPECT_EQ(state->tasks.at("t-1").record.work, "w-old");
    EXPECT_EQ(state->tasks.at("t-1").version, 3u);  // the undo is a change of its own
  }

  // A change made since the hand-off stays: the undo is for the hand-off's version only.
  const auto again = live.hand_work("t-1", serves_old, "w-new");
  ASSERT_TRUE(again);
  {
    auto state = live.lock();
    // Writing through the lock does not raise the version, so the test does it on the next line.
    // The second hand-off made version 4 and this makes 5; the undo looks for 4 and leaves the
    // work alone.
    state->tasks.at("t-1").record.work = "w-later";
    ++state->tasks.at("t-1").version;
  }
  live.undo_hand("t-1", *again);
  EXPECT_EQ(live.lock()->tasks.at("t-1").record.work, "w-later");
}

// The root is found by following the asking task or the continued one upwards: t-deeper leads to
// t-asked and on to t-top. A task that leads to a missing task or into a circle has no root, but
// is still visited, with a null root.
TEST(LiveTable, EveryTaskComesWithTheFirstTaskOfItsConversation) {
  LiveTable live;
  record::TaskRecord top = core_task("t-top");
  record::TaskRecord asked = core_task("t-asked");
  asked.origin = record::Origin::by_agent("writer", "t-top");
  record::TaskRecord deeper = core_task("t-deeper");
  deeper.origin = record::Origin::by_agent("ada", "t-asked");
  record::TaskRecord next = core_task("t-next");
  next.continues = "t-top";
  record::TaskRecord lost = core_task("t-lost");
  lost.origin = record::Origin::by_agent("ada", "t-gone");
  record::TaskRecord loop_a = core_task("t-loop-a");
  loop_a.origin = record::Origin::by_agent("ada", "t-loop-b");
  record::TaskRecord loop_b = core_task("t-loop-b");
  loop_b.origin = record::Origin::by_agent("ada", "t-loop-a");
  for (const auto& t : {top, asked, deeper, next, lost, loop_a, loop_b}) put(live, t);

  std::map<std::string, std::string> roots;  // "" for none
  live.each_rooted([&](const record::TaskRecord& t, const record::TaskRecord* root) {
    roots[t.id] = root ? root->id : "";
  });
  const std::map<std::string, std::string> expected{
      {"t-top", "t-top"}, {"t-asked", "t-top"}, {"t-deeper", "t-top"}, {"t-next", "t-top"},
      {"t-lost", ""},     {"t-loop-a", ""},     {"t-loop-b", ""},
  };
  EXPECT_EQ(roots, expected);

  EXPECT_EQ(live.conversation_root("t-deeper")->id, "t-top");
  // each_rooted gives the same null for both cases; conversation_root tells them apart by its
  // error.
  EXPECT_EQ(live.conversation_root("t-lost").error().message(), "no task `t-gone`");
  EXPECT_EQ(live.conversation_root("t-loop-a").error().message(), "cyclic conversation origin");

  std::vector<std::string> seen;
  live.each_task([&](const record::TaskRecord& t) { seen.push_back(t.id); });
  EXPECT_EQ(seen.size(), 7u);
}

TEST(LiveTable, AStoppedTurnIsGoneCancelledOrAskedToStop) {
  LiveTable live;
  for (const char* id : {"t-live", "t-cancelled", "t-asked"}) put(live, core_task(id));
  {
    auto state = live.lock();
    state->tasks.at("t-cancelled").cancel.cancel();
    state->tasks.at("t-asked").stop = Stop{stop::Suspend{}};
  }
  EXPECT_FALSE(live.stopped("t-live"));
  EXPECT_TRUE(live.stopped("t-cancelled"));
  EXPECT_TRUE(live.stopped("t-asked"));
  // An id that is not in the table counts as stopped, so a turn whose task was removed does not
  // run on.
  EXPECT_TRUE(live.stopped("t-none"));
}

TEST(LiveTable, AnAdoptedAgentKeepsTheRunningListOfABusyLiveOne) {
  LiveTable live;
  record::AgentRecord stored = live_agent("ada");
  stored.state = record::AgentState::Running;
  stored.running = {"t-stored"};
  stored.current_task = "t-stored";

  live.adopt_agent(stored);  // new
  EXPECT_TRUE(live.has_agent("ada"));
  EXPECT_FALSE(live.has_agent("bob"));
  EXPECT_EQ(live.lock()->agents.at("ada").record.running, std::vector<std::string>{"t-stored"});

  {
    // The live agent is now busy with another task than the stored record names, so adopting the
    // record would lose t-live from its running list.
    auto state = live.lock();
    auto& rt = state->agents.at("ada");
    rt.record.running = {"t-live"};
    rt.record.current_task = "t-live";
  }
  live.adopt_agent(stored);  // busy here: left alone
  EXPECT_EQ(live.lock()->agents.at("ada").record.current_task, "t-live");

  {
    auto state = live.lock();
    // Both the list and the state are made idle, while current_task still says t-live. The
    // adoption below must replace that as well.
    state->agents.at("ada").record.running.clear();
    state->agents.at("ada").record.state = record::AgentState::Idle;
  }
  // Subscribed before the adoption, so the watch shows whether the new state was also sent and not
  // just written to the record. The lock taken here ends with the statement, before adopt_agent
  // needs the table.
  auto watch = live.lock()->agents.at("ada").state_tx.subscribe();
  live.adopt_agent(stored);  // idle here: takes the stored state and says so
  {
    auto state = live.lock();
    EXPECT_EQ(state->agents.at("ada").record.state, record::AgentState::Running);
    EXPECT_EQ(state->agents.at("ada").record.current_task, "t-stored");
  }
  EXPECT_EQ(watch.borrow(), record::AgentState::Running);
}

TEST(LiveTable, ACommitMirrorsWhatItWrote) {
  LiveTable live;
  record::TaskRecord t = core_task("t-1");
  put(live, t);
  // A version that a fresh entry would not have: replacing starts at 1 and the outputs make it 2,
  // while an entry kept in place would have gone on from 5.
  live.lock()->tasks.at("t-1").version = 5;

  record::TaskRecord fresh = core_task("t-1");
  fresh.objective = "write it again";
  const record::ArtifactRef out{.id = "a-1", .name = "notes.md", .kind = "file"};
  std::optional<std::pair<record::TaskRecord, std::uint64_t>> copy;
  ASSERT_TRUE(live.commit([&](LiveTable::Mirror& mirror) -> Status {
    // Replacing comes before the outputs. The other way round, the fresh record, which has none,
    // would wipe them out.
    mirror.replace_task(fresh);
    copy = mirror.set_outputs("t-1", {out});
    EXPECT_FALSE(mirror.set_outputs("t-none", {out}));  // not there: nothing happens
    return {};
  }));
  // The lock is held to the end of the test, because `rt` below refers to the entry inside the
  // table.
  auto state = live.lock();
  ASSERT_EQ(state->tasks.size(), 1u);
  const TaskRt& rt = state->tasks.at("t-1");
  EXPECT_EQ(rt.record.objective, "write it again");
  EXPECT_EQ(rt.version, 2u);  // a fresh entry, then its outputs counted
  ASSERT_EQ(rt.record.outputs.size(), 1u);
  EXPECT_EQ(rt.record.outputs[0].id, "a-1");
  // The copy to save is the entry with its outputs, at that version.
  ASSERT_TRUE(copy);
  // Version and record must belong together: a copy taken before the outputs were set would pair
  // the older content with another version.
  EXPECT_EQ(copy->second, 2u);
  EXPECT_EQ(copy->first.outputs, rt.record.outputs);
}

}  // namespace
}  // namespace vok_orchestrate::core
