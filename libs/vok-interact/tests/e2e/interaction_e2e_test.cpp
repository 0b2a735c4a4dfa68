// A conversation held through App and Interaction the way the window will hold one, with the
// scripted mock model of the environment (VOK_PROVIDER=mock, VOK_MOCK_SCRIPT): an answer, a
// change approved through the channel approver while a steering message arrives, one denied,
// one cancelled while its approval waits, slash commands, a mode switch by the window and by
// the agent, a model switch that fails and leaves the model as it was, and the store reopened
// by a second App that finds the conversation and its traces.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "../../../vok-model/tests/fake_key_source.hpp"
#include "../../../vok-sdk/tests/sdk_fixtures.hpp"
#include "vok_core/action.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/project.hpp"
#include "vok_interact/command/command.hpp"
#include "vok_interact/interaction/app.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_interact/interaction/listings.hpp"
#include "vok_interact/interaction/siblings.hpp"
#include "vok_interact/interaction/summary.hpp"
#include "vok_interact/interaction/turn.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/router/router.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_store/store.hpp"
#include "vok_turn/activity/activity.hpp"
#include "vok_turn/approval/channel.hpp"
#include "vok_turn/approval/choice.hpp"
#include "vok_turn/inspect/usage_view.hpp"
#include "vok_turn/labels/labels.hpp"
#include "vok_turn/report/report.hpp"
#include "vok_turn/trace/record.hpp"
#include "vok_turn/trace/trace.hpp"

namespace vok_interact::interaction {
namespace {

namespace json = vok_core::json;
using vok_runtime::approval::ApprovalDecision;
using vok_runtime::events::HarnessEvent;
using vok_sdk::testing::call;
using vok_sdk::testing::Named;
using vok_sdk::testing::step;
using vok_turn::approval::ApprovalReceiver;
using vok_turn::approval::ChannelApprover;
using vok_turn::approval::PendingApproval;

// The person at the page: takes each approval off the channel and does what the test says.
class Person {
 public:
  using Act = std::function<void(PendingApproval)>;
  explicit Person(ApprovalReceiver rx) : rx_(std::move(rx)) {
    thread_ = std::jthread([this](std::stop_token) {
      while (true) {
        auto pending = rx_.recv(stop_);
        if (!pending) return;
        titles.push_back(vok_turn::approval::approval_title(pending->request));
        Act act;
        {
          std::lock_guard lock(mutex_);
          act = acts_.empty() ? Act{} : acts_.front();
          if (!acts_.empty()) acts_.erase(acts_.begin());
        }
        if (act) act(std::move(*pending));  // no act: dropped unanswered, which denies
      }
    });
  }
  ~Person() { stop_.cancel(); }
  void then(Act act) {
    std::lock_guard lock(mutex_);
    acts_.push_back(std::move(act));
  }
  std::vector<std::string> titles;  // read after the turn that asked

