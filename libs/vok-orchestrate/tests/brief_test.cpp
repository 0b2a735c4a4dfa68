// The text of a task's brief.
#include "vok_orchestrate/core/brief.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "vok_orchestrate/text.hpp"

namespace vok_orchestrate::testing {
namespace {

using core::Brief;
using record::TaskRecord;

const std::vector<record::Mail> kNoMail;
const std::vector<std::string> kNothingDone;

// The default objective is padded with spaces on purpose: the expected texts hold it without them,
// which pins the trimming.
TaskRecord brief_task(std::string objective = "  Fix the build  ") {
  TaskRecord t = core_task("t1");
  t.objective = std::move(objective);
  return t;
}

// interrupted and item keep their defaults here, so a test that wants the interruption lines or
// the board section can't go through this helper.
std::string brief_of(const TaskRecord& t) {
  return Brief{
      .results = {}, .children = {}, .record = t, .messages = kNoMail, .done = kNothingDone}
      .render();
}

TEST(Brief, APersonsTaskWithOnlyAnObjectiveIsFourLines) {
  EXPECT_EQ(brief_of(brief_task()), "Task t1.\n\n== OBJECTIVE ==\nFix the build");
  // With an empty objective the heading stays and ends the text, without a newline after it.
  EXPECT_EQ(brief_of(brief_task("")), "Task t1.\n\n== OBJECTIVE ==");
}

TEST(Brief, ADelegatedTaskNamesItsRequesterAndAsksForTheResultItself) {
  TaskRecord t = brief_task("Summarise");
  // The first argument is the requester and the second its own task; both show up in the brief's
  // opening line.
  t.origin = record::Origin::by_agent("a1", "t0");
  t.context = "  the notes  ";
  EXPECT_EQ(brief_of(t),
            "Task t1 delegated by a1 (from its task t0).\n"
            "\n== OBJECTIVE ==\nSummarise\n"
            "\n== CONTEXT FROM a1 ==\nthe notes\n"
            "\nYour answer is returned to the agent that delegated this task as its result. "
            "Answer with the result itself.");
  // The context stays set while the origin changes, so only the name in its heading differs: with
  // no agent to name, it reads "the requester".
  t.origin = record::Origin::external();
  EXPECT_NE(brief_of(t).find("== CONTEXT FROM the requester ==\nthe notes"), std::string::npos);
}

TEST(Brief, AnInterruptedAttemptListsItsChildrenItsCallsAndTheAnsweredQuestion) {
  TaskRecord t = brief_task("Go");
  TaskRecord running = core_task("c1");
  running.owner = "bo";
  running.state = record::TaskState::Running;
  TaskRecord failed = core_task("c2");
  failed.owner = "cy";
  failed.state = record::TaskState::Failed;
  TaskRecord done = core_task("c3");
  done.owner = "di";
  done.state = record::TaskState::Done;
  // 2000 characters is past the 1200 that the expected text keeps, so the result has to be
  // clipped.
  done.result = std::string(2000, 'r');
  const std::vector<std::string> calls{"fs.write a.txt"};

  struct Case {
    // No value means the question is still unanswered, and then the brief says nothing about it.
    std::optional<vok_runtime::approval::ApprovalDecision> answer;
    std::string line;
  };
  const std::vector<Case> cases{
      {vok_runtime::approval::ApprovalDecision::AllowOnce,
       "- you asked to write a.txt; the person allowed it; make that call again to run it\n"},
      {vok_runtime::approval::ApprovalDecision::Deny,
       "- you asked to write a.txt; the person declined it\n"},
      {std::nullopt, ""},
  };
  for (const Case& c : cases) {
    vok_runtime::approval::ApprovalRequest request;
    request.preview = "write a.txt";
    t.question = record::Question{.id = "q-00000001", .request = request, .answer = c.answer};
    const std::string text = Brief{.results = {},
                                   .children = {running, failed, done},
                                   .record = t,
                                   .messages = kNoMail,
                                   .done = calls,
                                   .interrupted = true}
                                 .render();
    // The children appear in the order they were passed. The failed one carries no error, so its
    // line ends right after the colon and space. Each non-empty c.line brings its own newline, so
    // the blank line before the objective is there in all three cases.
    const std::string head =
        "Task t1.\nIt was interrupted before it finished. Your working state holds what you "
        "found; continue from there.\n"
        "- you delegated c1 to bo (running): not finished; agents.wait gets its result\n"
        "- you delegated c2 to cy (failed): \n"
        "- you delegated c3 to di (done): " +
        clip(done.result.value(), 1200) +
        "\n"
        "- you already did, do not do again: fs.write a.txt\n" +
        c.line + "\n== OBJECTIVE ==\nGo";
    EXPECT_EQ(text, head);
  }
  // Without the interruption none of it is told.
  EXPECT_EQ(brief_of(t), "Task t1.\n\n== OBJECTIVE ==\nGo");
}

TEST(Brief, InputsResultsPicturesMessagesAndLimits) {
  TaskRecord t = brief_task("Go");
  // Ids are cut to their first 12 characters: "0123456789abcdef" shows as art:0123456789ab, while
  // the shorter "abc" is shown whole.
  t.inputs = {record::ArtifactRef{.id = "0123456789abcdef", .name = "plan.md", .kind = "text"},
              record::ArtifactRef{.id = "abc", .name = "x", .kind = "blob"}};
  t.images = {record::TaskImage{.path = "a.png"}, record::TaskImage{.path = "b/c.png"}};
  t.budget.max_tokens = 50000;
  // r1 gets outputs but no result text, so its line says "(no result)" and still lists the
  // artifact, indented below it.
  TaskRecord r = core_task("r1");
  r.owner = "bo";
  r.outputs = {record::ArtifactRef{.id = "fedcba9876543210", .name = "out.csv", .kind = "text"}};
  const std::vector<record::Mail> mail{record::Mail{.from = "amy", .text = "hurry"},
                                       record::Mail{.from = "?", .text = "see", .context = "{1}"}};
  const std::string text =
      Brief{.results = {r}, .children = {}, .record = t, .messages = mail, .done = kNothingDone}
          .render();
  // Comparing the whole text also fixes the order of the sections and the single blank line
  // between them.
  EXPECT_EQ(text,
            "Task t1.\n"
            "\n== OBJECTIVE ==\nGo\n"
            "\n== INPUTS ==\n"
            "- art:0123456789ab plan.md (text)\n"
            "- art:abc x (blob)\n"
            "- result of r1 (bo): (no result)\n"
            "  - art:fedcba987654 out.csv (text)\n"
            "\n== ATTACHED IMAGES ==\na.png\nb/c.png\n"
            "\n== MESSAGES ==\n"
            "- from amy: hurry\n"
            "- from ?: see\n  Message context (data):\n{1}\n"
            "\n== LIMITS ==\nabout 50000 tokens");
  // Assigning a whole new budget drops the earlier token limit, so the line lists only steps and
  // delegations.
  t.budget = {.max_steps = 5, .max_delegations = 2};
  EXPECT_TRUE(brief_of(t).ends_with("\n== LIMITS ==\n5 steps, 2 delegations"));
}

TEST(Brief, TheBoardItemShowsItsNoteAndTheLastThreeStepsOfOthers) {
  TaskRecord t = brief_task("Go");
  board::WorkItem item = board::WorkItem::make("p", "b-1", "user", "Docs");
  // Replaces the id that make gave the item, so that the expected text can name it.
  item.id = "w-00000001";
  item.note = std::string(700, 'n');
  // Six entries, of which the last three are shown: "one" is left out although bo also wrote
  // "two". The final entry has 300 characters and is clipped to 200.
  item.log = {{1, "user", "added it"}, {2, "a1", "started t1"}, {3, "bo", "one"},
              {4, "bo", "two"},        {5, "cy", "three"},      {6, "di", std::string(300, 'f')}};
  const std::string text = Brief{.results = {},
                                 .children = {},
                                 .record = t,
                                 .messages = kNoMail,
                                 .done = kNothingDone,
                                 .item = &item}
                               .render();
  EXPECT_TRUE(text.ends_with("\n== BOARD ITEM ==\nw-00000001 Docs\nNote: " + clip(item.note, 600) +
                             "\n- bo: two\n- cy: three\n- di: " + clip(std::string(300, 'f'), 200)))
      << text;
}

}  // namespace
}  // namespace vok_orchestrate::testing
