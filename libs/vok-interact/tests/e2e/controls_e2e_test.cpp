// The person's controls through the window, over the scripted mock model: a lasting grant
// given on an approval, listed by /grants, removed, and asked for again on the next call; a
// memory the agent suggests, reviewed, shown and forgotten through /memory; the trace of the
// last turn and one of its calls; and the inspection views after a turn.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <mutex>

#include "../../../vok-sdk/tests/sdk_fixtures.hpp"
#include "vok_core/action.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/project.hpp"
#include "vok_interact/command/command.hpp"
#include "vok_interact/interaction/app.hpp"
#include "vok_interact/interaction/callbacks.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_interact/interaction/turn.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_store/store.hpp"
#include "vok_turn/report/report.hpp"
#include "vok_turn/trace/trace.hpp"

namespace vok_interact::interaction {
namespace {

namespace json = vok_core::json;
using vok_runtime::approval::ApprovalDecision;
using vok_sdk::testing::call;
using vok_sdk::testing::step;

// Answers each approval with the next decision it was given (deny when none is left) and
// keeps the classes it was asked for.
class ControlsApprover final : public vok_runtime::approval::Approver {
 public:
  // Decisions are used up first in, first out, one per approval, so a test queues them before the
  // turn that will ask. The mutex lets the turn ask from whichever thread it runs on.
  void then(ApprovalDecision d) {
    std::lock_guard lock(mutex_);
    decisions_.push_back(d);
  }
  // Gives a copy made under the lock, so a later request cannot change what a test holds. The
  // result is a temporary; take values from it, not references.
  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  std::optional<ApprovalDecision> decide(const vok_runtime::approval::ApprovalRequest& request,
                                         const vok_os::sync::CancelToken&) override {
    std::lock_guard lock(mutex_);
    // The request is noted before an answer is looked for, so one denied for want of a decision
    // counts too. That makes the size of asked() the number of times the person was asked,
    // whatever the answer was.
    asked_.push_back(request.grant_class);
    if (decisions_.empty()) return ApprovalDecision::Deny;
    const ApprovalDecision d = decisions_.front();
    decisions_.pop_front();
    return d;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<ApprovalDecision> decisions_;
  std::vector<std::string> asked_;
};

// The whole report as JSON, so a search can match its structure, such as a row's command or a
// cell's tone, and not just its words.
std::string controls_text(const command::Reply& reply) {
  return *json::to_text(reply.report);
}

// Looks through titles, cells, commands and data alike. A check that a text is absent therefore
// covers the entire report, not one block of it.
bool controls_has(const command::Reply& reply, std::string_view text) {
  return controls_text(reply).find(text) != std::string::npos;
}

// The texts of a report's text blocks, in order.
std::vector<std::string> controls_lines(const command::Reply& reply) {
  // Headings, tables and other blocks are passed over, so a result of one line does not mean that
  // the report has one block.
  std::vector<std::string> out;
  for (const auto& b : reply.report.blocks)
    if (const auto* t = std::get_if<vok_turn::report::blocks::Text>(&b.kind))
      out.push_back(t->text);
  return out;
}

// The approver is shared with the app, so a test can go on queueing answers after the window is
// open. The opened app is declared last and so is destroyed first, ahead of the directory its
// store lives in.
struct ControlsWindow {
  vok_sdk::testing::CleanEnv clean;
  vok_test::TempDir root;
  std::shared_ptr<ControlsApprover> approver = std::make_shared<ControlsApprover>();
  std::optional<App::Opened> opened;

