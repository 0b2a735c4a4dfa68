// A conversation's life through the facade's turns, on a temporary store root with the
// scripted mock model: turns recorded; a turn left running by a process that died, carried
// into the next turn after the restart; a result posted by racing posters, stored once and
// taken in by exactly one turn; compaction; and recall from another conversation of the
// project through conversations.search.
#include <latch>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../../../vok-runtime/tests/dead_writer.hpp"
#include "../sdk_fixtures.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_runtime/session/post.hpp"
#include "vok_store/store.hpp"

namespace vok_sdk {
namespace {

using testing::Recorded;
using vok_runtime::events::HarnessEvent;
namespace json = vok_core::json;
namespace session = vok_runtime::session;

using testing::call;
using testing::script;
using testing::step;

Vok facade(const std::filesystem::path& root, std::shared_ptr<Recorded> model) {
  return VOK_MUST(
      testing::builder().store_root(root).provider(std::move(model)).critic(false).build());
}

HarnessOutcome ask(const Vok& vok, Session& s, std::string_view message) {
  return VOK_MUST(vok.ask_session(s, message, TurnOptions{}, [](HarnessEvent) {}));
}

std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(ConversationThroughTurns, CrashCarryPostsCompactionAndRecall) {
  vok_test::TempDir root;
  std::string id;
  vok_core::ProjectId project;
  {
    // The process that crashes: two turns recorded, the third begun and left running.
    auto model = std::make_shared<Recorded>(
        script({step("The build uses CMake presets.\nNothing else was needed."),
                step("Added a unit test for the parser.\nIt passes.")}));
    Vok vok = facade(root.path(), model);
    project = VOK_MUST(vok.create_project("app", "the app")).id;
    Session s = VOK_MUST(vok.start_session(project));
    id = s.record.id.str();
    EXPECT_EQ(ask(vok, s, "set up the build").answer,
              "The build uses CMake presets.\nNothing else was needed.");
    EXPECT_EQ(ask(vok, s, "add a test").answer, "Added a unit test for the parser.\nIt passes.");
    EXPECT_EQ(s.record.turn_count, 2u);

    const auto& engine = *vok.engine();
    VOK_MUST(s.begin_turn(engine, "migrate the database schema to version 7"));
    const auto [pid, start] = vok_runtime::testing::dead_writer();
    auto rows = VOK_MUST(engine.store()->sessions().list_turns(id, 1));
    session::Turn running = session::readable_turn(rows.back());
    running.pid = pid;
    running.pid_start = start;
    VOK_MUST(engine.store()->sessions().put_turn(id, 2, VOK_MUST(json::to_value(running))));
  }

  // The restart records the third turn as interrupted; the next turn carries it over and
  // continues its goal.
  auto model = std::make_shared<Recorded>(script({
      step("The schema is at version 7.\nThe backup was checked first."),
      step("The nightly backup finished.\nIt holds 3.2 GB."),
      step("You are welcome.\nAsk again any time."),
      step("The build, the test and the migration are done.\nNothing is pending."),
      step("", call("load_action", json::Value{{"name", "conversations.search"}})),
      step("", call("conversations.search", json::Value{{"query", "database schema backup"}})),
      step("The schema migration to version 7 was done.\nThe backup was checked first."),
  }));
  Vok vok = facade(root.path(), model);
  Session s = VOK_MUST(vok.open_session(id));
  EXPECT_EQ(ask(vok, s, "go on, but check the backup first").answer,
            "The schema is at version 7.\nThe backup was checked first.");
  {
    const auto requests = model->requests();
    const std::string& opening = requests.at(0).messages.at(0).content;
    EXPECT_NE(opening.find("== EARLIER IN THIS CONVERSATION =="), std::string::npos) << opening;
    EXPECT_NE(opening.find("Your last turn stopped before it finished."), std::string::npos);
    EXPECT_NE(opening.find(session::kInterrupted), std::string::npos);
    EXPECT_NE(opening.find("== TASK ==\nThe person asked for this (it is not finished yet):\n"
                           "migrate the database schema to version 7\n"),
              std::string::npos)
        << opening;
    EXPECT_NE(opening.find("  - go on, but check the backup first\n"), std::string::npos);
  }
  EXPECT_FALSE(VOK_MUST(vok_runtime::session::unfinished(*vok.engine(), s)));

  // Eight posters race to deliver one result: it is stored once.
  {
    std::latch go(8);
    std::atomic<int> stored{0};
    std::vector<std::thread> posters;
    for (int i = 0; i < 8; ++i)
      posters.emplace_back([&] {
        auto post = session::Post::create("backup-agent", "nightly backup",
                                          "The nightly backup finished: 3.2 GB.", true);
        post.work = "backup/2026-12-17";
        go.arrive_and_wait();
        if (VOK_MUST(session::post_once(*vok.engine(), id, std::move(post))).is_new) ++stored;
      });
    for (auto& t : posters) t.join();
    EXPECT_EQ(stored.load(), 1);
  }
  // The next turn takes it in once; the turn after that no longer sees it.
  ask(vok, s, "anything new?");
  ask(vok, s, "thanks");
  {
    const auto requests = model->requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(count(requests[1].messages.at(0).content, "The nightly backup finished: 3.2 GB."), 1u)
        << requests[1].messages.at(0).content;
    EXPECT_EQ(count(requests[2].messages.at(0).content, "The nightly backup finished: 3.2 GB."), 0u)
        << requests[2].messages.at(0).content;
  }

  // Compaction folds the older turns into gists, which the next turn reads.
  const auto report = VOK_MUST(s.compact(*vok.engine()));
  EXPECT_GT(report.turns_folded, 0u);
  ask(vok, s, "what is done so far?");
  EXPECT_NE(model->requests().back().messages.at(0).content.find("Earlier turns (oldest first):"),
            std::string::npos);
  EXPECT_EQ(VOK_MUST(vok.open_session(id)).record.turn_count, 7u);

  // Another conversation of the project recalls this one.
  Session b = VOK_MUST(vok.start_session(project));
  const auto recalled = ask(vok, b, "did we migrate the schema?");
  EXPECT_EQ(recalled.answer,
            "The schema migration to version 7 was done.\nThe backup was checked first.");
  const auto sent = model->requests();
  ASSERT_EQ(sent.size(), 7u);
  // Loaded through the capability index, then called.
  EXPECT_EQ(std::ranges::find(sent[4].tools, "conversations.search"), sent[4].tools.end());
  EXPECT_NE(std::ranges::find(sent[5].tools, "conversations.search"), sent[5].tools.end());
  std::string seen;
  for (const auto& m : sent[6].messages) seen += m.content + "\n";
  EXPECT_NE(seen.find(id.substr(0, 8)), std::string::npos) << seen;
}

}  // namespace
}  // namespace vok_sdk
