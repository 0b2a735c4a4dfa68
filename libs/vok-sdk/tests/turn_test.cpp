// Turns of stored conversations through the facade, on real store roots with the scripted
// model: a turn recorded with its events, a deleted conversation, a failed turn, the
// conversation text of a carried-over turn, plan-only and present turns, the conversations
// tool of work conversations; and the conversation's model router with managed session lanes.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../../vok-model/tests/fake_session_backend.hpp"
#include "sdk_fixtures.hpp"
#include "vok_model/capacity/limited.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_runtime/harness/opening.hpp"
#include "vok_runtime/profile/agent_profile.hpp"
#include "vok_store/store.hpp"

namespace vok_sdk {
namespace {

using testing::Facade;
using testing::Named;
using testing::Recorded;
using vok_runtime::events::HarnessEvent;

constexpr std::string_view kTurnAnswer = "The hall is 12 m long.\nNothing else is recorded.";

using testing::script;
using testing::step;

std::vector<std::string> tags(const std::vector<HarnessEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(e.tag());
  return out;
}

TEST(AskSession, ATurnIsRecordedAndEveryEventPassedOn) {
  Facade f(std::make_shared<Recorded>(script({step(kTurnAnswer)})));
  const auto project = f.project();
  Session s = VOK_MUST(f.vok.start_session(project.id));
  std::vector<HarnessEvent> events;
  const auto outcome = VOK_MUST(f.vok.ask_session(s, "how long is the hall?", {},
                                                  [&](HarnessEvent e) { events.push_back(e); }));
  EXPECT_EQ(outcome.answer, kTurnAnswer);
  const auto seen = tags(events);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "answer");
  EXPECT_NE(std::ranges::find(seen, "context"), seen.end());

  const Session stored = VOK_MUST(f.vok.open_session(s.record.id.str()));
  EXPECT_EQ(stored.record.turn_count, 1u);
  ASSERT_EQ(stored.turns.size(), 1u);
  EXPECT_EQ(stored.turns[0].input, "how long is the hall?");
  EXPECT_EQ(stored.turns[0].answer, kTurnAnswer);
  EXPECT_EQ(s.record.turn_count, 1u);  // the handle was changed in place
}

TEST(AskSession, ADeletedConversationEndsBeforeAnyModelCall) {
  Facade f(std::make_shared<Recorded>(script({step(kTurnAnswer)})));
  const auto project = f.project();
  Session ghost = VOK_MUST(f.vok.start_session(project.id));
  ghost.record.id = vok_core::SessionId(std::string("never-stored"));
  int events = 0;
  const auto out = f.vok.ask_session(ghost, "hello", {}, [&](HarnessEvent) { ++events; });
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is<VokError::Runtime>());
  EXPECT_EQ(out.error().message(), "the conversation was deleted");
  EXPECT_TRUE(f.model->requests().empty());
  EXPECT_EQ(events, 0);
}

TEST(AskSession, TwoHandlesOnOneConversationKeepEveryAnswer) {
  Facade f(std::make_shared<Recorded>(
      script({step("The hall is 12 m long."), step("It is 4 m wide.")})));
  const auto project = f.project();
  Session s = VOK_MUST(f.vok.start_session(project.id));
  Session a = VOK_MUST(f.vok.open_session(s.record.id.str()));
  Session b = VOK_MUST(f.vok.open_session(s.record.id.str()));
  VOK_MUST(f.vok.ask_session(a, "how long is the hall?", {}, {}));
  // B was opened before A's turn: it is brought up to date, and its turn goes after A's.
  VOK_MUST(f.vok.ask_session(b, "and how wide?", {}, {}));
  EXPECT_EQ(b.record.turn_count, 2u);

  const Session stored = VOK_MUST(f.vok.open_session(s.record.id.str()));
  ASSERT_EQ(stored.turns.size(), 2u);
  EXPECT_EQ(stored.turns[0].answer, "The hall is 12 m long.");
  EXPECT_EQ(stored.turns[1].input, "and how wide?");
  EXPECT_EQ(stored.turns[1].answer, "It is 4 m wide.");
  // B's model saw A's exchange.
  const auto requests = f.model->requests();
  ASSERT_EQ(requests.size(), 2u);
  std::string sent;
  for (const auto& message : requests[1].messages) sent += message.content;
  sent += requests[1].system;
  EXPECT_NE(sent.find("how long is the hall?"), std::string::npos);
}

