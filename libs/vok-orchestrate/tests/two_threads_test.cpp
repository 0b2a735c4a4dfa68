// Operations that share a table, each pair run from two threads at once against a real store:
// board changes with board changes, with their readers and with admission; two changes of one
// item; messages from two senders, and with the graph drawn meanwhile; a task's outputs
// published while the task changes; events from two emitters. Afterwards nothing is
// lost or doubled, the feed follows the commits, and the tables hold what the store reloads.
// Under the tsan preset the same runs also catch data races and lock-order inversions.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <latch>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "general_fixture.hpp"
#include "two_threads_fixture.hpp"
#include "vok_core/artifact.hpp"
#include "vok_core/invocation.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/project.hpp"
#include "vok_orchestrate/admit/admit.hpp"
#include "vok_orchestrate/core/chats.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/graph_build.hpp"
#include "vok_orchestrate/core/live_table.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/drive/loading.hpp"
#include "vok_orchestrate/general/results.hpp"
#include "vok_orchestrate/record/message.hpp"
#include "vok_orchestrate/work/board_control.hpp"
#include "vok_store/invocations.hpp"
#include "vok_store/projects.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"

namespace vok_orchestrate {
namespace {

namespace json = vok_core::json;
using testing::AgentsCore;
using testing::expect_two_threads_feed_in_log_order;
using testing::two_threads_events;
using testing::two_threads_kept_items;
using testing::two_threads_reload;
using testing::two_threads_run;
using testing::two_threads_stored_items;
using testing::two_threads_work;

// Operations per thread: enough for the two to interleave many times, few enough for the
// sanitizers' builds to run them in well under a second each.
constexpr int kRounds = 40;

TEST(TwoThreads, BoardChangesKeepEveryItemOnceAndTheFeedInCommitOrder) {
  AgentsCore c;
  const auto made = board::add_board(*c.core, "user", "Ship it", std::nullopt);
  ASSERT_TRUE(made) << made.error().message();
  auto feed = c.core->events().subscribe();
  std::vector<std::string> added_a;
  std::vector<std::string> added_b;
  const auto adder = [&](std::string prefix, std::vector<std::string>& ids) {
    return [&, prefix] {
      for (int i = 0; i < kRounds; ++i) {
        board::WorkChange on;
        on.board = made->id;
        const auto added =
            board::add_work(*c.core, "user", prefix + std::to_string(i), std::move(on));
        ASSERT_TRUE(added) << added.error().message();
        ids.push_back(added->id);
      }
    };
  };
  two_threads_run(adder("a-", added_a), adder("b-", added_b));

  std::set<std::string> ids(added_a.begin(), added_a.end());
  ids.insert(added_b.begin(), added_b.end());
  EXPECT_EQ(ids.size(), 2U * kRounds);
  // Each new item went after the last one committed: one rank each, no two alike.
  std::set<double> ranks;
  for (const auto& item : c.core->work().items()) ranks.insert(item.rank);
  EXPECT_EQ(ranks.size(), 2U * kRounds);

  const auto events = two_threads_events(feed);
  expect_two_threads_feed_in_log_order(events);
  const auto announced = two_threads_work(events);
  ASSERT_EQ(announced.size(), 2U * kRounds);
  std::vector<std::string> seen_a;
  std::vector<std::string> seen_b;
  for (std::size_t i = 0; i < announced.size(); ++i) {
    if (i > 0) {
      EXPECT_LT(announced[i - 1].rank, announced[i].rank) << "announced " << i;
    }
    (announced[i].title.starts_with("a-") ? seen_a : seen_b).push_back(announced[i].id);
  }
  EXPECT_EQ(seen_a, added_a);
  EXPECT_EQ(seen_b, added_b);

  const auto kept = two_threads_kept_items(*c.core);
  EXPECT_EQ(kept.size(), 2U * kRounds);
  EXPECT_EQ(kept, two_threads_stored_items(*c.folder.store));
  testing::TestDriver driver;
  const auto again = two_threads_reload(c, driver);
  ASSERT_TRUE(again);
  EXPECT_EQ(two_threads_kept_items(*again), kept);
}

TEST(TwoThreads, TwoChangesOfOneItemLoseNeither) {
  AgentsCore c;
  const auto item = board::add_work(*c.core, "user", "Write the notes", {});
  ASSERT_TRUE(item) << item.error().message();
  auto feed = c.core->events().subscribe();
  const auto changer = [&](bool title) {
    return [&, title] {
      for (int i = 0; i < kRounds; ++i) {
        board::WorkChange change;
        (title ? change.title : change.note) = std::to_string(i);
        const auto changed = board::change_work(*c.core, "user", item->id, std::move(change));
        ASSERT_TRUE(changed) << changed.error().message();
      }
    };
  };
  two_threads_run(changer(true), changer(false));

  const auto kept = c.core->work().item(item->id);
  ASSERT_TRUE(kept);
  const std::string last = std::to_string(kRounds - 1);
  EXPECT_EQ(kept->title, last);
  EXPECT_EQ(kept->note, last);
  EXPECT_EQ(two_threads_kept_items(*c.core), two_threads_stored_items(*c.folder.store));

  // Each announcement holds every change committed before it: neither part ever goes back.
  const auto events = two_threads_events(feed);
  expect_two_threads_feed_in_log_order(events);
  const auto announced = two_threads_work(events);
  ASSERT_EQ(announced.size(), 2U * kRounds);
  int title = -1;
  int note = -1;
  for (const auto& w : announced) {
    const int t = w.title == "Write the notes" ? -1 : std::stoi(w.title);
    const int n = w.note.empty() ? -1 : std::stoi(w.note);
    EXPECT_TRUE(t >= title && n >= note && (t > title || n > note))
        << w.title << " " << w.note << " after " << title << " " << note;
    title = t;
    note = n;
  }
  EXPECT_EQ(json::dump(*json::to_value(announced.back())), json::dump(*json::to_value(*kept)));
}

// Sets `flag` when it goes: a thread's work is over, however it ended.
struct TwoThreadsDone {
  std::atomic<bool>& flag;
  ~TwoThreadsDone() { flag.store(true); }
};

TEST(TwoThreads, BoardReadersSeeEveryCommittedItemWhileItemsAreAdded) {
  AgentsCore c;
  std::atomic<bool> written{false};
  std::size_t seen = 0;
  two_threads_run(
      [&] {
        const TwoThreadsDone done{written};
        for (int i = 0; i < kRounds; ++i) {
          const auto w = board::add_work(*c.core, "user", "item " + std::to_string(i), {});
          ASSERT_TRUE(w) << w.error().message();
        }
      },
      [&] {
        // Reads until the last item is there, or until a read after the writer ended.
        while (seen < static_cast<std::size_t>(kRounds)) {
          const bool ended = written.load();
          const auto items = board::board_items(*c.core);
          ASSERT_GE(items.size(), seen) << "an item went away";
          seen = items.size();
          for (const auto& w : items) ASSERT_TRUE(board::work_item(*c.core, w.id)) << w.id;
          if (!items.empty()) {
            ASSERT_EQ(board::boards(*c.core).size(), 1U);
          }
          (void)board::board_summary(*c.core);
          if (ended) break;
        }
      });
  EXPECT_EQ(seen, static_cast<std::size_t>(kRounds));
  EXPECT_EQ(two_threads_kept_items(*c.core), two_threads_stored_items(*c.folder.store));
}

TEST(TwoThreads, AdmissionsAndBoardChangesKeepEveryTaskAndItem) {
  AgentsCore c;
  c.spawn("writer");
  const auto made = board::add_board(*c.core, "user", "Ship it", std::nullopt);
  ASSERT_TRUE(made) << made.error().message();
  auto feed = c.core->events().subscribe();
  std::vector<admission::WorkReceipt> admitted;
  std::vector<std::string> added;
  two_threads_run(
      [&] {
        for (int i = 0; i < kRounds; ++i) {
          const auto r = admission::admit_work(*c.core, admission::WorkTarget::agent("writer"),
                                               spec::TaskSpec("job " + std::to_string(i)), "manual",
                                               "r-" + std::to_string(i));
          ASSERT_TRUE(r) << r.error().message();
          admitted.push_back(*r);
        }
      },
      [&] {
        for (int i = 0; i < kRounds; ++i) {
          board::WorkChange on;
          on.board = made->id;
          const auto w = board::add_work(*c.core, "user", "item " + std::to_string(i), on);
          ASSERT_TRUE(w) << w.error().message();
          added.push_back(w->id);
        }
      });
  ASSERT_EQ(admitted.size(), static_cast<std::size_t>(kRounds));

  std::set<std::string> tasks;
  std::set<std::string> items(added.begin(), added.end());
  for (const auto& r : admitted) {
    ASSERT_TRUE(r.task);
    tasks.insert(*r.task);
    items.insert(r.work);
    // The core's copy of the task and of its item are the stored ones.
    const auto live = c.core->tasks().task(*r.task);
    ASSERT_TRUE(live) << *r.task;
    const auto stored = c.folder.stored(*r.task);
    ASSERT_TRUE(stored);
    EXPECT_EQ(json::dump(*json::to_value(*live)), json::dump(*json::to_value(*stored)));
    const auto item = c.core->work().item(r.work);
    ASSERT_TRUE(item) << r.work;
    EXPECT_EQ(item->tasks, std::vector<std::string>{*r.task});
    EXPECT_EQ(item->board, made->id);
  }
  EXPECT_EQ(tasks.size(), static_cast<std::size_t>(kRounds));
  EXPECT_EQ(items.size(), 2U * kRounds);
  const auto listed = c.folder.store->records().list(record::kTaskKind, "p");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), static_cast<std::size_t>(kRounds));
  const auto kept = two_threads_kept_items(*c.core);
  EXPECT_EQ(kept.size(), 2U * kRounds);
  EXPECT_EQ(kept, two_threads_stored_items(*c.folder.store));
  // The items added by hand went each after the last one committed in their column.
  std::set<double> ranks;
  for (const auto& id : added)
    ranks.insert(c.core->work().item(id).value_or(board::WorkItem{}).rank);
  EXPECT_EQ(ranks.size(), static_cast<std::size_t>(kRounds));

