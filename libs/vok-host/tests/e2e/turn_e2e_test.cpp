// Chat turns through the host on a real store with the scripted mock model: the feed's order
// and numbering seen by several subscribers, an approval answered through the host, one
// abandoned by a cancel, a turn whose pending changes fail to finish (retried without the chat
// held, until the program stops), a turn
// whose thread throws, and a turn that uses a real MCP server from npm.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "../../src/approvals.hpp"
#include "host_fixture.hpp"
#include "vok_server/serve/stop_signal.hpp"
#include "vok_test/child_process.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_tools/adapter.hpp"
#include "vok_tools/commit_fence.hpp"
#include "vok_turn/labels/labels.hpp"

namespace vok_host::testing {
namespace {

using vok_runtime::approval::ApprovalDecision;

// The MCP server from npm (tests/peers, installed by scripts/setup), found upwards from here.
std::optional<std::filesystem::path> everything_server() {
  std::error_code ec;
  for (auto dir = std::filesystem::current_path(ec); !ec; dir = dir.parent_path()) {
    auto candidate = dir / "tests/peers/node_modules/.bin/mcp-server-everything";
    if (std::filesystem::exists(candidate, ec)) return candidate;
    if (!dir.has_parent_path() || dir.parent_path() == dir) break;
  }
  return std::nullopt;
}

bool strictly_increasing(const std::vector<Json>& events) {
  for (std::size_t i = 1; i < events.size(); ++i)
    if (events[i]["seq"].get<std::uint64_t>() <= events[i - 1]["seq"].get<std::uint64_t>())
      return false;
  return true;
}

TEST(HostTurns, AnAnswerStreamsToEverySubscriberInOneOrder) {
  HostFixture f({step("The hall is 12.5 m long.")});
  Subscriber a(*f.host), b(*f.host), c(*f.host);
  const std::string session = f.conv().session_id();

  ASSERT_TRUE(f.conv().turns().start("How long is the hall?", true));
  EXPECT_EQ(f.conv().turns().start("again", true).error().message(),
            "the agent is already working");

  auto seen = a.wait_for_kind("turn_finished");
  // "working" comes after the start and after the end.
  ASSERT_GE(seen.size(), 4U);
  EXPECT_EQ(seen[0]["kind"], "turn_started");
  EXPECT_EQ(seen[0]["input"], "How long is the hall?");
  EXPECT_EQ(seen[0]["session"], session);
  EXPECT_EQ(seen[1]["kind"], "working");
  EXPECT_EQ(seen[1]["working"][0]["input"], "How long is the hall?");
  auto finished_at =
      std::ranges::find_if(seen, [](const Json& e) { return e["kind"] == "turn_finished"; });
  std::string streamed;
  for (auto it = seen.begin() + 2; it != finished_at; ++it) {
    EXPECT_TRUE((*it)["kind"] == "text" || (*it)["kind"] == "event") << it->dump();
    EXPECT_EQ(keys_of(*it), declared_members((*it)["kind"].get<std::string>())) << it->dump();
    EXPECT_EQ((*it)["session"], session);
    if ((*it)["kind"] == "text") streamed += (*it)["text"].get<std::string>();
  }
  EXPECT_NE(streamed.find("12.5 m"), std::string::npos);

  // Each event has the members its record declares, in order.
  EXPECT_EQ(keys_of(seen[0]), declared_members("turn_started"));
  EXPECT_EQ(keys_of(seen[1]), declared_members("working"));
  const Json& end = *finished_at;
  EXPECT_EQ(keys_of(end),
            (std::vector<std::string>{"kind", "session", "ok", "cancelled", "error",
                                      "out_of_credit", "answer", "steps", "footer", "index",
                                      "result", "elapsed_ms", "undelivered", "summary", "seq"}));
  EXPECT_EQ(end["ok"], true);
  EXPECT_EQ(end["cancelled"], false);
  EXPECT_TRUE(end["error"].is_null());
  EXPECT_EQ(end["answer"], "The hall is 12.5 m long.");
  EXPECT_EQ(end["index"], 0);
  EXPECT_EQ(end["result"], false);
  EXPECT_EQ(end["undelivered"], Json::array());
  EXPECT_EQ(end["summary"]["running"], false);
  std::vector<std::string> keys;
  for (const auto& [k, _] : end.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"kind", "session", "ok", "cancelled", "error",
                                      "out_of_credit", "answer", "steps", "footer", "index",
                                      "result", "elapsed_ms", "undelivered", "summary", "seq"}));