TEST(AskSession, MessagesATurnCannotBeAskedWithAreRefusedBeforeAnything) {
  Facade f(std::make_shared<Recorded>(script({step(kTurnAnswer)})),
           testing::builder().turn_rules({.max_message_bytes = 64}));
  const auto project = f.project();
  Session s = VOK_MUST(f.vok.start_session(project.id));
  struct Case {
    std::string message;
    std::string error;
  };
  const Case cases[] = {
      {"", "the message is empty"},
      {" \n\t\u3000", "the message is empty"},
      {"caf\xC3", "the message is not valid UTF-8 (byte 3)"},
      {"ok \xFF then more", "the message is not valid UTF-8 (byte 3)"},
      {std::string(65, 'x'), "the message is 65 bytes, more than the limit of 64 bytes"},
  };
  for (const auto& c : cases) {
    const auto out = f.vok.ask_session(s, c.message, {}, {});
    ASSERT_FALSE(out) << c.message;
    EXPECT_TRUE(out.error().is<VokError::AdmissionRejected>());
    EXPECT_EQ(out.error().message(), c.error);
  }
  // A message larger than a request may be (the budget of a model of unknown window), on a
  // facade with the default cap.
  Facade g(std::make_shared<Recorded>(script({step(kTurnAnswer)})));
  Session t = VOK_MUST(g.vok.start_session(g.project().id));
  const auto whole = g.vok.ask_session(t, std::string(30'000, 'y'), {}, {});
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().message(),
            "the message is about 7500 tokens, more than the context budget of 6000 tokens");
  EXPECT_TRUE(g.model->requests().empty());
  EXPECT_EQ(VOK_MUST(g.vok.open_session(t.record.id.str())).record.turn_count, 0u);

  EXPECT_TRUE(f.model->requests().empty());
  EXPECT_EQ(VOK_MUST(f.vok.open_session(s.record.id.str())).record.turn_count, 0u);
  EXPECT_TRUE(VOK_MUST(f.store().sessions().list_turns(s.record.id.str(), std::nullopt)).empty());
}

// A credential of every kind the scrubber knows, marked by `tag` (two capital letters), and
// the part of each that must never be stored.
struct Credentials {
  std::string text;
  std::vector<std::string> secrets;
};
Credentials credentials(std::string_view tag) {
  const std::string t(tag);
  Credentials c;
  c.secrets = {"hunter" + t + "pass",
               "s3cr3t" + t + "value",
               "Ab" + t + "EfGh12345678",
               "proj" + t + "567890abcdefghij",
               "abcd" + t + "ij0123456789ABCD",
               "11ABC" + t + "G0123456789_abcdef",
               "IOSFODNN7EXAMP" + t};
  c.text = fmt::format(
      "clone https://deploy:{}@example.com/repo.git with API_KEY={} and {{\"password\": \"{}\"}}, "
      "keys sk-ant-api03-{} sk-{} ghp_{} github_pat_{} AKIA{} end",
      c.secrets[0], c.secrets[1], "pw" + t + "quoted", c.secrets[2], c.secrets[3], c.secrets[4],
      c.secrets[5], c.secrets[6]);
  c.secrets.push_back("pw" + t + "quoted");
  return c;
}

// A change that needs approval, keeping the input it ran with; it answers with text holding
// the credentials of `output`, as a tool that prints its environment would.
class Printer final : public vok_tools::Adapter {
 public:
  explicit Printer(std::string output) : output_(std::move(output)) {}
  std::string name() override { return "deploy"; }
  std::vector<vok_tools::ActionDescriptor> actions() override {
    return {
        vok_tools::ActionDescriptor::create("deploy.run", "deploys", vok_core::RiskTier::Mutate)};
  }
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view, vok_tools::Value input,
                                                 const vok_tools::RunCtx&,
                                                 const vok_os::sync::CancelToken&) override {
    std::lock_guard lock(mutex_);
    inputs.push_back(std::move(input));
    return vok_tools::ActionOutput(vok_tools::Value{{"printed", output_}});
  }
  std::mutex mutex_;
  std::vector<vok_tools::Value> inputs;

 private:
  std::string output_;
};

