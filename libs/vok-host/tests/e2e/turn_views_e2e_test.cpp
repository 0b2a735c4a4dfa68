// "command", "execution_mode", "trace" and "context" through Host::call: each method's
// answers and errors as a table of calls, and a turn with an approval seen through the trace
// and context views while it waits and after it ended.
#include <gtest/gtest.h>

#include "../../src/approvals.hpp"
#include "host_fixture.hpp"
#include "resource_team.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_interact/command/command.hpp"
#include "vok_turn/labels/labels.hpp"

namespace vok_host::testing {
namespace {

using vok_interact::command::Effect;
using vok_interact::command::Reply;
using vok_os::sync::CancelToken;

Json value_of(Host& host, std::string_view method, Json params) {
  auto r = host.call(kOwner, method, std::move(params), CancelToken::never());
  EXPECT_TRUE(r) << method << ": " << r.error().chain();
  return r ? *r : Json();
}

// Commands a test application adds before the built-in ones.
class TestCommand : public vok_interact::command::Command {
 public:
  using Run = std::function<vok_interact::Result<Reply>(std::string)>;
  TestCommand(std::string name, Run run) : name_(std::move(name)), run_(std::move(run)) {}
  std::string name() const override { return name_; }
  std::string summary() const override { return "a test command"; }
  std::string group() const override { return "Test"; }
  vok_interact::Result<Reply> run(vok_interact::interaction::Interaction&,
                                  std::string args) const override {
    return run_(std::move(args));
  }

