// What models read of the agents tools' results: a task's JSON, the distilled summaries and
// identifiers, and the roster.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_orchestrate/core/profile.hpp"
#include "vok_orchestrate/core/shaping.hpp"
#include "vok_runtime/profile/agent_profile.hpp"

namespace vok_orchestrate::tools {
namespace {

using vok_core::json::Value;

Value shaping_test_json(std::string_view text) {
  auto v = vok_core::json::from_text<Value>(text);
  EXPECT_TRUE(v) << v.error().message();
  return v ? *v : Value();
}

std::string shaping_test_text(std::string_view action, const Value& output) {
  auto d = distill(action, output);
  EXPECT_TRUE(d) << action;
  return d ? d->first : "(none)";
}

TEST(Shaping, ResultJsonOfATaskWithoutResultOrError) {
  record::TaskRecord t = testing::core_task("t-1");
  t.owner = "ada";
  t.usage.prompt_tokens = 30;
  t.usage.completion_tokens = 12;
  t.usage.cached_tokens = 1000;
  // tokens is prompt plus completion, 30 + 12 = 42; the 1000 cached tokens are not added. A
  // missing result or error is written as null instead of being left out.
  EXPECT_EQ(vok_core::json::dump(result_json(t)),
            R"({"task":"t-1","agent":"ada","state":"queued","result":null,"error":null,)"
            R"("artifacts":[],"tokens":42})");
  // With neither result nor error the sentence ends at the task id, without a colon.
  EXPECT_EQ(shaping_test_text("agents.delegate", result_json(t)), "ada queued task t-1");

  t.state = record::TaskState::Failed;
  // A failed task can hold a partial result next to its error, and the summary has to show both.
  t.result = "half of it";
  t.error = "ran out of steps";
  t.outputs = {{"0123456789abcdef", "notes.md", "file"}};
  const Value v = result_json(t);
  EXPECT_EQ(vok_core::json::dump(v),
            R"({"task":"t-1","agent":"ada","state":"failed","result":"half of it",)"
            R"("error":"ran out of steps","artifacts":[{"id":"0123456789abcdef",)"
            R"("name":"notes.md","kind":"file"}],"tokens":42})");
  auto d = distill("agents.delegate", v);
  ASSERT_TRUE(d);
  // The summary shortens the artifact id to its first 12 characters, while the identifier list
  // checked below keeps all 16.
  EXPECT_EQ(d->first,
            "ada failed task t-1 (error: ran out of steps): half of it\n"
            "  produced art:0123456789ab notes.md");
  EXPECT_EQ(d->second, (std::vector<std::string>{"t-1", "0123456789abcdef"}));
}

TEST(Shaping, LongResultsAreClippedWithTheirEvidencePath) {
  // One character over the limit of 2400, the smallest result that gets clipped.
  const std::string long_result(2401, 'x');
  Value task = shaping_test_json(R"({"task":"t-2","agent":"bo","state":"done"})");
  task["result"] = long_result;
  const std::string clipped = std::string(2400, 'x') + "…";
  // The ellipsis comes on top of the 2400 characters kept. The note gives the path at which the
  // full text can be read in the output.
  EXPECT_EQ(shaping_test_text("agents.delegate", task),
            "bo done task t-2: " + clipped +
                "\n  (clipped: 2400 of 2401 characters; get_evidence on this invocation with "
                "path \"result\" reads all of it)");

  // Each task in the list is clipped by itself, and the path names its position counted from zero:
  // the second task gives tasks.1.result. A taken_up text goes in brackets after the task id.
  Value wait = Value::object();
  wait["tasks"] = Value::array({shaping_test_json(R"({"task":"t-1","agent":"ada","state":"done",)"
                                                  R"("result":"ok","taken_up":"taken up"})"),
                                task});
  auto d = distill("agents.wait", wait);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first, "ada done task t-1 (taken up): ok\nbo done task t-2: " + clipped +
                          "\n  (clipped: 2400 of 2401 characters; get_evidence on this "
                          "invocation with path \"tasks.1.result\" reads all of it)");
  EXPECT_EQ(d->second, (std::vector<std::string>{"t-1", "t-2"}));

