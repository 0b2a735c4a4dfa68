// Conversations on a real store folder: starting, opening (recovery of turns left by dead
// writers), the loaded window, titles and execution mode, unread posts; recording turns
// (titles, flags, usage, retries, changes made in other windows, pending results), several
// handles, threads and processes on one conversation, steering,
// the work context, folding into gists, and credentials scrubbed from every stored text.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dead_writer.hpp"
#include "engine_fakes.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_os/log.hpp"
#include "vok_os/process/command.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/engine/recovery.hpp"
#include "vok_runtime/process/writer.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_store/store.hpp"
#include "vok_test/joined.hpp"
#include "vok_test/raw_sql.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_runtime::session {
namespace {

namespace json = vok_core::json;
using engine::Engine;
using testing::StoreFolder;
using vok_core::ProjectId;
using vok_core::SessionId;

constexpr std::string_view kHandleProject = "proj-1";
constexpr std::string_view kKey = "sk-ant-api03-abcdefghijklmnop";

struct HandleFixture {
  StoreFolder folder;
  Engine engine = Engine::create(folder.store, vok_tools::Registry());
  const vok_store::Store& store() const { return *folder.store; }

  Session start() {
    return VOK_MUST(vok_runtime::session::start(engine, ProjectId(kHandleProject)));
  }
  json::Value stored(const Session& s) {
    std::optional<json::Value> got = VOK_MUST(store().sessions().get(s.record.id.str()));
    EXPECT_TRUE(got.has_value());
    return got.value_or(json::Value());
  }
  SessionRecord stored_record(const Session& s) {
    return VOK_MUST(json::from_value<SessionRecord>(stored(s)));
  }
  std::vector<json::Value> rows(const Session& s) {
    return VOK_MUST(store().sessions().list_turns(s.record.id.str(), std::nullopt));
  }
  // Records a plain finished turn with `answer`.
  void record(Session& s, std::string input, std::string answer) {
    VOK_MUST(s.begin_turn(engine, input));
    harness::HarnessOutcome outcome;
    outcome.answer = std::move(answer);
    VOK_MUST(s.record_turn(engine, input, outcome));
  }
  // Writes the running placeholder a writer `pid`/`start` left at the next index.
  void leave_running(const Session& s, std::uint32_t pid, std::optional<std::uint64_t> start) {
    Turn t = Turn::placeholder(s.record.turn_count, "unfinished work");
    t.pid = pid;
    t.pid_start = start;
    t.steered = {"also this"};
    VOK_MUST(store().sessions().put_turn(s.record.id.str(), s.record.turn_count,
                                         VOK_MUST(json::to_value(t))));
  }
};

using testing::dead_writer;

TEST(Session, StartsInManualWithNothingRecorded) {
  HandleFixture f;
  Session s = f.start();
  EXPECT_EQ(s.record.execution_mode, vok_core::ExecutionMode::Manual);
  EXPECT_EQ(s.record.execution_mode_revision, 0u);
  EXPECT_EQ(s.record.turn_count, 0u);
  EXPECT_TRUE(s.record.title.empty());
  EXPECT_EQ(s.record.policy, CarryPolicy{});
  EXPECT_EQ(f.stored_record(s), s.record);
  // The same id again is refused by the store.
  EXPECT_FALSE(vok_runtime::session::start_named(f.engine, s.record.id, ProjectId(kHandleProject)));
}

TEST(Session, NamesThatCouldNotBeOpenedAgainAreRefused) {
  HandleFixture f;
  const std::string nul("a\0b", 3);
  for (const std::string& name :
       {std::string(), nul, std::string(257, 'n'), std::string("tab\there"),
        std::string("\xC3\x28"), std::string("c1 \xC2\x85")}) {
    auto refused =
        vok_runtime::session::start_named(f.engine, SessionId(name), ProjectId(kHandleProject));
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().message(),
              "io: a conversation name must be 1 to 256 bytes of text without control characters");
  }
  EXPECT_TRUE(VOK_MUST(vok_runtime::session::list(f.engine, std::nullopt)).empty());

  // Any name that is taken opens again, and any text is a plain lookup.
  const std::string longest = std::string(254, 'x') + "é";
  for (const std::string& name : {longest, std::string("plan 100%_done"), std::string("Ünïcode")}) {
    VOK_MUST(
        vok_runtime::session::start_named(f.engine, SessionId(name), ProjectId(kHandleProject)));
    auto opened = VOK_MUST(vok_runtime::session::open(f.engine, name));
    ASSERT_TRUE(opened) << name;
    EXPECT_EQ(opened->record.id.str(), name);
  }
  EXPECT_FALSE(VOK_MUST(vok_runtime::session::open(f.engine, "plan 1_")));  // "_" is no wildcard
  EXPECT_FALSE(VOK_MUST(vok_runtime::session::open(f.engine, std::string(1 << 20, 'x'))));
  EXPECT_FALSE(VOK_MUST(vok_runtime::session::open(f.engine, "")));
}

TEST(Session, ModeNeverChosenLoadsAsManual) {
  HandleFixture f;
  Session s = f.start();
  for (const auto stored : {vok_core::ExecutionMode::Plan, vok_core::ExecutionMode::Auto}) {
    s.record.execution_mode = stored;
    VOK_MUST(s.save(f.store()));
    auto opened = VOK_MUST(vok_runtime::session::open(f.engine, s.record.id.str()));
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->record.execution_mode, vok_core::ExecutionMode::Manual);
  }
  // A chosen mode is kept as stored.
  VOK_MUST(s.set_execution_mode(f.engine, 0, vok_core::ExecutionMode::Plan));
  VOK_MUST(s.set_execution_mode(f.engine, 1, vok_core::ExecutionMode::Auto));
  auto chosen = VOK_MUST(vok_runtime::session::open(f.engine, s.record.id.str()));
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->record.execution_mode, vok_core::ExecutionMode::Auto);
  EXPECT_EQ(chosen->record.execution_mode_revision, 2u);
}

