// A conversation's life across a crash, on a real store folder: turns recorded; a turn and
// one of its calls left running by a writer that died; the restart that marks both; the
// carry-over into the next turn and its goal; compaction; and recall of the conversation
// from another chat of the project through the conversations tool.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../dead_writer.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_runtime/conversations/tool.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_store/store.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_tools/blob_resolver.hpp"

namespace vok_runtime {
namespace {

namespace json = vok_core::json;
using engine::Engine;
using session::Session;
using vok_core::Invocation;
using vok_core::InvocationStatus;
using vok_core::ProjectId;
using vok_core::RiskTier;

// Both chats are started under this one id, which is what lets the second recall the first.
constexpr std::string_view kProject = "proj-1";

using testing::dead_writer;

// Puts one finished turn in the store. begin_turn comes first and record_turn closes that turn
// with the same input. The outcome carries nothing but the answer, so these turns have no calls of
// their own.
void record(const Engine& engine, Session& s, std::string input, std::string answer) {
  VOK_MUST(s.begin_turn(engine, input));
  harness::HarnessOutcome outcome;
  outcome.answer = std::move(answer);
  VOK_MUST(s.record_turn(engine, input, outcome));
}

// Fills the resolver that RunCtx asks for while holding no content. A tool that tried to read a
// blob would get ArtifactNotFound, and VOK_MUST on the run would then expose an error the tool
// passed on.
class NoBlobs final : public vok_tools::BlobResolver {
 public:
  std::optional<std::filesystem::path> path(std::string_view) const override {
    return std::nullopt;
  }
  vok_tools::Result<std::string> read(std::string_view id) const override {
    return std::unexpected(
        vok_tools::AdapterError(vok_tools::AdapterError::ArtifactNotFound{std::string(id)}));
  }
};

TEST(ConversationLife, CrashCarryOverCompactionAndRecall) {
  // Declared outside the inner block so the folder outlives the first engine, and the second one
  // opens the same data.
  vok_test::TempDir root;
  std::string id;
  Invocation wrote;
  Invocation migrating;
  {
    // The process that crashes: four turns recorded, the fifth begun with two calls.
    const Engine engine = VOK_MUST(Engine::open_with(root.path(), vok_tools::Registry()));
    Session s = VOK_MUST(vok_runtime::session::start(engine, ProjectId(kProject)));
    id = s.record.id.str();
    record(engine, s, "set up the build", "The build uses CMake presets.");
    record(engine, s, "add a test", "Added a unit test for the parser.");
    record(engine, s, "why is CI slow", "The sanitizer build dominates.");
    record(engine, s, "tune the cache", "Enabled ccache.");
    // Begun but never recorded, so this turn, index 4 after the four above, is left running.
    VOK_MUST(s.begin_turn(engine, "migrate the database schema to version 7"));
    // This test process is still alive when the store is reopened, so work stamped with its own
    // pid would not look abandoned. The stamp of an ended child stands in for the crashed writer.
    const auto [pid, start] = dead_writer();
    auto rows = VOK_MUST(engine.store()->sessions().list_turns(id, 1));
    session::Turn running = session::readable_turn(rows.back());
    running.pid = pid;
    running.pid_start = start;
    // Written back at index 4, over the turn just begun, with only the writer stamp changed.
    VOK_MUST(engine.store()->sessions().put_turn(id, 4, VOK_MUST(json::to_value(running))));

    // The call that finished before the crash. work_of(4) ties it to the interrupted turn, which
    // is how the carry-over finds it.
    wrote = Invocation::create("files.write", RiskTier::Mutate,
                               json::Value{{"path", "migrations/007.sql"}});
    wrote.status = InvocationStatus::Ok;
    wrote.work = s.work_of(4);
    // Fixed times, this one a second before the migration's, so the order of the two calls does
    // not hang on the clock.
    wrote.created_at = vok_core::time::DateTime{1'767'323'045, 0, 0};
    VOK_MUST(engine.store()->invocations().create(kProject, wrote));
    migrating = Invocation::create("shell.run", RiskTier::Mutate,
                                   json::Value{{"command", "migrate --to 7"}});
    // Left running under the dead writer's stamp, so it is the only call the restart has to mark.
    migrating.status = InvocationStatus::Running;
    migrating.pid = pid;
    migrating.pid_start = start;
    migrating.work = s.work_of(4);
    // Comes back word for word as the last note in the carried text.
    migrating.narration = "running the migration now";
    migrating.created_at = vok_core::time::DateTime{1'767'323'046, 0, 0};
    VOK_MUST(engine.store()->invocations().create(kProject, migrating));
  }

  // The restart marks the turn and the call as interrupted.
  const Engine engine = VOK_MUST(Engine::open_with(root.path(), vok_tools::Registry()));
  // Opening after the engine is ready, so the session sees the marks made on the abandoned work.
  // The outer dereference requires the conversation to be found.
  Session s = *VOK_MUST(vok_runtime::session::open(engine, id));
  EXPECT_EQ(s.record.turn_count, 5u);
  const auto carried = VOK_MUST(vok_runtime::session::unfinished(engine, s));
  ASSERT_TRUE(carried);
  // Of the five turns only index 4 is unfinished; the four recorded ones are not carried.
  EXPECT_EQ(carried->indexes, (std::vector<std::uint32_t>{4}));
  EXPECT_EQ(carried->reason, std::string(session::kInterrupted));
  ASSERT_EQ(carried->calls.size(), 2u);
  // The turn and the call are marked with separate constants from different namespaces. The second
  // call is the migration, which had no error before the restart.
  EXPECT_EQ(carried->calls[1].error, std::string(vok_core::invocation::kInterrupted));
  // Keeps only calls whose effect is unknown, so the finished file write is left out.
  const auto cut = carried->cut_short();
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].id, migrating.id);
  // The wording must keep the two kinds of call apart: a done change must not be repeated, while
  // one cut short may or may not have taken effect. Each line ends with the call's short id.
  EXPECT_EQ(carried->carry({}, 6000),
            fmt::format("Your last turn stopped before it finished. The calls it made are below: "
                        "do not make a change marked done again; continue from where it stopped, "
                        "unless the person's newest message asks for something else.\n"
                        "It stopped because: {}\n"
                        "  - done: files.write path=migrations/007.sql [inv:{}]\n"
                        "  - cut short (it may or may not have happened): shell.run "
                        "command=migrate --to 7 → {} [inv:{}]\n"
                        "Your last note before it stopped: \"running the migration now\"",
                        session::kInterrupted, wrote.id.short_form(),
                        vok_core::invocation::kInterrupted, migrating.id.short_form()));

  // The next turn continues the goal; once it finishes, nothing is carried any more.
  const auto goal = vok_runtime::session::goal_for(carried, "go on, but check the backup first");
  ASSERT_TRUE(goal);
  // The goal joins the request of the interrupted turn and the new message, one per line. The new
  // message alone would not say what to go on with.
  EXPECT_EQ(goal->text(),
            "migrate the database schema to version 7\ngo on, but check the backup first");
  // Passing the goal links this turn, index 5, to the unfinished work. It must come after
  // unfinished(), which supplied that goal.
  VOK_MUST(s.begin_turn_with(engine, "go on, but check the backup first", goal, {}));
  harness::HarnessOutcome done;
  done.answer = "The schema is at version 7; the backup was verified first.";
  VOK_MUST(s.record_turn(engine, "go on, but check the backup first", done));
  EXPECT_FALSE(VOK_MUST(vok_runtime::session::unfinished(engine, s)));

  // Compaction folds all but the newest turn into gists and is counted.
  const auto report = VOK_MUST(s.compact(engine));
  EXPECT_EQ(report.turns_folded, 2u);
  // Only the newest turn stays in full; the others are reached through the digest.
  EXPECT_EQ(s.turns.size(), 1u);
  const auto digest = s.conversation_digest();
  ASSERT_TRUE(digest);
  EXPECT_TRUE(digest->starts_with("Earlier turns (oldest first):\n  (+1 earlier turns;"))
      << *digest;
  // A fresh copy read from the store, which shows that the count and the gists were saved and not
  // just changed in memory.
  const Session reopened = *VOK_MUST(vok_runtime::session::open(engine, id));
  EXPECT_EQ(reopened.record.compactions, 1u);
  EXPECT_EQ(reopened.record.gists, s.record.gists);

  // Another chat of the project recalls it.
  Session other = VOK_MUST(vok_runtime::session::start(engine, ProjectId(kProject)));
  // The tool is given the new chat's id as the current conversation, so the hit below has to come
  // from the first one.
  conversations::ConversationsTool tool(ProjectId(kProject), other.record.id, engine.store());
  NoBlobs blobs;
  vok_tools::RunCtx ctx(blobs);
  const auto found =
      VOK_MUST(tool.run("conversations.search", json::Value{{"query", "database schema backup"}},
                        ctx, vok_os::sync::CancelToken::never()));
  // Stops the test unless there is exactly one hit, which keeps the indexing below valid. Turn 4
  // also speaks of the database schema, yet the single hit is turn 5, whose text has both the
  // schema and the backup.
  ASSERT_EQ((*found.output)["hits"].size(), 1u);
  EXPECT_EQ((*found.output)["hits"][0]["conversation"], id);
  EXPECT_EQ((*found.output)["hits"][0]["turn"], 5);
  // The first eight characters of the id are enough to name the conversation. Turn numbers here
  // are the same zero-based indexes used above, so 5 is the sixth turn.
  const auto opened = VOK_MUST(tool.run("conversations.read",
                                        json::Value{{"conversation", id.substr(0, 8)}, {"turn", 5}},
                                        ctx, vok_os::sync::CancelToken::never()));
  // The text is the person's own message and the reply. The earlier request that was joined into
  // the goal does not appear, and compaction has not shortened the turn.
  EXPECT_EQ((*opened.output)["text"],
            "Person: go on, but check the backup first\n"
            "Reply: The schema is at version 7; the backup was verified first.");
}

}  // namespace
}  // namespace vok_runtime
