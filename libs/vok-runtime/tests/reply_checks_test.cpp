// The reply review: its text tests from tables of replies, the repair texts byte for byte,
// the file claims against a real workspace folder, and the order in which the checks decide
// for a turn's replies.
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fakes.hpp"
#include "vok_model/mock/mock_provider.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/harness/harness.hpp"
#include "vok_runtime/harness/reply_checks.hpp"
#include "vok_runtime/harness/stall.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_runtime::harness {
namespace {

using events::HarnessEvent;
using vok_model::Completion;
using vok_model::ToolCall;
using vok_model::ToolDef;
using Clock = std::chrono::system_clock;

// An adapter whose actions carry the risk and short-reply mark a test needs.
class DescribedAdapter : public vok_tools::Adapter {
 public:
  std::string name() override { return "files"; }
  // The three actions cover what the checks look up in the registry: files.read is in the Read
  // tier, files.write is in the Mutate tier, and files.ask is a Read action that also carries the
  // short-reply mark.
  std::vector<vok_tools::ActionDescriptor> actions() override {
    auto read =
        vok_tools::ActionDescriptor::create("files.read", "reads", vok_core::RiskTier::Read);
    auto write =
        vok_tools::ActionDescriptor::create("files.write", "writes", vok_core::RiskTier::Mutate);
    auto ask = vok_tools::ActionDescriptor::create("files.ask", "asks", vok_core::RiskTier::Read);
    // A call to this action makes the review set short_reply_expected, which is why a bare "Done."
    // after files.ask is accepted while the same reply after a files.read with text is sent back.
    ask.ends_with_short_reply = true;
    return {read, write, ask};
  }
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view, vok_tools::Value,
                                                 const vok_tools::RunCtx&,
                                                 const vok_os::sync::CancelToken&) override {
    return vok_tools::ActionOutput(vok_tools::Value("ok"));
  }
};