  const auto events = two_threads_events(feed);
  expect_two_threads_feed_in_log_order(events);
  EXPECT_EQ(two_threads_work(events).size(), 2U * kRounds);
}

// Admissions (each an item with its task) and board changes from two threads, while a third
// reads the state in sections: the boards, the items and the tasks are one state behind one
// mutex, so every section sees each admitted item together with its task, each task's item
// naming it, and every item on a board it holds.
TEST(TwoThreads, EverySectionOfTheStateSeesItemsWithTheirTasksAndBoards) {
  AgentsCore c;
  c.spawn("writer");
  const auto made = board::add_board(*c.core, "user", "Ship it", std::nullopt);
  ASSERT_TRUE(made) << made.error().message();
  std::atomic<bool> done{false};
  std::jthread reader([&] {
    while (!done.load()) {
      const auto state = c.core->live().lock();
      const auto& items = state->items.by_id();
      for (const auto& [id, w] : items) {
        EXPECT_TRUE(state->boards.contains(w.board)) << id;
        for (const std::string& task : w.tasks) {
          const auto t = state->tasks.find(task);
          ASSERT_NE(t, state->tasks.end()) << id << " names " << task;
          EXPECT_EQ(t->second.record.item, id);
        }
      }
      for (const auto& [id, t] : state->tasks) {
        if (!t.record.item) continue;
        const auto w = items.find(*t.record.item);
        ASSERT_NE(w, items.end()) << id << " works on " << *t.record.item;
        EXPECT_NE(std::ranges::find(w->second.tasks, id), w->second.tasks.end()) << id;
      }
    }
  });
  two_threads_run(
      [&] {
        for (int i = 0; i < kRounds; ++i) {
          const auto r = admission::admit_work(*c.core, admission::WorkTarget::agent("writer"),
                                               spec::TaskSpec("job " + std::to_string(i)), "manual",
                                               "r-" + std::to_string(i));
          ASSERT_TRUE(r) << r.error().message();
        }
      },
      [&] {
        for (int i = 0; i < kRounds; ++i) {
          board::WorkChange on;
          on.board = made->id;
          ASSERT_TRUE(board::add_work(*c.core, "user", "item " + std::to_string(i), on));
        }
      });
  done = true;
  reader.join();
  // The last section sees them all.
  const auto state = c.core->live().lock();
  EXPECT_EQ(state->items.by_id().size(), 2U * kRounds);
  EXPECT_EQ(state->tasks.size(), static_cast<std::size_t>(kRounds));
  EXPECT_EQ(state->boards.size(), 1U);
}

