// The legacy journal: recording commands, undo and redo, retries answered by their receipts,
// the identity registry, trimming, digests and the stored form.
#include <gtest/gtest.h>

#include <functional>

#include "design_fixture.hpp"
#include "vok_core/hash.hpp"
#include "vok_design/history/journal.hpp"
#include "vok_design/model/unique_json.hpp"

namespace {

using namespace design_test;
using namespace vok_design::history;
namespace op = vok_design::model::operations;

// Drives a journal through edits, undo, redo, retries, storing and loading, and compares the
// resulting journals, receipts, digests and refusal messages. A successful apply or travel returns
// the next journal together with its receipt, and the tests feed that journal into the next call,
// so the revision a request names has to be the one the journal has reached unless the request is
// a retry. The load tests take a valid journal with history, alter it in memory, write it out and
// read it back to see which check refuses it.
const Actor kPerson{actors::Person{}};

// Takes the base revision from the journal passed in. A command built from an older journal is
// therefore stale for a newer one and can succeed there just as a retry. The text contains the
// node id, so the same command id with another node id counts as different work.
Command insert_text(const Journal& j, const std::string& command_id, const std::string& id) {
  Node n = plain_node(text_kind("Text " + id));
  n.parent_id = "s1";
  return Command{command_id,
                 j.document.document_id,
                 j.document.revision,
                 {Operation{op::InsertNode{id, n, "s1", 0}}}};
}

Journal started() {
  return *Journal::create(one_screen().doc);
}

// An empty string stands for success, so comparing with a message also fails when the call
// unexpectedly succeeds. It takes any result type whose error has a message.
std::string journal_verdict(const auto& r) {
  return r ? std::string() : r.error().message();
}

TEST(DesignJournal, RecordUndoRedo) {
  const Journal j0 = started();
  EXPECT_EQ(j0.identity_registry_version, 1);
  EXPECT_EQ(j0.used_node_ids.ids, (std::set<std::string, std::less<>>{"s1", "t1"}));
  // Applying to a named journal leaves it as it was; j0 is used again below to build the retry.
  auto [j1, r1] = *j0.apply(insert_text(j0, "c1", "n1"), kPerson);
  EXPECT_EQ(r1.revision, 1u);
  EXPECT_EQ(r1.document_digest, *document_digest(j1.document, kRequestBound));
  EXPECT_EQ(r1.history_digest, *history_digest(j1.undo, j1.redo));
  // The edit started from revision 0 and held one operation.
  EXPECT_EQ(r1.action, (ReceiptAction{actions::Apply{0, 1}}));
  // A retry answers with the stored receipt and changes nothing.
  auto [again, r_again] = *j1.apply(insert_text(j0, "c1", "n1"), kPerson);
  // The retried command still names revision 0 while j1 is at 1, so the answer from the receipt
  // has to come ahead of the revision check.
  EXPECT_EQ(again, j1);
  EXPECT_EQ(r_again, r1);
  EXPECT_EQ(journal_verdict(j1.apply(insert_text(j0, "c1", "n2"), kPerson)),
            "Command id is already used for different work");
  // Undo, redo, undo again: three receipts, the revision three higher.
  EXPECT_EQ(journal_verdict(j1.travel("u1", "c1", 0, false)),
            "Design changed. Reload before continuing");
  // The arguments of travel are the new request's own id, the id of the entry to move, the
  // expected revision, and true for redo or false for undo. An undo must name the newest entry of
  // the undo stack.
  EXPECT_EQ(journal_verdict(j1.travel("u1", "other", 1, false)),
            "The requested change is no longer the latest history item");
  EXPECT_EQ(journal_verdict(j1.travel("u1", "c1", 1, true)), "Nothing to redo");
  // The entry for c1 moves from undo to redo, and the request is recorded under its own id, u1.
  auto [j2, r2] = *j1.travel("u1", "c1", 1, false);
  EXPECT_FALSE(j2.document.nodes.contains("n1"));
  EXPECT_EQ(j2.redo.size(), 1u);
  EXPECT_EQ(r2.actor, kPerson);
  auto [j3, r3] = *j2.travel("r1", "c1", 2, true);
  EXPECT_TRUE(j3.document.nodes.contains("n1"));
  auto [j4, r4] = *j3.travel("u2", "c1", 3, false);
  // Undo and redo count as new changes: the insert gives 1, the undo 2, the redo 3 and the second
  // undo 4. The revision never returns to an earlier number, even though the nodes do.
  EXPECT_EQ(j4.document.revision, 4u);
  EXPECT_EQ(j4.receipts.size(), 4u);
  // The undone node's identity stays used.
  EXPECT_EQ(journal_verdict(j4.apply(insert_text(j4, "c2", "n1"), kPerson)),
            "Object identity was already used");
  // Retrying the first undo after all that still answers with its receipt.
  auto retried = j4.travel("u1", "c1", 1, false);
  // This request names revision 1 while the journal is at 4, and c1 has since been redone and
  // undone again.
  ASSERT_TRUE(retried.has_value()) << retried.error().message();
  EXPECT_EQ(retried->second, r2);
  // Edits and history requests share one set of ids: c1 was spent by the insert, so a redo cannot
  // be recorded under it.
  EXPECT_EQ(journal_verdict(j4.travel("c1", "c1", 4, true)),
            "Command id is already used for different work");
  // The dot makes the id malformed, which is reported before anything is looked up.
  EXPECT_EQ(journal_verdict(j4.travel("bad.id", "c1", 4, true)), "Invalid transaction identity");
  auto receipt =
      j4.receipt_for_history(HistoryCommand{"u1", "doc-1", "c1", 1, HistoryDirection::undo});
  // There are two layers: the outer one holds a refusal, the inner one tells whether a receipt was
  // found for the request.
  ASSERT_TRUE(receipt.has_value() && receipt->has_value());
  EXPECT_EQ(**receipt, r2);
  // The id u1 is on record here, but the document id is compared as well, so a receipt is not
  // handed out for another design.
  EXPECT_EQ(journal_verdict(j4.receipt_for_history(
                HistoryCommand{"u1", "doc-9", "c1", 1, HistoryDirection::undo})),
            "History belongs to another design");
}

TEST(DesignJournal, PageIdentitiesAndClaims) {
  const Journal j0 = started();
  // Setting a page that does not exist yet creates it and claims its id.
  auto [j1, r1] = *j0.apply(
      Command{"c1", "doc-1", 0, {Operation{op::SetPage{"p2", Page{"Two", {}}}}}}, kPerson);
  // The claims are the ids the later registry holds beyond the earlier one, here the single page
  // p2.
  EXPECT_EQ(*j1.identity_claims_since(j0),
            (std::vector<IdentityClaim>{{IdentityKind::page, "p2"}}));
  // A journal is no later than itself, so this is refused instead of giving an empty list.
  EXPECT_EQ(journal_verdict(j1.identity_claims_since(j1)), "Invalid design identity transition");
  Journal forgot = j1;
  // j0 still lists s1. A later registry must contain everything the earlier one did, since ids are
  // added and not given back.
  forgot.used_node_ids.ids.erase("s1");
  EXPECT_EQ(journal_verdict(forgot.identity_claims_since(j0)),
            "Design identity history moved backwards");
  // Removing the page takes it out of the design but leaves p2 in the used page ids, so creating
  // it again below is refused.
  auto [j2, r2] = *j1.apply(Command{"c2", "doc-1", 1, {Operation{op::RemovePage{"p2"}}}}, kPerson);
  EXPECT_EQ(
      journal_verdict(j2.apply(
          Command{"c3", "doc-1", 2, {Operation{op::SetPage{"p2", Page{"Again", {}}}}}}, kPerson)),
      "Page identity was already used");
  // The command itself is valid; the space in the agent's id is enough to refuse it.
  EXPECT_EQ(
      journal_verdict(j0.apply(insert_text(j0, "c9", "n1"), Actor{actors::Agent{"bad id", "t"}})),
      "Invalid trusted actor");
}

// A full registry refuses only what would claim an identity of its kind; undo and redo, which
// claim nothing, still run. A journal at its receipt limit refuses every new request and still
// answers the ones it recorded.
TEST(DesignJournal, RegistryAndReceiptLimits) {
  // The fixture starts with s1 and t1, and the loop adds filler ids until exactly one slot is
  // left. The fillers name no nodes, which apply does not mind.
  Journal j0 = started();
  for (std::size_t i = 0; j0.used_node_ids.ids.size() < kMostUsedIds - 1; ++i)
    j0.used_node_ids.ids.insert("f" + std::to_string(i));
  Command two = insert_text(j0, "c2", "n1");
  two.operations.push_back(insert_text(j0, "c2", "n2").operations.front());
  // Two new ids do not fit into one slot, so the whole command is refused and not half applied.
  EXPECT_EQ(journal_verdict(j0.apply(two, kPerson)), "Design identity registry is full");
  auto [j1, r1] = *j0.apply(insert_text(j0, "c1", "n1"), kPerson);
  // The limit is inclusive: the last slot may be filled, and the next insert is refused.
  EXPECT_EQ(j1.used_node_ids.ids.size(), kMostUsedIds);
  EXPECT_EQ(journal_verdict(j1.apply(insert_text(j1, "c3", "n3"), kPerson)),
            "Design identity registry is full");
  // Page ids are counted apart from node ids, so a full node registry does not stop a new page.
  auto [j2, r2] = *j1.apply(
      Command{"c4", "doc-1", 1, {Operation{op::SetPage{"p2", Page{"Two", {}}}}}}, kPerson);
  auto [j3, r3] = *j2.travel("u1", "c4", 2, false);
  EXPECT_FALSE(j3.document.pages.contains("p2"));
  // The redo brings back p2, which is already in the registry from the first time, so no new slot
  // is needed.
  EXPECT_TRUE(j3.travel("r1", "c4", 3, true).has_value());

  Journal full = started();
  auto [k1, first] = *full.apply(insert_text(full, "c1", "n1"), kPerson);
  // Copies of one receipt under made-up keys are enough to reach the limit, because apply counts
  // receipts without checking them. Loading such a journal would be refused, as the renamed
  // receipt case further down shows.
  for (std::size_t i = 0; k1.receipts.size() < kMostReceipts; ++i)
    k1.receipts.emplace("k" + std::to_string(i), first);
  EXPECT_EQ(journal_verdict(k1.apply(insert_text(k1, "c5", "n5"), kPerson)),
            "Design receipt limit reached");
  EXPECT_EQ(journal_verdict(k1.travel("u9", "c1", 1, false)), "Design receipt limit reached");
  // The journal named full is still at revision 0, so this builds the same command as the first
  // one. The retry is answered before the limit is considered.
  auto retried = k1.apply(insert_text(full, "c1", "n1"), kPerson);
  ASSERT_TRUE(retried.has_value()) << retried.error().message();
  EXPECT_EQ(retried->second, first);
}

// Trimmed or not, each receipt holds the digest of the stacks as recorded, and a journal given
// up to its change answers as one kept.
TEST(DesignJournal, HistoryIsTrimmedOldestFirst) {
  // The undo stack holds 128 entries, so 129 edits push out exactly one.
  Journal j = started();
  Receipt last;
  for (int i = 0; i < 129; ++i) {
    const Command c = insert_text(j, "c" + std::to_string(i), "n" + std::to_string(i));
    auto next = j.apply(c, kPerson);
    ASSERT_TRUE(next.has_value()) << next.error().message();
    if (i < 3 || i > 125) {  // empty, short, at the limit and trimmed
      // A separate copy is given up to the call, so that j stays intact for the comparison and for
      // the next round.
      Journal given = j;
      std::string kept_text, given_text;
      EXPECT_EQ(*std::move(given).apply(c, kPerson, &given_text), *j.apply(c, kPerson, &kept_text));
      EXPECT_EQ(given_text, kept_text);
      // The digest covers the stacks after trimming. At i = 128 that means c1 to c128, without c0.
      EXPECT_EQ(next->second.history_digest, *history_digest(next->first.undo, next->first.redo));
    }
    j = std::move(next->first);
    last = next->second;
    // The 128th edit fills the stack without dropping anything, so the flag must still be off
    // here. It turns on with the next edit.
    if (i == 127) {
      EXPECT_FALSE(last.history_truncated);
    }
  }
  EXPECT_EQ(j.undo.size(), 128u);
  EXPECT_TRUE(last.history_truncated);
  EXPECT_EQ(j.undo.front().transaction_id, "c1");
  // Trimming drops the history entry but keeps its receipt, and does not rewrite it. A retry of c0
  // can therefore still be answered, though c0 can no longer be undone.
  EXPECT_FALSE(j.receipts.at("c0").history_truncated);
}

// An edit whose design would encode past 16 MiB is refused as the edit's own size check
// refuses it; one just within is recorded with the digest of its stored form.
TEST(DesignJournal, EditSizeBound) {
  // Texts of 1,000,000 bytes each, in commands that stay within their own bound.
  const auto big = [](const Journal& j, const std::string& id, int from, int count) {
    Command c{id, j.document.document_id, j.document.revision, {}};
    for (int i = from; i < from + count; ++i) {
      Node n = plain_node(text_kind(std::string(1'000'000, 'x')));
      n.parent_id = "s1";
      // Position i exists by the time it is used, because the inserts before it have filled
      // positions 0 to i - 1. That holds for the second batch too, which starts at 15 after 15
      // inserts.
      c.operations.push_back(Operation{
          op::InsertNode{"big" + std::to_string(i), n, "s1", static_cast<std::uint64_t>(i)}});
    }
    return c;
  };
  // Alike whether the edited design's bytes are kept for its caller or only hashed.
  for (const bool kept : {false, true}) {
    std::string bytes;
    std::string* canonical = kept ? &bytes : nullptr;
    // Fifteen texts make about 15,000,000 bytes, under the 16,777,216 of 16 MiB; the two added
    // below make about 17,000,000 and go over. The two started() journals are equal, so a command
    // built from one fits the other.
    auto within = started().apply(big(started(), "c1", 0, 15), kPerson, canonical);
    ASSERT_TRUE(within.has_value()) << within.error().message();
    const std::string text = *canonical_text(within->first.document);
    EXPECT_EQ(within->second.document_digest, vok_core::hash::sha256_hex(text));
    // Without a pointer nothing is written, so the string stays empty.
    EXPECT_EQ(bytes, kept ? text : "");
    const Journal& j1 = within->first;
    EXPECT_EQ(journal_verdict(j1.apply(big(j1, "c2", 15, 2), kPerson, canonical)),
              "Design exceeds 16 MiB");
  }
}

// An edit's bytes (its design file) and digest are those of its design whatever was edited
// before it: the design edited before, another design under the same node ids, a node
// changed, removed or added, a page and a name that read like the nodes' member.
TEST(DesignJournal, AnEditsBytesAreItsDesignsWhateverWasEditedBefore) {
  Builder b = one_screen();
  b.page("nodes", R"(The "nodes":{} page)");
  b.doc.name = R"(A "nodes":{} design)";
  // Both designs have a node t1, but with different text. Anything remembered by node id alone
  // would put the wrong text into the other design's bytes.
  Builder other = one_screen();
  other.doc.nodes.at("t1").kind = text_kind("Other");
  // The command id follows the revision, for example c2 at revision 1. Each successful step raises
  // the revision, so ids do not repeat within a journal and no step is mistaken for a retry.
  const auto set_text = [](const Journal& j, const std::string& id, const std::string& text) {
    return Command{"c" + std::to_string(j.document.revision + 1),
                   j.document.document_id,
                   j.document.revision,
                   {Operation{op::SetText{id, text}}}};
  };
  const auto removed = [](const Journal& j, const std::string& id) {
    return Command{"c" + std::to_string(j.document.revision + 1),
                   j.document.document_id,
                   j.document.revision,
                   {Operation{op::RemoveNode{id}}}};
  };
  struct Step {
    const char* what;
    bool other_design;
    // Called when the step runs, not when the table is built, so the command carries the revision
    // its journal has reached by then.
    std::function<Command(const Journal&)> command;
  };
  // The order matters: n1 must be added before its text is set and before it is removed, and the
  // other design's edit has to fall between edits of the first.
  const std::vector<Step> steps{
      {"a node added", false, [](const Journal& j) { return insert_text(j, "c1", "n1"); }},
      {"a text set", false, [&](const Journal& j) { return set_text(j, "t1", "Again"); }},
      // Its screen and text differ from the first design's, and its new node is its own.
      {"the other design", true, [](const Journal& j) { return insert_text(j, "o1", "n9"); }},
      {"back to the first", false, [&](const Journal& j) { return set_text(j, "n1", "N"); }},
      {"a node removed", false, [&](const Journal& j) { return removed(j, "n1"); }},
  };
  Journal first = *Journal::create(b.doc);
  Journal second = *Journal::create(other.doc);
  for (const Step& step : steps) {
    // A reference, so the result stored below becomes the starting point for the next step on the
    // same design.
    Journal& j = step.other_design ? second : first;
    const Command c = step.command(j);
    std::string bytes;
    auto made = j.apply(c, kPerson, &bytes);
    ASSERT_TRUE(made.has_value()) << step.what << ": " << made.error().message();
    j = std::move(made->first);
    EXPECT_EQ(bytes, text_of(j.document)) << step.what;
    EXPECT_EQ(made->second.document_digest, vok_core::hash::sha256_hex(bytes)) << step.what;
  }
}

// A change whose command the caller applied already records what the plain change records.
TEST(DesignJournal, AChangeAppliedByTheCallerIsRecordedAlike) {
  const Journal j0 = started();
  const Command c = insert_text(j0, "c1", "n1");
  std::string plain_bytes, given_bytes;
  // Each call gets a temporary copy of j0, so both start from the same state and both run on a
  // journal that is given up.
  auto plain = Journal(j0).apply(c, kPerson, &plain_bytes);
  // The caller applies the command to the same document first and hands over the edited design, so
  // the journal has just the recording left to do.
  auto given =
      Journal(j0).apply_applied(c, kPerson, *apply_unmeasured(j0.document, c), &given_bytes);
  ASSERT_TRUE(plain.has_value() && given.has_value());
  EXPECT_EQ(given->first, plain->first);
  EXPECT_EQ(given->second, plain->second);
  EXPECT_EQ(given_bytes, plain_bytes);
  // A retry is answered by its receipt, whatever the caller made of it.
  auto again = Journal(plain->first).apply_applied(c, kPerson, j0.document, nullptr);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->second, plain->second);
  // The design handed in with the retry was the unedited one, so equality here shows that it was
  // ignored.
  EXPECT_EQ(again->first, plain->first);
}