TEST(Session, LoadsOnlyTheLiveWindowOfTheNewestRows) {
  HandleFixture f;
  Session s = f.start();
  for (std::uint32_t i = 0; i < 10; ++i) {
    Turn t;
    t.index = i;
    t.input = "q" + std::to_string(i);
    t.answer = "a";
    VOK_MUST(f.store().sessions().put_turn(s.record.id.str(), i, VOK_MUST(json::to_value(t))));
  }
  // One unreadable row among them is read as a turn that carries its read error.
  VOK_MUST(f.store().sessions().put_turn(s.record.id.str(), 8, json::Value{{"index", 8}}));
  s.record.turn_count = 10;
  const auto indexes = [&](std::size_t gists, std::uint32_t dropped) {
    SessionRecord r = s.record;
    r.gists.assign(gists, "g");
    r.dropped_turns = dropped;
    const Session loaded = VOK_MUST(vok_runtime::session::load(f.engine, r, true));
    std::vector<std::uint32_t> out;
    for (const auto& t : loaded.turns) out.push_back(t.index);
    return out;
  };
  EXPECT_EQ(indexes(5, 2), (std::vector<std::uint32_t>{7, 8, 9}));
  EXPECT_EQ(indexes(4, 0), (std::vector<std::uint32_t>{6, 7, 8, 9}));
  const Session loaded = VOK_MUST(vok_runtime::session::load(f.engine, s.record, true));
  EXPECT_TRUE(loaded.turns[2].error->starts_with("this turn's record could not be read ("));
}

TEST(Session, OpenRecordsATurnOfADeadWriterAsInterrupted) {
  HandleFixture f;
  Session s = f.start();
  s.record.work_item = "work-1";
  VOK_MUST(s.save(f.store()));
  const auto [pid, start] = dead_writer();
  f.leave_running(s, pid, start);

  // Execution recovery leaves it alone.
  auto kept = VOK_MUST(vok_runtime::session::open_for_execution(f.engine, s.record.id.str()));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->record.turn_count, 0u);
  EXPECT_EQ(kept->running_mode, vok_core::ExecutionMode::Manual);
  EXPECT_TRUE(f.rows(s)[0].contains("pid"));

  auto opened = VOK_MUST(vok_runtime::session::open(f.engine, s.record.id.str()));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->record.turn_count, 1u);
  EXPECT_EQ(opened->record.title, "unfinished work");
  ASSERT_EQ(opened->turns.size(), 1u);
  const Turn& t = opened->turns[0];
  EXPECT_EQ(t.error, std::string(kInterrupted));
  EXPECT_TRUE(t.incomplete);
  EXPECT_EQ(t.steered, (std::vector<std::string>{"also this"}));
  EXPECT_FALSE(t.pid || t.pid_start);
  EXPECT_EQ(opened->running_mode, std::nullopt);
  const auto row = f.rows(s)[0];
  EXPECT_FALSE(row.contains("pid"));
  EXPECT_EQ(row["error"], kInterrupted);
  EXPECT_EQ(f.stored_record(s).turn_count, 1u);
  // Nothing is pending once it is recorded.
  EXPECT_FALSE(
      VOK_MUST(f.store().records().get("session_result_pending", s.record.id.str() + "/0")));
}

TEST(Session, EngineRecoveryRecordsBegunTurnsOfDeadWriters) {
  HandleFixture f;
  Session s = f.start();
  const auto [pid, start] = dead_writer();
  f.leave_running(s, pid, start);
  const auto marked = engine::recover_interrupted(f.engine, recover);
  ASSERT_TRUE(marked) << marked.error();
  EXPECT_EQ(f.stored_record(s).turn_count, 1u);
  EXPECT_EQ(f.rows(s)[0]["error"], kInterrupted);
  EXPECT_TRUE(VOK_MUST(f.store().sessions().with_begun_turns()).empty());
}

TEST(Session, OpeningTheEngineRecordsBegunTurnsOfDeadWriters) {
  vok_test::TempDir root;
  std::string id;
  {
    auto store = std::make_shared<vok_store::Store>(VOK_MUST(vok_store::Store::open(root.path())));
    const Engine engine = Engine::create(store, vok_tools::Registry());
    Session s = VOK_MUST(vok_runtime::session::start(engine, ProjectId(kHandleProject)));
    id = s.record.id.str();
    const auto [pid, start] = dead_writer();
    Turn t = Turn::placeholder(0, "unfinished work");
    t.pid = pid;
    t.pid_start = start;
    VOK_MUST(store->sessions().put_turn(id, 0, VOK_MUST(json::to_value(t))));
  }
  const Engine opened = VOK_MUST(Engine::open_with(root.path(), vok_tools::Registry()));
  const auto turns = VOK_MUST(opened.store()->sessions().list_turns(id, std::nullopt));
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0]["error"], kInterrupted);
  EXPECT_TRUE(VOK_MUST(opened.store()->sessions().with_begun_turns()).empty());
}

