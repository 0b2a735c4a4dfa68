// Verifying kept proposals of a legacy control record: the walk over accepted entries (each
// design's journal loaded once, receipts held to the journal's) and the hooks used when a
// control record is persisted, reading journals through the record source within a budget.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "design_fixture.hpp"
#include "vok_core/project.hpp"
#include "vok_design/encoding/digest.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_design/project/accepted_verification.hpp"
#include "vok_net/base64.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"

namespace design_accepted_verification_test {

namespace control = vok_design::control;
namespace model = vok_design::model;
namespace history = vok_design::history;
namespace cs = vok_design::core_source;

// An empty string stands for success, so a comparison with an expected message also fails when the
// call unexpectedly succeeds.
std::string error_of(const auto& r) {
  return r ? std::string() : r.error().message();
}

// Builds a pending text edit of node t1 in doc-1. The base must be the journal's current revision
// when the proposal is to be kept.
model::Proposal proposal(const std::string& project, const std::string& id, std::uint64_t base,
                         std::string text) {
  model::Proposal p;
  p.proposal_id = id;
  p.draft.document_id = "doc-1";
  p.draft.base_revision = base;
  p.draft.operations.push_back(model::Operation{model::operations::SetText{"t1", std::move(text)}});
  p.draft.summary = "Edit";
  // The digest is taken over the finished draft together with the project, so every draft field
  // has to be set before this line.
  p.patch_digest = *vok_design::encoding::digest(project, p.draft);
  p.origin = model::Actor{model::actors::Agent{"inv-" + id, "turn 1"}};
  return p;
}

// A design whose journal kept two proposals, and the control record that says so.
struct Kept {
  std::string project;
  history::Journal journal;
  control::Control record;