 private:
  ApprovalReceiver rx_;
  vok_os::sync::CancelToken stop_;
  std::mutex mutex_;
  std::vector<Act> acts_;
  std::jthread thread_;
};

Person::Act answer(ApprovalDecision d) {
  return [d](PendingApproval p) { std::move(p).answer(d); };
}

struct Seen {
  std::string streamed;
  std::vector<std::string> tags;
  std::vector<std::string> lines;
};

OnEvent watch(Seen& seen) {
  return [&seen](const HarnessEvent& e, const std::optional<vok_turn::activity::Activity>& line) {
    seen.tags.emplace_back(e.tag());
    if (const auto* d = std::get_if<HarnessEvent::TextDelta>(&e.kind)) seen.streamed += d->text;
    if (line) seen.lines.push_back(line->label);
  };
}

bool has(const std::vector<std::string>& v, std::string_view x) {
  return std::ranges::find(v, x) != v.end();
}

std::string texts(const vok_turn::report::Report& r) {
  return *json::to_text(r);
}

App app_on(const std::filesystem::path& root) {
  App app("VOK");
  app.builder = vok_sdk::Vok::builder().store_root(root).critic(false).tool(
      Named::of("journal", {"write"}, vok_core::RiskTier::Mutate));
  app.help = "Talk to your agents.";
  return app;
}

TEST(InteractionE2E, AConversationOfSeveralTurnsThroughTheWindow) {
  vok_sdk::testing::CleanEnv clean;
  vok_test::TempDir root;
  const auto script_file = root.path() / "script.json";
  std::ofstream(script_file) << vok_sdk::testing::script({
      // 1: an answer
      step("The hall is 12.5 m long."),
      // 2: a change, approved while a steering message arrives
      step("", call("journal.write", json::Value{{"text", "hall: 12.5 m"}})),
      step("Written to the journal."),
      // 3: a change, denied
      step("", call("journal.write", json::Value{{"text", "width: 4 m"}})),
      step("I left the journal as it was."),
      // 4: a change cancelled while its approval waits
      step("", call("journal.write", json::Value{{"text", "door: 1 m"}})),
      // 5: the agent switches the chat to plan mode, as the person asked
      step("", call("mode.set", json::Value{{"mode", "plan"}})),
      step("Plan mode from your next message."),
  });
  clean.mock_script(script_file);

  auto [approver, rx] = ChannelApprover::channel();
  Person person(std::move(rx));
  auto opened = VOK_MUST(App::open(app_on(root.path()), Start{}, approver));
  Interaction& ix = opened.interaction;
  EXPECT_FALSE(opened.resumed);
  EXPECT_EQ(ix.project().name, "vok");
  const std::string session_id = ix.session().record.id.str();
  // A new conversation runs in auto mode; in manual mode every change asks the person.
  ASSERT_TRUE(ix.conversation().set_execution_mode(ix.session().record.execution_mode_revision,
                                                   vok_core::ExecutionMode::Manual));

  // 1: an answer, streamed, with its footer and its trace stored under index 0.
  {
    Seen seen;
    TurnControl control;
    const TurnEnd end = ix.run_turn("How long is the hall?", watch(seen), control);
    ASSERT_TRUE(end.answered()) << *end.error_line();
    EXPECT_EQ(end.answered()->answer, "The hall is 12.5 m long.");
    EXPECT_NE(seen.streamed.find("12.5 m"), std::string::npos);
    EXPECT_FALSE(end.footer.empty());
    EXPECT_EQ(end.trace_index, 0U);
    EXPECT_FALSE(end.error_line());
    ASSERT_TRUE(load_trace(*ix.vok().engine(), session_id, 0));
  }

  // 2: approved through the channel; a message the person sends meanwhile steers the turn.
  TurnControl steered;
  person.then([&](PendingApproval p) {
    steered.steering.push("use metres");
    std::move(p).answer(ApprovalDecision::AllowOnce);
  });
  {
    Seen seen;
    const TurnEnd end = ix.run_turn("Note the length", watch(seen), steered);

    ASSERT_TRUE(end.answered()) << *end.error_line();
    EXPECT_EQ(end.answered()->answer, "Written to the journal.");
    EXPECT_TRUE(has(seen.lines, "allowed once"));
    EXPECT_TRUE(has(seen.tags, "steered") || has(end.undelivered, "use metres"));
    EXPECT_EQ(end.trace_index, 1U);
  }

  // 3: denied.
  person.then(answer(ApprovalDecision::Deny));
  {
    Seen seen;
    TurnControl control;
    const TurnEnd end = ix.run_turn("Note the width", watch(seen), control);
    ASSERT_TRUE(end.answered());
    EXPECT_TRUE(has(seen.lines, "denied"));
    EXPECT_EQ(end.answered()->answer, "I left the journal as it was.");
  }

  // 4: the person stops the turn while its approval waits; the request is withdrawn.
  TurnControl stopping;
  std::atomic<bool> withdrawn{false};
  person.then([&](PendingApproval p) {
    stopping.cancel.cancel();
    withdrawn = p.closed(vok_os::sync::CancelToken::never());
    std::move(p).answer(ApprovalDecision::AllowAlways);  // too late: without effect
  });
  {
    Seen seen;
    const TurnEnd end = ix.run_turn("Note the door", watch(seen), stopping);
    ASSERT_TRUE(end.answered()) << *end.error_line();
    EXPECT_TRUE(end.answered()->cancelled);
    EXPECT_TRUE(end.footer.empty());
    EXPECT_TRUE(withdrawn.load());
    EXPECT_EQ(end.trace_index, 3U);  // a cancelled turn is recorded, and so is its trace
    EXPECT_TRUE(ix.gate()->grants().empty());
  }
  EXPECT_EQ(person.titles.size(), 3U);
  EXPECT_EQ(person.titles.front(), "VOK wants to:");

  // Slash commands.
  const auto help = ix.execute("  /help");
  EXPECT_NE(texts(help.report).find("Talk to your agents."), std::string::npos);
  EXPECT_NE(texts(help.report).find(R"("/rename <title>")"), std::string::npos);
  EXPECT_EQ(texts(ix.execute("/?").report), texts(help.report));
  const auto renamed = ix.execute("/rename  Hall   notes ");
  EXPECT_NE(texts(renamed.report).find("renamed to Hall notes"), std::string::npos);
  // /history filters by title words alone: a word only the messages hold finds nothing.
  const std::string by_message = texts(ix.execute("/history width").report);
  EXPECT_NE(by_message.find("No conversation title holds `width`."), std::string::npos)
      << by_message;
  EXPECT_EQ(by_message.find(R"("type":"table")"), std::string::npos) << by_message;
  const std::string by_title = texts(ix.execute("/history HALL").report);
  EXPECT_NE(by_title.find(R"("type":"table")"), std::string::npos) << by_title;
  EXPECT_NE(by_title.find("Hall notes"), std::string::npos) << by_title;
  ix.execute("/debug on");
  EXPECT_TRUE(ix.views().summary().detail);
  EXPECT_NE(texts(ix.execute("/HELP").report).find("Unknown command /HELP. /help lists commands."),
            std::string::npos);
  EXPECT_EQ(ix.execute("hello there ").effect, command::Effect::submit("hello there"));
  EXPECT_NE(texts(ix.execute("/memory").report).find("No project memories yet."),
            std::string::npos);

  // The window switches the mode; a stale revision is refused.
  const auto revision = ix.session().record.execution_mode_revision;
  ASSERT_TRUE(ix.conversation().set_execution_mode(revision, vok_core::ExecutionMode::Auto));
  EXPECT_FALSE(ix.conversation().set_execution_mode(revision, vok_core::ExecutionMode::Manual));
  EXPECT_EQ(ix.views().summary().execution_mode, vok_core::ExecutionMode::Auto);
  EXPECT_EQ(ix.views().summary().execution_mode_revision, revision + 1);

  // 5: the agent asks for plan mode; it applies from the next message.
  person.then(answer(ApprovalDecision::AllowOnce));
  {
    Seen seen;
    TurnControl control;
    const TurnEnd end = ix.run_turn("Switch to plan mode please", watch(seen), control);
    ASSERT_TRUE(end.answered()) << *end.error_line();
  }
  EXPECT_EQ(ix.views().summary().execution_mode, vok_core::ExecutionMode::Plan);

  // A model switch that fails leaves the model and the conversation's choice as they were.
  const std::string label = ix.vok().parts().router.label();
  const auto stored_model = ix.session().record.model;
  auto failed = ix.conversation().switch_model("openai:gpt-nothing");
  ASSERT_FALSE(failed);
  EXPECT_EQ(ix.vok().parts().router.label(), label);
  EXPECT_EQ(ix.session().record.model, stored_model);
  EXPECT_NE(texts(ix.execute("/model openai gpt-nothing").report).find("Could not switch model"),
            std::string::npos);

  // A sibling opened on a model fails for a project that is gone; the model chosen for it is
  // the application's current one all the same.
  const std::string current = ix.vok().parts().current->get().label();
  ASSERT_NE(current, "recorded other");
  auto sibling = ix.siblings().open_new_model(
      "side", "no-such-project", "mock:other",
      vok_runtime::router::ModelRouter(std::make_shared<vok_sdk::testing::Recorded>("[]", "other")),
      ChannelApprover::channel().first);
  EXPECT_FALSE(sibling);
  EXPECT_EQ(ix.vok().parts().current->get().label(), "recorded other");

  // The usage and the traces of this window.
  EXPECT_GE(ix.views().usage_view().turns, 4U);
  EXPECT_EQ(ix.views().turn_records().size(), 5U);
  ASSERT_TRUE(ix.views().trace(std::nullopt));
  EXPECT_EQ(ix.views().turn_record(1U)->input, "Note the length");

  // Reopened by another App: the conversation and its traces are found.
  auto [approver2, rx2] = ChannelApprover::channel();
  auto again = VOK_MUST(App::open(app_on(root.path()), Start{.session = session_id}, approver2));
  EXPECT_TRUE(again.resumed);
  Interaction& back = again.interaction;
  EXPECT_EQ(back.session().record.turn_count, 5U);
  EXPECT_EQ(back.session().record.title, "Hall notes");
  EXPECT_EQ(back.session().record.execution_mode, vok_core::ExecutionMode::Plan);
  EXPECT_FALSE(back.views().turn_record(std::nullopt));  // a fresh window keeps none in memory
  ASSERT_TRUE(back.views().turn_record(1U));
  EXPECT_EQ(back.views().turn_record(1U)->input, "Note the length");
  const auto page =
      VOK_MUST(transcript_page(*back.vok().engine(), back.labelers(), back.views().artifact_names(),
                               back.session(), std::nullopt, 30));
  ASSERT_EQ(page.size(), 5U);
  EXPECT_TRUE(page[3].cancelled);
  EXPECT_NE(texts(back.views().recap()).find("Resumed"), std::string::npos);
  const auto listed =
      VOK_MUST(list_sessions(*back.vok().engine(), back.project().id.str(), session_id));
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_TRUE(listed[0].current);
}

// A mode the agent asks for yields to one set in another window during the turn (a warning,
// nothing applied), and a window keeps the records of its newest 16 turns.
TEST(InteractionE2E, AnAskedModeYieldsToAnotherWindowAndSixteenTurnRecordsAreKept) {
  vok_sdk::testing::CleanEnv clean;
  vok_test::TempDir root;
  const auto script_file = root.path() / "script.json";
  std::string steps = "[" + step("", call("mode.set", json::Value{{"mode", "plan"}})) + "," +
                      step("Plan mode from your next message.");
  for (int i = 0; i < 16; ++i) steps += "," + step(fmt::format("answer {}", i));
  std::ofstream(script_file) << steps << "]";
  clean.mock_script(script_file);

  auto [approver, rx] = ChannelApprover::channel();
  Person person(std::move(rx));
  auto opened = VOK_MUST(App::open(app_on(root.path()), Start{}, approver));
  Interaction& ix = opened.interaction;
  const auto& engine = *ix.vok().engine();
  const std::string id = ix.session().record.id.str();
  // The person chooses to be asked first.
  ASSERT_TRUE(ix.conversation().set_execution_mode(ix.session().record.execution_mode_revision,
                                                   vok_core::ExecutionMode::Manual));
  ASSERT_EQ(ix.session().record.execution_mode, vok_core::ExecutionMode::Manual);

  // The person allows the change while another window of the chat switches it to auto.
  person.then([&](PendingApproval p) {
    auto other = VOK_MUST(vok_runtime::session::open(engine, id));
    ASSERT_TRUE(other);
    VOK_MUST(other->set_execution_mode(engine, other->record.execution_mode_revision,
                                       vok_core::ExecutionMode::Auto));
    std::move(p).answer(ApprovalDecision::AllowOnce);
  });
  {
    vok_os::log::Capture capture;
    Seen seen;
    TurnControl control;
    const TurnEnd end = ix.run_turn("Switch to plan mode please", watch(seen), control);
    ASSERT_TRUE(end.answered()) << *end.error_line();
    bool warned = false;
    for (const auto& e : capture.events())
      warned = warned || (e.target == "vok_interact::interaction" &&
                          e.message == "the mode the chat asked for was not applied");
    EXPECT_TRUE(warned);
  }
  EXPECT_EQ(ix.session().record.execution_mode, vok_core::ExecutionMode::Auto);
  const auto stored = VOK_MUST(vok_runtime::session::open(engine, id));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->record.execution_mode, vok_core::ExecutionMode::Auto);