// A tool whose result no distiller and no common shape knows.
class Scanner final : public vok_tools::Adapter {
 public:
  std::string name() override { return "scan"; }
  std::vector<vok_tools::ActionDescriptor> actions() override {
    return {vok_tools::ActionDescriptor::create("scan.look", "looks", vok_core::RiskTier::Read)};
  }
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view, vok_tools::Value,
                                                 const vok_tools::RunCtx&,
                                                 const vok_os::sync::CancelToken&) override {
    return vok_tools::ActionOutput(vok_tools::Value{{"note", "alpha"}, {"n", 3}});
  }
};

// The application's own profile sets no whole-result threshold: VOK_WHOLE_RESULT_TOKENS
// reaches it, and a small result is handed to the model whole; a profile with a threshold of
// its own keeps it.
TEST(AskSession, AGivenProfileHandsASmallUnknownResultWholeUnderTheSetting) {
  constexpr std::string_view kWhole = R"({"note":"alpha","n":3})";
  for (const auto& [own, whole] : {std::pair{0u, true}, std::pair{1u, false}}) {
    SCOPED_TRACE(own);
    vok_runtime::profile::AgentProfile custom;
    custom.distillers.whole_below = own;
    Facade f(std::make_shared<Recorded>(
                 script({step("", testing::call("scan.look", vok_core::json::Value::object())),
                         step("Looked.")})),
             testing::builder({{"VOK_WHOLE_RESULT_TOKENS", "500"}}).profile(std::move(custom)));
    const auto project = f.project();
    Session s = VOK_MUST(f.vok.start_session(project.id));
    TurnOptions options;
    options.tools = {TurnTools{.adapter = std::make_shared<Scanner>()}};
    EXPECT_EQ(VOK_MUST(f.vok.ask_session(s, "look", options, {})).answer, "Looked.");
    const auto requests = f.model->requests();
    ASSERT_GE(requests.size(), 2u);
    const auto& sent = requests[1].messages;
    const auto result = std::ranges::find_if(
        sent, [](const vok_model::Message& m) { return m.tool_call_id.has_value(); });
    ASSERT_NE(result, sent.end());
    EXPECT_EQ(result->content.find(kWhole) != std::string::npos, whole) << result->content;
  }
}

TEST(AskSession, NoCredentialReachesTheStoreWhileTheApprovedCallGetsItsRealInput) {
  const Credentials message = credentials("MA");
  const Credentials input = credentials("IN");
  const Credentials output = credentials("OU");
  Facade f(std::make_shared<Recorded>(
      script({step("", testing::call("deploy.run", vok_core::json::Value{{"command", input.text}})),
              step("Deployed.")})));
  const auto project = f.project();
  Session s = VOK_MUST(f.vok.start_session(project.id));
  auto printer = std::make_shared<Printer>(output.text);
  auto person = std::make_shared<testing::Person>();
  TurnOptions options;
  options.tools = {TurnTools{.adapter = printer}};
  options.approvals = std::make_shared<vok_runtime::approval::ApprovalGate>(person);
  const auto outcome = VOK_MUST(f.vok.ask_session(s, message.text, options, {}));
  EXPECT_EQ(outcome.answer, "Deployed.");

  // The approved call ran once, with the argument the model gave, credentials and all.
  EXPECT_EQ(person->asked, (std::vector<std::string>{"deploy.run"}));
  ASSERT_EQ(printer->inputs.size(), 1u);
  EXPECT_EQ(printer->inputs[0], (vok_core::json::Value{{"command", input.text}}));

  // Every byte under the store root: the database with its log, blobs, index, everything.
  std::string all;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(f.root.path())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    ++files;
  }
  ASSERT_GT(files, 0u);
  for (const auto* c : {&message, &input, &output})
    for (const auto& secret : c->secrets) {
      const auto at = all.find(secret);
      EXPECT_EQ(at, std::string::npos)
          << secret << " in: " << all.substr(at < 300 ? 0 : at - 300, 600);
    }
  // What is around the credentials is stored.
  EXPECT_NE(all.find("@example.com/repo.git with API_KEY=[redacted]"), std::string::npos);
  const auto invocations = VOK_MUST(f.store().invocations().list(project.id.str()));
  ASSERT_EQ(invocations.size(), 1u);
  EXPECT_EQ(invocations[0].status, vok_core::InvocationStatus::Ok);
  EXPECT_NE(invocations[0].input->dump().find(
                "keys [redacted] [redacted] [redacted] [redacted] [redacted] end"),
            std::string::npos)
      << invocations[0].input->dump();
}

