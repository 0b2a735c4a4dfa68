// The chat family through Host::call: one chat beside the window's, addressed by its session
// id, read, sent to, steered, stopped, approved and set, while the window's own chat stays
// idle; and the family's errors as a table of calls.
#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <thread>

#include "host_fixture.hpp"
#include "resource_team.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_store/store.hpp"

namespace vok_host::testing {
namespace {

using vok_os::sync::CancelToken;

void make_manual(const SharedConv& conv) {
  auto ix = VOK_MUST(conv->lock(CancelToken::never()));
  ASSERT_TRUE((*ix).conversation().set_execution_mode(
      (*ix).session().record.execution_mode_revision, vok_core::ExecutionMode::Manual));
}

// A stored chat of the window's project that is not the window's, in manual mode.
std::string side_chat(HostFixture& f, std::string id) {
  auto opened = f.conv().open_new_sibling(id, f.x().picture().project()->id.str());
  if (!opened) throw std::runtime_error(opened.error().message());
  make_manual(*opened);
  return id;
}

TEST(HostChatMethods, RefuseWhatCannotRunAndNameWhy) {
  HostFixture f({step("Noted.")});
  Host& host = *f.host;
  const std::string window = shown_session(host);
  const std::string side = side_chat(f, "side-0");
  struct Case {
    std::string method;
    Json params;
    std::string answer;
  };
  for (const auto& [method, params, answer] : std::vector<Case>{
           {"chat_send", {{"text", " \n\t"}, {"session", side}}, "nothing to send"},
           {"chat_send", {{"text", "hi"}}, "which chat?"},
           {"chat_send", {{"text", "hi"}, {"session", 7}}, "which chat?"},
           {"chat_send", {{"text", "hi"}, {"session", "nope"}}, "there is no chat `nope` here"},
           {"chat_send",
            {{"text", "hi"}, {"session", side}, {"execution_mode", "auto"}},
            "the execution mode changed; review it and send again"},
           {"chat_send",
            {{"text", "hi"}, {"session", side}, {"execution_mode", nullptr}},
            "invalid type: null, expected string or map"},
           {"chat_read", {{"session", nullptr}}, "which chat?"},
           // steer and cancel act on a running turn only, and never open a stored chat
           {"chat_steer", {{"session", window}, {"text", "faster"}}, "no turn is running"},
           {"chat_cancel", {{"session", window}}, "no turn is running"},
           {"chat_cancel", {{"session", "nope"}}, "no turn is running"},
           {"chat_approve",
            {{"session", side}, {"id", 1}},
            "invalid type: null, expected string or map"},
           {"chat_approve",
            {{"session", side}, {"decision", "deny"}, {"id", 999}},
            "that approval is no longer pending"},
           {"chat_execution_mode",
            {{"session", side}},
            "invalid type: null, expected string or map"},
           {"chat_worker_offers", {{"session", 5}}, "[]"},
           // names match whole, byte for byte
           {"chat_Read", {{"session", side}}, "unknown method `chat_Read`"},
           {"chat_read ", {{"session", side}}, "unknown method `chat_read `"},
           {"chat_models_", Json::object(), "unknown method `chat_models_`"},
           {"project_resources", Json::object(), "unknown method `project_resources`"},
           {"chat_setup", Json::object(), "no program `` here"},
           // A computer that keeps no keys takes none from another.
           {"chat_key",
            {{"provider", "anthropic"}, {"key", "sk-1"}},
            "this computer keeps no keys; set the provider's environment variable there"},
           {"chat_key", {{"forget", Json::object()}}, "this computer keeps no keys"},
       })
    EXPECT_EQ(answer_of(host, method, params), answer) << method << " " << params.dump();
  // The family's name of a model account method answers as that method does.
  EXPECT_EQ(answer_of(host, "chat_model_accounts", Json{{"session", side}}),
            answer_of(host, "model_accounts"));
  EXPECT_EQ(answer_of(host, "chat_models"), answer_of(host, "models"));
  EXPECT_FALSE(registry(host).is_running());
}

TEST(HostChatMethods, AChatBesideTheWindowsIsReadSentToApprovedAndSetBySession) {
  HostFixture f({step("", call("memory.suggest", Json{{"topic", "units"}, {"correction", "m"}})),
                 step("I will use metres.")});
  Host& host = *f.host;
  Subscriber s(host);
  const std::string side = side_chat(f, "side-1");
  const Json idle = VOK_MUST(call_host(host, "chat_read", Json{{"session", side}}));
  EXPECT_EQ(idle["summary"]["session"]["id"], side);
  EXPECT_EQ(idle["running"], nullptr);
  EXPECT_EQ(idle["live"], Json::array());
  EXPECT_EQ(idle["approvals"], Json::array());
  const std::vector<std::string> keys = keys_of(idle);
  EXPECT_EQ(keys, (std::vector<std::string>{"summary", "transcript", "running", "live", "seq",
                                            "approvals"}));

  EXPECT_EQ(
      answer_of(host, "chat_send",
                Json{{"session", side},
                     {"text", "Remember that I use metres"},
                     {"execution_mode", "manual"},
                     {"execution_mode_revision", idle["summary"]["execution_mode_revision"]}}),
      R"({"started":true})");
  const Json asked = last_of(s.wait_for_kind("approval"), "approval");
  EXPECT_EQ(asked["session"], side);
  EXPECT_FALSE(registry(host).is_running());  // the window's chat is not the one working

  const Json working = VOK_MUST(call_host(host, "chat_read", Json{{"session", side}}));
  EXPECT_EQ(working["running"], "Remember that I use metres");
  EXPECT_FALSE(working["live"].empty());
  ASSERT_EQ(working["approvals"].size(), 1U);
  EXPECT_EQ(working["approvals"][0]["id"], asked["id"]);
  EXPECT_EQ(answer_of(host, "chat_rename", Json{{"session", side}, {"title", "Units"}}),
            "this chat is working; rename it when it finishes");
  EXPECT_EQ(answer_of(host, "chat_model", Json{{"session", side}, {"spec", "mock:other"}}),
            "the agent is working; wait for the turn to finish or stop it");

  // Another chat's name does not answer this chat's question, and it stays pending.
  EXPECT_EQ(
      answer_of(
          host, "chat_approve",
          Json{{"session", shown_session(host)}, {"decision", "allow_once"}, {"id", asked["id"]}}),
      "that approval is no longer pending");
  EXPECT_EQ(answer_of(host, "chat_approve",
                      Json{{"session", side}, {"decision", "allow_once"}, {"id", asked["id"]}}),
            "{}");
  EXPECT_EQ(answer_of(host, "chat_approve",
                      Json{{"session", side}, {"decision", "allow_once"}, {"id", asked["id"]}}),
            "that approval is no longer pending");
  const auto seen = s.wait_for_kind("turn_finished");
  EXPECT_EQ(Subscriber::count(seen, "approval_closed"), 1U);
  EXPECT_EQ(last_of(seen, "turn_finished")["session"], side);
  EXPECT_EQ(last_of(seen, "turn_finished")["answer"], "I will use metres.");

  const Json done = VOK_MUST(call_host(host, "chat_read", Json{{"session", side}, {"limit", "x"}}));
  EXPECT_EQ(done["running"], nullptr);
  EXPECT_EQ(done["live"], Json::array());
  EXPECT_EQ(done["transcript"].size(), 1U);
  EXPECT_NE(done["transcript"].dump().find("Remember that I use metres"), std::string::npos);
  const Json one = VOK_MUST(call_host(host, "chat_read", Json{{"session", side}, {"limit", 0}}));
  EXPECT_EQ(one["transcript"], Json::array());

  const Json renamed =
      VOK_MUST(call_host(host, "chat_rename", Json{{"session", side}, {"title", "Units"}}));
  EXPECT_EQ(renamed["session"]["title"], "Units");
  const Json moded = VOK_MUST(call_host(
      host, "chat_execution_mode",
      Json{{"session", side}, {"mode", "plan"}, {"revision", renamed["execution_mode_revision"]}}));
  EXPECT_EQ(moded["execution_mode"], "plan");
  // A change made over a revision the chat has left is refused.
  EXPECT_EQ(answer_of(host, "chat_execution_mode",
                      Json{{"session", side}, {"mode", "auto"}, {"revision", 0}}),
            "the execution mode changed in another window");
  // A turn index is 32 bits wide: 2^32 names the first turn.
  const Json first = VOK_MUST(call_host(host, "chat_trace", Json{{"session", side}, {"index", 0}}));
  EXPECT_FALSE(first.is_null());
  EXPECT_EQ(VOK_MUST(call_host(host, "chat_trace",
                               Json{{"session", side}, {"index", std::uint64_t{1} << 32}})),
            first);
  EXPECT_EQ(VOK_MUST(call_host(host, "chat_trace", Json{{"session", side}, {"index", 1}})),
            nullptr);
  EXPECT_TRUE(VOK_MUST(call_host(host, "chat_context", Json{{"session", side}})).is_object());
  // The window's own chat was never touched.
  EXPECT_NE(shown_session(host), side);
  EXPECT_EQ(VOK_MUST(call_host(host, "transcript")).size(), 0U);
}

// A paired device drives a chat beside the window's as the owner does (sends to it, answers
// its question, reaches its running turn), within what a device may do anywhere: asking is
// not switched off from there, and a change in a protected folder is not allowed from there.
TEST(HostChatMethods, APairedDeviceDrivesAChatBesideWithinWhatADeviceMayGive) {
  namespace fs = std::filesystem;
  HostFixture f({step("", call("files.write", Json{{"path", ".git/config"}, {"text", "x\n"}})),
                 step("Left as it was.")},
                {}, [](vok_interact::interaction::App& app, const fs::path&) {
                  app.builder = std::move(*app.builder).features({.files = true});
                });
  Host& host = *f.host;
  Subscriber s(host);
  const std::string side = side_chat(f, "side-device");
  EXPECT_EQ(answer_of(host, "chat_send", Json{{"session", side}, {"text", "Go"}, {"ask", false}},
                      kTeamPhone),
            "asking can be switched off only in this computer's window");
  EXPECT_EQ(answer_of(host, "chat_steer", Json{{"session", side}, {"text", "faster"}}, kTeamPhone),
            "no turn is running");
  EXPECT_EQ(answer_of(host, "chat_cancel", Json{{"session", side}}, kTeamPhone),
            "no turn is running");

  ASSERT_EQ(
      answer_of(host, "chat_send", Json{{"session", side}, {"text", "Fix the config"}}, kTeamPhone),
      R"({"started":true})");
  const Json card = last_of(s.wait_for_kind("approval"), "approval");
  ASSERT_EQ(card["session"], side);
  EXPECT_EQ(answer_of(host, "chat_approve",
                      Json{{"session", side}, {"decision", "allow_once"}, {"id", card["id"]}},
                      kTeamPhone),
            "a paired device may not change .git/config: files in .git and the other "
            "protected folders are changed on this computer");
  EXPECT_EQ(
      answer_of(host, "chat_approve",
                Json{{"session", side}, {"decision", "deny"}, {"id", card["id"]}}, kTeamPhone),
      "{}");
  const Json finished = last_of(s.wait_for_kind("turn_finished"), "turn_finished");
  EXPECT_EQ(finished["session"], side);
  EXPECT_EQ(finished["answer"], "Left as it was.");
  EXPECT_FALSE(registry(host).is_running());  // the window's own chat never worked
}

// A read or a setting opens a stored chat for its own call only: the chat is not kept open
// after it, and a "model" that cannot be set leaves it on its stored model; a message keeps
// the chat open, and a model that cannot be set refuses it before anything starts.
TEST(HostChatMethods, OnlyAMessageKeepsAChatOpenAndAReadTakesNoModelItCannotSet) {
  HostFixture f({step("Noted.")});
  Host& host = *f.host;
  const std::string side = side_chat(f, "side-kept");
  const Json read =
      VOK_MUST(call_host(host, "chat_read", Json{{"session", side}, {"model", "openai:gpt-4o"}}));
  const Json model = read["summary"]["model"];
  EXPECT_FALSE(model.is_null());
  struct Case {
    std::string method;
    Json params;
  };
  const std::vector<Case> cases{
      {"chat_read", {{"session", side}, {"model", "openai:gpt-4o"}}},
      {"chat_trace", {{"session", side}, {"model", "openai:gpt-4o"}}},
      {"chat_context", {{"session", side}}},
      {"chat_rename", {{"session", side}, {"title", "Kept?"}}},
      {"chat_execution_mode",
       {{"session", side},
        {"mode", "plan"},
        {"revision", read["summary"]["execution_mode_revision"]}}},
      {"chat_model", {{"session", side}, {"spec", model}}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(call_host(host, c.method, c.params)) << c.method;
    EXPECT_FALSE(registry(host).conv_of(side)) << c.method << " kept the chat open";
  }
  EXPECT_EQ(VOK_MUST(call_host(host, "chat_read", Json{{"session", side}}))["summary"]["model"],
            model);
  const std::string refused = answer_of(
      host, "chat_send", Json{{"session", side}, {"text", "hello"}, {"model", "openai:gpt-4o"}});
  EXPECT_NE(refused, R"({"started":true})");
  EXPECT_FALSE(registry(host).conv_of(side));
  Subscriber s(host);
  EXPECT_EQ(answer_of(host, "chat_send", Json{{"session", side}, {"text", "hello"}}),
            R"({"started":true})");
  EXPECT_TRUE(registry(host).conv_of(side));
  // The turn ends before the test does: a turn's thread holds the host, and one still running
  // when the process ends would meet its statics going.
  EXPECT_EQ(Subscriber::count(s.wait_for_kind("turn_finished"), "turn_finished"), 1U);
}

// A message that comes while another call still holds the chat it opened (a read, not kept)
// takes that chat's handle: its model is set on it as on a chat opened for the message, so a
// model that cannot be set refuses the message and keeps nothing open, and one it can take
// starts the message on that same handle.
TEST(HostChatMethods, AMessageToAChatAnotherCallHoldsSetsItsModelOrIsRefused) {
  HostFixture f({step("Noted.")});
  Host& host = *f.host;
  const std::string side = side_chat(f, "side-held");
  const SharedConv held =
      VOK_MUST(registry(host).chat_conv(side, std::nullopt, false, CancelToken::never()));
  const Json model = held->about().summary ? Json(held->about().summary->model) : Json();
  ASSERT_TRUE(model.is_string());
  const std::string refused = answer_of(
      host, "chat_send", Json{{"session", side}, {"text", "hello"}, {"model", "openai:gpt-4o"}});
  EXPECT_NE(refused, R"({"started":true})");
  EXPECT_FALSE(registry(host).conv_of(side));
  EXPECT_FALSE(held->is_running());
  Subscriber s(host);
  EXPECT_EQ(
      answer_of(host, "chat_send", Json{{"session", side}, {"text", "hello"}, {"model", model}}),
      R"({"started":true})");
  EXPECT_EQ(registry(host).conv_of(side), held);
  EXPECT_EQ(Subscriber::count(s.wait_for_kind("turn_finished"), "turn_finished"), 1U);
}

// A chat's summary names its participants: the agents that worked on tasks reporting to it,
// directly or through the tasks those delegated; a task record that cannot be read leaves them
// unknown (null), and the summary answers all the same.
TEST(HostChatMethods, AChatsSummaryNamesTheAgentsThatWorkedForIt) {
  HostFixture f({});
  Host& host = *f.host;
  const std::string project = f.x().picture().project()->id.str();
  const std::string side = side_chat(f, "side-team");
  const auto participants = [&] {
    return VOK_MUST(call_host(host, "chat_read", Json{{"session", side}}))["summary"]["session"]
        .value("participants", Json("(missing)"));
  };
  EXPECT_EQ(participants(), Json::array());
  const auto save = [&](std::string id, std::string owner, std::optional<std::string> report_to,
                        std::optional<std::string> parent) {
    vok_orchestrate::record::TaskRecord t;
    t.id = std::move(id);
    t.project = project;
    t.owner = std::move(owner);
    t.objective = "work";
    t.created_ms = 1;
    t.report_to = std::move(report_to);
    t.parent = std::move(parent);
    ASSERT_TRUE(vok_orchestrate::record::save_task(*f.x().engine->store(), t));
  };
  save("t-1", "writer", side, std::nullopt);
  save("t-2", "editor", std::nullopt, "t-1");
  save("t-3", "reader", std::string("another-chat"), std::nullopt);
  EXPECT_EQ(participants(), (Json::array({"editor", "writer"})));
  // The window's own summary carries none.
  EXPECT_FALSE(VOK_MUST(call_host(host, "summary"))["session"].contains("participants"));
  save("t-4", "", side, std::nullopt);  // an assignment without an owner
  EXPECT_EQ(participants(), nullptr);
}

// The first two calls that name a stored chat come at once, a read and a message (a page
// that came back reads the chat as the person sends): the chat is opened once, so a second
// message finds the first one's turn working, and the answer to its question reaches it.
TEST(HostChatMethods, AReadAndAMessageAtOnceOpenTheChatOnce) {
  HostFixture f(
      {R"({"when":{"after_tool":true},"content":"I will use metres."})",
       R"({"when":{"words":["metres"]},"tool_calls":[{"name":"memory.suggest","arguments":)"
       R"({"topic":"units","correction":"m"}}]})"});
  Host& host = *f.host;
  Subscriber s(host);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const std::string side = side_chat(f, "side-at-once-" + std::to_string(round));
    std::barrier both(2);
    std::thread read([&] {
      both.arrive_and_wait();
      (void)call_host(host, "chat_read", Json{{"session", side}});
    });
    both.arrive_and_wait();
    const std::string sent = answer_of(
        host, "chat_send", Json{{"session", side}, {"text", "Remember that I use metres"}});
    read.join();
    ASSERT_EQ(sent, R"({"started":true})");
    const auto of_side = [&](std::string_view kind) {
      return [&, kind](const std::vector<Json>& seen) {
        return std::ranges::any_of(seen, [&](const Json& e) {
          return e.value("kind", "") == kind && e.value("session", "") == side;
        });
      };
    };
    const auto asked = s.wait([&](const std::vector<Json>& seen) {
      return of_side("approval")(seen) || of_side("turn_finished")(seen);
    });
    Json question;
    for (const auto& e : asked)
      if (e.value("kind", "") == "approval" && e.value("session", "") == side) question = e;
    ASSERT_FALSE(question.is_null()) << Json(asked).dump();
    EXPECT_EQ(answer_of(host, "chat_send",
                        Json{{"session", side}, {"text", "Remember that I use metres"}}),
              "the agent is already working");
    EXPECT_EQ(
        answer_of(host, "chat_approve",
                  Json{{"session", side}, {"decision", "allow_once"}, {"id", question["id"]}}),
        "{}");
    const auto done = s.wait(of_side("turn_finished"));
    Json finished;
    for (const auto& e : done)
      if (e.value("kind", "") == "turn_finished" && e.value("session", "") == side) finished = e;
    EXPECT_EQ(finished.value("answer", ""), "I will use metres.") << finished.dump();
  }
}

TEST(HostChatMethods, SteerAndCancelReachTheRunningTurnOfTheChatTheyName) {
  HostFixture f(
      {step("", call("memory.suggest", Json{{"topic", "a"}, {"correction", "b"}})), step("never")});
  Host& host = *f.host;
  Subscriber s(host);
  const std::string side = side_chat(f, "side-2");
  ASSERT_EQ(answer_of(host, "chat_send", Json{{"session", side}, {"text", "Remember the doors"}}),
            R"({"started":true})");
  s.wait_for_kind("approval");
  EXPECT_EQ(answer_of(host, "chat_steer", Json{{"session", shown_session(host)}, {"text", "x"}}),
            "no turn is running");
  EXPECT_EQ(answer_of(host, "chat_steer", Json{{"session", side}, {"text", ""}}),
            R"({"queued":true})");
  EXPECT_EQ(answer_of(host, "chat_send", Json{{"session", side}, {"text", "again"}}),
            "the agent is already working");
  EXPECT_EQ(answer_of(host, "chat_cancel", Json{{"session", side}}), "{}");
  const auto seen = s.wait_for_kind("turn_finished");
  EXPECT_EQ(last_of(seen, "turn_finished")["cancelled"], true);
  EXPECT_EQ(answer_of(host, "chat_cancel", Json{{"session", side}}), "no turn is running");
}

}  // namespace
}  // namespace vok_host::testing