  for (int i = 0; i < 16; ++i) {
    Seen seen;
    TurnControl control;
    const TurnEnd end = ix.run_turn(fmt::format("question {}", i), watch(seen), control);
    ASSERT_TRUE(end.answered()) << *end.error_line();
  }
  const auto& kept = ix.views().turn_records();
  ASSERT_EQ(kept.size(), 16U);
  EXPECT_EQ(kept.front().second.input, "question 0") << "the 17th turn dropped the first";
  EXPECT_EQ(kept.front().first, 1U);
  EXPECT_EQ(kept.back().second.input, "question 15");
}

// The window's wording reads the project's files: a CSV edit's card says how much the file
// grows.
TEST(InteractionE2E, TheWindowsCardOfAFarCsvEditSaysHowMuchTheFileGrows) {
  vok_sdk::testing::CleanEnv clean;
  vok_test::TempDir root;
  std::ofstream(root.path() / "script.json") << "[]";
  clean.env.set("VOK_PROVIDER", "mock")
      .set("VOK_MOCK_SCRIPT", (root.path() / "script.json").string())
      .set("VOK_MOCK_DELAY_MS", "0");
  auto opened = VOK_MUST(App::open(app_on(root.path()), Start{}, ChannelApprover::channel().first));
  Interaction& ix = opened.interaction;
  vok_test::TempDir work;
  work.write("small.csv", "a,b\n1,2\n");
  VOK_MUST(ix.projects().set_workspace(work.path().string()));
  vok_runtime::approval::ApprovalRequest request;
  request.action = "files.edit";
  request.project = ix.project().id.str();
  request.input = json::Value{{"path", "small.csv"},
                              {"edits", json::Value{{"cell", "XFD1048576"}, {"value", 1}}}};
  EXPECT_EQ(ix.views().wording().approval_line(request),
            "Change small.csv:\n  XFD1048576 = 1\n  The file grows by 1048574 empty rows and "
            "16383 empty fields (about 2064 KB) to reach the new values. A CSV edit adds at most "
            "100000 empty rows and fields, so this one is refused.");
}

TEST(InteractionE2E, OpeningPicksProjectConversationAndModel) {
  vok_sdk::testing::CleanEnv clean;
  vok_test::TempDir root;
  std::ofstream(root.path() / "script.json") << "[]";
  clean.env.set("VOK_PROVIDER", "mock")
      .set("VOK_MOCK_SCRIPT", (root.path() / "script.json").string())
      .set("VOK_MOCK_DELAY_MS", "0")
      .unset("OPENAI_API_KEY");
  auto approver = ChannelApprover::channel().first;

  auto first = VOK_MUST(App::open(app_on(root.path()), Start{.resume_latest = true}, approver));
  EXPECT_FALSE(first.resumed);
  const std::string id = first.interaction.session().record.id.str();
  const auto summary = VOK_MUST(json::to_value(first.interaction.views().summary()));
  EXPECT_EQ(summary.size(), 9U);  // no work item: no "work" key
  EXPECT_TRUE(summary["tagline"].is_null());

  auto latest = VOK_MUST(App::open(app_on(root.path()), Start{.resume_latest = true}, approver));
  EXPECT_TRUE(latest.resumed);
  EXPECT_EQ(latest.interaction.session().record.id.str(), id);

  // Opening never applies the model a conversation records: taken up again, it answers on the
  // facade's model, ready, whether its own model can be built or not.
  const std::string mock_model = latest.interaction.views().summary().model;
  ASSERT_TRUE(latest.interaction.conversation().switch_model("ollama:qwen3:4b"));
  ASSERT_NE(latest.interaction.views().summary().model, mock_model);
  auto again = VOK_MUST(App::open(app_on(root.path()), Start{.resume_latest = true}, approver));
  EXPECT_EQ(again.interaction.views().summary().model, mock_model);
  EXPECT_TRUE(again.interaction.views().model_ready());
  ASSERT_TRUE(again.interaction.conversation().select_model(
      "openai:gpt-x", again.interaction.vok().parts().router));
  auto unbuildable =
      VOK_MUST(App::open(app_on(root.path()), Start{.resume_latest = true}, approver));
  EXPECT_EQ(unbuildable.interaction.views().summary().model, mock_model);
  EXPECT_TRUE(unbuildable.interaction.views().model_ready());

  auto missing = App::open(app_on(root.path()), Start{.session = "nothing-like-this"}, approver);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no session matches `nothing-like-this`");

  EXPECT_FALSE(App::open(app_on(root.path()), Start{.model = "openai:gpt-x"}, approver));

  // Folders no project may use.
  Interaction& ix = first.interaction;
  for (const char* folder : {"/", "/etc", "/usr/lib"}) {
    auto refused = ix.projects().add_project("system", std::string(folder));
    ASSERT_FALSE(refused) << folder;
    EXPECT_NE(refused.error().message().find("cannot be a project's folder"), std::string::npos);
  }
  auto added = VOK_MUST(ix.projects().add_project("", root.path().string()));
  EXPECT_EQ(added.name, root.path().filename().string());
  EXPECT_EQ(ix.project().id, added.id);
}

// An account choice that cannot be built opens the window on the model layer's unavailable
// selection: named by the whole account id, failing with the build's text under the
// account's provider, and built again when the conversation is bound once the account is back.
TEST(InteractionE2E, AnAccountChoiceThatCannotBeBuiltIsUnavailableUntilTheAccountComesBack) {
  vok_sdk::testing::CleanEnv clean;
  vok_test::TempDir root;
  std::ofstream(root.path() / "script.json") << "[]";
  clean.env.set("VOK_PROVIDER", "mock")
      .set("VOK_MOCK_SCRIPT", (root.path() / "script.json").string())
      .unset("OPENAI_API_KEY");
  vok_model::testing::InstalledSource source;
  const std::string uuid = "00000000-0000-4000-8000-000000000000";
  const std::string id = "openai~" + uuid;
  auto opened = App::open(app_on(root.path()), Start{.model = id + ":gpt-4o"},
                          ChannelApprover::channel().first);
  ASSERT_TRUE(opened) << opened.error().message();
  Interaction& ix = opened->interaction;
  EXPECT_EQ(ix.views().summary().model, id + " gpt-4o");
  const auto router = ix.vok().parts().router;
  ASSERT_TRUE(router.single_tier());
  const vok_model::Provider& chosen = *router.strong();
  EXPECT_FALSE(chosen.host_controls_tools());
  EXPECT_EQ(chosen.model_id(), id + ":gpt-4o");
  auto failed = chosen.complete("", {}, {}, vok_os::sync::CancelToken::never());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "openai error: missing credential: Choose an account in Models.");
  EXPECT_FALSE(router.for_conversation("c")) << "the account is still missing";

  {
    auto edit = source.fake->edit();
    source.fake->accounts = {vok_connect::model_accounts::ModelAccount{
        id, "openai", "Work", std::nullopt, 4, vok_connect::model_accounts::AccountState::Active,
        false}};
    source.fake->account_keys[id] = "k";
  }
  auto bound = router.for_conversation("c");
  ASSERT_TRUE(bound) << bound.error().message();
  EXPECT_EQ(bound->strong()->model_id(), id + ":gpt-4o");
  EXPECT_EQ(bound->strong()->connection_revision(), 4u);
}

}  // namespace
}  // namespace vok_interact::interaction