// The edges of the messages as (from, to, at_ms), in the table's order.
std::vector<std::tuple<std::string, std::string, std::uint64_t>> two_threads_edges(
    const core::Inner& core) {
  std::vector<std::tuple<std::string, std::string, std::uint64_t>> out;
  for (const auto& e : core.live().messages(graph::kMessages))
    out.emplace_back(e.from, e.to, e.at_ms);
  return out;
}

TEST(TwoThreads, MessagesFromTwoSendersKeepTheOrderTheStoreReloads) {
  AgentsCore c;
  for (const char* name : {"Ada", "Bo", "Cy"}) c.spawn(name);
  auto feed = c.core->events().subscribe();
  const auto sender = [&](std::string from) {
    return [&, from] {
      for (int i = 0; i < kRounds; ++i) {
        const auto sent = c.core->chats().send_with_context(
            core::Letter{from, "Ada", "note " + std::to_string(i)});
        ASSERT_TRUE(sent) << sent.error().message();
      }
    };
  };
  two_threads_run(sender("Bo"), sender("Cy"));

  // Each message is announced once, in the order of the log.
  const auto events = two_threads_events(feed);
  expect_two_threads_feed_in_log_order(events);
  EXPECT_EQ(std::ranges::count_if(events,
                                  [](const event::OrchEvent& e) {
                                    return std::holds_alternative<event::kind::Message>(e.kind);
                                  }),
            2 * kRounds);

  const auto edges = two_threads_edges(*c.core);
  ASSERT_EQ(edges.size(), 2U * kRounds);
  for (std::size_t i = 1; i < edges.size(); ++i)
    EXPECT_LE(std::get<2>(edges[i - 1]), std::get<2>(edges[i])) << "edge " << i;
  const auto stored = c.folder.store->records().list(record::kMessageKind, "p");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 2U * kRounds);
  testing::TestDriver driver;
  const auto again = two_threads_reload(c, driver);
  ASSERT_TRUE(again);
  EXPECT_EQ(two_threads_edges(*again), edges);
}