TEST(Session, ATurnBegunByAWriterThatDiedSinceLoadingIsKeptBeforeTheNext) {
  HandleFixture f;
  Session s = f.start();
  f.record(s, "first", "done");
  // Loaded while another process's turn ran; that process has since died without recording it.
  Session loaded = *VOK_MUST(vok_runtime::session::open(f.engine, s.record.id.str()));
  const auto [pid, start] = dead_writer();
  f.leave_running(loaded, pid, start);

  f.record(loaded, "next", "done too");
  const auto rows = f.rows(s);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["input"], "first");
  EXPECT_EQ(rows[1]["input"], "unfinished work");
  EXPECT_EQ(rows[1]["error"], kInterrupted);
  EXPECT_EQ(rows[1]["steered"], json::Value::array({"also this"}));
  EXPECT_FALSE(rows[1].contains("pid"));
  EXPECT_EQ(rows[2]["input"], "next");
  EXPECT_EQ(rows[2]["answer"], "done too");
  EXPECT_EQ(f.stored_record(s).turn_count, 3u);
  EXPECT_EQ(loaded.record.turn_count, 3u);

  // In a conversation the orchestrator resumes, the dead writer's turn is its to take up: the
  // next turn takes its place, as before.
  Session managed = f.start();
  managed.record.execution_managed = true;
  VOK_MUST(managed.save(f.store()));
  f.leave_running(managed, pid, start);
  f.record(managed, "resumed", "done");
  const auto managed_rows = f.rows(managed);
  ASSERT_EQ(managed_rows.size(), 1u);
  EXPECT_EQ(managed_rows[0]["input"], "resumed");
}

TEST(Session, LiveWritersReusedPidsAndManagedConversations) {
  HandleFixture f;
  auto child =
      VOK_MUST(vok_os::process::Command("/bin/sleep").arg("1000").kill_on_drop(true).spawn());
  const auto pid = static_cast<std::uint32_t>(*child.id());
  const auto start = *process::start_time(pid);

  Session live = f.start();
  f.leave_running(live, pid, start);
  EXPECT_EQ(VOK_MUST(vok_runtime::session::open(f.engine, live.record.id.str()))->record.turn_count,
            0u);

  // The pid now names a process that started at another time: the writer is gone.
  Session reused = f.start();
  f.leave_running(reused, pid, start - 1);
  EXPECT_EQ(
      VOK_MUST(vok_runtime::session::open(f.engine, reused.record.id.str()))->record.turn_count,
      1u);

  Session managed = f.start();
  managed.record.execution_managed = true;
  VOK_MUST(managed.save(f.store()));
  const auto [dead, dead_start] = dead_writer();
  f.leave_running(managed, dead, dead_start);
  EXPECT_EQ(
      VOK_MUST(vok_runtime::session::open(f.engine, managed.record.id.str()))->record.turn_count,
      0u);
}

TEST(Session, RenameClipsAndIgnoresBlankTitles) {
  HandleFixture f;
  Session s = f.start();
  EXPECT_TRUE(VOK_MUST(vok_runtime::session::rename(f.engine, s.record.id.str(), "   \n ")));
  EXPECT_EQ(f.stored_record(s).title, "");
  EXPECT_TRUE(VOK_MUST(vok_runtime::session::rename(f.engine, s.record.id.str().substr(0, 8),
                                                    std::string(100, 't'))));
  EXPECT_EQ(f.stored_record(s).title, std::string(79, 't') + "…");
  EXPECT_FALSE(VOK_MUST(vok_runtime::session::rename(f.engine, "no-such-id", "x")));

  // A prefix two conversations share resolves to nothing.
  VOK_MUST(
      vok_runtime::session::start_named(f.engine, SessionId("abc-1"), ProjectId(kHandleProject)));
  VOK_MUST(
      vok_runtime::session::start_named(f.engine, SessionId("abc-2"), ProjectId(kHandleProject)));
  EXPECT_FALSE(VOK_MUST(vok_runtime::session::open(f.engine, "abc")));
  EXPECT_FALSE(VOK_MUST(vok_runtime::session::rename(f.engine, "abc", "x")));
  // Resolution runs over every project; the caller compares the project.
  VOK_MUST(vok_runtime::session::start_named(f.engine, SessionId("other-1"), ProjectId("proj-2")));
  EXPECT_EQ(VOK_MUST(vok_runtime::session::open(f.engine, "other-1"))->record.project,
            ProjectId("proj-2"));
}

TEST(Session, ExecutionModeChangesNeedTheCurrentRevision) {
  HandleFixture f;
  Session s = f.start();
  VOK_MUST(s.set_execution_mode(f.engine, 0, vok_core::ExecutionMode::Manual));
  EXPECT_EQ(s.record.execution_mode_revision, 0u);
  VOK_MUST(s.set_execution_mode(f.engine, 0, vok_core::ExecutionMode::Plan));
  EXPECT_EQ(s.record.execution_mode_revision, 1u);
  EXPECT_EQ(f.stored_record(s).execution_mode, vok_core::ExecutionMode::Plan);
  auto stale = s.set_execution_mode(f.engine, 0, vok_core::ExecutionMode::Manual);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "the execution mode changed in another window");
  EXPECT_EQ(s.record.execution_mode, vok_core::ExecutionMode::Plan);
}

