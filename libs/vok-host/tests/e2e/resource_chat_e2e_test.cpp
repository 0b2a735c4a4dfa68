// The resource kinds of a chat's views through the host's "resource" method: the project's
// folder (and choosing another one, refused while the chat works), the chat's working state
// as the model receives it, and one tool call of a turn with its invocation and entries.
#include <gtest/gtest.h>

#include "host_fixture.hpp"
#include "resource_team.hpp"
#include "vok_core/research.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_store/store.hpp"
#include "vok_tools/adapter.hpp"

namespace vok_host::testing {
namespace {

// A tool of one reading action that answers at once.
class Counter final : public vok_tools::Adapter {
 public:
  std::string name() override { return "notes"; }
  std::vector<vok_tools::ActionDescriptor> actions() override {
    return {vok_tools::ActionDescriptor::create("notes.count", "counts the notes",
                                                vok_core::RiskTier::Read)};
  }
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view, vok_tools::Value,
                                                 const vok_tools::RunCtx&,
                                                 const vok_os::sync::CancelToken&) override {
    return vok_tools::ActionOutput(vok_tools::Value{{"count", 3}});
  }
};

struct ChatRouter : ResourceCalls<ChatRouter> {
  explicit ChatRouter(std::initializer_list<std::string> steps)
      : f(steps, {}, [](auto& app, const auto&) {
          app.builder = std::move(*app.builder).tool(std::make_shared<Counter>());
        }) {}
  HostFixture f;
  HostFixture& fixture() { return f; }
  std::string project() { return location()["project"].get<std::string>(); }
  std::string session() { return location()["session"].get<std::string>(); }
  std::string folder() {
    return VOK_MUST(vok_runtime::workspace::workspace_dir(*f.x().engine->store(), project()))
        .string();
  }
};

TEST(ResourceChat, TheWorkspaceIsAnsweredAndChosenButNotWhileTheChatWorks) {
  ChatRouter r({step("", call("memory.suggest", Json{{"topic", "units"}, {"correction", "m"}})),
                step("Noted.")});
  const std::string before = r.folder();
  for (const Json& input :
       {Json(nullptr), Json::object(), Json{{"path", "  \t"}}, Json{{"path", 4}}})
    EXPECT_EQ(r.ok("workspace", input), (Json{{"path", before}, {"chosen", false}})) << input;
  // A paired device reads the folder but chooses none: the chat is not even looked at.
  auto phone = r.op("workspace", Json{{"path", " "}}, nullptr, kTeamPhone);
  ASSERT_TRUE(phone) << phone.error().message();
  EXPECT_EQ(*phone, (Json{{"path", before}, {"chosen", false}}));
  vok_test::TempDir elsewhere;
  auto moved = r.op("workspace", Json{{"path", elsewhere.path().string()}}, nullptr, kTeamPhone);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "a paired device may not run this resource operation");
  EXPECT_EQ(r.folder(), before);

  // While the chat's turn waits for the person, no folder is set.
  vok_test::TempDir chosen;
  Subscriber s(r.host());
  ASSERT_EQ(answer_of(r.host(), "send", Json{{"text", "Remember metres"}}), R"({"started":true})");
  const Json approval = last_of(s.wait_for_kind("approval"), "approval");
  ASSERT_FALSE(approval.is_null());
  EXPECT_EQ(r.error("workspace", Json{{"path", chosen.path().string()}}), "that chat is working");
  EXPECT_EQ(r.folder(), before);
  ASSERT_EQ(answer_of(r.host(), "approve", Json{{"decision", "deny"}, {"id", approval["id"]}}),
            "{}");
  s.wait_for_kind("turn_finished");

  // Once it is idle the folder is chosen, blanks around it dropped, and answered as in use.
  const Json set = r.ok("workspace", Json{{"path", " " + chosen.path().string() + " "}});
  EXPECT_EQ(set["chosen"], true);
  EXPECT_EQ(set["path"], r.folder());
  EXPECT_EQ(std::filesystem::weakly_canonical(set["path"].get<std::string>()),
            std::filesystem::weakly_canonical(chosen.path()));
  EXPECT_EQ(r.ok("workspace"), set);
}