  explicit Kept(std::string p) : project(std::move(p)) {
    journal = *history::Journal::create(design_test::one_screen().doc);
    record.project_id = project;
    // The base revision is read from the journal in each round, so pr2 builds on the revision that
    // keeping pr1 produced.
    for (const auto& [id, text] : {std::pair{"pr1", "A"}, std::pair{"pr2", "B"}}) {
      model::Proposal pr = proposal(project, id, journal.document.revision, text);
      auto [next, receipt] =
          *journal.apply(pr.keep_command(), *vok_design::encoding::person_acceptor(pr));
      // The journal moves forward before the next round. The record then stores the same receipt
      // that the journal issued, which is what makes the two agree.
      journal = std::move(next);
      pr.state = model::ProposalState{model::states::Accepted{receipt.revision}};
      record.proposals[id] = control::Entry{pr, receipt, 0};
    }
  }
};

// Runs the walk with hand-made hooks that count their calls, then breaks one thing at a time to
// reach each refusal.
TEST(DesignAcceptedVerification, Walk) {
  Kept k("p1");
  int loads = 0;
  int checks = 0;
  const control::JournalLoader load =
      [&](const std::string&) -> vok_design::Result<history::ReceiptVerifier> {
    ++loads;
    return history::into_receipt_verifier(k.journal);
  };
  const control::ReceiptCheck check = [&](const std::string&, const model::Command&,
                                          const model::Actor&,
                                          const control::Entry&) -> vok_design::Status {
    ++checks;
    return {};
  };
  ASSERT_TRUE(k.record.verify_all_accepted_with(load, check));
  // Both proposals belong to the same design, so its journal is loaded once while the receipt
  // check runs for each of the two entries.
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(checks, 2);

  // A record without proposals succeeds without touching the loader.
  control::Control none;
  none.project_id = "p1";
  loads = 0;
  EXPECT_TRUE(none.verify_all_accepted_with(load, check));
  EXPECT_EQ(loads, 0);

  // Each case starts from a fresh copy of the good record, so the error can come only from the one
  // field changed.
  auto changed = k.record;
  changed.proposals["pr2"].receipt->revision = 7;
  EXPECT_EQ(error_of(changed.verify_all_accepted_with(load, check)),
            "Accepted receipt does not match this design");
  changed = k.record;
  changed.proposals["pr2"].receipt->history_truncated = true;
  EXPECT_EQ(error_of(changed.verify_all_accepted_with(load, check)),
            "Accepted receipt does not match this design");
  changed = k.record;
  // The state still says accepted, but the receipt is gone. That is reported as a lifecycle error
  // and not as a mismatch.
  changed.proposals["pr2"].receipt.reset();
  EXPECT_EQ(error_of(changed.verify_all_accepted_with(load, check)), "Invalid proposal lifecycle");
  // This loader answers a request for doc-1 with the journal of doc-2, so the walk must compare
  // the identity of what it was given.
  const control::JournalLoader other =
      [&](const std::string&) -> vok_design::Result<history::ReceiptVerifier> {
    return history::into_receipt_verifier(
        *history::Journal::create(model::empty_document("doc-2", "Other")));
  };
  EXPECT_EQ(error_of(k.record.verify_all_accepted_with(other, check)),
            "Accepted design identity changed");
  // An error from the check hook has to come out of the walk with its message unchanged.
  const control::ReceiptCheck refuse = [](const std::string&, const model::Command&,
                                          const model::Actor&, const control::Entry&) {
    return vok_design::Status(
        vok_design::fail("Archived accepted receipt disagrees with the journal"));
  };
  EXPECT_EQ(error_of(k.record.verify_all_accepted_with(load, refuse)),
            "Archived accepted receipt disagrees with the journal");
}

// Runs the same walk with the real hooks against a store, and then calls the load hook directly to
// reach its limits and errors.
TEST(DesignAcceptedVerification, PersistHooks) {
  vok_test::TempDir tmp;
  auto store = std::make_shared<vok_store::Store>(vok_test::open_store(tmp / "store"));
  auto engine = std::make_shared<const cs::Engine>(
      cs::Engine::create(store, vok_runtime::engine::Registry{}));
  auto p = vok_core::Project::create("p", "t");
  ASSERT_TRUE(store->projects().put(p));
  const std::string project = p.id.str();
  cs::CoreSource source = *cs::CoreSource::create(engine, project);

  // The record is built with the id of the stored project, because the proposal digests include
  // the project.
  Kept k(project);
  const std::string bytes = *vok_design::encoding::encode(k.journal);
  // The journal is stored as base64 text, while the digest and the size budget further down refer
  // to the encoded bytes before base64.
  ASSERT_TRUE(store->records().put(cs::kJournalKind, *cs::record_id({project, "doc-1"}), project,
                                   vok_core::json::Value(vok_net::base64(bytes))));
  vok_design::project::ProjectIndex index{1, project, 1, false, std::string(64, 'c'), {}, {}};
  index.documents["doc-1"] = vok_design::project::DocumentAnchor{{},
                                                                 "Design",
                                                                 k.journal.document.revision,
                                                                 vok_design::encoding::hash(bytes),
                                                                 std::string(64, 'b'),
                                                                 std::nullopt};
  // Each lookup succeeds but finds no node, which differs from a lookup that fails.
  const vok_design::auth_map::NodeReader no_nodes =
      [](std::string_view) -> vok_design::Result<std::optional<std::string>> {
    return std::optional<std::string>();
  };
  vok_design::auth_map::VerifiedReadMap map;
  std::uint64_t total = 0;
  // The hooks keep working on index and total themselves: the changes made to both below take
  // effect without building new hooks. Both must therefore outlive them.
  auto hooks = vok_design::project::persist_hooks(source, index, no_nodes, map, total);
  // The second walk, in the message, runs only if the expectation fails. On success the journal is
  // counted once, which the next expectation relies on.
  EXPECT_TRUE(k.record.verify_all_accepted_with(hooks.load, hooks.check))
      << error_of(k.record.verify_all_accepted_with(hooks.load, hooks.check));
  EXPECT_EQ(total, bytes.size());

  // Leaves room for exactly one more journal. The first load brings total up to the limit and
  // passes; the second would exceed it and is refused.
  total = vok_design::project::kMostVerifiedJournalBytes - bytes.size();
  EXPECT_TRUE(hooks.load("doc-1"));  // exactly at the limit
  EXPECT_EQ(error_of(hooks.load("doc-1")), "Verification exceeds limits");
  // The budget was used up just above, so it is reset to let the following loads reach their own
  // errors.
  total = 0;
  EXPECT_EQ(error_of(hooks.load("doc-9")), "Accepted design is missing");
  // Only the expected digest changes, and the stored bytes stay as they were. The load hook has to
  // compare the two to notice.
  index.documents["doc-1"].journal_digest = std::string(64, 'd');
  EXPECT_EQ(error_of(hooks.load("doc-1")), "Accepted journal changed");
  // With an archive that does not hold the receipt.
  index.documents["doc-1"].journal_digest = vok_design::encoding::hash(bytes);
  // The right digest was put back first so that the journal loads again and the walk gets as far
  // as the check hook, which is where the archive matters.
  index.documents["doc-1"].archive = vok_design::project::ArchiveAnchor{std::nullopt};
  EXPECT_EQ(error_of(k.record.verify_all_accepted_with(hooks.load, hooks.check)),
            "Archived accepted receipt disagrees with the journal");
}

}  // namespace design_accepted_verification_test
