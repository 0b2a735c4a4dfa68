// Carrying an unfinished run into the next turn, on a real store folder: which turns form
// the run, the calls gathered under their work keys, each call's line, the carry text with
// its limits and status words, the calls that may or may not have happened, and the goal the
// next turn continues.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine_fakes.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/research.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_runtime/session/unfinished.hpp"
#include "vok_store/store.hpp"
#include "vok_test/raw_sql.hpp"

namespace vok_runtime::session {
namespace {

namespace json = vok_core::json;
using engine::Engine;
using testing::StoreFolder;
using vok_core::Invocation;
using vok_core::InvocationStatus;
using vok_core::ProjectId;
using vok_core::RiskTier;

// The session, its calls and its evidence cards all use this id, so that the run can find what the
// tests store.
constexpr std::string_view kProject = "proj-1";
// Tests compare the carry text in full, so any change to the wording in the library must be
// repeated here.
constexpr std::string_view kOpening =
    "Your last turn stopped before it finished. The calls it made are below: do not make a "
    "change marked done again; continue from where it stopped, unless the person's newest "
    "message asks for something else.";
// This error text is what separates a failed call that was cut short from one that simply failed.
constexpr std::string_view kCallInterrupted =
    "interrupted: the process stopped before this call finished";

Session started(const Engine& engine, ProjectId project) {
  return VOK_MUST(vok_runtime::session::start(engine, std::move(project)));
}

struct CarryFixture {
  StoreFolder folder;
  Engine engine = Engine::create(folder.store, vok_tools::Registry());
  Session s = started(engine, ProjectId(kProject));
  // Clock for created calls. It moves on by one per call, so the order by time is fixed and
  // doesn't depend on how fast the test runs.
  std::int64_t second = 1'767'323'045;