  // Exactly 2400 characters (multi-byte ones counted once) are shown whole, with no note.
  task["result"] = std::string(2400, 'y');
  EXPECT_EQ(shaping_test_text("agents.delegate", task),
            "bo done task t-2: " + std::string(2400, 'y'));
  std::string accents;
  // Each é takes two bytes in UTF-8, so this text is 4800 bytes but 2400 characters; a limit
  // counted in bytes would clip it.
  for (int i = 0; i < 2400; ++i) accents += "é";
  task["result"] = accents;
  EXPECT_EQ(shaping_test_text("agents.delegate", task).find("clipped"), std::string::npos);
}

TEST(Shaping, SummariesOfTheOtherActions) {
  struct Case {
    const char* action;
    const char* output;
    std::string text;
    std::vector<std::string> ids;
  };
  // Odd input still gives a summary. A wait output without a task list gives empty text, and a
  // recipient of the wrong type reads as empty, which leaves two spaces after to. Flags count only
  // as the boolean true, so the strings yes and true change nothing. The next run is shown only
  // for a schedule that is neither paused nor stopped. The schedule rows return the schedule id as
  // identifier; start returns none, though its output names a task.
  const std::vector<Case> cases = {
      {"agents.wait", R"({"tasks":"none"})", "", {}},
      {"agents.wait", R"([])", "", {}},
      {"agents.start",
       R"({"task":"t-9","agent":"ada"})",
       "started independent turn t-9 for ada; do not wait",
       {}},
      {"agents.start",
       R"({"task":"t-9","agent":"ada","comes_back":"yes"})",
       "started independent turn t-9 for ada; do not wait",
       {}},
      {"agents.start",
       R"({"task":"t-9","agent":"ada","comes_back":true})",
       "started independent turn t-9 for ada; its result comes back to this chat when it "
       "finishes, do not wait",
       {}},
      {"agents.create", R"({"agent":"ed","role":"edits"})", "created agent ed: edits", {}},
      {"agents.message",
       R"({"to":"ed","delivered":"into its turn"})",
       "message to ed into its turn",
       {}},
      {"agents.message", R"({"to":7})", "message to  ", {}},
      {"agents.schedule",
       R"({"schedule":"s-1","agent":"ada","objective":"  sum up  ","when":"daily 09:00",)"
       R"("next":"2026-12-20 09:00:00"})",
       "scheduled s-1: ada runs \"sum up\" daily 09:00, next 2026-12-20 09:00:00",
       {"s-1"}},
      {"agents.schedule",
       R"({"schedule":"s-1","agent":"ada","objective":"o","when":"w","paused":true,)"
       R"("next":"soon","run":"r-1"})",
       "paused s-1: ada runs \"o\" w; started run r-1",
       {"s-1"}},
      {"agents.unschedule",
       R"({"schedule":"s-2","agent":"bo","objective":"o","when":"w","stopped":true,)"
       R"("paused":false,"next":"soon"})",
       "stopped s-2: bo runs \"o\" w",
       {"s-2"}},
      {"agents.schedule",
       R"({"schedule":"s-3","agent":"bo","objective":"o","when":"w","paused":"true","next":"n"})",
       "scheduled s-3: bo runs \"o\" w, next n",
       {"s-3"}},
  };
  for (const Case& c : cases) {
    auto d = distill(c.action, shaping_test_json(c.output));
    // This stops the whole test at the first case without a summary, because the lines below read
    // through d.
    ASSERT_TRUE(d) << c.action << " " << c.output;
    EXPECT_EQ(d->first, c.text) << c.output;
    EXPECT_EQ(d->second, c.ids) << c.output;
  }
  // An objective of 121 characters is one over its limit of 120. The search includes the closing
  // quote, which proves that nothing follows the ellipsis.
  const Value long_objective =
      Value::object({{"schedule", "s"}, {"objective", std::string(121, 'o')}});
  EXPECT_NE(shaping_test_text("agents.schedule", long_objective)
                .find("\"" + std::string(120, 'o') + "…\""),
            std::string::npos);
}

TEST(Shaping, OtherActionsAreLeftToOtherDistillers) {
  // For these actions distill returns no value at all, unlike the empty summary for an unusable
  // wait output. The output has a task member, so the refusal must come from the action name.
  for (const char* action : {"agents.list", "files.read", "board.add", "agents", ""})
    EXPECT_FALSE(distill(action, shaping_test_json(R"({"task":"t"})"))) << action;
  const auto d = distiller();
  EXPECT_FALSE(d("files.read", Value::object()));
  ASSERT_TRUE(d("agents.create", shaping_test_json(R"({"agent":"a","role":"r"})")));
}

TEST(Shaping, EveryAgentProfileCarriesTheDistiller) {
  const auto profile = core::agent_profile(vok_runtime::profile::AgentProfile::defaults(), {},
                                           spec::AgentSpec("ada"), {}, std::nullopt);
  const Value created = shaping_test_json(R"({"agent":"ed","role":"edits"})");
  std::optional<vok_runtime::distill::Distilled> first;
  // Each pass overwrites first, so the loop must stop at the first distiller that answers; a later
  // one without an answer would erase the hit.
  for (const auto& d : profile.distillers.distillers)
    if ((first = d("agents.create", created))) break;
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, "created agent ed: edits");
}

TEST(Shaping, RosterLeavesOutTerminatedAgents) {
  record::AgentRecord ada;
  ada.name = "ada";
  // Roles are trimmed before they are shown, so a role of blanks only, like the one bo gets below,
  // counts as none and gets no brackets.
  ada.spec.role = "  researches  ";
  record::AgentRecord bo;
  bo.name = "bo";
  bo.spec.role = " ";
  record::AgentRecord gone;
  gone.name = "gone";
  gone.state = record::AgentState::Terminated;
  const auto line = record::AgentLine::of;
  // The terminated agent stands between the other two, so a stray separator in its place would
  // show.
  EXPECT_EQ(roster({line(ada), line(gone), line(bo)}), "Agents: ada (researches); bo.");
  // A list of only terminated agents must read the same as an empty one.
  EXPECT_EQ(roster({line(gone)}), "There are no agents yet; create one first.");
  EXPECT_EQ(roster({}), "There are no agents yet; create one first.");
}

}  // namespace
}  // namespace vok_orchestrate::tools