TEST(AskSession, AllowAlwaysHoldsForTheNextRunOfTheProject) {
  const auto change = [] {
    return step("", testing::call("notes.write", vok_core::json::Value{{"text", "a"}}));
  };
  Facade f(std::make_shared<Recorded>(
      script({change(), step("Written."), change(), step("Written again.")})));
  const auto project = f.project();
  auto notes = Named::of("notes", {"write"}, vok_core::RiskTier::Mutate);
  const auto run = [&](const std::shared_ptr<testing::Person>& person) {
    Session s = VOK_MUST(f.vok.start_session(project.id));
    TurnOptions options;
    options.tools = {TurnTools{.adapter = notes}};
    // A new gate each time, as a new run of the program makes.
    options.approvals = std::make_shared<vok_runtime::approval::ApprovalGate>(person);
    return VOK_MUST(f.vok.ask_session(s, "write the notes", options, {})).answer;
  };
  const auto always = vok_runtime::approval::ApprovalDecision::AllowAlways;
  const auto first = std::make_shared<testing::Person>(always);
  EXPECT_EQ(run(first), "Written.");
  EXPECT_EQ(first->asked, (std::vector<std::string>{"notes.write"}));
  const auto second = std::make_shared<testing::Person>(always);
  EXPECT_EQ(run(second), "Written again.");
  EXPECT_TRUE(second->asked.empty());
  EXPECT_EQ(notes->runs, (std::vector<std::string>{"notes.write", "notes.write"}));
  EXPECT_EQ(vok_runtime::approval::lasting_grants(f.store(), project.id.str()).size(), 1u);
}

TEST(AskSession, AFailedTurnIsStoredWithItsError) {
  vok_test::TempDir root;
  const Vok vok = VOK_MUST(
      testing::builder()
          .store_root(root.path())
          .provider(std::make_shared<testing::Failing>(testing::Failing::Options{
              .error = vok_model::ProviderError::api("mock", "no more credit on this key")}))
          .critic(false)
          .build());
  const auto project = VOK_MUST(vok.create_project("demo", "t"));
  Session s = VOK_MUST(vok.start_session(project.id));
  const auto out = vok.ask_session(s, "what now?", {}, {});
  ASSERT_FALSE(out);
  ASSERT_TRUE(out.error().is<VokError::Runtime>());
  EXPECT_EQ(out.error().message(), "provider: mock error: no more credit on this key");
  const Session stored = VOK_MUST(vok.open_session(s.record.id.str()));
  ASSERT_EQ(stored.turns.size(), 1u);
  EXPECT_EQ(stored.turns[0].error,
            std::optional<std::string>("provider: mock error: no more credit on this key"));
}

