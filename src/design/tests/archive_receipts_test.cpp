// Receipts against the archive, with a fake archive of receipts and identity claims that every
// change is copied into as the transaction engine would.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "design_fixture.hpp"
#include "vok_design/history/archive_receipts.hpp"

namespace {

using namespace design_test;
using namespace vok_design::history;
namespace op = vok_design::model::operations;

const Actor kOwner{actors::Person{}};

struct FakeArchive {
  std::map<std::string, Receipt, std::less<>> receipts;
  std::set<std::pair<IdentityKind, std::string>> claims;
  int receipt_calls = 0;

  ReceiptLookup receipt_lookup() {
    return [this](std::string_view id) -> vok_design::Result<std::optional<Receipt>> {
      ++receipt_calls;
      const auto it = receipts.find(id);
      if (it == receipts.end()) return std::optional<Receipt>();
      return std::optional<Receipt>(it->second);
    };
  }
  IdentityLookup identity_lookup() {
    return [this](IdentityKind kind, std::string_view id) -> vok_design::Result<bool> {
      return claims.contains({kind, std::string(id)});
    };
  }
  void record(const ArchiveJournalV2& j, const Receipt& r) {
    receipts.insert_or_assign(r.command_id, r);
    const ClaimSet held = *j.active_claims();
    for (const auto& c : held) claims.insert({c.kind, c.id});
  }
};

Command add_page(const ArchiveJournalV2& j, const std::string& id, const std::string& page) {
  return Command{
      id, "doc-1", j.document.revision, {Operation{op::SetPage{page, Page{"Page", {}}}}}};
}

std::pair<ArchiveJournalV2, Receipt> apply_through(const ArchiveJournalV2& j, const Command& c,
                                                   FakeArchive& archive) {
  auto [working, receipt] = *j.working_journal()->apply(c, kOwner);
  ArchiveJournalV2 next = *j.after_transition(std::move(working));
  archive.record(next, receipt);
  return {next, receipt};
}

std::string receipts_verdict(const auto& r) {
  return r ? std::string() : r.error().message();
}

TEST(DesignArchiveReceipts, ApplyRetriesAndProofs) {
  FakeArchive archive;
  ArchiveJournalV2 j = *ArchiveJournalV2::new_empty(empty_document("doc-1", "Design"));
  const Command c1 = add_page(j, "c1", "p1");
  auto [j1, r1] = apply_through(j, c1, archive);
  auto again = receipt_for_apply(j1, c1, kOwner, archive.receipt_lookup());
  ASSERT_TRUE(again.has_value() && again->has_value()) << receipts_verdict(again);
  EXPECT_EQ(**again, r1);
  Command more = c1;
  more.operations.push_back(Operation{op::Rename{"R"}});
  EXPECT_EQ(receipts_verdict(receipt_for_apply(j1, more, kOwner, archive.receipt_lookup())),
            "Archived receipt does not match this request");
  EXPECT_EQ(receipts_verdict(receipt_for_apply(j1, c1, Actor{actors::Agent{"inv", "turn"}},
                                               archive.receipt_lookup())),
            "Archived receipt does not match this request");
  EXPECT_FALSE(receipt_for_apply(j1, add_page(j1, "c9", "p9"), kOwner, archive.receipt_lookup())
                   ->has_value());
  Command elsewhere = c1;
  elsewhere.document_id = "doc-2";
  archive.receipt_calls = 0;
  EXPECT_EQ(receipts_verdict(receipt_for_apply(j1, elsewhere, kOwner, archive.receipt_lookup())),
            "Invalid receipt request");
  EXPECT_EQ(archive.receipt_calls, 0);
  // The archive's copy must be the retained one.
  EXPECT_TRUE(verify_committed_receipts(j1, archive.receipt_lookup()).has_value());
  archive.receipts["c1"].history_truncated = true;
  EXPECT_EQ(receipts_verdict(verify_hot_receipts(j1, archive.receipt_lookup())),
            "Retained receipt disagrees with the archive");
  archive.receipts.erase("c1");
  EXPECT_EQ(receipts_verdict(verify_hot_receipts(j1, archive.receipt_lookup())),
            "Retained receipt disagrees with the archive");
}

// Receipts proved to be the archive's stand for it: a journal proved itself needs no lookup,
// one made from a proved journal is compared with it in place but for the excepted key, which
// is looked up, and a retained receipt unlike the proved one is refused all the same.
TEST(DesignArchiveReceipts, ProvedReceiptsAreComparedInPlace) {
  FakeArchive archive;
  ArchiveJournalV2 j = *ArchiveJournalV2::new_empty(empty_document("doc-1", "Design"));
  auto [j1, r1] = apply_through(j, add_page(j, "c1", "p1"), archive);
  auto [j2, r2] = apply_through(j1, add_page(j1, "c2", "p2"), archive);
  ASSERT_EQ(j2.hot_receipts.size(), 2u);
  archive.receipt_calls = 0;
  EXPECT_TRUE(verify_hot_receipts(j2, archive.receipt_lookup(), &j2).has_value());
  EXPECT_EQ(archive.receipt_calls, 0);
  EXPECT_TRUE(verify_hot_receipts(j2, archive.receipt_lookup(), &j1, "c2").has_value());
  EXPECT_EQ(archive.receipt_calls, 1);
  // The excepted key is the archive's to answer.
  archive.receipts["c2"].history_truncated = true;
  EXPECT_EQ(receipts_verdict(verify_hot_receipts(j2, archive.receipt_lookup(), &j1, "c2")),
            "Retained receipt disagrees with the archive");
  archive.receipts["c2"].history_truncated = false;
  // A retained receipt that is not the proved one.
  ArchiveJournalV2 changed = j2;
  changed.hot_receipts.at("c1").history_truncated = true;
  EXPECT_EQ(receipts_verdict(verify_hot_receipts(changed, archive.receipt_lookup(), &j1, "c2")),
            "Retained receipt disagrees with the archive");
}

// The archived receipt of an apply against its request: each field of another request is
// refused, by the whole check and by the check of a receipt whose request digest is known to
// be the request's; only the whole check computes the digest.
TEST(DesignArchiveReceipts, ArchivedApplyFieldsAndDigest) {
  FakeArchive archive;
  ArchiveJournalV2 j = *ArchiveJournalV2::new_empty(empty_document("doc-1", "Design"));
  const Command c1 = add_page(j, "c1", "p1");
  const Receipt r1 = apply_through(j, c1, archive).second;
  EXPECT_EQ(receipts_verdict(verify_archived_apply(r1, c1, kOwner)), "");
  EXPECT_EQ(receipts_verdict(verify_archived_apply_of_request(r1, c1, kOwner)), "");
  const std::string refused = "Archived receipt does not match this request";
  struct Case {
    const char* what;
    std::function<void(Receipt&, Command&, Actor&)> change;
  };
  const Case cases[] = {
      {"another design", [](Receipt& r, Command&, Actor&) { r.document_id = "doc-2"; }},
      {"another command", [](Receipt& r, Command&, Actor&) { r.command_id = "c2"; }},
      {"another actor",
       [](Receipt&, Command&, Actor& a) {
         a = Actor{actors::Agent{"i", "t"}};
       }},
      {"another base", [](Receipt&, Command& c, Actor&) { c.base_revision += 1; }},
      {"more operations",
       [](Receipt&, Command& c, Actor&) { c.operations.push_back(Operation{op::Rename{"R"}}); }},
      {"no revision", [](Receipt& r, Command&, Actor&) { r.revision = 0; }},
  };
  for (const auto& c : cases) {
    Receipt r = r1;
    Command command = c1;
    Actor actor = kOwner;
    c.change(r, command, actor);
    EXPECT_EQ(receipts_verdict(verify_archived_apply(r, command, actor)), refused) << c.what;
    EXPECT_EQ(receipts_verdict(verify_archived_apply_of_request(r, command, actor)), refused)
        << c.what;
  }
  Receipt other = r1;
  other.request_digest = std::string(64, 'a');
  EXPECT_EQ(receipts_verdict(verify_archived_apply(other, c1, kOwner)), refused);
  EXPECT_EQ(receipts_verdict(verify_archived_apply_of_request(other, c1, kOwner)), "");
}

TEST(DesignArchiveReceipts, UndoAndRedoWithTheArchive) {
  FakeArchive archive;
  ArchiveJournalV2 j = *ArchiveJournalV2::new_empty(empty_document("doc-1", "Design"));
  auto [j1, r1] = apply_through(j, add_page(j, "c1", "p1"), archive);
  auto [j2, r2] =
      apply_through(j1, Command{"c2", "doc-1", 1, {Operation{op::RemovePage{"p1"}}}}, archive);
  const HistoryCommand undo{"u1", "doc-1", "c2", 2, HistoryDirection::undo};
  auto done = history_with_archive(j2, undo, archive.receipt_lookup(), archive.identity_lookup());
  ASSERT_TRUE(done.has_value()) << done.error().message();
  auto* transition = std::get_if<V2Transition>(&*done);
  ASSERT_NE(transition, nullptr);
  EXPECT_TRUE(transition->journal.document.pages.contains("p1"));
  EXPECT_TRUE(transition->claims.empty());
  archive.record(transition->journal, transition->receipt);
  // Asked again, the archived receipt answers.
  auto retried = history_with_archive(transition->journal, undo, archive.receipt_lookup(),
                                      archive.identity_lookup());
  ASSERT_TRUE(retried.has_value()) << retried.error().message();
  EXPECT_EQ(std::get<Receipt>(*retried), transition->receipt);
  // An undo that would bring back a page the archive never recorded is refused.
  FakeArchive forgetful = archive;
  forgetful.receipts.erase("u1");
  forgetful.claims.erase({IdentityKind::page, "p1"});
  // An archived receipt beyond the journal's revision belongs to no state of this journal.
  EXPECT_EQ(receipts_verdict(history_with_archive(j2, undo, archive.receipt_lookup(),
                                                  archive.identity_lookup())),
            "Archived receipt does not match this design");
  EXPECT_EQ(receipts_verdict(history_with_archive(j2, undo, forgetful.receipt_lookup(),
                                                  forgetful.identity_lookup())),
            "Restored identity is missing from the archive");
  EXPECT_EQ(receipts_verdict(receipt_for_history(
                j2, HistoryCommand{"u1", "doc-1", std::string(129, 't'), 2, HistoryDirection::undo},
                archive.receipt_lookup())),
            "Invalid receipt request");
  // A redo request is not answered by the undo's receipt.
  EXPECT_EQ(
      receipts_verdict(verify_archived_history(
          transition->receipt, HistoryCommand{"u1", "doc-1", "c2", 2, HistoryDirection::redo})),
      "Archived receipt does not match this request");
}

}  // namespace