// The digest of the stacks is of their canonical text, "[undo,redo]", however often the same
// entries were hashed before: an entry that changed under the same transaction id, or moved
// to the other stack, is hashed as it now is.
TEST(DesignJournal, TheHistoryDigestIsOfTheStacksAsTheyAre) {
  // Computes the digest from scratch: a vector holding the two stacks encodes as an array of two
  // arrays, which is then hashed whole.
  const auto expected = [](const std::vector<HistoryEntry>& undo,
                           const std::vector<HistoryEntry>& redo) {
    return vok_core::hash::sha256_hex(
        *canonical_text(std::vector<std::vector<HistoryEntry>>{undo, redo}));
  };
  Journal j = started();
  for (int i = 1; i <= 4; ++i)
    j = j.apply(insert_text(j, "c" + std::to_string(i), "n" + std::to_string(i)), kPerson)->first;
  std::vector<HistoryEntry> undo = j.undo;
  std::vector<HistoryEntry> redo;
  ASSERT_EQ(undo.size(), 4u);
  // The second pass hashes entries that have been hashed before and must give the same result.
  for (int pass = 0; pass < 2; ++pass) EXPECT_EQ(*history_digest(undo, redo), expected(undo, redo));
  // The transaction id stays c2 while the content changes, so an entry's hash may not be looked up
  // by id alone.
  undo[1].delta.name = ValueChange<std::string>{"Before", "After"};
  EXPECT_EQ(*history_digest(undo, redo), expected(undo, redo));
  // The newest entry is copied to redo before it is dropped from undo, the same move an undo
  // makes.
  redo.push_back(undo.back());
  undo.pop_back();
  EXPECT_EQ(*history_digest(undo, redo), expected(undo, redo));
  // Now c4 stands in both stacks. Loading refuses a journal like that, but the digest takes
  // whatever stacks it is given.
  undo[0] = redo[0];
  EXPECT_EQ(*history_digest(undo, redo), expected(undo, redo));
}

