// The publication service's order of steps, budget and mapping of answers, over stand-in steps;
// then the four kinds of change over the transaction engine of a real point project.
#include "vok_design_host/publication/publication.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_fixture.hpp"

namespace {

namespace pub = vok_design_host::publication;
namespace project = vok_design::project;
using project::V2BoundStep;
using vok_design::core_source::RecordWriteError;

// Only the command id is filled in and the rest of the receipt keeps its defaults, because
// outcome_text prints nothing else: the id alone tells one scripted receipt from another, as in
// "receipt c1" against "receipt c2".
vok_design::history::Receipt receipt_of(std::string command_id) {
  vok_design::history::Receipt r;
  r.command_id = std::move(command_id);
  return r;
}

// The contents play no part in the scripted tests, since the step lambda ignores its argument.
// What counts is whether a preparation carries a binding at all.
project::V2PublicationBinding binding() {
  return project::V2PublicationBinding{"p", {}};
}

// Stand-in steps: the preparation's answer, then the steps' answers in turn (the last one
// repeated), and the lookup's answer; every call is counted.
struct Script {
  // The tests fill these members by position, so their order matters: prepared, steps, found. The
  // two counters come last, are left out of every initializer and so start at zero.
  project::V2Preparation prepared;
  std::vector<pub::Outcome<V2BoundStep>> steps;
  pub::Outcome<pub::Found> found = pub::Found{pub::found::Nothing{}};
  int stepped = 0;
  int looked = 0;