namespace {

// An undo that would bring back an object whose identity the archive never recorded is refused
// with the object's own text, and no journal comes back.
TEST(DesignArchiveReceipts, UndoBringsBackOnlyArchivedObjects) {
  FakeArchive archive;
  ArchiveJournalV2 j = *ArchiveJournalV2::new_empty(empty_document("doc-1", "Design"));
  auto [j1, r1] = apply_through(j, add_page(j, "c1", "p1"), archive);
  const Command add_screen{
      "c2",
      "doc-1",
      1,
      {Operation{op::InsertNode{"s1", plain_node(NodeKind{NodeKind::Screen{}}), std::nullopt, 0}},
       Operation{op::SetPage{"p1", Page{"Page", {"s1"}}}}}};
  auto [j2, r2] = apply_through(j1, add_screen, archive);
  const Command drop_screen{
      "c3",
      "doc-1",
      2,
      {Operation{op::SetPage{"p1", Page{"Page", {}}}}, Operation{op::RemoveNode{"s1"}}}};
  auto [j3, r3] = apply_through(j2, drop_screen, archive);
  const HistoryCommand undo{"u1", "doc-1", "c3", 3, HistoryDirection::undo};
  auto done = history_with_archive(j3, undo, archive.receipt_lookup(), archive.identity_lookup());
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_TRUE(std::get<V2Transition>(*done).journal.document.nodes.contains("s1"));
  FakeArchive forgetful = archive;
  forgetful.claims.erase({IdentityKind::node, "s1"});
  EXPECT_EQ(receipts_verdict(history_with_archive(j3, undo, forgetful.receipt_lookup(),
                                                  forgetful.identity_lookup())),
            "Restored object identity is missing from the archive");
}

}  // namespace