TEST(Session, LatestAndList) {
  HandleFixture f;
  EXPECT_FALSE(VOK_MUST(vok_runtime::session::latest(f.engine, ProjectId(kHandleProject))));
  Session a = f.start();
  Session b = f.start();
  VOK_MUST(a.set_model(f.engine, "m-2"));  // written last
  EXPECT_EQ(VOK_MUST(vok_runtime::session::latest(f.engine, ProjectId(kHandleProject)))->record.id,
            a.record.id);
  // A conversation the person does not type in (here one in the background, written last) is
  // passed over: the newest plain chat is the latest.
  Session hidden = f.start();
  VOK_MUST(hidden.set_background(f.engine));
  EXPECT_EQ(VOK_MUST(vok_runtime::session::latest(f.engine, ProjectId(kHandleProject)))->record.id,
            a.record.id);
  const auto all = VOK_MUST(vok_runtime::session::list(f.engine, ProjectId(kHandleProject)));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].id, hidden.record.id);
  EXPECT_FALSE(all[0].is_plain_chat());
  EXPECT_EQ(all[1].id, a.record.id);
  EXPECT_EQ(all[2].id, b.record.id);
  EXPECT_TRUE(VOK_MUST(vok_runtime::session::list(f.engine, ProjectId("elsewhere"))).empty());

  // A damaged row and a record that does not read are left out, each named in a log line.
  VOK_MUST(f.store().sessions().create("not-a-record", kHandleProject,
                                       json::Value{{"id", "not-a-record"}}));
  vok_test::run_sql(f.folder.dir.path() / "meta.db",
                    "UPDATE sessions SET json='{\"id\":' WHERE id='" + b.record.id.str() + "'");
  vok_os::log::Capture capture;
  const auto rest = VOK_MUST(vok_runtime::session::list(f.engine, ProjectId(kHandleProject)));
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].id, hidden.record.id);
  EXPECT_EQ(rest[1].id, a.record.id);
  std::string lines;
  for (const auto& event : capture.events()) lines += event.message + "\n";
  EXPECT_NE(lines.find("the conversation " + b.record.id.str() + " does not read"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("the conversation not-a-record does not read"), std::string::npos) << lines;
}

TEST(Session, PostsAreReadAThousandAtATimeAndMarkedReadByTheNextTurn) {
  HandleFixture f;
  Session s = f.start();
  std::uint64_t thousandth = 0;
  for (int i = 1; i <= 1200; ++i) {
    const auto p = VOK_MUST(
        post(f.engine, s.record.id.str(), Post::create("w", "t", std::to_string(i), true)));
    if (i == 1000) thousandth = p;
  }
  VOK_MUST(s.read_posts(f.engine));
  ASSERT_EQ(s.posts.size(), 1000u);
  f.record(s, "go", "done");
  EXPECT_EQ(s.record.posts_read, thousandth);
  EXPECT_TRUE(s.posts.empty());
  EXPECT_EQ(f.stored_record(s).posts_read, thousandth);
  VOK_MUST(s.read_posts(f.engine));
  EXPECT_EQ(s.posts.size(), 200u);
  EXPECT_EQ(s.posts.front().post.text, "1001");
}

TEST(Session, FirstTurnTitlesTheConversation) {
  HandleFixture f;
  Session s = f.start();
  f.record(s, std::string(61, 'w'), "ok");
  EXPECT_EQ(s.record.title, vok_test::joined(std::string(59, 'w'), "…"));
  f.record(s, "second", "ok");
  EXPECT_EQ(f.stored_record(s).title, vok_test::joined(std::string(59, 'w'), "…"));
  EXPECT_EQ(f.stored_record(s).turn_count, 2u);
}

TEST(Session, OutcomeFlagsAsStored) {
  HandleFixture f;
  Session s = f.start();
  harness::HarnessOutcome stopped;
  stopped.cancelled = true;
  stopped.interrupted = true;
  VOK_MUST(s.begin_turn(f.engine, "a"));
  VOK_MUST(s.record_turn(f.engine, "a", stopped));
  harness::HarnessOutcome both;
  both.cancelled = true;
  both.ran_out = true;
  VOK_MUST(s.begin_turn(f.engine, "b"));
  VOK_MUST(s.record_turn(f.engine, "b", both));
  harness::HarnessOutcome out_of_steps;
  out_of_steps.ran_out = true;
  out_of_steps.answer = "partial";
  out_of_steps.cited = {vok_core::InvocationId("0123456789abcdef")};
  VOK_MUST(s.begin_turn(f.engine, "c"));
  VOK_MUST(s.record_turn(f.engine, "c", out_of_steps));

  const auto rows = f.rows(s);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["cancelled"], false);
  EXPECT_EQ(rows[0]["incomplete"], true);
  EXPECT_EQ(rows[0]["error"], kInterrupted);
  EXPECT_EQ(rows[1]["cancelled"], true);
  EXPECT_FALSE(rows[1].contains("ran_out"));
  EXPECT_EQ(rows[2]["ran_out"], true);
  EXPECT_EQ(rows[2]["cited"], json::Value::array({"01234567"}));
  EXPECT_EQ(rows[2]["execution_mode"], "manual");  // the conversation's own mode
  for (const auto& row : rows) EXPECT_FALSE(row.contains("pid"));
}

TEST(Session, FailedTurnKeepsSteeringAndError) {
  HandleFixture f;
  Session s = f.start();
  VOK_MUST(s.begin_turn_with(f.engine, "build",
                             Goal{.request = "build", .follow_ups = {}, .earlier = 0},
                             {"art:abcd1234"}));
  VOK_MUST(s.steered_now(f.engine, "faster"));
  EXPECT_EQ(f.rows(s)[0]["steered"], json::Value::array({"faster"}));
  VOK_MUST(s.fail_turn(f.engine, "build", "the model is unavailable"));
  const auto row = f.rows(s)[0];
  EXPECT_EQ(row["error"], "the model is unavailable");
  EXPECT_EQ(row["incomplete"], true);
  EXPECT_EQ(row["steered"], json::Value::array({"faster"}));
  EXPECT_EQ(row["images"], json::Value::array({"art:abcd1234"}));
  EXPECT_EQ(row["goal"], (json::Value{{"request", "build"}}));
  EXPECT_FALSE(s.goal);
  EXPECT_TRUE(s.images.empty());
  EXPECT_EQ(s.steered, (std::vector<std::string>{"faster"}));
}