TEST(AskSession, TheConversationTextIsTheDigestThenTheCarryOver) {
  Facade f(std::make_shared<Recorded>(script({step(kTurnAnswer)})));
  const auto project = f.project();
  const Engine& engine = *f.vok.engine();
  Session s = VOK_MUST(f.vok.start_session(project.id));
  VOK_MUST(s.begin_turn(engine, "set up the build"));
  HarnessOutcome done;
  done.answer = "The build uses CMake presets.\nThat is all.";
  VOK_MUST(s.record_turn(engine, "set up the build", done));
  VOK_MUST(s.begin_turn(engine, "measure the hall"));
  VOK_MUST(s.fail_turn(engine, "measure the hall", "the laser ran out of battery"));

  const auto digest = s.conversation_digest();
  ASSERT_TRUE(digest);
  const auto carried = VOK_MUST(vok_runtime::session::unfinished(engine, s));
  ASSERT_TRUE(carried);
  const std::string carry = carried->carry({}, 6000);  // the budget of a model of unknown window

  VOK_MUST(f.vok.ask_session(s, "go on with a tape", {}, {}));
  const auto requests = f.model->requests();
  ASSERT_FALSE(requests.empty());
  const std::string& first = requests[0].messages.at(0).content;
  EXPECT_NE(first.find(fmt::format("== EARLIER IN THIS CONVERSATION ==\n{}\n{}\n", *digest, carry)),
            std::string::npos)
      << first;
  // The goal carries the stopped request with the new message as a follow-up.
  EXPECT_NE(first.find("measure the hall"), std::string::npos);
  const Session stored = VOK_MUST(f.vok.open_session(s.record.id.str()));
  ASSERT_TRUE(stored.turns.back().goal);
  EXPECT_EQ(stored.turns.back().goal->text(), "measure the hall\ngo on with a tape");
}

TEST(AskSession, PlanOnlyAndPresentTurns) {
  Facade f(std::make_shared<Recorded>(script({step(kTurnAnswer), step(kTurnAnswer)})));
  const auto project = f.project();
  Session s = VOK_MUST(f.vok.start_session(project.id));
  auto files = std::make_shared<Named>("files", std::vector<std::string>{"write"},
                                       vok_core::RiskTier::Mutate);
  auto notes = Named::of("notes", {"read"});
  TurnOptions options;
  options.tools = {TurnTools{.adapter = files}, TurnTools{.adapter = notes}};
  options.may_change_state = false;
  options.present = true;
  VOK_MUST(f.vok.ask_session(s, "how long is the hall?", options, {}));
  auto requests = f.model->requests();
  ASSERT_FALSE(requests.empty());
  const auto& plan = requests.back();
  EXPECT_NE(std::ranges::find(plan.tools, "present"), plan.tools.end());
  EXPECT_NE(std::ranges::find(plan.tools, "notes.read"), plan.tools.end());
  EXPECT_EQ(std::ranges::find(plan.tools, "files.write"), plan.tools.end());
  EXPECT_NE(plan.messages.at(0).content.find(vok_runtime::harness::kPlanOnlyPrefix),
            std::string::npos);

  TurnOptions normal;
  normal.tools = options.tools;
  VOK_MUST(f.vok.ask_session(s, "and the width?", normal, {}));
  requests = f.model->requests();
  const auto& change = requests.back();
  EXPECT_EQ(std::ranges::find(change.tools, "present"), change.tools.end());
  EXPECT_NE(std::ranges::find(change.tools, "files.write"), change.tools.end());
  EXPECT_EQ(change.messages.at(0).content.find(vok_runtime::harness::kPlanOnlyPrefix),
            std::string::npos);
}

TEST(AskSession, WorkConversationsAreNotOfferedPastConversations) {
  for (const bool work : {false, true}) {
    Facade f(std::make_shared<Recorded>(script({step(kTurnAnswer), step(kTurnAnswer)})));
    f.vok.parts_mut().profile.capabilities.specs.push_back(
        vok_core::action::CapabilitySpec{.name = vok_core::action::Capability(std::string("files")),
                                         .description = "files",
                                         .details = {}});
    const auto project = f.project();
    Session earlier = VOK_MUST(f.vok.start_session(project.id));
    VOK_MUST(f.vok.ask_session(earlier, "plan the hall", {}, {}));
    Session s = VOK_MUST(f.vok.start_session(project.id));
    if (work) {
      s.record.work_item = "task-7";
      VOK_MUST(s.save(f.store()));
    }
    VOK_MUST(f.vok.ask_session(s, "how long is the hall?", {}, {}));
    const auto tools = f.model->requests().back().tools;
    const bool offered = std::ranges::find(tools, "conversations.search") != tools.end() &&
                         std::ranges::find(tools, "conversations.read") != tools.end();
    EXPECT_EQ(offered, !work) << work;
  }
}