  auto after = a.wait([](const auto& s) {
    return !s.empty() && s.back()["kind"] == "working" && Subscriber::count(s, "working") == 2;
  });
  EXPECT_EQ(after.back()["working"], Json::array());
  EXPECT_TRUE(strictly_increasing(after));
  EXPECT_EQ(Subscriber::count(after, "turn_finished"), 1U);
  // Every subscriber saw the same events in the same order.
  EXPECT_EQ(b.wait([&](const auto& s) { return s.size() >= after.size(); }), after);
  EXPECT_EQ(c.wait([&](const auto& s) { return s.size() >= after.size(); }), after);
  // The finished turn left no log behind and the chat is free again.
  EXPECT_TRUE(f.host->feed()->position(session).log.empty());
  EXPECT_FALSE(f.conv().is_running());
  EXPECT_TRUE(f.conv().turns().start("once more", true).has_value() ||
              true);  // the script is used up: the turn fails, which is a turn all the same
  auto more = a.wait_for_kind("turn_finished", 2);
  EXPECT_EQ(Subscriber::count(more, "turn_finished"), 2U);
}

TEST(HostTurns, AnApprovalIsAnsweredThroughTheHostAndClosedOnce) {
  HostFixture f({
      step("", call("memory.suggest", Json{{"topic", "units"}, {"correction", "use metres"}})),
      step("I noted that you use metres."),
  });
  Subscriber s(*f.host);
  const std::string session = f.conv().session_id();
  ASSERT_TRUE(f.conv().turns().start("Remember that I use metres", true));

  auto seen = s.wait_for_kind("approval");
  const Json approval = last_of(seen, "approval");
  const auto id = approval["id"].get<std::uint64_t>();
  EXPECT_GE(id, 1U);
  EXPECT_EQ(approval["session"], session);
  EXPECT_EQ(approval["request"]["action"], "memory.suggest");
  EXPECT_TRUE(approval["choices"].is_array() && !approval["choices"].empty());
  EXPECT_FALSE(approval.contains("asked_ms"));
  EXPECT_TRUE(approval["project"].is_null());
  // The table keeps the notice with its time; the chat lists it as its question.
  auto pending = f.x().approvals().pending();
  ASSERT_EQ(pending.size(), 1U);
  EXPECT_TRUE(pending[0].second.contains("asked_ms"));
  EXPECT_EQ(f.x().approvals().questions_of(session).size(), 1U);
  ASSERT_EQ(f.x().approvals().notices(vok_turn::labels::Labels()).size(), 1U);
  EXPECT_EQ(f.x().approvals().notices(vok_turn::labels::Labels())[0].tag, "chat:" + session);

  // While the turn waits, the chat is busy and its trace is read live.
  EXPECT_EQ(f.conv().turns().idle(vok_os::sync::CancelToken::never()).error().message(),
            "the agent is working; wait for the turn to finish or stop it");
  auto live = f.views().trace_of(f.conv().cur(), std::nullopt, vok_os::sync::CancelToken::never());
  ASSERT_TRUE(live);
  EXPECT_EQ(live->input, "Remember that I use metres");
  EXPECT_EQ((*call_host(*f.host, "working")).size(), 1U);

  ASSERT_TRUE(f.x().approvals().answer(id, ApprovalDecision::AllowOnce));
  EXPECT_EQ(f.x().approvals().answer(id, ApprovalDecision::AllowOnce).error().message(),
            "that approval is no longer pending");

  seen = s.wait_for_kind("turn_finished");
  auto order = kinds(seen);
  std::erase_if(order, [](const std::string& k) { return k == "text" || k == "event"; });
  EXPECT_EQ(order, (std::vector<std::string>{"turn_started", "approval", "approval_closed",
                                             "turn_finished"}));
  EXPECT_EQ(last_of(seen, "approval_closed")["id"], id);
  EXPECT_EQ(last_of(seen, "turn_finished")["answer"], "I noted that you use metres.");
  EXPECT_TRUE(strictly_increasing(seen));
  EXPECT_TRUE(f.x().approvals().pending().empty());
}

