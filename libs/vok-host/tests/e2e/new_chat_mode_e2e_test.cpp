// The mode of a chat nobody chose one for, through the host: a chat made by "new_session"
// asks before the agent's change, even when the chat the person left runs without asking, and
// a stored conversation whose mode was never chosen opens asking first.
#include <gtest/gtest.h>

#include <filesystem>

#include "host_fixture.hpp"

namespace vok_host::testing {
namespace {

namespace fs = std::filesystem;
using vok_os::sync::CancelToken;
using vok_sdk::testing::call;

Json ok(Host& host, std::string_view method, Json params = Json::object()) {
  auto r = call_host(host, method, params);
  EXPECT_TRUE(r) << method << " " << params.dump() << ": " << r.error().chain();
  return r ? *r : Json();
}

// A host whose window's chat the person set to auto, with the files tool.
HostFixture auto_window(std::initializer_list<std::string> steps) {
  return HostFixture(
      steps, {},
      [](vok_interact::interaction::App& app, const fs::path&) {
        app.builder = std::move(*app.builder).features({.files = true});
      },
      /*manual=*/false);
}

fs::path workspace_of(Host& host) {
  auto conv = registry(host).cur();
  return VOK_MUST(VOK_MUST(conv->lock(CancelToken::never()))->projects().workspace()).first;
}

TEST(NewChatMode, ANewChatAsksBeforeAChangeAndWritesNothingUnasked) {
  HostFixture f =
      auto_window({step("", call("files.write", Json{{"path", "plan.md"}, {"text", "# Plan\n"}})),
                   step("Left as it was.")});
  Host& host = *f.host;
  ASSERT_EQ(ok(host, "summary")["execution_mode"], "auto");  // the chat the person left

  ok(host, "new_session");
  const Json summary = ok(host, "summary");
  EXPECT_EQ(summary["execution_mode"], "manual");
  EXPECT_EQ(summary["execution_mode_revision"], 0);
  const fs::path folder = workspace_of(host);

  Subscriber s(host);
  ASSERT_EQ(answer_of(host, "send", Json{{"text", "Write the plan"}}), R"({"started":true})");
  const auto seen = s.wait([](const std::vector<Json>& e) {
    return Subscriber::count(e, "approval") > 0 || Subscriber::count(e, "turn_finished") > 0;
  });
  const Json card = last_of(seen, "approval");
  ASSERT_FALSE(card.is_null()) << "the change ran without a card";
  EXPECT_EQ(card["request"]["action"], "files.write") << card.dump();
  EXPECT_FALSE(fs::exists(folder / "plan.md"));
  ASSERT_EQ(answer_of(host, "approve", Json{{"decision", "deny"}, {"id", card["id"]}}), "{}");
  const Json finished = last_of(s.wait_for_kind("turn_finished"), "turn_finished");
  EXPECT_EQ(finished["ok"], true) << finished.dump();
  EXPECT_FALSE(fs::exists(folder / "plan.md"));
}

TEST(NewChatMode, AStoredChatWhoseModeWasNeverChosenOpensAskingFirst) {
  HostFixture f = auto_window({});
  Host& host = *f.host;
  ok(host, "new_session");
  const std::string made = shown_session(host);
  const auto& sessions = f.x().engine->store()->sessions();
  const Json record = *VOK_MUST(sessions.get(made));
  const std::string project = record["project"];

  // Copies of the record as another writer left them: "auto" stored with revision 0, and a
  // record without the mode's keys at all; each under an id this host never opened.
  struct Case {
    std::string id;
    bool keys;  // the mode's keys are stored
  };
  for (const auto& c : {Case{made + "-a", true}, Case{made + "-b", false}}) {
    Json stored = record;
    stored["id"] = c.id;
    stored["updated_at"] = "2020-01-01T00:00:00Z";
    stored["created_at"] = "2020-01-01T00:00:00Z";
    if (c.keys) {
      stored["execution_mode"] = "auto";
      stored["execution_mode_revision"] = 0;
    } else {
      stored.erase("execution_mode");
      stored.erase("execution_mode_revision");
    }
    VOK_MUST(sessions.put(c.id, project, stored));
    ok(host, "open_session", Json{{"id", c.id}});
    ASSERT_EQ(shown_session(host), c.id);
    const Json summary = ok(host, "summary");
    EXPECT_EQ(summary["execution_mode"], "manual") << c.id;
    EXPECT_EQ(summary["execution_mode_revision"], 0) << c.id;
  }
}

}  // namespace
}  // namespace vok_host::testing