TEST(ResourceChat, TheWorkingStateShowsSixEntriesASectionAndCountsWhatItLeftOut) {
  ChatRouter r({});
  const Json empty = r.ok("state");
  EXPECT_EQ(keys_of(empty),
            (std::vector<std::string>{"state", "digest", "digest_tokens", "per_section", "not_sent",
                                      "frontier", "artifacts"}));
  EXPECT_EQ(empty["per_section"], 6);
  EXPECT_EQ(empty["not_sent"], Json::array());
  EXPECT_EQ(empty["digest"], "");

  vok_core::research::ResearchState state;
  state.goal = "Units";
  for (int i = 0; i < 9; ++i) {
    vok_core::research::Claim finding;
    finding.text = "finding " + std::to_string(i);
    state.findings.push_back(std::move(finding));
  }
  ASSERT_TRUE(r.f.x().engine->store()->research().put_state(r.project(), r.session(), state));
  const Json shown = r.ok("state");
  EXPECT_EQ(shown["not_sent"], Json::array({Json::array({"findings", 3})}));
  EXPECT_EQ(shown["state"]["findings"].size(), 9u);
  // The digest carries six of them.
  const std::string digest = shown["digest"].get<std::string>();
  std::size_t carried = 0;
  for (auto at = digest.find("finding "); at != std::string::npos;
       at = digest.find("finding ", at + 1))
    ++carried;
  EXPECT_EQ(carried, 6u) << digest;
  // A paired device reads it too.
  EXPECT_TRUE(r.op("state", nullptr, nullptr, kTeamPhone));
}

TEST(ResourceChat, ACallOfATurnShowsItsInvocationAndEntriesAndRefusesBadIndexes) {
  ChatRouter r({step("", call("notes.count", Json::object())), step("Three notes.")});
  Subscriber s(r.host());
  ASSERT_EQ(answer_of(r.host(), "send", Json{{"text", "Count the notes"}}), R"({"started":true})");
  s.wait_for_kind("turn_finished");

  const Json detail = r.ok("call_detail", Json{{"n", 1}});
  EXPECT_EQ(keys_of(detail), (std::vector<std::string>{"call", "invocation", "entries"}));
  EXPECT_EQ(detail["call"]["n"], 1);
  EXPECT_EQ(detail["call"]["action"], "notes.count");
  ASSERT_TRUE(detail["call"]["invocation"].is_string()) << detail["call"];
  EXPECT_EQ(detail["invocation"]["id"], detail["call"]["invocation"]);
  EXPECT_EQ(detail["invocation"]["output"], (Json{{"count", 3}}));
  ASSERT_FALSE(detail["entries"].empty());
  for (const auto& entry : detail["entries"]) EXPECT_EQ(entry["call"], 1) << entry;
  // The last turn is the stored turn 0; null names it too.
  EXPECT_EQ(r.ok("call_detail", Json{{"n", 1}, {"index", nullptr}}), detail);
  EXPECT_EQ(r.ok("call_detail", Json{{"n", 1}, {"index", 0}}), detail);

  struct Case {
    Json input;
    std::string message;
  };
  const Case cases[] = {
      {Json{{"n", 1}, {"index", 4294967296ULL}}, "invalid turn index"},
      {Json{{"n", 1}, {"index", -1}}, "invalid turn index"},
      {Json{{"n", 1}, {"index", "0"}}, "invalid turn index"},
      {Json{{"n", 2.0}}, "invalid call index"},
      {Json{{"n", "2"}}, "invalid call index"},
      {Json::object(), "invalid call index"},
      {Json{{"n", 2}}, "no call #2"},
      {Json{{"n", 0}}, "no call #0"},
      {Json{{"n", 1}, {"index", 5}}, "no call #1"},
  };
  for (const auto& c : cases) EXPECT_EQ(r.error("call_detail", c.input), c.message) << c.input;
}

// The window's "call" method shows the same call of its own conversation's turn.
TEST(ResourceChat, TheWindowsCallMethodShowsTheCallOfItsTurn) {
  ChatRouter r({step("", call("notes.count", Json::object())), step("Three notes.")});
  Subscriber s(r.host());
  ASSERT_EQ(answer_of(r.host(), "send", Json{{"text", "Count the notes"}}), R"({"started":true})");
  s.wait_for_kind("turn_finished");
  const Json detail = r.ok("call_detail", Json{{"n", 1}});
  ASSERT_EQ(detail["invocation"]["output"], (Json{{"count", 3}})) << detail;

  // The last turn without a number; a number that is no count names none.
  for (const Json& params :
       {Json{{"n", 1}}, Json{{"n", 1}, {"index", 0}}, Json{{"n", 1}, {"index", -1}},
        Json{{"n", 1}, {"index", 2.5}}, Json{{"n", 1}, {"index", "0"}}})
    EXPECT_EQ(answer_of(r.host(), "call", params), detail.dump()) << params.dump();
  // A paired device reads it too.
  EXPECT_EQ(answer_of(r.host(), "call", Json{{"n", 1}}, kTeamPhone), detail.dump());

  struct Case {
    Json params;
    std::string message;
  };
  const Case cases[] = {
      {Json::object(), "no call #0"},
      {Json{{"n", 5}}, "no call #5"},
      {Json{{"n", 1}, {"index", 5}}, "no call #1"},
      {Json{{"n", 1}, {"index", 4294967296ULL}}, "no call #1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(answer_of(r.host(), "call", c.params), c.message) << c.params.dump();
}

}  // namespace
}  // namespace vok_host::testing