TEST(DesignJournal, DigestsAndStoredForm) {
  EXPECT_EQ(*history_digest({}, {}), vok_core::hash::sha256_hex("[[],[]]"));
  // The direction is part of the request digest, so an undo and a redo that agree in everything
  // else cannot pass for one another.
  EXPECT_NE(*history_request_digest(false, "c", "t", "d", 1),
            *history_request_digest(true, "c", "t", "d", 1));
  Builder b = one_screen();
  const std::string text = *canonical_text(b.doc);
  // The bound is inclusive: a limit equal to the encoded length passes, and one byte less is
  // refused.
  EXPECT_EQ(*document_digest(b.doc, text.size()), vok_core::hash::sha256_hex(text));
  EXPECT_EQ(journal_verdict(document_digest(b.doc, text.size() - 1)),
            "Cannot encode transaction: Encoded value too large");
  const Journal j0 = started();
  auto [j1, r1] = *j0.apply(insert_text(j0, "c1", "n1"), kPerson);
  const std::string stored = *canonical_text(j1);
  auto read = read_strict<Journal>(stored);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, j1);
  // Reading and writing again must give the same bytes, since the digests are taken over this
  // text.
  EXPECT_EQ(*canonical_text(*read), stored);
  EXPECT_EQ(r1.document_digest, vok_core::hash::sha256_hex(*canonical_text(j1.document)));
  // A registry written out of order reads as a set and is written back sorted.
  auto set = read_strict<IdSet>(R"(["b","a","b"])");
  EXPECT_EQ(*canonical_text(*set), R"(["a","b"])");
  // The kind selects which fields are allowed, and target_id is not among those of an apply.
  auto action = read_strict<ReceiptAction>(R"({"kind":"apply","base_revision":1,"target_id":"x"})");
  EXPECT_EQ(action.error().message(),
            "unknown field `target_id`, expected `base_revision` or `operation_count`");
}

}  // namespace