  explicit ControlsWindow(std::initializer_list<std::string> steps, StatusSections sections = {}) {
    const auto script_file = root.path() / "script.json";
    std::ofstream(script_file) << vok_sdk::testing::script(steps);
    clean.mock_script(script_file);
    App app("VOK");
    app.status_sections = std::move(sections);
    // journal.write is registered as a tool that changes things. Together with the manual mode set
    // below, this makes its calls ask unless a grant covers them.
    app.builder =
        vok_sdk::Vok::builder()
            .store_root(root.path())
            .critic(false)
            .tool(vok_sdk::testing::Named::of("journal", {"write"}, vok_core::RiskTier::Mutate));
    opened.emplace(VOK_MUST(App::open(std::move(app), Start{}, approver)));
    Interaction& window = opened->interaction;
    // The change names the revision of the session record it is based on, so it is read from the
    // current record. EXPECT is used because a constructor cannot hold a fatal assertion.
    EXPECT_TRUE(window.conversation().set_execution_mode(
        window.session().record.execution_mode_revision, vok_core::ExecutionMode::Manual));
  }
  Interaction& ix() { return opened->interaction; }
  // Runs one turn to its end with no event callback. The error line is read only when the
  // assertion fails, that is when there is no answer. The failure leaves this method but not the
  // calling test.
  void turn(std::string_view text) {
    TurnControl control;
    const TurnEnd end = ix().run_turn(text, {}, control);
    ASSERT_TRUE(end.answered()) << *end.error_line();
  }
};

// Each turn uses up two steps of the script, the tool call and then the closing words, so the six
// steps serve exactly the three turns below.
TEST(ControlsE2E, ALastingGrantIsListedRemovedAndAskedForAgain) {
  ControlsWindow w({
      step("", call("journal.write", json::Value{{"text", "one"}})),
      step("Written."),
      step("", call("journal.write", json::Value{{"text", "two"}})),
      step("Written again."),
      step("", call("journal.write", json::Value{{"text", "three"}})),
      step("Written a third time."),
  });
  Interaction& ix = w.ix();
  EXPECT_TRUE(controls_has(ix.execute("/grants"), "Nothing runs without asking."));

  w.approver->then(ApprovalDecision::AllowAlways);
  w.turn("Write one");
  ASSERT_EQ(w.approver->asked().size(), 1U);
  const std::string grant = w.approver->asked().front();
  // The grant is read from the store directly, so the check does not lean on the /grants view that
  // is tested next.
  const auto lasting =
      vok_runtime::approval::lasting_grants(*ix.vok().engine()->store(), ix.project().id.str());
  ASSERT_EQ(lasting.size(), 1U);
  EXPECT_EQ(lasting.front().grant_class, grant);

  // Listed with its removal as the row's command; "list" and further words say the same.
  const auto listed = ix.execute("/grants");
  EXPECT_TRUE(controls_has(listed, "Always in this project"));
  // The size is asserted first because the table is then taken from index 1, behind the heading.
  // get_if gives null if another kind of block stands there, which the next assertion catches.
  ASSERT_GE(listed.report.blocks.size(), 2U);
  const auto* table =
      std::get_if<vok_turn::report::blocks::TableBlock>(&listed.report.blocks[1].kind);
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(table->table.rows.size(), 1U);
  EXPECT_EQ(table->table.rows[0].cells[0].text, grant);
  EXPECT_EQ(table->table.rows[0].cells[2].text.size(), 10U);  // the date of the grant
  EXPECT_EQ(table->table.rows[0].command, "/grants remove " + grant);
  EXPECT_EQ(controls_text(ix.execute("/grants list every word")), controls_text(listed));

  // The next call runs without asking.
  w.turn("Write two");
  // Still one request. No decision is queued at this point, so a call that asked would have been
  // noted and denied.
  EXPECT_EQ(w.approver->asked().size(), 1U);

  // A name that holds no grant says so and changes nothing; the word is matched exactly.
  const auto nothing = ix.execute("/grants remove no.such grant");
  // The name has a blank in it: everything after "remove " is taken as one name, not just its
  // first word.
  EXPECT_EQ(controls_lines(nothing).front(),
            "No lasting grant named `no.such grant` in this project.");
  EXPECT_TRUE(controls_has(nothing, grant));
  // A missing name, a name of blanks only, a capital letter and a tab in place of the blank are
  // all answered with the usage. "list" passes with words after it, "LIST" does not.
  for (const std::string line : {"/grants remove", "/grants remove   ", "/grants Remove x",
                                 "/grants remove\tx", "/grants LIST"})
    EXPECT_EQ(controls_lines(ix.execute(line)),
              std::vector<std::string>{"/grants: usage: /grants [remove <name>]"})
        << line;
  // Neither the unknown name nor the refused lines may have touched the stored grant.
  EXPECT_EQ(
      vok_runtime::approval::lasting_grants(*ix.vok().engine()->store(), ix.project().id.str())
          .size(),
      1U);

  // Removed: the reply lists what is left, and the next call asks again.
  const auto removed = ix.execute("/grants remove " + grant);
  // Two lines, the confirmation and then the text of an empty list: the reply already shows the
  // state after the removal.
  EXPECT_EQ(controls_lines(removed),
            (std::vector<std::string>{
                ::fmt::format("Removed. Agents ask again before `{}`.", grant),
                "Nothing runs without asking. Approvals offer \"for this session\" and \"always in "
                "this project\"."}));
  EXPECT_TRUE(controls_has(ix.execute("/grants remove " + grant), "No lasting grant named"));
  // The third call has to ask again, now that the grant is gone, and it takes this answer. The
  // count goes from 1 to 2.
  w.approver->then(ApprovalDecision::AllowSession);
  w.turn("Write three");
  EXPECT_EQ(w.approver->asked().size(), 2U);

  // A session grant is listed under its own heading, and is not a lasting grant to remove.
  const auto session = ix.execute("/grants");
  EXPECT_TRUE(controls_has(session, "For this session"));
  // Grants of the session are plain text lines, not table rows, so here the list of lines is the
  // grant alone.
  EXPECT_EQ(controls_lines(session), std::vector<std::string>{grant});
  EXPECT_TRUE(controls_has(ix.execute("/grants remove " + grant), "No lasting grant named"));
  EXPECT_TRUE(controls_has(ix.execute("/status"), grant));  // "allowed"
}

// Allowed on its card, a suggestion is still the agent's: it waits for the person's review.
TEST(ControlsE2E, AMemoryAllowedOnItsCardWaitsForTheReview) {
  ControlsWindow w({
      step("", call("memory.suggest",
                    json::Value{{"topic", "units"}, {"correction", "Lengths are in metres."}})),
      step("I suggested it."),
  });
  Interaction& ix = w.ix();
  // AllowOnce lets the tool call run and no more. The memory it leaves is pending and has no
  // reviewer, and the list puts it under "Needs review".
  w.approver->then(ApprovalDecision::AllowOnce);
  w.turn("Remember that lengths are in metres");
  EXPECT_EQ(w.approver->asked().size(), 1U);
  const auto memories =
      VOK_MUST(ix.vok().engine()->store()->memories().list(ix.project().id.str()));
  ASSERT_EQ(memories.size(), 1U);
  EXPECT_TRUE(memories.front().state.is_pending());
  EXPECT_FALSE(memories.front().reviewed_by);
  const auto listed = ix.execute("/memory");
  EXPECT_TRUE(controls_has(listed, "Needs review"));
  EXPECT_FALSE(controls_has(listed, "Remembered"));
}

TEST(ControlsE2E, AMemoryTheAgentSuggestsIsReviewedShownAndForgotten) {
  ControlsWindow w({
      step("", call("memory.suggest",
                    json::Value{{"topic", "units"}, {"correction", "Lengths are in metres."}})),
      step("I suggested it."),
  });
  Interaction& ix = w.ix();
  EXPECT_EQ(controls_lines(ix.execute("/memory")),
            (std::vector<std::string>{"No project memories yet.",
                                      "/memory remember topic | correction"}));
  // A grant of the session lets the suggestion run without its card: it waits for the review.
  vok_runtime::approval::ApprovalRequest granted;
  // The grant is given to the gate directly, under the class the tool asks for, and before the
  // turn. With no decision queued, a request would be denied and no memory stored.
  granted.action = "memory.suggest";
  granted.grant_class = "memory.suggest";
  ix.gate()->remember(granted, ApprovalDecision::AllowSession);
  w.turn("Remember that lengths are in metres");
  EXPECT_EQ(w.approver->asked().size(), 0U);

  const auto memories =
      VOK_MUST(ix.vok().engine()->store()->memories().list(ix.project().id.str()));
  ASSERT_EQ(memories.size(), 1U);
  const std::string id = memories.front().id.str();
  const auto listed = ix.execute("/memory list anything");
  EXPECT_TRUE(controls_has(listed, "Needs review"));
  EXPECT_TRUE(controls_has(listed, "/memory show " + id));

  // Blanks around the id are dropped, so the doubled one and the trailing one still find the
  // memory.
  const auto shown = ix.execute("/memory show  " + id + " ");
  EXPECT_TRUE(controls_has(shown, "Suggested from [inv:"));
  EXPECT_TRUE(controls_has(shown, "/memory accept " + id));
  EXPECT_TRUE(controls_has(shown, "/memory reject " + id));

  const auto accepted = ix.execute("/memory accept " + id);
  EXPECT_TRUE(controls_has(accepted, "Remembered"));
  // Once accepted, the memory no longer offers its review commands, and a late reject is refused
  // rather than undoing the acceptance.
  EXPECT_FALSE(controls_has(accepted, "/memory accept "));
  EXPECT_TRUE(
      controls_has(ix.execute("/memory reject " + id), "only a pending memory can be reviewed"));

  // A replacement keeps the topic and says what it replaces; the old one leads to it.
  const auto replaced = ix.execute("/memory replace " + id + " | Lengths are in metres | always.");
  // Only the first bar separates the id from the correction; the second one belongs to the text,
  // giving "Lengths are in metres | always."
  EXPECT_TRUE(controls_has(replaced, "Replaces"));
  EXPECT_TRUE(controls_has(replaced, "Lengths are in metres | always."));
  const auto now = VOK_MUST(ix.vok().engine()->store()->memories().list(ix.project().id.str()));
  // The store lists the replaced memory beside the new one, so the new one is found as the entry
  // with a different id. It must be found before it is dereferenced below.
  const auto fresh = std::ranges::find_if(now, [&](const auto& m) { return m.id.str() != id; });
  ASSERT_NE(fresh, now.end());
  EXPECT_EQ(fresh->topic, "units");
  const auto old = ix.execute("/memory show " + id);
  EXPECT_TRUE(controls_has(old, "Replaced"));
  EXPECT_TRUE(controls_has(old, "/memory show " + fresh->id.str()));

  // Forgotten: the view ends with its state.
  const auto forgotten = ix.execute("/memory forget " + fresh->id.str());
  // One block is left, and the correction's words are gone from it.
  ASSERT_EQ(forgotten.report.blocks.size(), 1U);
  EXPECT_TRUE(controls_has(forgotten, "Forgotten"));
  EXPECT_FALSE(controls_has(forgotten, "Lengths"));
  // The replaced memory and the forgotten one share this topic, so its absence shows that neither
  // is listed any more.
  EXPECT_FALSE(controls_has(ix.execute("/memory"), "units"));

  // The person's own correction is in force at once and names the chat it came from; the
  // words and the bar are read exactly.
  const auto own = ix.execute("/memory remember layout | Rooms are listed | north first");
  EXPECT_TRUE(controls_has(own, "Remembered"));
  EXPECT_TRUE(controls_has(own, "Rooms are listed | north first"));
  EXPECT_TRUE(controls_has(own, "Your correction in chat " + ix.session().record.id.str()));
  // A line as typed and the single text line its reply must consist of.
  struct Case {
    std::string line;
    std::string said;
  };
  const std::string usage =
      "/memory: Use /memory, /memory show id, /memory remember topic | correction, /memory "
      "replace id | correction, /memory accept id, /memory reject id, or /memory forget id";
  // Words are matched with their case, and a missing bar names the form of that one command.
  // "show" without an id is a lookup that finds nothing, not a usage error. The last line differs
  // from the memory made above but has its topic, so it is refused as a duplicate.
  for (const auto& c : std::vector<Case>{
           {"/memory LIST", usage},
           {"/memory Show " + id, usage},
           {"/memory remember no bar here", "/memory: Use /memory remember topic | correction"},
           {"/memory replace " + id, "/memory: Use /memory replace id | correction"},
           {"/memory show", "/memory: memory: memory not found in this project"},
           {"/memory remember  | nothing before",
            "/memory: memory: topic must be one line of 1 to 128 bytes without |"},
           {"/memory remember layout | Rooms are listed south first",
            "/memory: memory: this topic already has a memory; replace it explicitly"},
       })
    EXPECT_EQ(controls_lines(ix.execute(c.line)), std::vector<std::string>{c.said}) << c.line;
}

TEST(ControlsE2E, TheTraceOfTheLastTurnAndOneOfItsCalls) {
  ControlsWindow w({
      step("", call("journal.write", json::Value{{"text", "hall: 12.5 m"}})),
      step("Written."),
  });
  Interaction& ix = w.ix();
  // Before the first turn the argument does not matter: even "nonsense" gets this answer and not
  // the usage.
  for (const std::string line : {"/trace", "/trace 1", "/trace nonsense"})
    EXPECT_EQ(controls_lines(ix.execute(line)), std::vector<std::string>{"Nothing to trace yet."})
        << line;
  // A denied call still takes its number in the trace. It has no output to show, which is what the
  // report of call 1 has to say.
  w.approver->then(ApprovalDecision::Deny);
  w.turn("Note the hall");

  const auto whole = ix.execute("/trace");
  // The title is made from what the person typed, not from the model's answer.
  EXPECT_EQ(whole.report.title, "Trace · Note the hall");
  EXPECT_TRUE(controls_has(whole, R"("command":"/trace 1")"));
  EXPECT_TRUE(controls_has(whole, "/trace <n> for a call's input and output"));

  const auto first = ix.execute("/trace 1");
  EXPECT_EQ(first.report.title, "#1 journal.write");
  EXPECT_TRUE(controls_has(first, "denied by you"));
  EXPECT_TRUE(controls_has(first, "(no stored output: denied, reused, or not run)"));
  // Leading # signs, a plus sign and blanks around the number are accepted; all three lines mean
  // call 1.
  for (const std::string same : {"/trace #1", "/trace ##+1", "/trace  1 "})
    EXPECT_EQ(controls_text(ix.execute(same)), controls_text(first)) << same;
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit number can hold. It must be
  // refused as bad input, not wrap round to 0.
  for (const std::string bad : {"/trace -1", "/trace +", "/trace #", "/trace two",
                                "/trace 18446744073709551616", "/trace 1 2"})
    EXPECT_EQ(controls_lines(ix.execute(bad)),
              std::vector<std::string>{"/trace: usage: /trace <n>"})
        << bad;
  // A well-formed number beyond the last call has a message of its own, with the number of calls
  // there are, instead of the usage.
  EXPECT_EQ(controls_lines(ix.execute("/trace 7")),
            std::vector<std::string>{"/trace: no call #7 in the last turn (1 calls)"});
}

TEST(ControlsE2E, TheInspectionViewsAfterATurn) {
  // Makes a status section that says the given text and the project's name, or no blocks at all
  // for an empty text. The text is captured by value because the builder outlives this call.
  auto section = [](std::string text) {
    return std::make_shared<const SectionBuilder>(
        [text](const vok_sdk::Vok&, const Project& p) -> std::vector<vok_turn::report::Block> {
          if (text.empty()) return {};
          return {vok_turn::report::Block{vok_turn::report::blocks::Text{text + " of " + p.name}}};
        });
  };
  ControlsWindow w({step("The hall is 12.5 m long.")},
                   {{"Empty", section("")}, {"Workers", section("2 workers")}});
  Interaction& ix = w.ix();
  // Before a request was sent the views describe the next one.
  EXPECT_TRUE(controls_has(ix.execute("/status"), "(next request)"));
  EXPECT_TRUE(controls_has(ix.execute("/context"), "next request (preview)"));
  w.turn("How long is the hall?");

  // /status ignores further words. /context does not: below, blanks alone still show the last
  // request, while a question switches it to a preview of the next one.
  const auto status = ix.execute("/status anything");
  EXPECT_EQ(status.report.title, "VOK");
  EXPECT_TRUE(controls_has(status, "(last request)"));
  EXPECT_TRUE(controls_has(status, "nothing pre-approved"));
  // The session is shown by the first 8 characters of its id, and the count is not put into the
  // singular.
  EXPECT_TRUE(controls_has(
      status, ::fmt::format("{} · 1 turns", ix.session().record.id.str().substr(0, 8))));
  EXPECT_TRUE(controls_has(status, R"("view":"summary")"));
  // A section with nothing to say is left out, heading and all.
  EXPECT_TRUE(controls_has(
      status, R"({"type":"heading","text":"Workers"},{"type":"text","text":"2 workers of vok"})"));
  EXPECT_FALSE(controls_has(status, R"("text":"Empty")"));
  EXPECT_TRUE(controls_has(ix.execute("/context"), "last request (step"));
  EXPECT_TRUE(controls_has(ix.execute("/context   "), "last request (step"));
  EXPECT_TRUE(controls_has(ix.execute("/context What about the door?"), "next request (preview)"));

  const auto tools = ix.execute("/tools");
  // The match spans two neighbouring cells, so it ties the "changes" mark to journal.write and not
  // to some other tool.
  EXPECT_TRUE(
      controls_has(tools, R"({"text":"changes","tone":"warning"},{"text":"journal.write"})"));
  const auto count = tools.report.blocks.size();
  // The table and the closing line, nothing else; the table is taken from index 0 next.
  ASSERT_EQ(count, 2U);
  const auto* table =
      std::get_if<vok_turn::report::blocks::TableBlock>(&tools.report.blocks[0].kind);
  ASSERT_NE(table, nullptr);
  // Rows must be in ascending order of their second cell, the tool's name. Each row is compared
  // with the one before it, hence the start at 1.
  for (std::size_t i = 1; i < table->table.rows.size(); ++i)
    EXPECT_LE(table->table.rows[i - 1].cells[1].text, table->table.rows[i].cells[1].text);
  // The number is taken from the table itself, so a tool added to the defaults does not break this
  // line.
  EXPECT_EQ(controls_lines(tools).back(),
            ::fmt::format("{} actions. `changes` asks before running. Schemas load on demand; the "
                          "model sees a one-line index.",
                          table->table.rows.size()));

  const auto config = ix.execute("/config");
  EXPECT_EQ(config.report.title, "Config");
  EXPECT_TRUE(
      controls_has(config, "by model: a quarter of its window, 6000 to 48000 tokens per request"));
  // These values come from the window's setup and the defaults, since no setting is changed in
  // this test.
  EXPECT_TRUE(controls_has(config, R"("value":"off / off")"));
  EXPECT_TRUE(controls_has(config, "last 3 turns (requests clipped to 300 chars"));
}

}  // namespace
}  // namespace vok_interact::interaction
