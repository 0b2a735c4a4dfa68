// The archived journal: the empty journal, a change through a working journal, the retained
// receipts after apply, undo and a further apply, and the proof's refusals.
#include <cctype>
#include <functional>

#include <gtest/gtest.h>

#include "design_fixture.hpp"
#include "vok_design/history/archive_journal.hpp"

namespace {

using namespace design_test;
using namespace vok_design::history;
namespace op = vok_design::model::operations;

const Actor kArchivePerson{actors::Person{}};

ArchiveJournalV2 empty_archive() {
  return *ArchiveJournalV2::new_empty(empty_document("doc-1", "Design"));
}

// One change through a working journal.
ArchiveJournalV2 changed(const ArchiveJournalV2& j, const Command& c) {
  Journal working = *j.working_journal();
  return *j.after_transition(working.apply(c, kArchivePerson)->first);
}

ArchiveJournalV2 undone(const ArchiveJournalV2& j, const std::string& id,
                        const std::string& target) {
  Journal working = *j.working_journal();
  return *j.after_transition(working.travel(id, target, j.document.revision, false)->first);
}

Command page_command(const ArchiveJournalV2& j, const std::string& id, const std::string& page) {
  return Command{
      id, "doc-1", j.document.revision, {Operation{op::SetPage{page, Page{"Page " + page, {}}}}}};
}

std::string archive_verdict(const auto& r) {
  return r ? std::string() : r.error().message();
}

TEST(DesignArchiveJournal, EmptyJournal) {
  const ArchiveJournalV2 j = empty_archive();
  const std::string text = *canonical_text(j);
  EXPECT_TRUE(text.starts_with(R"({"version":2,"document":{)"));
  EXPECT_TRUE(text.ends_with(R"("committed_receipts":0,"undo":[],"redo":[],"hot_receipts":{}})"));
  EXPECT_EQ(*ArchiveJournalV2::from_bytes(text), j);
  EXPECT_TRUE(*j.matches_initial(empty_document("doc-1", "Design")));
  Document with_page = empty_document("doc-1", "Design");
  with_page.page_ids = {"p"};
  with_page.pages["p"] = Page{"P", {}};
  EXPECT_EQ(archive_verdict(ArchiveJournalV2::new_empty(with_page)),
            "Archived design must start empty");
  EXPECT_EQ(ArchiveJournalV2::from_bytes(R"({"receipts":1})").error().message(),
            "Invalid archived design history: unknown field `receipts`, expected one of "
            "`version`, `document`, `initial_revision`, `initial_document_digest`, "
            "`committed_receipts`, `undo`, `redo`, `hot_receipts`");
}

TEST(DesignArchiveJournal, HotReceiptsFollowTheStacks) {
  ArchiveJournalV2 j = empty_archive();
  for (int i = 0; i < 3; ++i)
    j = changed(j, page_command(j, "c" + std::to_string(i), "p" + std::to_string(i)));
  j = changed(j, page_command(j, "c3", "p3"));
  EXPECT_EQ(j.undo.size(), 4u);
  EXPECT_EQ(j.hot_receipts.size(), 4u);
  EXPECT_EQ(j.committed_receipts, 4u);
  j = undone(j, "u1", "c3");
  EXPECT_EQ(j.undo.size(), 3u);
  EXPECT_EQ(j.redo.size(), 1u);
  EXPECT_EQ(j.hot_receipts.size(), 5u);  // the four apply receipts and the undo as the latest
  j = changed(j, page_command(j, "c4", "p5"));
  EXPECT_EQ(j.undo.size(), 4u);
  EXPECT_TRUE(j.redo.empty());
  EXPECT_EQ(j.hot_receipts.size(), 4u);
  EXPECT_FALSE(j.hot_receipts.contains("u1"));
  EXPECT_FALSE(j.hot_receipts.contains("c3"));
  EXPECT_EQ(*ArchiveJournalV2::from_bytes(*canonical_text(j)), j);
  const ClaimSet claims = *j.active_claims();
  EXPECT_EQ(claims.size(), 4u);
}

// The next journal of a proved one, proved from it by the change alone, is the one (or the
// refusal) a whole proof gives: after an apply, an undo, a redo, an apply that empties the redo
// stack, an apply that trims the oldest entry, the undo of the only entry, and working journals
// that are not one change of it.
TEST(DesignArchiveJournal, TheNextOfAProvedJournalIsProvedAsAWholeProofWould) {
  const auto both = [](const ArchiveJournalV2& j, const Journal& working) {
    const auto whole = j.after_transition(working);
    const auto proved = j.after_proved_transition(working);
    EXPECT_EQ(archive_verdict(proved), archive_verdict(whole));
    if (whole && proved) {
      EXPECT_EQ(*proved, *whole);
    }
    return whole;
  };
  const auto apply = [&](const ArchiveJournalV2& j, const Command& c) {
    return *both(j, j.working_journal()->apply(c, kArchivePerson)->first);
  };
  const auto travel = [&](const ArchiveJournalV2& j, const std::string& id,
                          const std::string& target, bool redo) {
    return *both(j, j.working_journal()->travel(id, target, j.document.revision, redo)->first);
  };
  ArchiveJournalV2 j = empty_archive();
  j = apply(j, page_command(j, "c0", "p0"));
  j = travel(j, "u0", "c0", false);  // the only entry undone
  j = travel(j, "r0", "c0", true);
  for (int i = 1; i < 4; ++i)
    j = apply(j, page_command(j, "c" + std::to_string(i), "p" + std::to_string(i)));
  j = travel(j, "u1", "c3", false);
  j = travel(j, "u2", "c2", false);
  j = travel(j, "r1", "c2", true);
  j = apply(j, page_command(j, "c4", "p4"));  // empties the redo stack
  EXPECT_TRUE(j.redo.empty());
  // At the history's limit an apply trims the oldest entry.
  for (int i = 5; j.undo.size() < kMostHistory; ++i)
    j = apply(j, page_command(j, "c" + std::to_string(i), "p" + std::to_string(i)));
  const std::string oldest = j.undo.front().transaction_id;
  j = apply(j, page_command(j, "last", "p-last"));
  EXPECT_EQ(j.undo.size(), kMostHistory);
  EXPECT_NE(j.undo.front().transaction_id, oldest);
  j = travel(j, "u-last", "last", false);

  const Journal good =
      j.working_journal()->apply(page_command(j, "n1", "q1"), kArchivePerson)->first;
  // The new entry's change replaced by another entry's: it does not lead back to the design.
  Journal swapped = good;
  swapped.undo.back().delta = swapped.undo.front().delta;
  EXPECT_NE(archive_verdict(both(j, swapped)), "");
  // An older entry changed: the history no longer has its receipt's digest.
  Journal older = good;
  older.undo[older.undo.size() - 2].delta = older.undo.front().delta;
  EXPECT_NE(archive_verdict(both(j, older)), "");
  // An entry of the stacks that is not this journal's.
  Journal foreign = good;
  foreign.undo.front().transaction_id = "elsewhere";
  EXPECT_NE(archive_verdict(both(j, foreign)), "");
  // Nothing changed: the journal at its own revision.
  EXPECT_EQ(archive_verdict(both(j, *j.working_journal())), "Invalid archived design history");
}

TEST(DesignArchiveJournal, Refusals) {
  ArchiveJournalV2 base = empty_archive();
  base = changed(base, page_command(base, "c0", "p0"));
  base = changed(base, page_command(base, "c1", "p1"));
  struct Case {
    std::string what;
    std::function<void(ArchiveJournalV2&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"valid", [](ArchiveJournalV2&) {}, ""},
      {"version 1", [](ArchiveJournalV2& j) { j.version = 1; }, "Invalid archived design history"},
      {"committed one short", [](ArchiveJournalV2& j) { j.committed_receipts -= 1; },
       "Invalid archived design history"},
      {"receipt under another key",
       [](ArchiveJournalV2& j) {
         auto r = j.hot_receipts.extract("c0");
         r.key() = "c9";
         j.hot_receipts.insert(std::move(r));
       },
       "Invalid retained design receipt"},
      {"no latest receipt",
       [](ArchiveJournalV2& j) {
         j.hot_receipts.erase("c1");
         j.undo.clear();
       },
       "Missing latest receipt"},
      {"name edited", [](ArchiveJournalV2& j) { j.document.name = "Edited"; },
       "Design changed outside VOK"},
      {"entry without its receipt",
       [](ArchiveJournalV2& j) { j.undo.front().transaction_id = "zz"; }, "Invalid undo identity"},
      {"one entry on both stacks", [](ArchiveJournalV2& j) { j.redo.push_back(j.undo.front()); },
       "Invalid redo identity"},
  };
  for (const auto& c : cases) {
    ArchiveJournalV2 j = base;
    c.change(j);
    EXPECT_EQ(archive_verdict(j.validate()), c.message) << c.what;
  }
  ArchiveJournalV2 upper = empty_archive();
  for (char& c : upper.initial_document_digest) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(archive_verdict(upper.validate()), "Invalid initial design history");
  ArchiveJournalV2 top = base;
  top.committed_receipts = UINT64_MAX;
  Journal without_receipts = *base.working_journal();
  without_receipts.receipts.clear();
  EXPECT_EQ(archive_verdict(top.after_transition(without_receipts)), "Missing latest receipt");
  Journal working = *base.working_journal();
  EXPECT_EQ(archive_verdict(top.after_transition(
                working.apply(page_command(base, "c2", "p2"), kArchivePerson)->first)),
            "Design revision is exhausted");
  EXPECT_EQ(ArchiveJournalV2::from_bytes(std::string(kHistoryBound + 1, ' ')).error().message(),
            "Design history exceeds its storage limit");
}

TEST(DesignArchiveJournal, ReceiptRules) {
  Receipt r;
  r.command_id = "c";
  r.document_id = "d";
  r.revision = 8;
  r.request_digest = r.document_digest = r.history_digest = std::string(64, 'A');
  r.actor = kArchivePerson;
  r.action = ReceiptAction{actions::Apply{7, 1}};
  EXPECT_TRUE(valid_for_archive(r));
  r.action = ReceiptAction{actions::Apply{6, 1}};
  EXPECT_FALSE(valid_for_archive(r));
  EXPECT_FALSE(valid_action(ReceiptAction{actions::Apply{0, 0}}));
  EXPECT_TRUE(valid_action(ReceiptAction{actions::Apply{0, 1'000}}));
  EXPECT_FALSE(valid_action(ReceiptAction{actions::Apply{0, 1'001}}));
  EXPECT_FALSE(valid_action(ReceiptAction{actions::Undo{0, "a.b"}}));
  EXPECT_TRUE(valid_action(ReceiptAction{actions::Undo{0, std::string(128, 'a')}}));
}

}  // namespace