namespace {

using namespace design_test;
using namespace vok_design::history;
namespace op = vok_design::model::operations;

// A journal with two applied commands and one undo, stored.
Journal with_history() {
  // Ends at revision 3 with c1 on the undo stack, c2 on the redo stack, and receipts for c1, c2
  // and u1. The refusal cases below depend on this shape and on these ids.
  Journal j = *Journal::create(one_screen().doc);
  const Actor person{actors::Person{}};
  j = j.apply(insert_text(j, "c1", "n1"), person)->first;
  j = j.apply(insert_text(j, "c2", "n2"), person)->first;
  j = j.travel("u1", "c2", 2, false)->first;
  return j;
}

// Goes through the stored text, so a change made in memory is judged as if it had been read from
// storage. Empty means the journal loaded.
std::string load_verdict(const Journal& j) {
  auto loaded = Journal::from_bytes(*canonical_text(j));
  return loaded ? std::string() : loaded.error().message();
}

TEST(DesignJournalLoad, StoredJournalsLoad) {
  const Journal j = with_history();
  auto loaded = Journal::from_bytes(*canonical_text(j));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(*loaded, j);
  EXPECT_TRUE(*Journal::create(one_screen().doc)->matches_initial(one_screen().doc));
  Document later = one_screen().doc;
  later.revision = 1;
  // The content is the same and the revision alone differs, which is enough for no match.
  EXPECT_FALSE(*Journal::create(one_screen().doc)->matches_initial(later));
}

TEST(DesignJournalLoad, Refusals) {
  struct Case {
    std::string what;
    std::function<void(Journal&)> change;
    std::string message;
  };
  // Each change breaks one rule and leaves the rest in place as far as it can, because the message
  // depends on which check fails first. Swapping the stacks, for instance, keeps one entry in
  // each, so the counts still agree and what fails is the match with the design. Naming u1 in an
  // entry fails because that receipt records an undo, not an edit.
  const Case cases[] = {
      {"name edited by hand", [](Journal& j) { j.document.nodes["t1"].name = "Edited"; },
       "Design changed outside VOK"},
      {"receipt removed", [](Journal& j) { j.receipts.erase("c1"); },
       "Design receipts are incomplete"},
      {"receipt renamed",
       [](Journal& j) {
         // Map keys cannot be changed in place, so the receipt is taken out, given a new key and
         // put back. Its content is untouched and just the key is wrong.
         auto r = j.receipts.extract("c1");
         r.key() = "c9";
         j.receipts.insert(std::move(r));
       },
       "Invalid design receipt"},
      {"short request digest", [](Journal& j) { j.receipts["c1"].request_digest.pop_back(); },
       "Invalid design receipt"},
      {"one id in both stacks", [](Journal& j) { j.redo.front().transaction_id = "c1"; },
       "Invalid history identity"},
      {"an entry naming an undo receipt", [](Journal& j) { j.redo.front().transaction_id = "u1"; },
       "Invalid history identity"},
      {"version 2", [](Journal& j) { j.identity_registry_version = 2; },
       "Design history exceeds its limits"},
      {"stacks swapped", [](Journal& j) { std::swap(j.undo, j.redo); },
       "History no longer matches the object"},
      {"a referenced object outside the registry",
       [](Journal& j) { j.used_node_ids.ids.erase("t1"); }, "Invalid design identity registry"},
      {"a used identity that is no identifier",
       [](Journal& j) { j.used_style_ids.ids.insert("bad id"); },
       "Invalid design identity registry"},
      {"initial revision past the design's",
       [](Journal& j) { j.initial_revision = j.document.revision + 1; },
       "Invalid initial revision"},
      {"initial digest of another form", [](Journal& j) { j.initial_document_digest = "x"; },
       "Invalid initial digest"},
      {"stacks other than the latest receipt's",
       [](Journal& j) {
         // The latest receipt is the one whose revision equals the design's. The replacement has
         // the 64 characters of a real digest, so it passes the check on form and fails on
         // comparison with the stacks.
         for (auto& [key, r] : j.receipts)
           if (r.revision == j.document.revision) r.history_digest = std::string(64, 'a');
       },
       "Design history changed outside VOK"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so changes do not add up.
    Journal j = with_history();
    c.change(j);
    EXPECT_EQ(load_verdict(j), c.message) << c.what;
  }
  // One byte over the bound. Blanks are not valid JSON either, so the message shows that the
  // length is checked before parsing.
  EXPECT_EQ(Journal::from_bytes(std::string(kHistoryBound + 1, ' ')).error().message(),
            "Design history exceeds its storage limit");
  EXPECT_TRUE(Journal::from_bytes(R"({"document":1,"document":2})")
                  .error()
                  .message()
                  .starts_with("Invalid JSON: duplicate object key"));
  // The input also lacks all the required fields, yet the unknown field is what gets reported.
  EXPECT_EQ(Journal::from_bytes(R"({"committed_receipts":1})").error().message(),
            "Invalid design history: unknown field `committed_receipts`, expected one of "
            "`document`, `initial_revision`, `initial_document_digest`, "
            "`identity_registry_version`, `used_node_ids`, `used_component_ids`, "
            "`used_page_ids`, `used_style_ids`, `used_asset_ids`, `undo`, `redo`, `receipts`");
}

TEST(DesignJournalLoad, LegacyRegistry) {
  // With no commands recorded, an old registry can be filled from the design itself: version 0
  // loads as version 1, and the cleared page ids come back with p1.
  Journal fresh = *Journal::create(one_screen().doc);
  fresh.identity_registry_version = 0;
  fresh.used_page_ids.ids.clear();
  auto loaded = Journal::from_bytes(*canonical_text(fresh));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->identity_registry_version, 1);
  EXPECT_TRUE(loaded->used_page_ids.ids.contains("p1"));
  // The same old version with recorded history is not upgraded on load; it is refused, and can be
  // read through the two separate calls below.
  Journal old = with_history();
  old.identity_registry_version = 0;
  const std::string bytes = *canonical_text(old);
  EXPECT_EQ(Journal::from_bytes(bytes).error().message(),
            "Legacy design identity history needs migration");
  auto legacy = Journal::legacy_journal_for_read(bytes);
  ASSERT_TRUE(legacy.has_value() && legacy->has_value()) << legacy.error().message();
  EXPECT_TRUE(from_bytes_for_receipt_verification(bytes).has_value());
  // A journal of the current version is not an error here; the inner value is simply empty.
  EXPECT_FALSE(Journal::legacy_journal_for_read(*canonical_text(with_history()))->has_value());
}

}  // namespace
