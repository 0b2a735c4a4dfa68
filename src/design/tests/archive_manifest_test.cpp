// Transaction manifests and archive plans: manifest refusals, one digest whatever order the
// claims arrived in, the claim limit, checkpoints (their shape, their order), staging four
// entries a step until complete, a repeated step giving the same nodes and root, a claim that
// already exists refused, and archived receipts read back and held to their key.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "vok_core/json/codec.hpp"
#include "vok_design/archive/manifest.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_design/model/canonical.hpp"
#include "vok_design/model/unique_json.hpp"

namespace design_archive_manifest_test {

namespace archive = vok_design::archive;
namespace history = vok_design::history;
using archive::ArchiveCheckpoint;
using archive::ArchivePlan;
using archive::TransactionManifest;
using history::IdentityClaim;
using history::IdentityKind;
using history::Receipt;

// Turns success into an empty string, so one EXPECT_EQ can check for either outcome and print the
// error text when it is wrong.
std::string error_of(const auto& r) {
  return r ? std::string() : r.error().message();
}

// A receipt that may be archived as it stands: revision 4 follows the base revision 3 held in its
// action. The digests are fillers of the right form, 64 hex digits. With apply false it becomes
// the undo of c0, which may not carry claims.
Receipt receipt(std::string command = "c1", bool apply = true) {
  Receipt r;
  r.command_id = std::move(command);
  r.document_id = "d1";
  r.revision = 4;
  r.request_digest = std::string(64, 'a');
  r.document_digest = std::string(64, 'b');
  r.history_digest = std::string(64, 'c');
  r.actor = vok_design::model::Actor{vok_design::model::actors::Person{}};
  if (apply)
    r.action.value = history::actions::Apply{3, 2};
  else
    r.action.value = history::actions::Undo{3, "c0"};
  return r;
}

// The kinds go round in fives, so claims(3) holds a node, a component and a page, and claims(5)
// one of each of the five. The later tests rely on id2 being a page, since 2 % 5 is 2.
history::ClaimSet claims(int n) {
  history::ClaimSet out;
  for (int i = 0; i < n; ++i)
    out.insert(IdentityClaim{static_cast<IdentityKind>(i % 5), "id" + std::to_string(i)});
  return out;
}

// Stored nodes by address: the archive as far as it was stored.
struct Stored {
  // std::less<> lets the reader look up a string_view without building a string for it.
  std::map<std::string, std::string, std::less<>> nodes;
  vok_design::auth_map::NodeReader reader() const {
    // Captures this, so the Stored has to outlive the reader, and nodes added later are seen by
    // it. An unknown address is a success holding nothing, which keeps "not stored" apart from a
    // failed read.
    return [this](std::string_view address) -> vok_design::Result<std::optional<std::string>> {
      auto it = nodes.find(address);
      if (it == nodes.end()) return std::optional<std::string>();
      return std::optional<std::string>(it->second);
    };
  }
};

TEST(DesignArchiveManifest, ManifestRules) {
  auto m = TransactionManifest::create("p1", "d1", receipt(), claims(3));
  ASSERT_TRUE(m) << m.error().message();
  // Both values come from one call. The digest is checked below to be the hash of exactly these
  // bytes, so any change in key order or claim order would change it.
  auto [bytes, digest] = *m->bytes_and_digest();
  EXPECT_TRUE(
      bytes.starts_with(R"({"version":1,"project_id":"p1","document_id":"d1","receipt":{)"));
  EXPECT_TRUE(
      bytes.ends_with(R"("claims":[{"kind":"node","id":"id0"},{"kind":"component","id":"id1"},)"
                      R"({"kind":"page","id":"id2"}]})"))
      << bytes;
  EXPECT_EQ(digest, vok_design::encoding::hash(bytes));

  struct Case {
    const char* what;
    void (*change)(TransactionManifest&);
  };
  // Each row makes one change to a valid manifest. Revision 9 fails because the receipt's action
  // starts from 3 and must lead to 4. The swap and the copy show that claims have to be strictly
  // ascending, which rules out duplicates as well.
  const Case refused[] = {
      {"version", [](TransactionManifest& t) { t.version = 2; }},
      {"project", [](TransactionManifest& t) { t.project_id = "p 1"; }},
      {"document", [](TransactionManifest& t) { t.document_id = ""; }},
      {"receipt's document", [](TransactionManifest& t) { t.receipt.document_id = "d2"; }},
      {"receipt not archivable", [](TransactionManifest& t) { t.receipt.revision = 9; }},
      {"out of order", [](TransactionManifest& t) { std::swap(t.claims[0], t.claims[1]); }},
      {"twice", [](TransactionManifest& t) { t.claims[1] = t.claims[0]; }},
      {"bad id", [](TransactionManifest& t) { t.claims[2].id = "a/b"; }},
      {"undo with a claim", [](TransactionManifest& t) { t.receipt = receipt("c1", false); }},
  };
  for (const auto& c : refused) {
    // A new copy for each row, so the changes do not add up.
    TransactionManifest changed = *m;
    c.change(changed);
    EXPECT_EQ(error_of(changed.validate()), "Invalid transaction manifest") << c.what;
    // Writing checks again: a manifest edited after create gives neither bytes nor a digest.
    EXPECT_EQ(error_of(changed.bytes_and_digest()), "Invalid transaction manifest") << c.what;
  }
  // The undo receipt is accepted without claims, so the last refused row failed because of its
  // claim and not because of the receipt.
  EXPECT_TRUE(TransactionManifest::create("p1", "d1", receipt("c1", false), {}));

  EXPECT_TRUE(m->verify_binding("p1", "d1", "c1"));
  // Each triple has one wrong part, so each of the three identities is shown to be compared.
  for (const auto& [p, d, c] :
       {std::tuple{"p2", "d1", "c1"}, {"p1", "d2", "c1"}, {"p1", "d1", "c2"}})
    EXPECT_EQ(error_of(m->verify_binding(p, d, c)),
              "Archive manifest identity does not match its key");

  // The claims' arrival order does not matter: they are kept as a set.
  const history::ClaimSet three = claims(3);
  history::ClaimSet backwards;
  for (auto it = three.rbegin(); it != three.rend(); ++it) backwards.insert(*it);
  EXPECT_EQ(*TransactionManifest::create("p1", "d1", receipt(), backwards)->bytes_and_digest(),
            *m->bytes_and_digest());
}

TEST(DesignArchiveManifest, ClaimLimit) {
  history::ClaimSet many;
  // The ids are distinct, so the set does not merge any of them and its size is exactly the limit.
  // The one added below has a different first letter and takes it one over.
  for (std::size_t i = 0; i < archive::kMostClaims; ++i)
    many.insert(IdentityClaim{IdentityKind::node, "n" + std::to_string(i)});
  EXPECT_TRUE(TransactionManifest::create("p1", "d1", receipt(), many));
  many.insert(IdentityClaim{IdentityKind::node, "one-more"});
  EXPECT_EQ(error_of(TransactionManifest::create("p1", "d1", receipt(), many)),
            "Invalid transaction manifest");
}

TEST(DesignArchiveManifest, Checkpoints) {
  const std::string digest(64, 'd');
  const std::string a(64, '1');
  const std::string b(64, '2');
  // Values are version, manifest digest, base root, staged root and next entry. At entry 0 the
  // staged root must still equal the base; past 0 there must be a staged root. Roots are 64
  // lower-case hex digits, and 101,001 is the highest entry accepted.
  const std::pair<ArchiveCheckpoint, bool> shapes[] = {
      {{1, digest, std::nullopt, std::nullopt, 0}, true},
      {{1, digest, a, a, 0}, false},  // the base differs from the expected none
      {{1, digest, std::nullopt, a, 0}, false},
      {{1, digest, std::nullopt, std::nullopt, 3}, false},
      {{1, digest, std::nullopt, a, 3}, true},
      {{2, digest, std::nullopt, std::nullopt, 0}, false},
      {{1, std::string(64, 'e'), std::nullopt, std::nullopt, 0}, false},
      {{1, digest, std::nullopt, std::string(63, '1'), 1}, false},
      {{1, digest, std::nullopt, std::string(64, 'A'), 1}, false},
      {{1, digest, std::nullopt, a, 101'001}, true},
      {{1, digest, std::nullopt, a, 101'002}, false},
  };
  // Each shape is held against the same digest and no base root, so a row can also fail by being
  // well formed but belonging to another manifest or base.
  for (const auto& [c, ok] : shapes)
    EXPECT_EQ(error_of(c.validate_shape(digest, std::nullopt)),
              ok ? "" : "Invalid archive checkpoint")
        << *vok_core::json::to_text(c);

  // Two checkpoints at the same entry with different roots are ordered neither way, as they come
  // from diverging work. With different entries the count alone decides: at3b comes before at4
  // although their roots differ.
  const ArchiveCheckpoint at3a{1, digest, std::nullopt, a, 3};
  const ArchiveCheckpoint at3b{1, digest, std::nullopt, b, 3};
  const ArchiveCheckpoint at4{1, digest, std::nullopt, a, 4};
  EXPECT_TRUE(at3a.no_later_than(at3a));
  EXPECT_FALSE(at3a.no_later_than(at3b));
  EXPECT_FALSE(at3b.no_later_than(at3a));
  EXPECT_TRUE(at3b.no_later_than(at4));
  EXPECT_FALSE(at4.no_later_than(at3a));

  // The stored form: nulls written, missing roots read as none, other keys refused.
  EXPECT_EQ(*vok_core::json::to_text(ArchiveCheckpoint{1, digest, std::nullopt, a, 1}),
            R"({"version":1,"manifest_digest":")" + digest +
                R"(","base_root":null,"staged_root":")" + a + R"(","next_entry":1})");
  // Both roots are left out of this text and read as none, although the writer always puts them in
  // as null.
  auto read = vok_design::model::read_strict<ArchiveCheckpoint>(
      R"({"version":1,"manifest_digest":")" + digest + R"(","next_entry":0})");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (ArchiveCheckpoint{1, digest, std::nullopt, std::nullopt, 0}));
  EXPECT_EQ(error_of(vok_design::model::read_strict<ArchiveCheckpoint>(
                R"({"version":1,"manifest_digest":"x","next_entry":0,"extra":1})")),
            "unknown field `extra`, expected one of `version`, `manifest_digest`, `base_root`, "
            "`staged_root`, `next_entry`");
}

// Each step turns a checkpoint into new nodes and the next checkpoint. The caller has to store
// those nodes before asking for the following step, since the plan reads the staged tree back
// through the reader.
TEST(DesignArchiveManifest, StagingInSteps) {
  Stored stored;
  auto m = *TransactionManifest::create("p1", "d1", receipt(), claims(5));
  auto plan = ArchivePlan::of(m);
  ASSERT_TRUE(plan);
  // Five claims and the receipt itself.
  EXPECT_EQ(plan->entries(), 6u);
  EXPECT_EQ(error_of(plan->begin(std::string(64, 'A'))), "Invalid archive root");
  EXPECT_EQ(error_of(plan->begin(std::string(63, 'a'))), "Invalid archive root");
  auto first = plan->begin(std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (ArchiveCheckpoint{1, plan->manifest_digest(), std::nullopt, std::nullopt, 0}));
  // The value inside the result tells whether the plan is complete, so a valid but unfinished
  // checkpoint gives false and not an error.
  EXPECT_FALSE(*plan->validate_checkpoint(*first, std::nullopt));

  auto step1 = plan->prepare_step(*first, stored.reader());
  // Two levels are tested: the call succeeded, and there was a step left to make. A complete plan
  // succeeds with nothing inside.
  ASSERT_TRUE(step1 && *step1) << error_of(step1);
  EXPECT_EQ((*step1)->checkpoint.next_entry, 4u);
  // Repeating the step from the same checkpoint: the same nodes and root.
  auto again = plan->prepare_step(*first, stored.reader());
  EXPECT_EQ((*again)->checkpoint, (*step1)->checkpoint);
  EXPECT_EQ((*again)->nodes, (*step1)->nodes);
  // Stored only after the repeat above, so both runs of the step started from the same empty
  // archive.
  stored.nodes.insert((*step1)->nodes.begin(), (*step1)->nodes.end());

  auto step2 = plan->prepare_step((*step1)->checkpoint, stored.reader());
  ASSERT_TRUE(step2 && *step2) << error_of(step2);
  // The first step took entries 0 to 3, so this one has just the remaining two.
  EXPECT_EQ((*step2)->checkpoint.next_entry, 6u);
  stored.nodes.insert((*step2)->nodes.begin(), (*step2)->nodes.end());
  EXPECT_TRUE(*plan->validate_checkpoint((*step2)->checkpoint, std::nullopt));
  // Asking again after the end is not an error, so a caller can loop until it gets nothing.
  EXPECT_EQ(*plan->prepare_step((*step2)->checkpoint, stored.reader()), std::nullopt);
  const auto root = (*step2)->checkpoint.staged_root;

  // The receipt reads back from the finished root; another command's is absent.
  auto back = archive::read_receipt("p1", "d1", root, "c1", stored.reader());
  ASSERT_TRUE(back && *back) << error_of(back);
  EXPECT_EQ(**back, m.receipt);
  // An absent receipt is a success without a value, as distinct from an archive that cannot be
  // read.
  EXPECT_EQ(*archive::read_receipt("p1", "d1", root, "c9", stored.reader()), std::nullopt);

  // A checkpoint that does not fit the plan.
  auto wrong = (*step2)->checkpoint;
  // The plan has six entries, so 7 is beyond its end, though well within the 101,001 that the
  // shape check allows for plans in general.
  wrong.next_entry = 7;
  EXPECT_EQ(error_of(plan->validate_checkpoint(wrong, std::nullopt)), "Invalid archive checkpoint");
  EXPECT_EQ(error_of(plan->prepare_step(wrong, stored.reader())), "Invalid archive checkpoint");

  // A later publication claiming an id already claimed is refused.
  Receipt next = receipt("c2");
  // The command id c2 is new, so its receipt cannot clash. The claim can: claims(5) already put
  // id2 in as a page, so kind and id are both the same.
  auto reclaim = *TransactionManifest::create(
      "p1", "d1", next, history::ClaimSet{IdentityClaim{IdentityKind::page, "id2"}});
  auto plan2 = *ArchivePlan::of(reclaim);
  // Starts from the finished root instead of an empty archive, which is how the earlier claims
  // come to be seen.
  auto begun = *plan2.begin(root);
  EXPECT_EQ(error_of(plan2.prepare_step(begun, stored.reader())),
            "Archive identity already exists");
}

// The receipt is the only entry, so the plan completes at 1 in a single step, and a tree with one
// entry needs one node.
TEST(DesignArchiveManifest, NoClaimsCompleteInOneStep) {
  Stored stored;
  auto m = *TransactionManifest::create("p1", "d1", receipt("c1", false), {});
  auto plan = *ArchivePlan::of(m);
  auto step = plan.prepare_step(*plan.begin(std::nullopt), stored.reader());
  ASSERT_TRUE(step && *step);
  EXPECT_EQ((*step)->checkpoint.next_entry, 1u);
  EXPECT_EQ((*step)->nodes.size(), 1u);
  EXPECT_TRUE(*plan.validate_checkpoint((*step)->checkpoint, std::nullopt));
}

// A receipt is stored as its canonical JSON. Reading it back checks the text, then the fields,
// then that its document and command are those it was looked up by.
TEST(DesignArchiveManifest, ParseReceipt) {
  const std::string text = *vok_design::model::canonical_text(receipt());
  // No stored text means no receipt, and the ids are not held against anything.
  EXPECT_EQ(*archive::parse_receipt(std::nullopt, "d1", "c1"), std::nullopt);
  EXPECT_EQ(**archive::parse_receipt(text, "d1", "c1"), receipt());
  EXPECT_EQ(error_of(archive::parse_receipt(text, "d1", "c2")),
            "Archived receipt does not match its identity");
  EXPECT_EQ(error_of(archive::parse_receipt(text, "d2", "c1")),
            "Archived receipt does not match its identity");
  EXPECT_EQ(error_of(archive::parse_receipt(std::string("{\"command_id\":1}"), "d1", "c1")),
            "Invalid archived receipt: invalid type: integer `1`, expected a string");
  // The key is both repeated and unknown to a receipt. The duplicate is what gets reported, so it
  // is caught while the JSON is parsed, before any field is read.
  EXPECT_TRUE(error_of(archive::parse_receipt(std::string("{\"a\":1,\"a\":2}"), "d1", "c1"))
                  .starts_with("Invalid JSON: duplicate object key"));
}

}  // namespace design_archive_manifest_test