  const vok_store::Store& store() const { return *folder.store; }
  // Stores a turn row and counts it as recorded.
  void turn(Turn t) {
    VOK_MUST(store().sessions().put_turn(s.record.id.str(), t.index, VOK_MUST(json::to_value(t))));
    // The count changes in memory and isn't saved, which is enough because the run is read with
    // this session object. Storing index 3 makes it 4, and max keeps it from dropping when a lower
    // index is stored later.
    s.record.turn_count = std::max(s.record.turn_count, t.index + 1);
  }
  void turn(std::uint32_t index, bool finished, std::string input = "do it") {
    Turn t;
    t.index = index;
    t.input = std::move(input);
    t.answer = finished ? "done" : "";
    // An unfinished turn here is a cancelled one with an empty answer.
    t.cancelled = !finished;
    turn(std::move(t));
  }
  // Stores a call made under turn `index`, each one created a second after the previous.
  Invocation call(std::uint32_t index, std::string action, RiskTier risk, InvocationStatus status,
                  json::Value input = json::Value::object()) {
    Invocation c = Invocation::create(action, risk, std::move(input));
    c.status = status;
    // The work key is what ties a call to its turn. It is derived from the index alone, so a call
    // can be stored for a turn that has no row.
    c.work = s.work_of(index);
    c.created_at = vok_core::time::DateTime{second++, 0, 0};
    VOK_MUST(store().invocations().create(kProject, c));
    return c;
  }
  std::optional<Unfinished> run() { return VOK_MUST(vok_runtime::session::unfinished(engine, s)); }
};

// Turns "no run" into an empty list, so a failed expectation shows a difference instead of reading
// an empty optional.
std::vector<std::uint32_t> indexes(const std::optional<Unfinished>& u) {
  return u ? u->indexes : std::vector<std::uint32_t>{};
}

TEST(Carry, RunIsTheNewestUnfinishedTurnsBelowTheCount) {
  CarryFixture f;
  EXPECT_FALSE(f.run());
  f.turn(0, false);
  f.turn(1, true);
  EXPECT_FALSE(f.run()) << "a finished newest turn clears the carry-over";
  f.turn(2, false);
  f.turn(3, false);
  auto u = f.run();
  EXPECT_EQ(indexes(u), (std::vector<std::uint32_t>{2, 3}));
  // Work keys stand in the same order as the indexes.
  EXPECT_EQ(u->works, (std::vector<std::string>{f.s.work_of(2), f.s.work_of(3)}));
  // A begun but unrecorded turn at the count is not part of the run.
  Turn running = Turn::placeholder(4, "now");
  // Written straight to the store, because the fixture's turn() would raise the count to 5 and
  // bring this turn into the run.
  VOK_MUST(
      f.store().sessions().put_turn(f.s.record.id.str(), 4, VOK_MUST(json::to_value(running))));
  EXPECT_EQ(indexes(f.run()), (std::vector<std::uint32_t>{2, 3}));
}

TEST(Carry, AtMostTwentyTurnsFromTheNewestTwentyOneRows) {
  CarryFixture f;
  // Turns 0 to 24 are all unfinished. The newest twenty are 5 to 24, listed oldest first.
  for (std::uint32_t i = 0; i < 25; ++i) f.turn(i, false);
  const auto u = f.run();
  ASSERT_TRUE(u);
  ASSERT_EQ(u->indexes.size(), 20u);
  EXPECT_EQ(u->indexes.front(), 5u);
  EXPECT_EQ(u->indexes.back(), 24u);
}

TEST(Carry, GoalReasonAndWhoStoppedComeFromTheNewestTurn) {
  struct Case {
    Turn turn;
    std::optional<std::string> reason;
    bool by_person;
  };
  const auto made = [](bool cancelled, bool incomplete, bool ran_out,
                       std::optional<std::string> error) {
    Turn t;
    t.input = "fix the build";
    t.cancelled = cancelled;
    t.incomplete = incomplete;
    t.ran_out = ran_out;
    t.error = std::move(error);
    return t;
  };
  // Cancelled alone means that the person stopped the turn. Cancelled together with incomplete
  // means that it was cut off, so the person isn't blamed. Running out of steps supplies a reason
  // of its own when there is no error, while a plain incomplete turn has none.
  const Turn cancelled = made(true, false, false, "ignored");
  const Turn cut =
      made(true, true, false, "interrupted: the app stopped before this turn finished");
  const Turn ran_out = made(false, false, true, std::nullopt);
  const Turn failed = made(false, true, false, std::nullopt);
  const std::vector<Case> cases = {
      {cancelled, "ignored", true},
      {cut, "interrupted: the app stopped before this turn finished", false},
      {ran_out, "it reached its step limit before the work was done", false},
      {failed, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // A fresh fixture per case keeps the run to one turn, so the result can't come from an earlier
    // case.
    CarryFixture f;
    Turn t = c.turn;
    t.steered = {"and the tests"};
    f.turn(t);
    const auto u = f.run();
    ASSERT_TRUE(u);
    EXPECT_EQ(u->reason, c.reason);
    EXPECT_EQ(u->stopped_by_person, c.by_person);
    EXPECT_EQ(u->goal.request, "fix the build");
    EXPECT_EQ(u->goal.follow_ups, (std::vector<std::string>{"and the tests"}));
    // The new message is trimmed and added after the follow-ups already steered in, while the
    // request stays the one from the unfinished turn.
    const auto goal = vok_runtime::session::goal_for(u, "  now the docs ");
    ASSERT_TRUE(goal);
    EXPECT_EQ(goal->follow_ups, (std::vector<std::string>{"and the tests", "now the docs"}));
  }
  EXPECT_FALSE(vok_runtime::session::goal_for(std::nullopt, "anything"));
}

TEST(Carry, UnreadableRowIsAnUnfinishedTurnWithItsReadError) {
  CarryFixture f;
  f.turn(0, true);
  // The row is valid JSON but lacks fields of a turn, so it parses and then fails to convert. That
  // costs this one turn its details, not the whole read.
  VOK_MUST(f.store().sessions().put_turn(f.s.record.id.str(), 1,
                                         json::Value{{"index", 1}, {"input", "x"}}));
  // The direct write above leaves the count at 1, and row 1 would then lie at the count, outside
  // the run.
  f.s.record.turn_count = 2;
  const auto u = f.run();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->indexes, (std::vector<std::uint32_t>{1}));
  ASSERT_TRUE(u->reason);
  EXPECT_TRUE(u->reason->starts_with("this turn's record could not be read (")) << *u->reason;
}

TEST(Carry, ARowThatIsNotJsonFailsTheRead) {
  // Passing the damaged newest turn over would carry the older turn alone, and the change
  // the newest one cut short would never be reported.
  CarryFixture f;
  f.turn(0, false);
  f.turn(1, false);
  f.call(1, "fs.write", RiskTier::Mutate, InvocationStatus::Running);
  // Confirms that both turns are in the run beforehand, so the failure below comes from the damage
  // alone.
  ASSERT_EQ(indexes(f.run()), (std::vector<std::uint32_t>{0, 1}));
  // Raw SQL is needed because put_turn takes a JSON value and so can't write broken text.
  ASSERT_EQ(vok_test::run_sql(f.folder.dir.path() / "meta.db",
                              "UPDATE session_turns SET json='{\"broken' WHERE idx=1"),
            "");
  const auto read = vok_runtime::session::unfinished(f.engine, f.s);
  ASSERT_FALSE(read) << indexes(*read).size();
  EXPECT_TRUE(read.error().message().starts_with("store: ")) << read.error().message();
}

TEST(Carry, CallsOfEveryRunTurnInOrderWithTheirLines) {
  CarryFixture f;
  f.turn(0, false);
  f.turn(1, false);
  // Created before the call of turn 0, yet expected after it: calls are ordered by turn first and
  // by creation time within a turn.
  const Invocation a = f.call(1, "shell.run", RiskTier::Mutate, InvocationStatus::Ok,
                              json::Value{{"command", "  make   all "}});
  const Invocation b = f.call(0, "files.read", RiskTier::Read, InvocationStatus::Ok,
                              json::Value{{"path", "src/a.cpp"}});
  Invocation c = f.call(1, "files.write", RiskTier::Mutate, InvocationStatus::Failed);
  c.error = "disk   full\nsecond line";
  // The call was stored before it had an error, so it is written again for the run to see it.
  VOK_MUST(f.store().invocations().put(kProject, c));
  (void)f.call(7, "other.turn", RiskTier::Read, InvocationStatus::Ok);  // not in the run
  // The card supplies the note for b, cut at its first line break. The error used for c has its
  // line break folded into a space instead. With neither card nor error, a gets no arrow.
  VOK_MUST(f.store().research().put_card(
      kProject, vok_core::research::EvidenceCard::create(b.id, b.action, true,
                                                         "read 40 lines\r\nmore detail")));
  const auto u = f.run();
  ASSERT_TRUE(u);
  ASSERT_EQ(u->calls.size(), 3u);
  EXPECT_EQ(u->calls[0].id, b.id);
  EXPECT_EQ(u->calls[1].id, a.id);
  EXPECT_EQ(u->calls[2].id, c.id);
  EXPECT_EQ(
      u->lines,
      (std::vector<std::string>{
          fmt::format("files.read path=src/a.cpp → read 40 lines [inv:{}]", b.id.short_form()),
          fmt::format("shell.run command=make all [inv:{}]", a.id.short_form()),
          fmt::format("files.write → disk full second line [inv:{}]", c.id.short_form()),
      }));
}

TEST(Carry, CallLineNoteIsClippedAndABlankNoteLeftOut) {
  CarryFixture f;
  Invocation c = f.call(0, "web.fetch", RiskTier::Read, InvocationStatus::Failed);
  c.error = std::string(150, 'x');
  // The note is limited to 100 characters with the ellipsis counted: 150 become 99 and "…". The
  // error is read from the call passed in, so the changes here needn't be stored.
  EXPECT_EQ(call_line(f.engine, ProjectId(kProject), c),
            fmt::format("web.fetch → {}… [inv:{}]", std::string(99, 'x'), c.id.short_form()));
  c.error = " \n ";
  EXPECT_EQ(call_line(f.engine, ProjectId(kProject), c),
            fmt::format("web.fetch [inv:{}]", c.id.short_form()));
  // An empty card summary gives an empty note, even when the call has an error.
  c.error = "boom";
  VOK_MUST(f.store().research().put_card(
      kProject, vok_core::research::EvidenceCard::create(c.id, c.action, false, "")));
  EXPECT_EQ(call_line(f.engine, ProjectId(kProject), c),
            fmt::format("web.fetch [inv:{}]", c.id.short_form()));
}

// Builds a call that is not stored, since carry() and cut_short() work from the Unfinished value
// alone.
Invocation bare(std::string action, RiskTier risk, InvocationStatus status,
                std::optional<std::string> error = std::nullopt) {
  Invocation c = Invocation::create(action, risk, json::Value::object());
  c.status = status;
  c.error = std::move(error);
  return c;
}

Unfinished with_calls(std::vector<Invocation> calls) {
  Unfinished u;
  // Lines must match the calls one for one. They are made before the move, while the size of calls
  // can still be read.
  for (std::size_t i = 0; i < calls.size(); ++i) u.lines.push_back("line" + std::to_string(i));
  u.calls = std::move(calls);
  return u;
}

TEST(Carry, TextWithoutCalls) {
  Unfinished u;
  u.stopped_by_person = true;
  u.reason = "not shown";
  // When the person stopped the turn, that sentence takes the place of the reason.
  EXPECT_EQ(u.carry({}, 6000),
            std::string(kOpening) + "\nThe person stopped it.\n  (it made no calls)");
  u.stopped_by_person = false;
  u.reason = std::string(400, 'r');
  // A continued line has its whitespace folded, and its presence also removes the "made no calls"
  // line. The 400-character reason above is cut to 300, ellipsis included.
  const std::vector<std::string> continued = {"task  A\nstill running"};
  EXPECT_EQ(u.carry(continued, 6000), std::string(kOpening) + "\nIt stopped because: " +
                                          std::string(299, 'r') + "…\n  - task A still running");
  // Continued lines beyond the call limit are left out without a count.
  const std::vector<std::string> many(7, "c");
  u.reason.reset();
  std::string expected(kOpening);
  for (int i = 0; i < 5; ++i) expected += "\n  - c";
  // A budget of 0 still allows five lines, so two of the seven are dropped silently.
  EXPECT_EQ(u.carry(many, 0), expected);
}

TEST(Carry, StatusWordsAndCutShortCalls) {
  const std::string gone(kCallInterrupted);
  const Unfinished u = with_calls({
      bare("a", RiskTier::Read, InvocationStatus::Ok),
      bare("b", RiskTier::Mutate, InvocationStatus::Failed, gone),
      bare("c", RiskTier::Read, InvocationStatus::Failed, gone),
      bare("d", RiskTier::Mutate, InvocationStatus::Failed, "other"),
      bare("e", RiskTier::Mutate, InvocationStatus::Failed),
      bare("f", RiskTier::Mutate, InvocationStatus::Running),
      bare("g", RiskTier::Mutate, InvocationStatus::PendingApproval),
      bare("h", RiskTier::Read, InvocationStatus::Denied),
  });
  // The interrupted error makes a failed call "cut short", and the doubt about its effect is added
  // for b because it could change something, but not for c, a read. Failed calls with another
  // error or none stay "failed".
  EXPECT_EQ(u.carry({}, 6000), std::string(kOpening) +
                                   "\n  - done: line0"
                                   "\n  - cut short (it may or may not have happened): line1"
                                   "\n  - cut short: line2"
                                   "\n  - failed: line3"
                                   "\n  - failed: line4"
                                   "\n  - cut short: line5"
                                   "\n  - cut short: line6"
                                   "\n  - cut short: line7");
  // This list is decided apart from the labels above. It holds changes that may have taken effect:
  // b was interrupted and f was still running. The read c and g, which still awaited approval, are
  // left out.
  std::vector<std::string> cut;
  for (const auto& c : u.cut_short()) cut.push_back(c.action);
  EXPECT_EQ(cut, (std::vector<std::string>{"b", "f"}));
}

TEST(Carry, CallLimitFollowsTheRequestBudget) {
  // Copies of one call share its id, so the limit has to work by position.
  std::vector<Invocation> calls(14, bare("x", RiskTier::Read, InvocationStatus::Ok));
  const Unfinished u = with_calls(calls);
  std::string expected = std::string(kOpening) + "\n  (+4 earlier calls)";
  for (int i = 4; i < 14; ++i) expected += "\n  - done: line" + std::to_string(i);
  EXPECT_EQ(u.carry({}, 6000), expected);
  // The opening has no line break and each entry starts with one, so the number of breaks is the
  // number of entries.
  const auto count_of = [&](std::uint32_t budget) {
    const std::string text = u.carry({}, budget);
    return std::count(text.begin(), text.end(), '\n');
  };
  EXPECT_EQ(count_of(0), 1 + 5);  // the count line and five calls
  EXPECT_EQ(count_of(1024), 1 + 5);
  EXPECT_EQ(count_of(48000), 14);  // all of them: the limit is 20
}

TEST(Carry, LastNoteQuotesTheNewestNarration) {
  std::vector<Invocation> calls(3, bare("x", RiskTier::Read, InvocationStatus::Ok));
  calls[0].narration = "first   note";
  calls[1].narration = "second\nnote " + std::string(700, 'n');
  // A blank narration is skipped, so the newest one with text is quoted, here from the middle
  // call.
  calls[2].narration = "   ";
  const Unfinished u = with_calls(calls);
  const std::string text = u.carry({}, 6000);
  const std::string note = "second note " + std::string(700, 'n');
  // The folded note has 12 + 700 = 712 characters and is cut to 599 plus the ellipsis. It comes
  // after the last call line, so checking the end of the text is enough.
  EXPECT_TRUE(text.ends_with("\n  - done: line2\nYour last note before it stopped: \"" +
                             note.substr(0, 599) + "…\""))
      << text;
}

}  // namespace
}  // namespace vok_runtime::session