  // The lambdas hold a pointer to this Script, not a copy. The Script must stay in place and
  // outlive the Steps made from it, and the counters are read back from the same object after
  // publish returns.
  pub::Steps make(std::string gone = std::string(pub::kRevoked)) {
    pub::Steps s;
    s.prepare = [this] { return prepared; };
    s.step = [this](const project::V2PublicationBinding&) -> pub::Outcome<V2BoundStep> {
      // The index is the count before this call, held at the last entry. With {advanced, advanced,
      // finalized}, calls one to three answer entries 0, 1 and 2, and a fourth would answer entry
      // 2 again. The vector must hold at least one answer: for an empty one size() - 1 wraps round
      // to a huge index and the read is out of bounds.
      return steps[std::min<std::size_t>(stepped++, steps.size() - 1)];
    };
    // The same answer is returned however often it is asked for, so the count is the only sign of
    // a second lookup.
    s.lookup = [this] {
      ++looked;
      return found;
    };
    // The refusal text that goes with a found::Gone answer. The cases where a proposal is gone
    // pass kProposalGone here and expect its words inside the final message.
    s.gone = std::move(gone);
    return s;
  }
};

// Success and failure become one string, so a single comparison checks both which way a
// publication ended and with what. The "receipt " prefix keeps an id from being taken for an error
// message.
std::string outcome_text(const pub::Outcome<vok_design::history::Receipt>& r) {
  return r ? "receipt " + r->command_id : r.error().message();
}

// Each case fixes three things at once: the final answer, how many steps ran and how many lookups
// were made. The counts matter because a right answer could still be reached by driving a
// publication that should have been left alone.
TEST(Publication, MapsEveryAnswerOfItsSteps) {
  const auto prepared = [] {
    return project::V2Preparation{project::PrepareOutcome{project::prepare_outcomes::Prepared{}},
                                  binding()};
  };
  // The flag decides whether the error arrives together with a binding. The same indeterminate
  // error gives 1 step, 1 lookup and "receipt c3" with one, but 0 steps, 0 lookups and the error
  // itself without one.
  const auto failed = [](vok_design::core_source::RecordWriteError e, bool bound) {
    return project::V2Preparation{std::unexpected(std::move(e)),
                                  bound ? std::optional(binding()) : std::nullopt};
  };
  // Cases are written by position, and gone and expected are both strings: swapping them still
  // compiles and shows up only as a failing comparison.
  struct Case {
    const char* name;
    project::V2Preparation prepared;
    std::vector<pub::Outcome<V2BoundStep>> steps;
    pub::Outcome<pub::Found> found;
    std::string gone;
    std::string expected;
    // Counts every call of the step, those that answered an error included: busy, then settled
    // makes 2.
    int steps_taken;
    int lookups;
  };
  const std::string revoked(pub::kRevoked);
  const std::string proposal_gone(pub::kProposalGone);
  // Expected messages nest. An outcome needing recovery puts its own prefix before the full text
  // of the inner error, so a rejected step reads "needs recovery: Record write rejected: ...",
  // while busy adds no prefix and reads "Project is busy". The kIdentityUsed cases are the ones
  // that look a receipt up without taking a step: 0 steps, 1 lookup.
  const std::vector<Case> cases = {
      {"applied before: its receipt, nothing driven",
       {project::PrepareOutcome{project::prepare_outcomes::AlreadyApplied{receipt_of("c0")}},
        std::nullopt},
       {V2BoundStep::settled},
       pub::Found{pub::found::Nothing{}},
       revoked,
       "receipt c0",
       0,
       0},
      {"prepared without its binding",
       {project::PrepareOutcome{project::prepare_outcomes::Prepared{}}, std::nullopt},
       {V2BoundStep::settled},
       pub::Found{pub::found::Nothing{}},
       revoked,
       "Record write outcome needs recovery: Publication identity is unavailable",
       0,
       0},
      {"advanced, then finalized: the receipt",
       prepared(),
       {V2BoundStep::advanced, V2BoundStep::advanced, V2BoundStep::finalized},
       pub::Found{pub::found::Receipt{receipt_of("c1")}},
       revoked,
       "receipt c1",
       3,
       1},
      {"busy, then settled",
       prepared(),
       {std::unexpected(vok_design::core_source::RecordWriteError::busy()), V2BoundStep::settled},
       pub::Found{pub::found::Receipt{receipt_of("c2")}},
       revoked,
       "receipt c2",
       2,
       1},
      {"revoked is a refusal",
       prepared(),
       {V2BoundStep::revoked},
       pub::Found{pub::found::Nothing{}},
       revoked,
       "Record write rejected: Publication was revoked",
       1,
       0},
      {"a failing step needs recovery",
       prepared(),
       {std::unexpected(
           vok_design::core_source::RecordWriteError::rejected("Pending publication changed"))},
       pub::Found{pub::found::Nothing{}},
       revoked,
       "Record write outcome needs recovery: Record write rejected: Pending publication changed",
       1,
       0},
      {"no receipt after driving",
       prepared(),
       {V2BoundStep::finalized},
       pub::Found{pub::found::Nothing{}},
       revoked,
       "Record write outcome needs recovery: Publication receipt is unavailable",
       1,
       1},
      {"a stored failure after driving",
       prepared(),
       {V2BoundStep::settled},
       pub::Found{pub::found::Failure{"Command was abandoned"}},
       revoked,
       "Record write outcome needs recovery: Command was abandoned",
       1,
       1},
      {"a kept proposal gone after driving",
       prepared(),
       {V2BoundStep::settled},
       pub::Found{pub::found::Gone{}},
       proposal_gone,
       "Record write outcome needs recovery: Record write rejected: Proposal is no longer "
       "available",
       1,
       1},
      {"a failing lookup after driving",
       prepared(),
       {V2BoundStep::settled},
       std::unexpected(vok_design::core_source::RecordWriteError::busy()),
       revoked,
       "Record write outcome needs recovery: Project is busy",
       1,
       1},
      {"indeterminate preparation with a binding is driven",
       failed(vok_design::core_source::RecordWriteError::indeterminate("Store commit unknown"),
              true),
       {V2BoundStep::finalized},
       pub::Found{pub::found::Receipt{receipt_of("c3")}},
       revoked,
       "receipt c3",
       1,
       1},
      {"indeterminate preparation without one is returned",
       failed(vok_design::core_source::RecordWriteError::indeterminate("Store commit unknown"),
              false),
       {V2BoundStep::finalized},
       pub::Found{pub::found::Nothing{}},
       revoked,
       "Record write outcome needs recovery: Store commit unknown",
       0,
       0},
      {"a busy preparation is not retried",
       failed(vok_design::core_source::RecordWriteError::busy(), false),
       {V2BoundStep::finalized},
       pub::Found{pub::found::Nothing{}},
       revoked,
       "Project is busy",
       0,
       0},
      {"another refusal is returned",
       failed(vok_design::core_source::RecordWriteError::rejected("Design is missing"), false),
       {V2BoundStep::finalized},
       pub::Found{pub::found::Nothing{}},
       revoked,
       "Record write rejected: Design is missing",
       0,
       0},
      {"a repeated identity answers the first receipt",
       failed(vok_design::core_source::RecordWriteError::rejected(std::string(pub::kIdentityUsed)),
              false),
       {V2BoundStep::finalized},
       pub::Found{pub::found::Receipt{receipt_of("k1")}},
       revoked,
       "receipt k1",
       0,
       1},
      {"a repeated identity without a receipt keeps its refusal",
       failed(vok_design::core_source::RecordWriteError::rejected(std::string(pub::kIdentityUsed)),
              false),
       {V2BoundStep::finalized},
       pub::Found{pub::found::Nothing{}},
       revoked,
       "Record write rejected: Proposal identity was already used",
       0,
       1},
      {"a repeated keep whose proposal is gone",
       failed(vok_design::core_source::RecordWriteError::rejected(std::string(pub::kIdentityUsed)),
              false),
       {V2BoundStep::finalized},
       pub::Found{pub::found::Gone{}},
       proposal_gone,
       "Record write outcome needs recovery: Record write rejected: Proposal identity was already "
       "used; receipt check failed: Record write rejected: Proposal is no longer available",
       0,
       1},
      {"a repeated identity whose lookup fails",
       failed(vok_design::core_source::RecordWriteError::rejected(std::string(pub::kIdentityUsed)),
              false),
       {V2BoundStep::finalized},
       std::unexpected(vok_design::core_source::RecordWriteError::rejected("Turn is missing")),
       revoked,
       "Record write outcome needs recovery: Record write rejected: Proposal identity was already "
       "used; receipt check failed: Record write rejected: Turn is missing",
       0,
       1},
  };
  // A new Script for each case starts both counters at zero. The checks are EXPECT and carry the
  // case's name, so one failing case neither hides the next nor leaves its place in the table in
  // doubt.
  for (const Case& c : cases) {
    Script script{c.prepared, c.steps, c.found};
    const auto steps = script.make(c.gone);
    EXPECT_EQ(outcome_text(pub::publish(steps)), c.expected) << c.name;
    EXPECT_EQ(script.stepped, c.steps_taken) << c.name;
    EXPECT_EQ(script.looked, c.lookups) << c.name;
  }
}

// A step that finalized the publication looks its receipt up, as one another driver finished
// does: a receipt the lookup cannot find is unavailable.
TEST(Publication, AFinalizingStepLooksItsReceiptUp) {
  const auto prepared = project::V2Preparation{
      project::PrepareOutcome{project::prepare_outcomes::Prepared{}}, binding()};
  // Step one answers advanced and step two finalized, which ends the driving at 2 steps; the
  // receipt c4 then comes from the single lookup, as the step itself returns none.
  Script own{prepared,
             {V2BoundStep::advanced, V2BoundStep::finalized},
             pub::Found{pub::found::Receipt{receipt_of("c4")}}};
  auto steps = own.make();
  EXPECT_EQ(outcome_text(pub::publish(steps)), "receipt c4");
  EXPECT_EQ(own.stepped, 2);
  EXPECT_EQ(own.looked, 1);
  Script unfound{prepared, {V2BoundStep::finalized}, pub::Found{pub::found::Nothing{}}};
  // Assigning new Steps replaces the lambdas, so from here the calls are counted in unfound and
  // own keeps its totals.
  steps = unfound.make();
  EXPECT_EQ(outcome_text(pub::publish(steps)),
            "Record write outcome needs recovery: Publication receipt is unavailable");
  EXPECT_EQ(unfound.looked, 1);
}

TEST(Publication, EndsWithinItsBudget) {
  // AlreadyPending with a binding is driven just as Prepared is, so all three budgets below are
  // tested on a publication begun earlier.
  const auto prepared = project::V2Preparation{
      project::PrepareOutcome{project::prepare_outcomes::AlreadyPending{}}, binding()};
  // A publication that always asks for more: exactly 256 steps, then it needs recovery.
  Script more{prepared, {V2BoundStep::advanced}};
  auto steps = more.make();
  // An hour is far longer than 256 scripted steps take, and the empty pause adds no wait, so the
  // step limit is what ends this run and the count can be exact.
  EXPECT_EQ(outcome_text(pub::publish(steps, pub::Budget{std::chrono::hours(1), 256, {}})),
            "Record write outcome needs recovery: Publication needs recovery");
  EXPECT_EQ(more.stepped, 256);
  // A project that stays busy: one step per pause until the deadline, never past the attempts.
  Script busy{prepared, {std::unexpected(vok_design::core_source::RecordWriteError::busy())}};
  steps = busy.make();
  EXPECT_EQ(outcome_text(pub::publish(steps, pub::Budget{std::chrono::milliseconds(30), 256,
                                                         std::chrono::milliseconds(5)})),
            "Record write outcome needs recovery: Publication needs recovery");
  // Only a range can be checked, since sleeps may run long. In 30 ms there is room for 6 pauses of
  // 5 ms, so at most 1 + 6 = 7 steps, while a slow machine may manage fewer.
  EXPECT_GE(busy.stepped, 1);
  EXPECT_LE(busy.stepped, 7);
  // No step ever settled the publication, so there was no receipt to look for.
  EXPECT_EQ(busy.looked, 0);
  // A deadline already passed takes no step at all.
  Script late{prepared, {V2BoundStep::finalized}};
  steps = late.make();
  EXPECT_EQ(outcome_text(pub::publish(steps, pub::Budget{std::chrono::milliseconds(0), 256, {}})),
            "Record write outcome needs recovery: Publication needs recovery");
  EXPECT_EQ(late.stepped, 0);
}

// The changes build on one another in a single store, each naming the revision it starts from:
// edit 0 to 1, undo 1 to 2, redo 2 to 3, screen 3 to 4, fragment 4 to 5. Adding or moving a change
// shifts every later base revision.
TEST(Publication, PublishesEachKindOfChangeOnAPointDesign) {
  design_host::Store store;
  const auto& source = store.source();
  const std::string& owner = source.owner();
  auto edit = design_host::add_pages("c1", 0, {"a"});
  auto first = pub::manual(source, owner, edit);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->revision, 1u);
  // The same command again answers the same receipt and publishes nothing more.
  auto again = pub::manual(source, owner, edit);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *first);
  // A stale base revision is the engine's refusal.
  auto stale = pub::manual(source, owner, design_host::add_pages("c2", 0, {"b"}));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind(), vok_design::core_source::RecordWriteError::Kind::rejected);

  // Undo names the command it takes back, c1, and the revision it expects, 1. It is a change of
  // its own, so the revision goes up to 2 rather than back to 0.
  vok_design::model::HistoryCommand undo{"u1", "d1", "c1", 1,
                                         vok_design::model::HistoryDirection::undo};
  auto undone = pub::history(source, owner, undo);
  ASSERT_TRUE(undone) << undone.error().message();
  EXPECT_EQ(undone->revision, 2u);
  // The receipt looked up after the step that committed it is the one the records hold.
  auto undone_again = pub::history(source, owner, undo);
  ASSERT_TRUE(undone_again) << undone_again.error().message();
  EXPECT_EQ(*undone_again, *undone);
  // Redo names c1 again, the edit being restored, and not the undo u1.
  vok_design::model::HistoryCommand redo{"r1", "d1", "c1", 2,
                                         vok_design::model::HistoryDirection::redo};
  auto redone = pub::history(source, owner, redo);
  ASSERT_TRUE(redone) << redone.error().message();
  EXPECT_EQ(redone->revision, 3u);

  auto svg = vok_design::svg_import::parse_svg(
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><rect width="4" height="4"/></svg>)");
  ASSERT_TRUE(svg) << svg.error().message();
  // The imported drawing below goes into "s1", so the screen is published first; this takes
  // revision 3 to 4, the base that c4 gives.
  auto screen = design_host::add_screen("c3", 3, "s1");
  ASSERT_TRUE(pub::manual(source, owner, screen));
  // The parsed drawing is moved from here, so svg must not be read after this line.
  auto ops = std::move(*svg).into_operations("s1", 0, "icon");
  ASSERT_TRUE(ops) << ops.error().message();
  auto imported =
      pub::fragment(source, owner, vok_design::model::Command{"c4", "d1", 4, std::move(*ops)});
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ(imported->revision, 5u);

  // Keeping a proposal that does not exist is refused as the engine says.
  auto kept = pub::keep(source, owner, "p-missing", std::string(64, '0'));
  ASSERT_FALSE(kept);
  // The kind is checked and not the text: a refusal must stay rejected and not turn into an
  // outcome that needs recovery.
  EXPECT_EQ(kept.error().kind(), vok_design::core_source::RecordWriteError::Kind::rejected);
}

}  // namespace