 private:
  std::string name_;
  Run run_;
};

void add_test_commands(vok_interact::interaction::App& app, const std::filesystem::path&) {
  app.commands.push_back(std::make_shared<TestCommand>("boom", [](std::string) {
    return vok_interact::Result<Reply>(std::unexpected(
        vok_interact::InteractError("the disk is full", {"write failed", "no space left"})));
  }));
  app.commands.push_back(std::make_shared<TestCommand>("away", [](std::string args) {
    return vok_interact::Result<Reply>(Reply{.report = {}, .effect = Effect::open(args)});
  }));
  app.commands.push_back(std::make_shared<TestCommand>("wipe", [](std::string args) {
    Reply reply{.report = {}, .effect = Effect::clear_view()};
    reply.report.say(vok_turn::report::Tone::Muted, "wiped " + args);
    return vok_interact::Result<Reply>(std::move(reply));
  }));
}

Json text_reply(std::string_view tone, std::string_view text) {
  return Json{
      {"report", {{"blocks", Json::array({{{"type", "text"}, {"text", text}, {"tone", tone}}})}}}};
}

TEST(HostTurnViews, ACommandAnswersItsReplyAndTellsEveryViewOfTheWindow) {
  HostFixture f({step("Noted.")}, {}, add_test_commands);
  Host& host = *f.host;
  Subscriber s(host);
  struct Case {
    std::string line;
    Json reply;
  };
  const std::vector<Case> cases{
      {"/nosuch now", text_reply("warning", "Unknown command /nosuch. /help lists commands.")},
      {"/boom", text_reply("error", "/boom: the disk is full: write failed: no space left")},
      // An empty line runs nothing: an empty reply.
      {"   ", {{"report", {{"blocks", Json::array()}}}}},
      {"", {{"report", {{"blocks", Json::array()}}}}},
      // A chat that is not held here: the reply goes back to the page as it is.
      {"/away 0000-not-held",
       {{"report", {{"blocks", Json::array()}}},
        {"effect", {{"type", "open"}, {"text", "0000-not-held"}}}}},
      {"/wipe  all  ",
       {{"report",
         {{"blocks", Json::array({{{"type", "text"}, {"text", "wiped all"}, {"tone", "muted"}}})}}},
        {"effect", {{"type", "clear_view"}}}}},
  };
  for (const auto& [line, reply] : cases)
    EXPECT_EQ(value_of(host, "command", Json{{"line", line}}), reply) << line;
  // A line that is not text reads as the empty line.
  EXPECT_EQ(value_of(host, "command", Json{{"line", 7}}),
            (Json{{"report", {{"blocks", Json::array()}}}}));
  auto seen = s.wait_for_kind("summary", cases.size() + 1);
  EXPECT_EQ(Subscriber::count(seen, "summary"), cases.size() + 1);
  EXPECT_EQ(last_of(seen, "summary")["summary"], *call_host(host, "summary"));
  EXPECT_FALSE(registry(host).is_running());
}

// A reply with a view's record, as the built-in views make them, with `text` in a value and in
// a key of the record.
Reply view_reply(const std::string& text, bool clears = false) {
  Reply reply;
  reply.report.say(vok_turn::report::Tone::Muted, "shown");
  reply.report.with_data_value(
      "test_view", Json{{"name", text},
                        {"rows", Json::array({1, "two", Json{{text, text}}, Json::array()})},
                        {"empty", Json::object()}});
  if (clears) reply.effect = Effect::clear_view();
  return reply;
}

const std::string kBroken = "bad \xff end";  // not UTF-8

void add_view_commands(vok_interact::interaction::App& app, const std::filesystem::path&) {
  const auto view = [&app](std::string name, std::string text, bool clears) {
    app.commands.push_back(std::make_shared<TestCommand>(name, [text, clears](std::string) {
      return vok_interact::Result<Reply>(view_reply(text, clears));
    }));
  };
  view("sound", "plain \u00e9t\u00e9", false);
  view("broken", kBroken, false);
  view("clears", "plain", true);
}

TEST(HostTurnViews, AViewsRecordIsAnsweredAsTheWholeReplyIsWritten) {
  HostFixture f({step("Noted.")}, {}, add_view_commands);
  struct Case {
    std::string line;
    Reply reply;
  };
  const std::vector<Case> cases{
      {"/sound", view_reply("plain \u00e9t\u00e9")},
      // Text that is not UTF-8 is repaired in the record as in the rest of the reply.
      {"/broken", view_reply(kBroken)},
      // The record stays the report's last member, before the effect.
      {"/clears", view_reply("plain", true)},
  };
  for (const auto& [line, reply] : cases) {
    const auto whole = vok_core::json::to_value(reply, vok_core::json::InvalidUtf8::replace);
    ASSERT_TRUE(whole) << line;
    const Json answer = value_of(*f.host, "command", Json{{"line", line}});
    EXPECT_EQ(answer.dump(), whole->dump()) << line;
  }
  const Json repaired = value_of(*f.host, "command", Json{{"line", "/broken"}});
  EXPECT_NE(repaired["report"]["data"]["value"]["name"], kBroken);
}

TEST(HostTurnViews, PlainTextIsSentAsAMessageAndCommandsWaitForTheTurn) {
  HostFixture f(
      {step("", call("memory.suggest", Json{{"topic", "units"}, {"correction", "metres"}})),
       step("I will use metres.")},
      {}, add_test_commands);
  Host& host = *f.host;
  Subscriber s(host);
  EXPECT_EQ(value_of(host, "command", Json{{"line", "  Remember metres  "}}),
            (Json{{"report", {{"blocks", Json::array()}}},
                  {"effect", {{"type", "submit"}, {"text", "Remember metres"}}}}));
  const Json approval = last_of(s.wait_for_kind("approval"), "approval");
  ASSERT_FALSE(approval.is_null());
  for (std::string line : {"/help", "hello", "", "/nosuch"})
    EXPECT_EQ(answer_of(host, "command", Json{{"line", line}}),
              "the agent is working; wait for the turn to finish or stop it")
        << line;
  EXPECT_EQ(answer_of(host, "approve", Json{{"decision", "allow_once"}, {"id", approval["id"]}}),
            "{}");
  auto seen = s.wait_for_kind("turn_finished");
  const Json started = last_of(seen, "turn_started");
  EXPECT_EQ(started.value("input", ""), "Remember metres") << started.dump();
  EXPECT_EQ(last_of(seen, "turn_finished")["answer"], "I will use metres.");
  // One summary, from the command that started the turn.
  EXPECT_EQ(Subscriber::count(seen, "summary"), 1U);
}

TEST(HostTurnViews, TheExecutionModeChangesOnlyFromTheRevisionItWasSeenAt) {
  HostFixture f({step("Noted.")});
  Host& host = *f.host;
  Subscriber s(host);
  const Json before = *call_host(host, "summary");
  ASSERT_EQ(before["execution_mode"], "manual");
  const std::uint64_t rev = before["execution_mode_revision"].get<std::uint64_t>();
  ASSERT_GT(rev, 0U);
  struct Case {
    Json params;
    std::string error;
  };
  for (const auto& [params, error] : std::vector<Case>{
           {{{"revision", rev}}, "invalid type: null, expected string or map"},
           {{{"mode", "fast"}, {"revision", rev}}, "unknown variant"},
           {{{"mode", 2}, {"revision", rev}}, "invalid type"},
           {{{"mode", "auto"}}, "the execution mode changed in another window"},
           {{{"mode", "auto"}, {"revision", rev + 1}},
            "the execution mode changed in another window"},
           {{{"mode", "auto"}, {"revision", -1}}, "the execution mode changed in another window"},
       }) {
    const std::string answer = answer_of(host, "execution_mode", params);
    EXPECT_EQ(answer.find(error), 0U) << params.dump() << " -> " << answer;
  }
  EXPECT_EQ((*call_host(host, "summary"))["execution_mode"], "manual");
  EXPECT_EQ((*call_host(host, "summary"))["execution_mode_revision"], rev);

  // The mode already set keeps its revision; a change grows it by one.
  const Json same = value_of(host, "execution_mode", Json{{"mode", "manual"}, {"revision", rev}});
  EXPECT_EQ(same["execution_mode_revision"], rev);
  const Json changed = value_of(host, "execution_mode", Json{{"mode", "plan"}, {"revision", rev}});
  EXPECT_EQ(changed["execution_mode"], "plan");
  EXPECT_EQ(changed["execution_mode_revision"], rev + 1);
  EXPECT_EQ(changed, context(host).views().summary_of(registry(host).cur()));
  auto seen = s.wait_for_kind("summary", 2);
  EXPECT_EQ(Subscriber::count(seen, "summary"), 2U);
  EXPECT_EQ(last_of(seen, "summary")["summary"], changed);
  // The window's next message is checked against the new pair.
  EXPECT_EQ(
      answer_of(
          host, "send",
          Json{{"text", "hi"}, {"execution_mode", "manual"}, {"execution_mode_revision", rev}}),
      "the execution mode changed; review it and send again");
}

TEST(HostTurnViews, TheModeChangesWhileATurnRuns) {
  HostFixture f(
      {step("", call("memory.suggest", Json{{"topic", "a"}, {"correction", "b"}})), step("Done.")});
  Host& host = *f.host;
  Subscriber s(host);
  ASSERT_EQ(answer_of(host, "send", Json{{"text", "Remember that the doors are wide"}}),
            R"({"started":true})");
  const Json approval = last_of(s.wait_for_kind("approval"), "approval");
  const auto rev = (*call_host(host, "summary"))["execution_mode_revision"].get<std::uint64_t>();
  // The running turn holds the conversation, so the change waits for it; answer the approval
  // from another thread once the change is waiting.
  std::jthread answer([&] {
    EXPECT_EQ(answer_of(host, "approve", Json{{"decision", "deny"}, {"id", approval["id"]}}), "{}");
  });
  const Json changed = value_of(host, "execution_mode", Json{{"mode", "auto"}, {"revision", rev}});
  EXPECT_EQ(changed["execution_mode"], "auto");
  s.wait_for_kind("turn_finished");
}

TEST(HostTurnViews, TraceAndContextOfAConversationWithoutTurns) {
  HostFixture f({step("Noted.")});
  Host& host = *f.host;
  for (const Json& params : {Json::object(), Json{{"index", 0}}, Json{{"index", 4294967296ULL}},
                             Json{{"index", -1}}, Json{{"index", "0"}}})
    EXPECT_EQ(answer_of(host, "trace", params), "null") << params.dump();
  // Before any turn the view is a preview of the next request.
  const Json view = value_of(host, "context", Json::object());
  EXPECT_EQ(view["source"], "preview");
  for (std::string_view key : {"source", "step", "total", "budget", "included", "tool_schemas",
                               "loaded_actions", "compressed_rounds", "excluded", "report"})
    EXPECT_TRUE(view.contains(key)) << key;
}

std::size_t entries_of(const Json& trace, std::string_view kind) {
  return static_cast<std::size_t>(std::ranges::count_if(
      trace["entries"], [&](const Json& e) { return e.value("kind", "") == kind; }));
}

TEST(HostTurnViews, ATurnWithAnApprovalIsSeenInTheTraceAndContextViews) {
  HostFixture f(
      {step("", call("memory.suggest", Json{{"topic", "units"}, {"correction", "use metres"}})),
       step("I will use metres.")});
  Host& host = *f.host;
  Subscriber s(host);
  ASSERT_EQ(answer_of(host, "send", Json{{"text", "Remember that I use metres"}}),
            R"({"started":true})");
  const Json approval = last_of(s.wait_for_kind("approval"), "approval");
  ASSERT_FALSE(approval.is_null());

  // While the turn waits for the person: the live trace from the turn's recorder.
  const Json live = value_of(host, "trace", Json::object());
  EXPECT_EQ(live["live"], true);
  EXPECT_EQ(live["input"], "Remember that I use metres");
  EXPECT_EQ(entries_of(live, "approval_asked"), 1U) << live["entries"].dump();
  EXPECT_EQ(entries_of(live, "approval"), 0U);
  ASSERT_EQ(live["calls"].size(), 1U);
  EXPECT_EQ(live["calls"][0]["action"], "memory.suggest");
  EXPECT_EQ(live["calls"][0]["status"], "running");
  EXPECT_FALSE(live["calls"][0].contains("approval"));
  // The turn's first model request is the context the view shows.
  const Json during = value_of(host, "context", Json::object());
  EXPECT_EQ(during["source"], "last_request");
  EXPECT_FALSE(during.contains("next_turn"));
  ASSERT_FALSE(live["requests"].empty());
  EXPECT_EQ(during["total"], live["requests"].back()["total"]);

  ASSERT_EQ(answer_of(host, "approve", Json{{"decision", "allow_once"}, {"id", approval["id"]}}),
            "{}");
  s.wait_for_kind("turn_finished");

  const Json done = value_of(host, "trace", Json::object());
  EXPECT_EQ(done["live"], false);
  EXPECT_EQ(entries_of(done, "approval_asked"), 1U);
  EXPECT_EQ(entries_of(done, "approval"), 1U);
  ASSERT_EQ(done["calls"].size(), 1U);
  EXPECT_EQ(done["calls"][0]["approval"]["decision"], "allow_once");
  EXPECT_EQ(done["calls"][0]["approval"]["remembered"], false);
  EXPECT_EQ(value_of(host, "trace", Json{{"index", 0}}), done);
  EXPECT_EQ(answer_of(host, "trace", Json{{"index", 1}}), "null");
  // Idle again: the window's picture is refreshed first and the view is its context.
  const Json after = value_of(host, "context", Json::object());
  EXPECT_EQ(after, vok_core::json::to_value(*context(host).picture().snapshot().context).value());
}

// A turn that has made no request yet (it waits for the conversation a command holds) shows
// the context view of the last refresh: the preview of the request it is about to send.
TEST(HostTurnViews, ContextBeforeATurnsFirstRequestIsTheLastRefreshsPreview) {
  HostFixture f({step("Hello.")});
  Host& host = *f.host;
  const auto pictured = context(host).picture().snapshot().context;
  Subscriber s(host);
  {
    auto held = registry(host).cur()->lock(CancelToken::never());
    ASSERT_TRUE(held);
    ASSERT_TRUE(f.conv().turns().start("hi", true));
    s.wait_for_kind("turn_started");
    const auto during = call_host(host, "context");
    ASSERT_TRUE(during) << during.error().chain();
    EXPECT_EQ((*during)["source"], "preview") << during->dump();
    ASSERT_TRUE(pictured);
    EXPECT_EQ(*during, vok_core::json::to_value(*pictured).value());
  }
  EXPECT_EQ(last_of(s.wait_for_kind("turn_finished"), "turn_finished")["ok"], true);
}

// A command refreshes the window's picture under the conversation's lock it holds: the picture
// holds the preview of the conversation as the command left it at once, the context view asked
// of the idle conversation is that preview, and a turn started while something else still holds
// the conversation shows it until its first request.
TEST(HostTurnViews, ACommandLeavesThePreviewOfTheConversationAsItLeftIt) {
  HostFixture f({step("Hello.")});
  Host& host = *f.host;
  const auto before = context(host).picture().snapshot().context;
  ASSERT_TRUE(before);
  // A memory of the project goes into every request's opening: the preview grows.
  ASSERT_TRUE(call_host(host, "command", Json{{"line", "/memory remember units | use metres"}}));
  ASSERT_TRUE(call_host(host, "command", Json{{"line", "/nosuch"}}));
  Json expected;
  {
    auto ix = registry(host).cur()->lock(CancelToken::never());
    ASSERT_TRUE(ix);
    auto made = (**ix).views().context_view();
    ASSERT_TRUE(made) << made.error().chain();
    ASSERT_GT(made->total, before->total);
    expected = vok_core::json::to_value(*made).value();
  }
  const auto pictured = context(host).picture().snapshot().context;
  ASSERT_TRUE(pictured);
  EXPECT_EQ(vok_core::json::to_value(*pictured).value(), expected);
  EXPECT_EQ(value_of(host, "context", Json::object()), expected);

  Subscriber s(host);
  {
    auto held = registry(host).cur()->lock(CancelToken::never());
    ASSERT_TRUE(held);
    ASSERT_TRUE(f.conv().turns().start("hi", true));
    s.wait_for_kind("turn_started");
    const auto during = call_host(host, "context");
    ASSERT_TRUE(during) << during.error().chain();
    EXPECT_EQ(*during, expected);
  }
  EXPECT_EQ(last_of(s.wait_for_kind("turn_finished"), "turn_finished")["ok"], true);
}

// A key the model writes into a call's input reaches neither the feed's events nor the
// trace a paired device reads, while the turn runs or after it ended.
TEST(HostTurnViews, AKeyInACallsInputIsScrubbedFromTheFeedAndTheTrace) {
  const std::string key = "sk-ant-api03-abcdefghijklmnopqrstuvwxyz";
  HostFixture f(
      {step("", call("memory.suggest", Json{{"topic", "keys"}, {"correction", "use " + key}})),
       step("Noted.")});
  Host& host = *f.host;
  Subscriber s(host);
  ASSERT_EQ(answer_of(host, "send", Json{{"text", "Remember the key"}}), R"({"started":true})");
  const auto asked = s.wait_for_kind("approval");
  bool told = false;
  for (const Json& e : asked) {
    if (e.value("kind", "") == "event" &&
        e["event"].dump().find("memory.suggest") != std::string::npos) {
      told = true;
      EXPECT_EQ(e.dump().find(key), std::string::npos) << e.dump();
    }
  }
  EXPECT_TRUE(told);
  const auto trace = [&](Json params) {
    auto r = call_host(host, "trace", std::move(params), kTeamPhone);
    EXPECT_TRUE(r) << r.error().chain();
    return r ? *r : Json();
  };
  const Json live = trace(Json::object());
  ASSERT_EQ(live["calls"].size(), 1U) << live.dump();
  EXPECT_EQ(live.dump().find(key), std::string::npos) << live["calls"].dump();
  EXPECT_NE(live["calls"].dump().find("[redacted]"), std::string::npos) << live["calls"].dump();

  const Json approval = last_of(asked, "approval");
  ASSERT_EQ(answer_of(host, "approve", Json{{"decision", "allow_once"}, {"id", approval["id"]}}),
            "{}");
  const auto seen = s.wait_for_kind("turn_finished");
  for (const Json& e : seen) {
    if (e.value("kind", "") == "event") {
      EXPECT_EQ(e.dump().find(key), std::string::npos) << e.dump();
    }
  }
  const Json done = trace(Json{{"index", 0}});
  ASSERT_EQ(done["calls"].size(), 1U) << done.dump();
  EXPECT_EQ(done.dump().find(key), std::string::npos) << done["calls"].dump();
}

TEST(HostTurnViews, OpenApprovalsAreListedInTheOrderTheyWereAsked) {
  constexpr std::size_t kChats = 5;
  std::initializer_list<std::string> steps = {
      step("", call("memory.suggest", Json{{"topic", "a"}, {"correction", "b"}})),
      step("", call("memory.suggest", Json{{"topic", "a"}, {"correction", "b"}})),
      step("", call("memory.suggest", Json{{"topic", "a"}, {"correction", "b"}})),
      step("", call("memory.suggest", Json{{"topic", "a"}, {"correction", "b"}})),
      step("", call("memory.suggest", Json{{"topic", "a"}, {"correction", "b"}})),
      step("Noted."),
      step("Noted."),
      step("Noted."),
      step("Noted."),
      step("Noted.")};
  HostFixture f(steps);
  Subscriber s(*f.host);
  const std::string project = f.x().picture().project()->id.str();
  std::vector<SharedConv> chats{f.conv().cur()};
  while (chats.size() < kChats) {
    auto sibling = f.conv().open_sibling(std::nullopt, project);
    ASSERT_TRUE(sibling) << sibling.error().message();
    auto ix = VOK_MUST((*sibling)->lock(CancelToken::never()));
    ASSERT_TRUE((*ix).conversation().set_execution_mode(
        (*ix).session().record.execution_mode_revision, vok_core::ExecutionMode::Manual));
    chats.push_back(*sibling);
  }
  // One chat asks at a time, so the ids follow the chats.
  for (std::size_t i = 0; i < kChats; ++i) {
    ASSERT_TRUE(f.conv().turns().start_on(chats[i], "Remember " + std::to_string(i), true));
    s.wait_for_kind("approval", i + 1);
  }
  const Json rows = f.x().approvals().rows();
  ASSERT_EQ(rows.size(), kChats);
  for (std::size_t i = 0; i < kChats; ++i) {
    EXPECT_EQ(rows[i]["session"], chats[i]->session()) << i;
    if (i > 0) {
      EXPECT_LT(rows[i - 1]["id"].get<std::uint64_t>(), rows[i]["id"].get<std::uint64_t>());
    }
    const auto keys = std::vector<std::string>{"id",      "request", "line", "title",
                                               "choices", "session", "chat", "project"};
    std::vector<std::string> have;
    for (const auto& [key, _] : rows[i].items()) have.push_back(key);
    EXPECT_EQ(have, keys);
  }
  EXPECT_EQ(f.x().approvals().questions_of(chats[2]->session()), Json::array({rows[2]}));
  EXPECT_EQ(f.x().approvals().questions_of("no-such-chat"), Json::array());
  const auto notices = f.x().approvals().notices(vok_turn::labels::Labels());
  ASSERT_EQ(notices.size(), kChats);
  for (std::size_t i = 0; i < kChats; ++i) EXPECT_EQ(notices[i].tag, "chat:" + chats[i]->session());
  for (const auto& row : rows)
    ASSERT_EQ(answer_of(*f.host, "approve", Json{{"decision", "deny"}, {"id", row["id"]}}), "{}");
  s.wait_for_kind("turn_finished", kChats);
  EXPECT_EQ(f.x().approvals().rows(), Json::array());
}

}  // namespace
}  // namespace vok_host::testing