TEST(Session, SteeringWithoutARunningTurnWritesNothing) {
  HandleFixture f;
  Session s = f.start();
  VOK_MUST(s.steered_now(f.engine, "hello?"));
  EXPECT_TRUE(f.rows(s).empty());
  f.record(s, "go", "done");
  VOK_MUST(s.steered_now(f.engine, "late"));
  EXPECT_EQ(f.rows(s)[0]["steered"], json::Value::array());
  EXPECT_TRUE(s.steered.empty());
}

TEST(Session, ChangesFromOtherWindowsSurviveATurn) {
  HandleFixture f;
  Session s = f.start();
  VOK_MUST(s.begin_turn(f.engine, "question"));
  {
    Session other = *VOK_MUST(vok_runtime::session::open(f.engine, s.record.id.str()));
    VOK_MUST(other.set_title(f.engine, "Named elsewhere"));
    VOK_MUST(other.set_model(f.engine, "m-9"));
    VOK_MUST(other.set_execution_mode(f.engine, 0, vok_core::ExecutionMode::Plan));
  }
  harness::HarnessOutcome outcome;
  outcome.answer = "answer";
  VOK_MUST(s.record_turn(f.engine, "question", outcome));
  const SessionRecord stored = f.stored_record(s);
  EXPECT_EQ(stored.title, "Named elsewhere");
  EXPECT_EQ(stored.model, "m-9");
  EXPECT_EQ(stored.execution_mode, vok_core::ExecutionMode::Plan);
  EXPECT_EQ(stored.execution_mode_revision, 1u);
  EXPECT_EQ(stored.turn_count, 1u);
  EXPECT_EQ(s.record, stored);
}

TEST(Session, ATurnReadsAModeNeverChosenAsManual) {
  HandleFixture f;
  Session s = f.start();
  VOK_MUST(s.begin_turn(f.engine, "question"));
  {
    // Another writer stores a mode without choosing it: the revision stays 0.
    Session other = *VOK_MUST(vok_runtime::session::open(f.engine, s.record.id.str()));
    other.record.execution_mode = vok_core::ExecutionMode::Plan;
    VOK_MUST(other.save(f.store()));
  }
  harness::HarnessOutcome outcome;
  outcome.answer = "answer";
  VOK_MUST(s.record_turn(f.engine, "question", outcome));
  EXPECT_EQ(s.record.execution_mode, vok_core::ExecutionMode::Manual);
  EXPECT_EQ(s.record.execution_mode_revision, 0u);
  EXPECT_EQ(f.stored_record(s).execution_mode, vok_core::ExecutionMode::Manual);
}

TEST(Session, RetriedPushIsHarmlessAndAMovedOnConversationRefusesIt) {
  HandleFixture f;
  Session s = f.start();
  const Session before = s;
  f.record(s, "go", "done");
  const SessionRecord stored = f.stored_record(s);

  // The same turn pushed again from the handle as it was before: nothing is written.
  Session again = before;
  Turn turn = s.turns.back();
  VOK_MUST(again.push_turn(f.engine, turn, events::Metrics{}));
  EXPECT_EQ(again.record, stored);
  EXPECT_EQ(f.stored_record(s), stored);

  // A different turn at that index: the conversation moved on.
  Session moved = before;
  turn.answer = "another answer";
  auto refused = moved.push_turn(f.engine, turn, events::Metrics{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "io: the conversation changed while its answer was being saved");
  EXPECT_EQ(moved.record, before.record);  // the handle is as it was
}

constexpr std::string_view kChanged =
    "io: the conversation changed since it was opened: reopen it to see its newest turns";
constexpr std::string_view kRunning = "io: another turn of this conversation is running";

TEST(Session, AHandleThatIsBehindNeverWritesOverAStoredTurn) {
  HandleFixture f;
  Session s = f.start();
  Session a = *VOK_MUST(vok_runtime::session::open(f.engine, s.record.id.str()));
  Session b = *VOK_MUST(vok_runtime::session::open(f.engine, s.record.id.str()));
  f.record(a, "asked on A", "answered on A");

  auto refused = b.begin_turn_with(f.engine, "asked on B",
                                   Goal{.request = "B's goal", .follow_ups = {}, .earlier = 0},
                                   {"art:b-picture"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kChanged);
  ASSERT_EQ(f.rows(s).size(), 1u);
  // The turn that did not begin leaves nothing of itself on the handle.
  EXPECT_FALSE(b.goal);
  EXPECT_TRUE(b.images.empty());
  EXPECT_FALSE(b.running_mode);
  EXPECT_EQ(f.rows(s)[0]["answer"], "answered on A");

  // Brought up to date, B goes on after A's turn, and keeps going.
  VOK_MUST(b.refresh_context(f.engine));
  EXPECT_EQ(b.record.turn_count, 1u);
  ASSERT_EQ(b.turns.size(), 1u);
  f.record(b, "asked on B", "answered on B");
  f.record(b, "again on B", "answered again");
  const auto rows = f.rows(s);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["answer"], "answered on A");
  EXPECT_EQ(rows[1]["answer"], "answered on B");
  EXPECT_EQ(f.stored_record(s).turn_count, 3u);
}

TEST(Session, OneTurnRunsAtATimeInAConversation) {
  HandleFixture f;
  Session s = f.start();
  Session a = *VOK_MUST(vok_runtime::session::open(f.engine, s.record.id.str()));
  Session b = *VOK_MUST(vok_runtime::session::open(f.engine, s.record.id.str()));
  VOK_MUST(a.begin_turn(f.engine, "first"));
  auto refused = b.begin_turn(f.engine, "second");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kRunning);
  EXPECT_EQ(f.rows(s)[0]["input"], "first");

  // The handle that began may begin again (its turn was never recorded); once its turn is
  // recorded, B is behind.
  VOK_MUST(a.begin_turn(f.engine, "first, again"));
  harness::HarnessOutcome outcome;
  outcome.answer = "done";
  VOK_MUST(a.record_turn(f.engine, "first, again", outcome));
  EXPECT_EQ(b.begin_turn(f.engine, "second").error().message(), kChanged);

  // A handle dropped with its turn unrecorded leaves a placeholder of this process that the
  // next turn replaces.
  {
    Session gone = *VOK_MUST(vok_runtime::session::open(f.engine, s.record.id.str()));
    VOK_MUST(gone.begin_turn(f.engine, "abandoned"));
  }
  VOK_MUST(b.refresh_context(f.engine));
  f.record(b, "second", "done too");
  EXPECT_EQ(f.rows(s)[1]["input"], "second");

  // A begun turn of another process that still runs is left alone.
  auto child =
      VOK_MUST(vok_os::process::Command("/bin/sleep").arg("1000").kill_on_drop(true).spawn());
  const auto pid = static_cast<std::uint32_t>(*child.id());
  f.leave_running(b, pid, *process::start_time(pid));
  EXPECT_EQ(b.begin_turn(f.engine, "third").error().message(), kRunning);
  EXPECT_EQ(f.rows(s)[2]["input"], "unfinished work");
}