TEST(TwoThreads, TheGraphDrawnWhileMessagesAreSentShowsThemAll) {
  AgentsCore c;
  for (const char* name : {"Ada", "Bo"}) c.spawn(name);
  std::atomic<bool> sent{false};
  two_threads_run(
      [&] {
        const TwoThreadsDone done{sent};
        for (int i = 0; i < kRounds; ++i)
          ASSERT_TRUE(c.core->chats().send_with_context(core::Letter{"Bo", "Ada", "note"}));
      },
      [&] {
        while (!sent.load()) {
          const graph::Graph g = graph::build(*c.core);
          ASSERT_GE(g.agents.size(), 2U);
        }
      });
  const graph::Graph g = graph::build(*c.core);
  EXPECT_EQ(std::ranges::count(g.edges, graph::EdgeKind::Message, &graph::Edge::kind), kRounds);
  EXPECT_EQ(c.core->live().messages(graph::kMessages).size(), static_cast<std::size_t>(kRounds));
}

// A task's outputs published while the runtime changes and saves the same task: the store ends
// with what the runtime holds, every output and the last change both.
TEST(TwoThreads, OutputsPublishedWhileTheTaskChangesAreBothKept) {
  testing::GeneralFixture f;
  const std::string chat = f.chat(f.item(f.board()).id);
  const vok_core::Project child =
      vok_core::Project::create("child", "").with_parent(vok_core::ProjectId("p"));
  ASSERT_TRUE(f.store().projects().put(child));
  const std::string scope = child.id.str();
  record::TaskRecord t = testing::core_task("t-w", "p", "wr-t-w");
  t.conversation = chat;
  t.execution_owner = f.c.core->claimant().token;
  t.execution_scope = scope;
  f.c.folder.save(t);
  ASSERT_TRUE(f.c.core->tasks().add_task(t));

  std::vector<record::ArtifactRef> produced;
  std::atomic<bool> published_all{false};
  int changes = 0;
  two_threads_run(
      [&] {
        const TwoThreadsDone done{published_all};
        for (int i = 0; i < kRounds; ++i) {
          const std::string name = "part-" + std::to_string(i) + ".md";
          auto a = vok_core::Artifact::create(vok_core::ArtifactId::of_bytes(name),
                                              vok_core::artifact::ArtifactKind::Fixed::Text, name,
                                              1, vok_core::artifact::Provenance{});
          ASSERT_TRUE(f.store().projects().put_artifact(scope, a));
          auto call = vok_core::Invocation::create("fs.write", vok_core::RiskTier::Read,
                                                   vok_core::json::Value::object());
          call.work = "t-w";
          call.produced = {a.id};
          ASSERT_TRUE(f.store().invocations().create(scope, call));
          const auto published = general::publish_work_outputs(*f.c.core, "t-w");
          ASSERT_TRUE(published) << published.error().message();
          produced.push_back(record::ArtifactRef::of(a));
          // Published is stored: a save of the task under way may not take it back.
          const auto stored = f.c.folder.stored("t-w");
          ASSERT_TRUE(stored);
          ASSERT_EQ(stored->outputs, produced) << "round " << i;
        }
      },
      [&] {
        // Changes the task until every output is published, and as often at least.
        while (changes < kRounds || !published_all.load()) {
          ++changes;
          ASSERT_TRUE(f.c.core->tasks().update_task("t-w", [&](record::TaskRecord& r) {
            r.objective = "write part " + std::to_string(changes);
          }));
        }
      });

  const auto live = f.c.core->tasks().task("t-w");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->outputs, produced);
  EXPECT_EQ(live->objective, "write part " + std::to_string(changes));
  const auto stored = f.c.folder.stored("t-w");
  ASSERT_TRUE(stored);
  EXPECT_EQ(json::dump(*json::to_value(*stored)), json::dump(*json::to_value(*live)));
}

TEST(TwoThreads, EventsFromTwoEmittersGoOutOnTheFeedInLogOrder) {
  // Each emitter's events are logged in one commit, often in a batch another emitter logs for
  // both; whoever logged them, the feed carries them by sequence number, as the log keeps them.
  AgentsCore c;
  auto feed = c.core->events().subscribe();
  constexpr int kEmits = 4 * kRounds;  // within the feed's ring, with room to spare
  const auto emitter = [&](std::string task) {
    return [&, task] {
      for (int i = 0; i < kEmits; ++i)
        c.core->events().emit(event::kind::TaskQueued{task, "round " + std::to_string(i)});
    };
  };
  two_threads_run(emitter("t-a"), emitter("t-b"));
  const auto events = two_threads_events(feed);
  ASSERT_EQ(events.size(), static_cast<std::size_t>(2 * kEmits));
  expect_two_threads_feed_in_log_order(events);
  const auto logged = c.core->events().events_after(0, 4 * kEmits);
  ASSERT_TRUE(logged) << logged.error().message();
  ASSERT_EQ(logged->size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ((*logged)[i].seq, events[i].seq);
}

}  // namespace
}  // namespace vok_orchestrate