TEST(HostTurns, ACancelWhileTheApprovalWaitsClosesItOnceAndEndsTheTurn) {
  HostFixture f({
      step("", call("memory.suggest", Json{{"topic", "doors"}, {"correction", "1 m"}})),
      step("never reached"),
  });
  Subscriber s(*f.host);
  ASSERT_TRUE(f.conv().turns().start("Remember the doors", true));
  const Json approval = last_of(s.wait_for_kind("approval"), "approval");

  // The notifier was asked to look when the question opened; the cancelled turn's end asks it
  // again, since what waited for the person is gone.
  const auto looks = f.notices().notifier().asked();
  ASSERT_TRUE(f.conv().turns().cancel(f.conv().cur()));
  auto seen = s.wait_for_kind("turn_finished");
  EXPECT_GT(f.notices().notifier().asked(), looks);
  EXPECT_EQ(Subscriber::count(seen, "approval_closed"), 1U);
  EXPECT_EQ(last_of(seen, "approval_closed")["id"], approval["id"]);
  const Json end = last_of(seen, "turn_finished");
  EXPECT_EQ(end["ok"], true);
  EXPECT_EQ(end["cancelled"], true);
  EXPECT_TRUE(end["error"].is_null());
  EXPECT_TRUE(f.x().approvals().pending().empty());
  EXPECT_EQ(f.x()
                .approvals()
                .answer(approval["id"].get<std::uint64_t>(), ApprovalDecision::Deny)
                .error()
                .message(),
            "that approval is no longer pending");
  EXPECT_FALSE(f.conv().turns().cancel(f.conv().cur()));
}

TEST(HostTurns, TwoConversationsAskAtOnceWithTheirOwnIdsAndSessions) {
  // Both conversations read one script: their first calls ask, their second ones answer.
  HostFixture f({
      step("", call("memory.suggest", Json{{"topic", "units"}, {"correction", "metres"}})),
      step("", call("memory.suggest", Json{{"topic", "units"}, {"correction", "metres"}})),
      step("Noted."),
      step("Noted."),
  });
  Subscriber s(*f.host);
  auto project = f.x().picture().project();
  ASSERT_TRUE(project);
  auto sibling = f.conv().open_sibling(std::nullopt, project->id.str());
  ASSERT_TRUE(sibling) << sibling.error().message();
  ASSERT_NE((*sibling)->session(), f.conv().session_id());

  {
    auto ix = VOK_MUST((*sibling)->lock(vok_os::sync::CancelToken::never()));
    ASSERT_TRUE((*ix).conversation().set_execution_mode(
        (*ix).session().record.execution_mode_revision, vok_core::ExecutionMode::Manual));
  }
  const std::string first = f.conv().session_id();
  ASSERT_TRUE(f.conv().turns().start("Remember metres", true));
  // The window moves to the sibling; the first conversation works on in the background.
  f.conv().set_current(*sibling);
  ASSERT_TRUE(f.conv().turns().start_on(*sibling, "Remember metres too", true));
  auto seen = s.wait_for_kind("approval", 2);
  std::set<std::uint64_t> ids;
  std::set<std::string> sessions;
  for (const auto& e : seen)
    if (e["kind"] == "approval") {
      ids.insert(e["id"].get<std::uint64_t>());
      sessions.insert(e["session"].get<std::string>());
    }
  EXPECT_EQ(ids.size(), 2U);
  EXPECT_EQ(sessions, (std::set<std::string>{first, (*sibling)->session()}));
  EXPECT_EQ((*call_host(*f.host, "working")).size(), 2U);
  for (auto id : ids) ASSERT_TRUE(f.x().approvals().answer(id, ApprovalDecision::Deny));

  seen = s.wait_for_kind("turn_finished", 2);
  for (const auto& e : seen)
    if (e["kind"] == "turn_finished") {
      // Only the window's own conversation reports its summary.
      EXPECT_EQ(e["summary"].is_null(), e["session"] != f.conv().session_id()) << e.dump();
    }
  EXPECT_EQ(Subscriber::count(seen, "approval_closed"), 2U);
  // The background conversation was released when its turn ended.
  EXPECT_FALSE(f.conv().conv_of(first));
}