TEST(Session, ThreadsAskingOnOneConversationLoseNoTurn) {
  HandleFixture f;
  const std::string id = f.start().record.id.str();
  constexpr int kThreads = 6;
  constexpr int kTurnsEach = 4;
  std::atomic<int> unexpected{0};
  std::atomic<int> gave_up{0};
  // A refusal while another thread's turn runs costs about a microsecond, and that turn may
  // take a long while on a loaded machine: a count of tries would run out there, so the
  // bound is time, and a thread that reaches it says so.
  const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Session own = *VOK_MUST(vok_runtime::session::open(f.engine, id));
      for (int done = 0; done < kTurnsEach;) {
        if (std::chrono::steady_clock::now() > give_up_at) {
          ++gave_up;
          return;
        }
        const std::string input = fmt::format("thread {} turn {}", t, done);
        if (auto begun = own.begin_turn(f.engine, input); !begun) {
          const std::string message = begun.error().message();
          if (message == kChanged) {
            VOK_MUST(own.refresh_context(f.engine));
          } else if (message != kRunning) {
            ++unexpected;
            return;
          }
          std::this_thread::yield();
          continue;
        }
        harness::HarnessOutcome outcome;
        outcome.answer = "answer to " + input;
        if (!own.record_turn(f.engine, input, outcome)) ++unexpected;
        ++done;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(gave_up.load(), 0);

  const auto rows = VOK_MUST(f.store().sessions().list_turns(id, std::nullopt));
  ASSERT_EQ(rows.size(), std::size_t{kThreads * kTurnsEach});
  std::set<std::string> inputs;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Turn turn = readable_turn(rows[i]);
    EXPECT_EQ(turn.index, i);
    EXPECT_EQ(turn.answer, "answer to " + turn.input);
    EXPECT_FALSE(turn.pid);
    inputs.insert(turn.input);
  }
  EXPECT_EQ(inputs.size(), rows.size());
  EXPECT_EQ(
      VOK_MUST(json::from_value<SessionRecord>(*VOK_MUST(f.store().sessions().get(id)))).turn_count,
      rows.size());
}

TEST(Session, AHandleBehindATurnOfAnotherProcessNeverWritesOverIt) {
  // The other process is forked before this one opens anything, and does its turn when told.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  vok_test::TempDir root;
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    ::close(go[1]);
    char id[64] = {};
    const ssize_t n = ::read(go[0], id, sizeof id - 1);
    if (n <= 0) ::_exit(2);
    auto engine = Engine::open_with(root.path(), vok_tools::Registry());
    if (!engine) ::_exit(3);
    auto opened = vok_runtime::session::open(*engine, std::string(id, static_cast<std::size_t>(n)));
    if (!opened || !*opened) ::_exit(4);
    Session a = std::move(**opened);
    harness::HarnessOutcome outcome;
    outcome.answer = "answered in the other process";
    if (!a.begin_turn(*engine, "asked in the other process") ||
        !a.record_turn(*engine, "asked in the other process", outcome))
      ::_exit(5);
    ::_exit(0);
  }
  ::close(go[0]);

  std::string id;
  std::optional<Session> b;
  {
    const Engine engine = VOK_MUST(Engine::open_with(root.path(), vok_tools::Registry()));
    b = VOK_MUST(vok_runtime::session::start(engine, ProjectId(kHandleProject)));
    id = b->record.id.str();
  }  // the store is closed: the other process may open it
  ASSERT_EQ(::write(go[1], id.data(), id.size()), static_cast<ssize_t>(id.size()));
  ::close(go[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  const Engine engine = VOK_MUST(Engine::open_with(root.path(), vok_tools::Registry()));
  EXPECT_EQ(b->begin_turn(engine, "asked here").error().message(), kChanged);
  VOK_MUST(b->refresh_context(engine));
  VOK_MUST(b->begin_turn(engine, "asked here"));
  harness::HarnessOutcome outcome;
  outcome.answer = "answered here";
  VOK_MUST(b->record_turn(engine, "asked here", outcome));
  const auto rows = VOK_MUST(engine.store()->sessions().list_turns(id, std::nullopt));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["answer"], "answered in the other process");
  EXPECT_EQ(rows[1]["answer"], "answered here");
}