// ---- the conversation's model router ----

// A subscription runtime whose resolver serves "claude" (any model) through fake back ends of
// the account revision set at the time of the request.
struct Managed {
  std::atomic<std::uint64_t> revision{0};
  SubscriptionRuntime runtime(bool reuse = true) {
    return SubscriptionRuntime::builder()
        .policy(vok_model::session::SessionPolicy{.reuse = reuse})
        .ledger(std::make_shared<vok_model::session::MemoryLedger>())
        .resolver([this](std::string_view provider, std::string_view model)
                      -> std::shared_ptr<const vok_model::session::SessionBackend> {
          if (provider != "claude") return nullptr;
          return std::make_shared<vok_test::FakeSessionBackend>(
              vok_test::FakeSessionBackend::Config{.model = fmt::format("claude:{}", model),
                                                   .account = "claude",
                                                   .revision = revision.load()});
        })
        .build();
  }
};

TEST(SessionRouter, AManagedModelServesTheConversationFromItsLane) {
  Managed managed;
  auto model = std::make_shared<Recorded>("[]", "claude:sonnet");
  Facade f(model, testing::builder().subscriptions(managed.runtime()));
  const auto project = f.project();
  const Session s = VOK_MUST(f.vok.start_session(project.id));

  const ModelRouter first = VOK_MUST(session_router(f.vok, s));
  const auto lane =
      std::dynamic_pointer_cast<const vok_model::session::ManagedSession>(first.strong());
  ASSERT_NE(lane, nullptr);
  EXPECT_EQ(lane->lane().snapshot().lane, fmt::format("session/{}", s.record.id.str()));
  // Both tiers were one model: the fast tier is a stateless provider of the same model.
  EXPECT_NE(first.fast(), model);
  EXPECT_NE(std::dynamic_pointer_cast<const vok_model::capacity::Limited>(first.fast()), nullptr);

  const std::vector<vok_model::Message> hello{vok_model::Message::user("hello")};
  ASSERT_TRUE(first.strong()->complete("sys", hello, {}, vok_os::sync::CancelToken::never()));
  const ModelRouter again = VOK_MUST(session_router(f.vok, s));
  EXPECT_EQ(again.strong(), first.strong());

  managed.revision = 1;  // the account's credentials changed
  const ModelRouter moved = VOK_MUST(session_router(f.vok, s));
  EXPECT_NE(moved.strong(), first.strong());
  EXPECT_EQ(vok_test::last_release(*lane), "the lane moved to another model");
}

TEST(SessionRouter, TwoTiersKeepTheirFastModel) {
  Managed managed;
  auto fast = std::make_shared<Recorded>("[]", "fast-1");
  auto strong = std::make_shared<Recorded>("[]", "claude:opus");
  Facade f(strong,
           testing::builder().router(ModelRouter(fast, strong)).subscriptions(managed.runtime()));
  const Session s = VOK_MUST(f.vok.start_session(f.project().id));
  const ModelRouter r = VOK_MUST(session_router(f.vok, s));
  EXPECT_EQ(r.fast(), fast);
  EXPECT_NE(std::dynamic_pointer_cast<const vok_model::session::ManagedSession>(r.strong()),
            nullptr);
}

TEST(SessionRouter, UnmanagedModelsAndReuseOffKeepTheConversationsRouter) {
  struct Case {
    std::string model;
    bool reuse;
  };
  for (const Case& c : {Case{"mock-script", true}, Case{"claude:sonnet", false}}) {
    Managed managed;
    auto model = std::make_shared<Recorded>("[]", c.model);
    Facade f(model, testing::builder().subscriptions(managed.runtime(c.reuse)));
    const Session s = VOK_MUST(f.vok.start_session(f.project().id));
    const ModelRouter r = VOK_MUST(session_router(f.vok, s));
    EXPECT_EQ(r.strong(), model) << c.model;
    EXPECT_EQ(r.fast(), model) << c.model;
    EXPECT_TRUE(f.vok.parts().subscriptions.sessions().empty());
  }
}

}  // namespace
}  // namespace vok_sdk