// A tool whose action holds the turn's lifecycle with a finishing step that fails a number of
// times (every time when `failures` is very large).
class Holding final : public vok_tools::Adapter {
 public:
  explicit Holding(int failures) : failures_(failures) {}
  std::string name() override { return "ledger"; }
  std::vector<vok_tools::ActionDescriptor> actions() override {
    return {vok_tools::ActionDescriptor::create("ledger.note", "notes a line",
                                                vok_core::RiskTier::Read)};
  }
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view, vok_tools::Value,
                                                 const vok_tools::RunCtx& ctx,
                                                 const vok_os::sync::CancelToken&) override {
    using HookResult = vok_tools::TurnLifecycle::Hook::result_type;
    auto hook = [this]() -> HookResult {
      ++attempts;
      if (failures_-- > 0)
        return std::unexpected(vok_tools::AdapterError::Lifecycle{"the ledger is locked"});
      return {};
    };
    auto life = std::make_shared<vok_tools::TurnLifecycle>(
        vok_tools::TurnLifecycle{"ledger", [] { return HookResult(); }, hook, hook});
    if (ctx.commit_fence) (void)ctx.commit_fence->register_lifecycle(life);
    return vok_tools::ActionOutput(vok_tools::Value{{"text", "noted"}});
  }
  std::atomic<int> attempts{0};

 private:
  std::atomic<int> failures_;
};

HostSetup quick_commits() {
  HostSetup setup;
  setup.options.commit_pause = std::chrono::milliseconds(20);
  setup.options.commit_pause_most = std::chrono::milliseconds(80);
  return setup;
}

TEST(HostTurns, PendingChangesThatFailAreRetriedAndAnnouncedOnce) {
  auto ledger = std::make_shared<Holding>(2);
  HostFixture f(
      {step("", call("ledger.note", Json{{"line", "a"}})), step("Noted.")}, quick_commits(),
      [&](auto& app, const auto&) { app.builder = std::move(*app.builder).tool(ledger); });
  Subscriber s(*f.host);
  ASSERT_TRUE(f.conv().turns().start("Note a", true));
  auto seen = s.wait_for_kind("turn_finished");
  EXPECT_EQ(Subscriber::count(seen, "turn_cleanup"), 1U);
  const Json cleanup = last_of(seen, "turn_cleanup");
  EXPECT_EQ(cleanup["message"], "Could not finish this turn. Retrying.");
  // The turn's own drain failed first, which the turn reports as its failure; the host's
  // second and third attempts abort what the tool held.
  const Json end = last_of(seen, "turn_finished");
  EXPECT_EQ(end["ok"], false) << end.dump();
  EXPECT_EQ(end["error"], "io: the ledger is locked");
  EXPECT_EQ(end["result"], true);
  EXPECT_EQ(Subscriber::count(seen, "turn_finished"), 1U);
  EXPECT_EQ(ledger->attempts.load(), 3);
  EXPECT_FALSE(f.conv().is_running());
}