TEST(Session, WorkConversationsRetainOneResultPerTurn) {
  HandleFixture f;
  Session s = f.start();
  s.record.work_item = "work-1";
  VOK_MUST(s.save(f.store()));
  const std::string key = s.record.id.str() + "/0";
  Turn other;
  other.input = "something else";
  other.at = vok_core::time::DateTime::now();
  VOK_MUST(f.store().records().put("session_result_pending", key, kHandleProject,
                                   VOK_MUST(json::to_value(other))));
  harness::HarnessOutcome outcome;
  outcome.answer = "done";
  auto refused = s.record_turn(f.engine, "go", outcome);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "io: this conversation already has a different retained result");
  EXPECT_EQ(f.stored_record(s).turn_count, 0u);

  VOK_MUST(f.store().records().remove("session_result_pending", key));
  VOK_MUST(s.record_turn(f.engine, "go", outcome));
  EXPECT_EQ(f.stored_record(s).turn_count, 1u);
  EXPECT_FALSE(VOK_MUST(f.store().records().get("session_result_pending", key)));
}

TEST(Session, RetainedResultIsRecordedOnLoad) {
  HandleFixture f;
  Session s = f.start();
  s.record.work_item = "work-1";
  VOK_MUST(s.save(f.store()));
  Turn finished;
  finished.input = "task";
  finished.answer = "result";
  finished.at = vok_core::time::DateTime::now();
  finished.metrics.tool_calls = 4;
  VOK_MUST(f.store().records().put("session_result_pending", s.record.id.str() + "/0",
                                   kHandleProject, VOK_MUST(json::to_value(finished))));
  const auto p = VOK_MUST(post(f.engine, s.record.id.str(), Post::create("w", "t", "x", true)));
  auto opened = VOK_MUST(vok_runtime::session::open_for_execution(f.engine, s.record.id.str()));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->record.turn_count, 1u);
  EXPECT_EQ(opened->record.usage.tool_calls, 4u);
  EXPECT_EQ(opened->record.posts_read, p);
  EXPECT_TRUE(opened->posts.empty());
  EXPECT_EQ(f.rows(s)[0]["answer"], "result");
}

TEST(Session, WorkContextChecks) {
  HandleFixture f;
  auto parent = vok_core::Project::create("parent", "t");
  auto child = vok_core::Project::create("child", "t").with_parent(parent.id);
  VOK_MUST(f.store().projects().put(parent));
  VOK_MUST(f.store().projects().put(child));
  Session s = VOK_MUST(vok_runtime::session::start(f.engine, parent.id));
  EXPECT_EQ(VOK_MUST(s.execution_project(f.engine)), parent.id);

  s.record.work_item = "work-1";
  s.record.execution_scope = child.id;
  VOK_MUST(s.save(f.store()));
  auto missing = s.execution_project(f.engine);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "the conversation's work context is unavailable");
  VOK_MUST(
      f.store().records().put("session_execution_scope", child.id.str(), parent.id.str(),
                              json::Value{{"session", s.record.id.str()}, {"work", "work-2"}}));
  EXPECT_EQ(s.execution_project(f.engine).error().message(),
            "the conversation's work context belongs to another work item");
  VOK_MUST(
      f.store().records().put("session_execution_scope", child.id.str(), parent.id.str(),
                              json::Value{{"session", s.record.id.str()}, {"work", "work-1"}}));
  EXPECT_EQ(VOK_MUST(s.execution_project(f.engine)), child.id);

  // refresh_context adopts what was given since, and refuses a changed context.
  Session fresh = *VOK_MUST(vok_runtime::session::open(f.engine, s.record.id.str()));
  fresh.record.execution_scope.reset();
  fresh.record.work_item.reset();
  EXPECT_EQ(VOK_MUST(fresh.refresh_context(f.engine)), child.id);
  EXPECT_EQ(fresh.record.work_item, "work-1");
  fresh.record.work_item = "work-3";
  EXPECT_EQ(fresh.refresh_context(f.engine).error().message(),
            "the conversation's work context changed");
}

TEST(Session, ArtifactsOfTheTurnsWorkComeIntoTheConversationsProject) {
  HandleFixture f;
  auto parent = vok_core::Project::create("parent", "t");
  auto child = vok_core::Project::create("child", "t").with_parent(parent.id);
  VOK_MUST(f.store().projects().put(parent));
  VOK_MUST(f.store().projects().put(child));
  Session s = VOK_MUST(vok_runtime::session::start(f.engine, parent.id));
  s.record.work_item = "work-1";
  s.record.execution_scope = child.id;
  VOK_MUST(s.save(f.store()));
  VOK_MUST(
      f.store().records().put("session_execution_scope", child.id.str(), parent.id.str(),
                              json::Value{{"session", s.record.id.str()}, {"work", "work-1"}}));

  const auto artifact = [&](std::string name, bool before) {
    auto a = vok_core::Artifact::create(vok_core::ArtifactId::of_bytes(name),
                                        vok_core::artifact::ArtifactKind::Fixed::Text, name, 1,
                                        vok_core::artifact::Provenance{});
    if (before) a.meta = json::Value{{"before", true}};
    VOK_MUST(f.store().projects().put_artifact(child.id.str(), a));
    return a;
  };
  const auto kept = artifact("report.md", false);
  const auto copy = artifact("old.md", true);
  auto call = vok_core::Invocation::create("files.write", vok_core::RiskTier::Read, json::Value{});
  call.work = s.work_of(0);
  call.produced = {kept.id, copy.id};
  VOK_MUST(f.store().invocations().create(child.id.str(), call));

  f.record(s, "write the report", "written");
  EXPECT_EQ(VOK_MUST(f.store().projects().get_artifact(parent.id.str(), kept.id.str())), kept);
  EXPECT_FALSE(VOK_MUST(f.store().projects().get_artifact(parent.id.str(), copy.id.str())));

  // A produced artifact that is gone fails the push; nothing is recorded.
  auto lost = vok_core::Invocation::create("files.write", vok_core::RiskTier::Read, json::Value{});
  lost.work = s.work_of(1);
  lost.produced = {vok_core::ArtifactId::of_bytes("never stored")};
  VOK_MUST(f.store().invocations().create(child.id.str(), lost));
  VOK_MUST(s.begin_turn(f.engine, "again"));
  harness::HarnessOutcome outcome;
  auto failed = s.record_turn(f.engine, "again", outcome);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "artifact not found: " + lost.produced[0].str());
  EXPECT_EQ(f.stored_record(s).turn_count, 1u);
  EXPECT_EQ(s.record.turn_count, 1u);
}