TEST(RepairTexts, AreByteExact) {
  // The goldens are spelled out again instead of being built from the constants, so changing a
  // repair text by one byte fails here until both copies are edited.
  const struct {
    std::string_view text;
    std::string_view golden;
  } cases[] = {
      {kTextCallRepair,
       "Your last reply wrote a tool call as text, so nothing ran. To use a tool, call it as a "
       "tool. If you are done, reply with the final answer only."},
      {kAnnouncedWorkRepair,
       "Your reply says what you will do next, but it called no tool, so nothing was done and "
       "the turn would end here. Do it now by calling the tool. If the work is already done or "
       "cannot be done, reply with the final answer only."},
      {kBareNoteRepair,
       "Your last reply was one short line and called no tool, so the turn would end here. If "
       "the work is finished, give the result to the person. If not, continue with the next "
       "call."},
      {kUncheckedChangeRepair,
       "Check the change you made before you finish: read it back, run it, or look at it. If "
       "you cannot check it, say plainly that it is unchecked. The person has not seen your "
       "last reply, so then give your whole answer, with every result, name and value it "
       "needs."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.golden);
}

TEST(Sentences, ListItemsUnderAHeadingAndCutsAfterMarks) {
  // A line ending in a colon is a heading. It stands as a sentence of its own and is also put in
  // front of each list item under it, so an item can be judged with its context.
  EXPECT_EQ(sentences("Results:\n- one\n- two"),
            (std::vector<std::string>{"Results:", "Results: - one", "Results: - two"}));
  // A cut falls after a full stop, exclamation mark or question mark that is followed by a space,
  // and that space stays at the front of the next piece. Line ends are trimmed, and blank lines
  // yield no piece.
  EXPECT_EQ(sentences("Done. Wrote it! Why? ok  \r\n\n   \n- item"),
            (std::vector<std::string>{"Done.", " Wrote it!", " Why?", " ok", "- item"}));
  // Under the heading "1. first" stays whole, because it is taken as a list item. The line "plain"
  // ends the heading's reach, so "2. second" is cut like ordinary text, after the mark in "2.".
  EXPECT_EQ(sentences("Steps:\n1. first\nplain\n2. second"),
            (std::vector<std::string>{"Steps:", "Steps: 1. first", "plain", "2.", " second"}));
  // The dot inside "a.b" has no space after it and makes no cut. The trailing space does cause
  // one, and leaves an empty last piece that callers have to tolerate.
  EXPECT_EQ(sentences("a.b. "), (std::vector<std::string>{"a.b.", ""}));
}

TEST(ToolCallAsText, NamesFollowedByABracketAndABraceOrClose) {
  const std::vector<ToolDef> tools = {ToolDef{"files.read", "", {}}};
  const struct {
    const char* text;
    bool call;
  } cases[] = {
      {"files.read({\"path\":\"a\"})", true},
      {"Calling files.read(  {", true},
      {"files.read()", true},
      {"then files__read({})", true},
      {"myfiles.read({})", false},
      {"\u00e9files.read({})", false},
      {"_files.read({})", false},
      {"files.read(path)", false},
      {"files.read(", false},
      {"files.read ({})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(writes_tool_call_as_text(c.text, tools), c.call) << c.text;
  }
  // Names are matched against the given tools alone, so with an empty list even a perfect call is
  // plain text.
  EXPECT_FALSE(writes_tool_call_as_text("files.read({})", {}));
}

TEST(ClaimedFiles, NamesInSentencesThatSayTheyWereWritten) {
  // Claims keep the order of first mention and drop repeats: the third row names docs/a.txt twice
  // but lists it once, while a.txt counts as a different name. Negated or pending saves claim
  // nothing, nor do names after "using" or "from". Addresses, domain names, version numbers,
  // dotfiles and overlong extensions are not taken for files.
  const struct {
    const char* text;
    std::vector<std::string> claims;
  } cases[] = {
      {"I saved report.md.", {"report.md"}},
      {"I saved notes.md and out.csv.", {"notes.md", "out.csv"}},
      {"Created `docs/a.txt`, saved (b.json); wrote a.txt again: docs/a.txt",
       {"docs/a.txt", "b.json", "a.txt"}},
      {"The file was not saved to a.txt", {}},
      {"I couldn't save it, so data.json wasn't written", {}},
      {"x.txt has to be saved", {}},
      {"Data saved using config.yaml", {}},
      {"Generated from input.csv the file out.csv", {"out.csv"}},
      {"Saved to https://x.org/a.txt and me@x.txt and www.site.txt", {}},
      {"Exported example.com, app.io, v1.2 and .gitignore and a.toolong", {}},
      {"I looked at report.md.", {}},
      {"Saved Report.MD", {"Report.MD"}},
      {"Results:\n- saved a.py", {"a.py"}},
  };
  for (const auto& c : cases) EXPECT_EQ(claimed_files(c.text), c.claims) << c.text;
  // Both slash styles separate folders, so the cut falls after the last of either kind, and a name
  // without a folder comes back unchanged.
  EXPECT_EQ(file_name("a/b\\c.txt"), "c.txt");
  EXPECT_EQ(file_name("c.txt"), "c.txt");
}

TEST(UnwrittenNote, NamesPronounsAndWhatWasWritten) {
  const std::vector<std::string> one = {"report.md"};
  const std::vector<std::string> two = {"a.md", "b.md"};
  // The repeats are deliberate: the note below folds the two adjacent docs/out.csv entries into
  // one but lists the later one again, so only neighbouring duplicates are merged.
  const std::vector<std::string> wrote = {"docs/out.csv", "docs/out.csv", "x.txt", "docs/out.csv"};
  // One claimed name selects "it", and an empty list of written files selects the sentence that
  // the turn wrote no files.
  EXPECT_EQ(unwritten_note(one, {}),
            "Your answer says report.md was saved, but no tool call in this turn wrote it. This "
            "turn wrote no files. Save it now with a tool, or reply with an answer that names "
            "only the files that were written.");
  // Two names select "them", and the written files are listed in the order they were given.
  EXPECT_EQ(unwritten_note(two, wrote),
            "Your answer says a.md, b.md was saved, but no tool call in this turn wrote them. "
            "This turn wrote: docs/out.csv, x.txt, docs/out.csv. Save them now with a tool, or "
            "reply with an answer that names only the files that were written.");
}

TEST(UnwrittenClaims, ChangedNamesAndFilesModifiedSinceTheStartCountAsWritten) {
  vok_test::TempDir root;
  vok_test::TempDir outside;
  // The start lies a minute in the past, so files created by this test have a modification time
  // after it and count as written during the turn.
  const auto start = Clock::now() - std::chrono::seconds(60);
  root.write("fresh.txt", "x");
  root.write("sub/deep.txt", "x");
  const auto old = root.write("old.txt", "x");
  // A modification time of 1000 seconds after the epoch puts old.txt far before the start. The
  // file exists in the folder, so its age is what makes the claim unwritten.
  const struct utimbuf past { .actime = 1000, .modtime = 1000 };
  ASSERT_EQ(::utime(old.c_str(), &past), 0);
  // This file is as fresh as the ones in the project, so if its claims are refused, that is due to
  // its place outside the folder and not to its age.
  const auto escape = outside.write("escape.txt", "x");

  // The claim out.csv is covered by this entry although the folder part is missing from the claim,
  // and no such file exists on disk. A changed path is enough by itself.
  const std::vector<std::string> changed = {"docs/out.csv"};
  const std::optional<std::filesystem::path> folder = root.path();
  const struct {
    std::string text;
    std::vector<std::string> unwritten;
  } cases[] = {
      {"I saved fresh.txt and ./sub/deep.txt", {}},
      {"I saved old.txt and missing.txt", {"old.txt", "missing.txt"}},
      {"I saved notes.md and out.csv.", {"notes.md"}},
      // The model's text never reaches outside the project, even to a fresh file.
      {"I saved ../" + outside.path().filename().string() + "/escape.txt",
       {"../" + outside.path().filename().string() + "/escape.txt"}},
      {"I saved " + escape.string(), {escape.string()}},
      {"Nothing here.", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unwritten_claims(c.text, changed, folder, start), c.unwritten) << c.text;
  }
  // Without a workspace folder there is nowhere to look for the file, so a claim not covered by
  // the changed paths stays unwritten even though fresh.txt exists.
  EXPECT_EQ(unwritten_claims("I saved fresh.txt", {}, std::nullopt, start),
            std::vector<std::string>{"fresh.txt"});
}

TEST(AnnouncesWork, OneOfTheLastThreeSentencesPromisesWorkNow) {
  const struct {
    const char* text;
    bool announces;
  } cases[] = {
      {"Looked around. I will now run the tests.", true},
      {"I\u2019ll run the linter next.", true},
      {"I will now run the tests if you confirm.", false},
      {"Shall I run the tests?", false},
      {"I will now run it. Then a. Then b. Then c.", false},
      {"I will now run it. Then a. Then b.", true},
      {"I'm going to wait for approval.", false},
      {"Here is the answer.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(announces_work(c.text), c.announces) << c.text;
}

TEST(ReadsAsNote, OneShortLineThatAsksNothingAndCitesNothing) {
  // Surrounding blank space and blank lines are trimmed before the line is judged, so "\n  Done.
  // \r\n\n" is still one line, while a text of spaces alone is no note. The longest note has 240
  // characters, and 241 is too long. The full-width question mark counts as a question too.
  const struct {
    std::string text;
    bool note;
  } cases[] = {
      {"Done.", true},
      {"\n  Done.  \r\n\n", true},
      {"Done.\nReally.", false},
      {"Done?", false},
      {"Done\uFF1F", false},
      {"Done [inv:12345678]", false},
      {std::string(240, 'x'), true},
      {std::string(241, 'x'), false},
      {"   ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(reads_as_note(c.text), c.note) << c.text;
}

TEST(Restates, HalfOfTheSmallerWordSetShared) {
  // The words build, fails and main are shared, and the repeated "again" counts once because sets
  // are compared, so the overlap is more than half.
  EXPECT_TRUE(restates("The build fails on main", "main build fails again and again"));
  // One shared word out of four is a quarter and too little; two out of four in the next case is
  // exactly half, which is enough.
  EXPECT_FALSE(restates("alpha beta gamma delta", "alpha epsilon zeta eta"));
  EXPECT_TRUE(restates("alpha beta gamma delta", "alpha beta zeta eta"));
  EXPECT_FALSE(restates("a b c", "the build"));
  // An empty text restates nothing, although zero shared words would satisfy a plain "at least
  // half of zero".
  EXPECT_FALSE(restates("", "the build"));
  // Upper and lower case are folded beyond ASCII as well. The smaller set holds one word, which is
  // shared, so the overlap is complete.
  EXPECT_TRUE(restates("\u00c9t\u00e9 chaud", "\u00e9t\u00e9"));
}

// A reply of `length` characters over three lines calling files.read on `path`.
Completion long_read(std::string path, std::size_t length = 650,
                     std::string word = "the change looks right ") {
  // Whole copies of `word` are added until the length is reached, so the text can overshoot: 650
  // gives 29 copies of 23 characters, or 667, and 590 gives 26 copies, or 598. The text must be
  // longer than 300 characters for the line breaks below.
  Completion c;
  while (c.text.size() < length) c.text += word;
  // The breaks replace characters instead of being inserted, so the text gets three lines without
  // changing its length.
  c.text.replace(100, 1, "\n");
  c.text.replace(300, 1, "\n");
  c.tool_calls.push_back(ToolCall{"c1", "files.read", vok_core::json::Value{{"path", path}}});
  return c;
}

TEST(Rechecks, LongRepliesThatOnlyReadChangedPaths) {
  const vok_tools::Registry registry =
      vok_tools::Registry().with(std::make_shared<DescribedAdapter>());
  const std::vector<std::string> changed = {"src/main.rs"};
  // A read counts as a recheck when its path is a changed file or a folder above it. A leading
  // "./", a trailing slash, outer spaces and backslashes make no difference.
  EXPECT_TRUE(rechecks(long_read("./src/"), registry, changed));
  EXPECT_TRUE(rechecks(long_read(" src\\main.rs "), registry, changed));
  // "sr" is a prefix of the string src/main.rs but not of its path parts, so it matches nothing.
  // The project root "." is refused too, although it contains the changed file.
  EXPECT_FALSE(rechecks(long_read("sr"), registry, changed));
  EXPECT_FALSE(rechecks(long_read("."), registry, changed));
  EXPECT_FALSE(rechecks(long_read("src/"), registry, {}));
  // This asks for 590 characters and gets 598, which is too short to pass as an answer, while the
  // 667 characters of the default do pass.
  EXPECT_FALSE(rechecks(long_read("src/", 590), registry, changed));

  Completion two_lines = long_read("src/");
  // Turning the second break back into a space keeps the length the same, so the missing third
  // line is the reason for the refusal.
  two_lines.text.replace(300, 1, " ");
  EXPECT_FALSE(rechecks(two_lines, registry, changed));
  Completion writes = long_read("src/");
  writes.tool_calls[0].name = "files.write";
  EXPECT_FALSE(rechecks(writes, registry, changed));
  // The risk of a call is known through the registry. A name that it does not hold cannot be shown
  // to be a read, so the reply is no recheck.
  Completion unknown = long_read("src/");
  unknown.tool_calls[0].name = "files.gone";
  EXPECT_FALSE(rechecks(unknown, registry, changed));
  Completion meta = long_read("src/");
  meta.tool_calls[0].name = "get_evidence";
  EXPECT_FALSE(rechecks(meta, registry, changed));
  Completion number = long_read("src/");
  // A path that is not a string cannot be compared with the changed files, so the call does not
  // count.
  number.tool_calls[0].arguments = vok_core::json::Value{{"path", 3}};
  EXPECT_FALSE(rechecks(number, registry, changed));
}

// A turn's reviews against a real engine whose project has a workspace folder.
class Review : public ::testing::Test {
 protected:
  void SetUp() override {
    auto project = workspace::create_project(*store_.store, "p", "");
    ASSERT_TRUE(project);
    project_ = project->id;
    ASSERT_TRUE(workspace::set_workspace(*store_.store, project_.str(), work_.path()));
    // The log tests compare info lines from the harness, so its level has to be let through. The
    // filter is set globally and not on the fixture, which is why TearDown puts the default one
    // back.
    vok_os::log::set_filter(*vok_os::log::Filter::parse("vok_runtime::harness=info"));
  }
  void TearDown() override { vok_os::log::set_filter(vok_os::log::Filter()); }

  Harness& harness() { return harness_; }

  // Runs one reply through the review with the fixture's current fields. `state` and `stall` carry
  // over from call to call, so successive calls act as successive replies of one turn, and a test
  // starts a new turn by assigning an empty `state`.
  ReplyReview review(Completion reply, std::optional<std::string> held = std::nullopt) {
    const ReviewInputs in{.engine = engine_,
                          .project = project_,
                          .held_text = std::move(held),
                          .facts = facts,
                          .offered = offered,
                          .trivial = trivial,
                          .started_at = started_};
    return review_reply(harness_, reply, in, state, stall,
                        [&](HarnessEvent e) { events.push_back(std::move(e)); });
  }

  static Completion text(std::string s) {
    Completion c;
    c.text = std::move(s);
    return c;
  }
  static Completion calling(std::string name, std::string s = "") {
    Completion c;
    c.text = std::move(s);
    c.tool_calls.push_back(ToolCall{"c1", std::move(name), vok_core::json::Value::object()});
    return c;
  }
  // Collects the texts shown to the person. Held text that the review released appears here, and
  // an empty list after a review with held text means that it was dropped.
  std::vector<std::string> deltas() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (const auto* d = std::get_if<HarnessEvent::TextDelta>(&e.kind)) out.push_back(d->text);
    }
    return out;
  }

  // Members are initialized in the order of declaration, and engine_ is built from store_.store,
  // so the store has to stay above it.
  testing::StoreFolder store_;
  vok_test::TempDir work_;
  vok_core::ProjectId project_;
  engine::Engine engine_ = engine::Engine::create(
      store_.store, vok_tools::Registry().with(std::make_shared<DescribedAdapter>()));
  // The provider gets an empty queue of completions, because the tests hand their replies straight
  // to review_reply.
  Harness harness_{router::ModelRouter(std::make_shared<vok_model::mock::MockProvider>(
      std::deque<Completion>{}, std::chrono::milliseconds(0)))};
  // Five seconds in the past leaves room for coarse file times, so a file written during the test
  // is newer than the start of the turn.
  Clock::time_point started_ = Clock::now() - std::chrono::seconds(5);

  CallFacts facts;
  std::vector<ToolDef> offered = {ToolDef{"files.read", "", {}}};
  bool trivial = false;
  ReplyCheckState state;
  StallState stall;
  std::vector<HarnessEvent> events;
};

TEST_F(Review, CallsAreHandedOnAndMarkTheState) {
  const ReplyReview r = review(calling("files.ask", "asking"), "held");
  EXPECT_EQ(r.verdict, ReplyVerdict::HandOn);
  EXPECT_TRUE(state.tool_replies_seen);
  EXPECT_TRUE(state.tool_reply_text);
  EXPECT_TRUE(state.short_reply_expected);
  EXPECT_EQ(deltas(), std::vector<std::string>{"held"});

  // A nudge and a saved answer are planted to show that a reply with a call clears both. The nudge
  // may then be given again, and the old answer can no longer end the turn as restated.
  state.nudged = true;
  state.saved_answer = "saved";
  EXPECT_EQ(review(calling("files.write", " ")).verdict, ReplyVerdict::HandOn);
  EXPECT_FALSE(state.nudged);
  EXPECT_FALSE(state.saved_answer.has_value());
}

TEST_F(Review, ARestatedAnswerBesideARecheckEndsTheTurnWithoutRunningTheCall) {
  const std::vector<std::string> changed = {"src/main.rs"};
  facts.changed_files = changed;
  // The first long reply beside a recheck still runs its call, but its text is kept in
  // saved_answer for comparison with the next one.
  EXPECT_EQ(review(long_read("./src/")).verdict, ReplyVerdict::HandOn);
  ASSERT_TRUE(state.saved_answer.has_value());

  // The capture starts after the first review, so the front line belongs to the second reply.
  vok_os::log::Capture log;
  // One word differs from the saved text, which leaves well over half of the words shared. The
  // reply is accepted as the answer even though it carries a call.
  Completion again = long_read("./src/", 660, "the change looks correct ");
  const std::string text_of_again = again.text;
  const ReplyReview r = review(again);
  EXPECT_EQ(r.verdict, ReplyVerdict::Accept);
  // The filler ends in a space, and the accepted answer is trimmed, so the expected text is cut
  // after its last other character.
  EXPECT_EQ(r.answer, text_of_again.substr(0, text_of_again.find_last_not_of(' ') + 1));
  const auto lines = log.events();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().message,
            "the answer was restated beside another check of the same changes; ending the turn");
  EXPECT_EQ(lines.front().fields,
            (std::vector<std::pair<std::string, std::string>>{{"calls", "1"}}));
}

TEST_F(Review, SteeringWaitingIsDeliveredFirst) {
  steer::Steering queue;
  queue.push("also check the logs");
  harness_ = Harness(harness_.router(), {.steering = queue});
  stall.idle_steps = 2;
  // This text would otherwise be repaired as a tool call in words. The waiting message wins, and
  // text_call_repaired stays false, so that repair is still available for a later reply.
  const ReplyReview r = review(text("files.read({})"), "held");
  EXPECT_EQ(r.verdict, ReplyVerdict::DeliverSteering);
  ASSERT_EQ(r.steering.size(), 1U);
  EXPECT_EQ(r.steering[0].text, "also check the logs");
  EXPECT_EQ(stall.idle_steps, 0U);
  EXPECT_EQ(deltas(), std::vector<std::string>{"held"});
  EXPECT_FALSE(state.text_call_repaired);
}

TEST_F(Review, ToolCallAsTextIsRepairedOnce) {
  trivial = true;  // a one-line reply is then no bare note
  vok_os::log::Capture log;
  const ReplyReview r = review(text("files.read({\"path\":\"a\"})"), "held");
  EXPECT_EQ(r.verdict, ReplyVerdict::Repair);
  // The round to append is the model's own text without calls, followed by the repair as a user
  // message, so the model sees what it is being corrected for.
  ASSERT_EQ(r.repair_round.size(), 2U);
  EXPECT_EQ(r.repair_round[0].role, vok_model::Role::Assistant);
  EXPECT_EQ(r.repair_round[0].content, "files.read({\"path\":\"a\"})");
  EXPECT_TRUE(r.repair_round[0].tool_calls.empty());
  EXPECT_EQ(r.repair_round[1].role, vok_model::Role::User);
  EXPECT_EQ(r.repair_round[1].content, kTextCallRepair);
  EXPECT_EQ(deltas(), std::vector<std::string>{"held"});
  EXPECT_EQ(log.events().at(0).message, "the model wrote a tool call as text; asking again");
  // The repair is spent after one use, so the same text is accepted the second time and the turn
  // cannot loop.
  EXPECT_EQ(review(text("files.read({\"path\":\"a\"})")).verdict, ReplyVerdict::Accept);
}

TEST_F(Review, UnwrittenClaimsAreSentBackOnceAndTheHeldTextDropped) {
  trivial = true;
  // fresh.md is newer than the start, so only report.md is complained about. The note still says
  // that the turn wrote no files, because that sentence comes from the recorded changes and not
  // from the folder.
  work_.write("fresh.md", "x");
  vok_os::log::Capture log;
  const ReplyReview r = review(text("I saved report.md and fresh.md."), "held");
  EXPECT_EQ(r.verdict, ReplyVerdict::Repair);
  EXPECT_EQ(r.repair_round.at(1).content,
            "Your answer says report.md was saved, but no tool call in this turn wrote it. This "
            "turn wrote no files. Save it now with a tool, or reply with an answer that names "
            "only the files that were written.");
  EXPECT_TRUE(deltas().empty());
  EXPECT_EQ(log.events().at(0).message, "the answer names files no call wrote; asking again");
  EXPECT_EQ(log.events().at(0).fields,
            (std::vector<std::pair<std::string, std::string>>{{"files", "report.md"}}));
  EXPECT_EQ(review(text("I saved report.md.")).verdict, ReplyVerdict::Accept);
}

TEST_F(Review, AnnouncedWorkIsNudgedOnceBetweenCallsAndAtMostEightTimes) {
  const ReplyReview r = review(text("I will now run the tests."), "held");
  EXPECT_EQ(r.verdict, ReplyVerdict::Repair);
  EXPECT_EQ(r.repair_round.at(1).content, kAnnouncedWorkRepair);
  EXPECT_EQ(deltas(), std::vector<std::string>{"held"});
  // No call came between the two replies, so the nudge is still marked as given and the same
  // promise is accepted.
  EXPECT_EQ(review(text("I will now run the tests.")).verdict, ReplyVerdict::Accept);

  state = {};
  // Each call clears `nudged`, but `nudges` keeps counting through the turn. After eight rounds
  // the ninth promise is accepted, even though a call came just before it.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(review(text("I will now run the tests.")).verdict, ReplyVerdict::Repair);
    EXPECT_EQ(review(calling("files.read")).verdict, ReplyVerdict::HandOn);
  }
  EXPECT_EQ(state.nudges, 8U);
  EXPECT_EQ(review(text("I will now run the tests.")).verdict, ReplyVerdict::Accept);

  state = {};
  // With no tools offered there is nothing the model could call, so a promise of work is not sent
  // back.
  offered.clear();
  EXPECT_EQ(review(text("I will now run the tests.")).verdict, ReplyVerdict::Accept);
}

TEST_F(Review, BareNotesAfterWorkOrOnAFirstWorkingReplyAreSentBack) {
  // A first reply of a non-trivial turn that expects work.
  const ReplyReview first = review(text("Done."), "held");
  EXPECT_EQ(first.verdict, ReplyVerdict::Repair);
  EXPECT_EQ(first.repair_round.at(1).content, kBareNoteRepair);
  EXPECT_TRUE(deltas().empty());
  EXPECT_EQ(review(text("Done.")).verdict, ReplyVerdict::Accept);

  // After a call that came with text, a bare note is sent back even in a trivial turn that expects
  // no work. Without such text, or after a refused call, it is accepted. With no earlier call, the
  // trivial and expects_work settings decide.
  const struct {
    const char* name;
    bool trivial, expects_work, refused;
    const char* earlier;  // a reply with calls before, and its text; none when null
    ReplyVerdict verdict;
  } cases[] = {
      {"trivial first reply", true, true, false, nullptr, ReplyVerdict::Accept},
      {"automation first reply", false, false, false, nullptr, ReplyVerdict::Accept},
      {"after calls with text", true, false, false, "looking", ReplyVerdict::Repair},
      {"after calls without text", false, true, false, "", ReplyVerdict::Accept},
      {"a call was refused", false, true, true, "looking", ReplyVerdict::Accept},
  };
  for (const auto& c : cases) {
    state = {};
    trivial = c.trivial;
    // The options are given when a harness is built, so each row makes a new one around the same
    // router.
    harness_ = Harness(harness_.router(), {.expects_work = c.expects_work});
    facts.call_refused = c.refused;
    if (c.earlier) review(calling("files.read", c.earlier));
    EXPECT_EQ(review(text("Done.")).verdict, c.verdict) << c.name;
  }
  state = {};
  facts.call_refused = false;
  harness_ = Harness(harness_.router(), {.expects_work = true});
  trivial = false;
  review(calling("files.ask", "asking"));
  EXPECT_EQ(review(text("Done.")).verdict, ReplyVerdict::Accept);
}

TEST_F(Review, AnUncheckedChangeHoldsTheTextAndAsksOnce) {
  trivial = true;
  // The numbers order the events of the turn: the change at 4 comes after the last check at 2, so
  // the change is unchecked and the text has to be held.
  facts.last_checkable_change = 4;
  facts.last_check = 2;
  EXPECT_TRUE(hold_text(state, facts));
  vok_os::log::Capture log;
  const ReplyReview r = review(text("All done, the file has the new header."), "held");
  EXPECT_EQ(r.verdict, ReplyVerdict::Repair);
  EXPECT_EQ(r.repair_round.at(1).content, kUncheckedChangeRepair);
  // The position of the change is remembered, not just the fact of asking. The change at 4 is not
  // asked about again, but the later one at 5 holds the text once more, until the check at 6
  // overtakes it.
  EXPECT_EQ(state.check_asked, 4U);
  EXPECT_TRUE(deltas().empty());
  EXPECT_EQ(log.events().at(0).message, "the answer follows a change nobody checked; asking");
  EXPECT_FALSE(hold_text(state, facts));

  const ReplyReview accepted = review(text("  All done.  "), std::nullopt);
  EXPECT_EQ(accepted.verdict, ReplyVerdict::Accept);
  EXPECT_EQ(accepted.answer, "All done.");
  EXPECT_TRUE(state.answered);

  facts.last_checkable_change = 5;
  EXPECT_TRUE(hold_text(state, facts));
  facts.last_check = 6;
  EXPECT_FALSE(hold_text(state, facts));
  facts.last_checkable_change.reset();
  EXPECT_FALSE(hold_text(state, facts));
}

TEST_F(Review, AnAcceptedReplyShowsItsHeldText) {
  trivial = true;
  // Acceptance releases the held text as a delta, while the answer is taken from the reply itself
  // with its outer blank space and line breaks removed.
  const ReplyReview r = review(text("\n The answer is 4. \n"), "The answer is 4.");
  EXPECT_EQ(r.verdict, ReplyVerdict::Accept);
  EXPECT_EQ(r.answer, "The answer is 4.");
  EXPECT_EQ(deltas(), std::vector<std::string>{"The answer is 4."});
}

}  // namespace
}  // namespace vok_runtime::harness