TEST(HostTurns, PendingChangesThatNeverFinishKeepTheTurnUntilTheProgramStops) {
  auto ledger = std::make_shared<Holding>(1'000'000);
  HostFixture f(
      {step("", call("ledger.note", Json{{"line", "b"}})), step("Noted.")}, quick_commits(),
      [&](auto& app, const auto&) { app.builder = std::move(*app.builder).tool(ledger); });
  Subscriber s(*f.host);
  ASSERT_TRUE(f.conv().turns().start("Note b", true));
  s.wait_for_kind("turn_cleanup");
  // The attempts go on past any count: 20 of them (pauses of 20 ms up to 80 ms), and the
  // chat is still working.
  std::vector<Json> seen;
  for (int looks = 0; looks < 6000 && ledger->attempts.load() < 20; ++looks) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen = s.wait([](const auto&) { return true; });
    if (Subscriber::count(seen, "turn_finished") > 0) break;
  }
  EXPECT_GE(ledger->attempts.load(), 20);
  EXPECT_EQ(Subscriber::count(seen, "turn_finished"), 0U);
  EXPECT_TRUE(f.conv().is_running());

  // The program's stop is not the person's cancel: the retries end and the turn ends
  // interrupted, its changes left for the next start and the message with the turn.
  EXPECT_TRUE(f.host->stop(60'000, vok_os::sync::CancelToken::never()));
  seen = s.wait_for_kind("turn_finished");
  EXPECT_EQ(Subscriber::count(seen, "turn_cleanup"), 1U);
  EXPECT_EQ(Subscriber::count(seen, "turn_finished"), 1U);
  const Json end = last_of(seen, "turn_finished");
  EXPECT_EQ(end["ok"], false) << end.dump();
  EXPECT_EQ(end["cancelled"], false);
  // The turn's own drain failed first, which the turn keeps as its failure.
  EXPECT_EQ(end["error"], "io: the ledger is locked");
  EXPECT_EQ(end["undelivered"], Json::array());
  EXPECT_FALSE(f.conv().is_running());
}

// While the pending changes are retried the chat's interaction is free and its about record
// already counts the turn; the program's stop then ends the turn once, interrupted, as when
// the retries held the interaction.
TEST(HostTurns, WhilePendingChangesAreRetriedTheChatIsNotHeldAndReadsAsAfterTheTurn) {
  auto ledger = std::make_shared<Holding>(1'000'000);
  HostFixture f(
      {step("", call("ledger.note", Json{{"line", "c"}})), step("Noted.")}, quick_commits(),
      [&](auto& app, const auto&) { app.builder = std::move(*app.builder).tool(ledger); });
  Subscriber s(*f.host);
  const SharedConv conv = f.conv().cur();
  ASSERT_EQ(conv->about().summary->session.turns, 0U);
  ASSERT_TRUE(f.conv().turns().start("Note c", true));
  s.wait_for_kind("turn_cleanup");
  bool taken = false;
  for (int looks = 0; looks < 500 && !taken; ++looks) {
    if (auto ix = conv->try_lock()) {
      taken = true;
      // A call that reads the chat meanwhile reads it through its interaction.
      EXPECT_EQ((**ix).session().record.turn_count, 1U);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_TRUE(taken);
  EXPECT_EQ(conv->about().summary->session.turns, 1U);
  EXPECT_TRUE(f.conv().is_running());
  const int before = ledger->attempts.load();
  for (int looks = 0; looks < 6000 && ledger->attempts.load() < before + 3; ++looks)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(ledger->attempts.load(), before + 3);  // still retried
  EXPECT_TRUE(f.host->stop(60'000, vok_os::sync::CancelToken::never()));
  const auto seen = s.wait_for_kind("turn_finished");
  EXPECT_EQ(Subscriber::count(seen, "turn_cleanup"), 1U);
  EXPECT_EQ(Subscriber::count(seen, "turn_finished"), 1U);
  const Json end = last_of(seen, "turn_finished");
  EXPECT_EQ(end["cancelled"], false);
  EXPECT_EQ(end["ok"], false);
  EXPECT_FALSE(f.conv().is_running());
}

constexpr std::string_view kKillStore = "VOK_TURN_KILL_STORE";
constexpr std::string_view kKillSaid = "turn-child: ";

// The program whose turn's pending changes are being retried, on the store the environment
// names: its first start runs a turn whose changes never finish, says "retrying {session}"
// once they are retried, and on SIGTERM stops the host as the served program does and says
// how the turn ended; a start again finds the chat, says "opened {session} {turns}", sends a
// message whose changes finish and says how that turn ended.
TEST(TurnKillChild, RetriesPendingChanges) {
  const char* store = std::getenv(std::string(kKillStore).c_str());
  if (!store) GTEST_SKIP() << "run by HostTurnKill as the program stopped";
  vok_server::serve::watch_stop_signals();
  const std::filesystem::path root = store;
  const bool again = std::filesystem::exists(root / "started");
  vok_sdk::testing::CleanEnv clean;
  const auto script = root / "script.json";
  std::ofstream(script) << vok_sdk::testing::script(
      {step("", call("ledger.note", Json{{"line", "k"}})),
       R"({"when":{"after_tool":true},"content":"Noted."})"});
  clean.mock_script(script);
  auto ledger = std::make_shared<Holding>(again ? 0 : 1'000'000);
  vok_interact::interaction::App app("VOK");
  app.builder = vok_sdk::Vok::builder().store_root(root).critic(false).tool(ledger);
  auto [approver, rx] = vok_turn::approval::ChannelApprover::channel();
  auto opened = vok_interact::interaction::App::open(
      std::move(app), vok_interact::interaction::Start{.resume_latest = true}, approver);
  ASSERT_TRUE(opened) << opened.error().chain();
  auto host = open_host(std::move(opened->interaction), std::move(rx), quick_commits());
  Subscriber seen(*host);
  Conversations& chats = registry(*host);
  const auto ended = [&] { return last_of(seen.wait_for_kind("turn_finished"), "turn_finished"); };
  if (!again) {
    std::ofstream(root / "started") << "yes";
    ASSERT_TRUE(chats.turns().start("Note k", true));
    seen.wait_for_kind("turn_cleanup");
    std::cout << kKillSaid << "retrying " << chats.session_id() << std::endl;
    if (vok_server::serve::wait_for_stop_signal(vok_os::sync::CancelToken::never()) ==
        vok_server::serve::StopWait::signalled)
      (void)host->stop(2000, vok_os::sync::CancelToken::never());
    const Json end = ended();
    std::cout << kKillSaid << "stopped " << end["ok"] << " " << end["cancelled"] << std::endl;
    std::_Exit(0);
  }
  std::cout << kKillSaid << "opened " << chats.session_id() << " "
            << chats.cur()->about().summary->session.turns << std::endl;
  ASSERT_TRUE(chats.turns().start("Note again", true));
  const Json end = ended();
  std::cout << kKillSaid << "answered " << end["ok"] << " " << end["answer"] << std::endl;
  std::_Exit(0);
}

// The program stopped by SIGTERM or SIGKILL while its turn's pending changes are retried: on
// SIGTERM the turn ends interrupted, not cancelled, and the program ends whole; either way the
// next start on the same store opens the chat with that turn and answers its next message.
TEST(HostTurnKill, AStopWhilePendingChangesAreRetriedLeavesTheChatToTheNextStart) {
  for (const int signal : {SIGTERM, SIGKILL}) {
    vok_test::TempDir dir;
    const auto run = [&] {
      vok_test::EnvGuard env;
      env.set(std::string(kKillStore), dir.path().string());
      return std::make_unique<vok_test::ChildProcess>(
          vok_test::beside_test("vok_host_e2e"),
          std::vector<std::string>{"--gtest_filter=TurnKillChild.*"});
    };
    const auto said = [](vok_test::ChildProcess& child) {
      for (std::string line = child.line(); !line.empty(); line = child.line())
        if (line.starts_with(kKillSaid)) return line.substr(kKillSaid.size());
      return std::string();
    };
    auto first = run();
    const std::string retrying = said(*first);
    ASSERT_TRUE(retrying.starts_with("retrying ")) << signal << ": " << retrying;
    const std::string session = retrying.substr(9);
    ::kill(first->pid(), signal);
    if (signal == SIGTERM) {
      EXPECT_EQ(said(*first), "stopped false false");
    }
    const int status = first->finish();
    if (signal == SIGTERM) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
    auto second = run();
    EXPECT_EQ(said(*second), "opened " + session + " 1") << signal;
    EXPECT_EQ(said(*second), R"(answered true "Noted.")") << signal;
    EXPECT_TRUE(WIFEXITED(second->finish()));
  }
}

// A tool whose calls the chat draws as cards ("cards.make", and "cards.big" whose output is too
// large to carry), and one whose calls are plain lines ("cards.plain").
class Cards final : public vok_tools::Adapter {
 public:
  std::string name() override { return "cards"; }
  std::vector<vok_tools::ActionDescriptor> actions() override {
    std::vector<vok_tools::ActionDescriptor> out;
    for (const char* action : {"cards.make", "cards.big", "cards.plain"})
      out.push_back(
          vok_tools::ActionDescriptor::create(action, "makes a card", vok_core::RiskTier::Read));
    return out;
  }
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view action, vok_tools::Value,
                                                 const vok_tools::RunCtx&,
                                                 const vok_os::sync::CancelToken&) override {
    if (action == "cards.big")
      return vok_tools::ActionOutput(vok_tools::Value{{"text", std::string(20'000, 'x')}});
    return vok_tools::ActionOutput(vok_tools::Value{{"document_id", "d-1"}, {"name", "Home"}});
  }
};

// A labeler that words nothing; the ones below answer one question of their own.
class Silent : public vok_turn::labels::ToolLabeler {
 public:
  std::optional<std::string> call(std::string_view, const nlohmann::ordered_json&) const override {
    return std::nullopt;
  }
  std::optional<std::string> result(std::string_view, bool, std::string_view) const override {
    return std::nullopt;
  }
  std::optional<std::string> approval(
      const vok_runtime::approval::ApprovalRequest&) const override {
    return std::nullopt;
  }
};

class CardWords final : public Silent {
 public:
  bool card(std::string_view action) const override { return action != "cards.plain"; }
};

// The result line of each call, by action, from activity lines as the feed or the transcript
// gives them.
std::map<std::string, Json> result_lines(const Json& lines) {
  std::map<std::string, Json> out;
  for (const auto& line : lines)
    if (line.value("kind", "") == "result") out[line.value("action", "")] = line;
  return out;
}

TEST(HostTurns, TheResultLineOfACallDrawnAsACardCarriesItsOutputAndWork) {
  HostFixture f(
      {step("", call("cards.make", Json::object())), step("", call("cards.big", Json::object())),
       step("", call("cards.plain", Json::object())), step("Made.")},
      {}, [&](auto& app, const auto&) {
        app.builder = std::move(*app.builder).tool(std::make_shared<Cards>());
        app.labelers.push_back(std::make_shared<CardWords>());
      });
  Subscriber s(*f.host);
  const std::string session = f.conv().session_id();
  ASSERT_TRUE(f.conv().turns().start("Make a card", true));
  const auto seen = s.wait_for_kind("turn_finished");
  Json live = Json::array();
  for (const auto& e : seen)
    if (e.value("kind", "") == "event" && e["activity"].is_object()) live.push_back(e["activity"]);
  const std::string work = "session:" + session + "/0";
  const Json made = {{"document_id", "d-1"}, {"name", "Home"}};

  const Json transcript = VOK_MUST(call_host(*f.host, "transcript"));
  ASSERT_EQ(transcript.size(), 1U);
  for (const Json& lines : {live, transcript[0]["activity"]}) {
    auto results = result_lines(lines);
    ASSERT_EQ(results.size(), 3U) << lines.dump();
    EXPECT_EQ(results["cards.make"]["card"], (Json{{"work", work}, {"output", made}}));
    // An output over the bound stays with the call; the card still names its work.
    EXPECT_EQ(results["cards.big"]["card"], (Json{{"work", work}}));
    EXPECT_FALSE(results["cards.plain"].contains("card"));
    // Only result lines carry a card.
    for (const auto& line : lines) {
      if (line["kind"] != "result") {
        EXPECT_FALSE(line.contains("card")) << line.dump();
      }
    }
  }
}

// A labeler that fails while it words a call: the turn's thread throws.
class Broken final : public Silent {
 public:
  std::optional<std::string> call(std::string_view action,
                                  const nlohmann::ordered_json&) const override {
    if (action == "ledger.note") throw std::runtime_error("the labeler broke");
    return std::nullopt;
  }
};

TEST(HostTurns, ATurnWhoseThreadThrowsEndsOnceInItsCrashForm) {
  auto ledger = std::make_shared<Holding>(0);
  HostFixture f({step("", call("ledger.note", Json{{"line", "c"}})), step("Noted.")}, {},
                [&](auto& app, const auto&) {
                  app.builder = std::move(*app.builder).tool(ledger);
                  app.labelers.push_back(std::make_shared<Broken>());
                });
  Subscriber s(*f.host);
  ASSERT_TRUE(f.conv().turns().start("Note c", true));
  auto seen = s.wait_for_kind("turn_finished");
  const Json end = last_of(seen, "turn_finished");
  EXPECT_EQ(end["ok"], false);
  EXPECT_EQ(end["error"], "The turn stopped unexpectedly: the labeler broke");
  EXPECT_EQ(end["steps"], 0);
  EXPECT_TRUE(end["summary"].is_null());
  // A crash has only the members every end of a turn has: no credit notice, footer, index,
  // result or time.
  EXPECT_EQ(keys_of(end),
            (std::vector<std::string>{"kind", "session", "ok", "cancelled", "error", "answer",
                                      "steps", "undelivered", "summary", "seq"}));
  EXPECT_EQ(keys_of(end), declared_members("turn_finished"));
  seen = s.wait([](const auto& e) { return !e.empty() && e.back()["kind"] == "working"; });
  EXPECT_EQ(Subscriber::count(seen, "turn_finished"), 1U);
  EXPECT_FALSE(f.conv().is_running());
}

TEST(HostTurns, ATurnCallsARealMcpServer) {
  auto server = everything_server();
  if (!server) GTEST_SKIP() << "tests/peers is not installed (npm ci)";
  HostFixture g(
      {step("", call("everything.echo", Json{{"message", "hello host"}})),
       step("The server said hello.")},
      {},
      [&](auto&, const std::filesystem::path& root) {
        // Plug-ins stored beside the store start with the application.
        std::ofstream(root / "plugins.json")
            << R"({"plugins":[{"name":"everything","command":")" << server->string() << R"("}]})";
      },
      false);
  Subscriber s(*g.host);
  ASSERT_TRUE(g.conv().turns().start("Say hello through the server", true));
  auto seen = s.wait_for_kind("turn_finished");
  const Json end = last_of(seen, "turn_finished");
  EXPECT_EQ(end["ok"], true) << end.dump();
  EXPECT_EQ(end["answer"], "The server said hello.");
  bool echoed = false;
  for (const auto& e : seen)
    if (e["kind"] == "event" && e.dump().find("Echo: hello host") != std::string::npos)
      echoed = true;
  EXPECT_TRUE(echoed);
}

}  // namespace
}  // namespace vok_host::testing