TEST(Session, GistsSummariseFoldedTurns) {
  Turn t;
  t.input = "  what\nhappened ";
  t.answer = "It rose 3.5 percent. Then it fell.";
  t.cited = {"a1", "b2", "c3", "d4", "e5"};
  EXPECT_EQ(gist_of(t, 160), "what happened → It rose 3.5 percent. [inv:a1,b2,c3]");
  t.steered = {"and why"};
  t.cited.clear();
  t.cancelled = true;
  EXPECT_EQ(gist_of(t, 160), "what happened (then: and why) → (cancelled)");
  t.cancelled = false;
  t.incomplete = true;
  EXPECT_EQ(gist_of(t, 20), "what happened (then…");
  t.incomplete = false;
  t.answer = "no period at the end.";
  t.steered.clear();
  EXPECT_EQ(gist_of(t, 160), "what happened → no period at the end.");
}

TEST(Session, DefaultPolicyKeepsThreeTurnsAndEightGists) {
  HandleFixture f;
  Session s = f.start();
  for (int i = 0; i < 13; ++i) f.record(s, "q" + std::to_string(i), "a.");
  EXPECT_EQ(s.turns.size(), 3u);
  EXPECT_EQ(s.turns.front().index, 10u);
  EXPECT_EQ(s.record.gists.size(), 8u);
  EXPECT_EQ(s.record.gists.front(), "q2 → a.");
  EXPECT_EQ(s.record.dropped_turns, 2u);
  const Session loaded = *VOK_MUST(vok_runtime::session::open(f.engine, s.record.id.str()));
  EXPECT_EQ(loaded.turns.size(), 3u);
  EXPECT_EQ(loaded.record, s.record);
}

TEST(Session, UsageGrowsOncePerRecordedTurn) {
  HandleFixture f;
  Session s = f.start();
  harness::HarnessOutcome outcome;
  outcome.answer = "x";
  outcome.metrics.model_calls = {{"reason", 2}};
  outcome.metrics.tokens_measured = true;
  outcome.metrics.prompt_tokens = 1200;
  outcome.metrics.peak_prompt_tokens = 1200;
  VOK_MUST(s.begin_turn(f.engine, "a"));
  VOK_MUST(s.record_turn(f.engine, "a", outcome));
  outcome.metrics.peak_prompt_tokens = 900;
  VOK_MUST(s.begin_turn(f.engine, "b"));
  VOK_MUST(s.record_turn(f.engine, "b", outcome));
  const SessionUsage u = f.stored_record(s).usage;
  EXPECT_EQ(u.turns, 2u);
  EXPECT_EQ(u.model_calls, 4u);
  EXPECT_EQ(u.prompt_tokens, 2400u);
  EXPECT_EQ(u.peak_prompt_tokens, 1200u);
  EXPECT_TRUE(u.measured);
}

TEST(Session, CredentialsAreScrubbedFromEveryStoredText) {
  HandleFixture f;
  Session s = f.start();
  const std::string key(kKey);
  VOK_MUST(s.begin_turn_with(f.engine, "use " + key,
                             Goal{.request = "goal " + key, .follow_ups = {}, .earlier = 0}, {}));
  VOK_MUST(s.steered_now(f.engine, "steer " + key));
  harness::HarnessOutcome outcome;
  outcome.answer = "answer " + key;
  outcome.steered = {"steer " + key};
  VOK_MUST(s.record_turn(f.engine, "use " + key, outcome));
  VOK_MUST(s.fail_turn(f.engine, "again", "tool said " + key));
  VOK_MUST(s.set_title(f.engine, "title " + key));

  std::string everything = json::dump(f.stored(s));
  for (const auto& row : f.rows(s)) everything += json::dump(row);
  EXPECT_EQ(everything.find("sk-ant-api03"), std::string::npos) << everything;
  EXPECT_NE(everything.find("steer [redacted]"), std::string::npos);
  EXPECT_NE(everything.find("goal [redacted]"), std::string::npos);
  EXPECT_EQ(f.stored_record(s).title, "title [redacted]");

  // Gists are made from the scrubbed turns.
  Session folded = s;
  (void)folded.slide(0, 8);
  for (const auto& gist : folded.record.gists) EXPECT_EQ(gist.find("sk-ant"), std::string::npos);
}

}  // namespace
}  // namespace vok_runtime::session
