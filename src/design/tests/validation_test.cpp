// Validating a legacy pending publication: a person's edit validated and exchanged, then the
// same publication with one thing changed at a time (revoked, a record edited, another
// candidate, the tool disabled, an undo refused, a design or file other than the anchor's, the
// archive state missing or of another manifest).
#include <fcntl.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "design_fixture.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_design/model/canonical.hpp"
#include "vok_design/project/names.hpp"
#include "vok_design/project/validation.hpp"
#include "vok_test/temp_dir.hpp"

namespace design_validation_test {

namespace project = vok_design::project;
namespace history = vok_design::history;
namespace model = vok_design::model;
namespace control = vok_design::control;

// Takes any result type whose error has a message, so the same helper serves results with
// different values. Success gives the empty string.
std::string error_of(const auto& r) {
  return r ? std::string() : r.error().message();
}

// A project "p1" with one design and a pending person's edit of it, every record consistent.
struct Publication {
  // Declared first because members are initialized in order and destroyed in reverse: the
  // directory exists before dir opens it, and dir is closed before the directory is removed.
  vok_test::TempDir tmp;
  vok_os::fs::File dir = std::move(*vok_os::fs::File::open(tmp.path(), O_RDONLY | O_DIRECTORY));
  history::Journal current = *history::Journal::create(design_test::one_screen().doc);
  model::Command command = [] {
    model::Command c{"tx1", "doc-1", 0, {}};
    c.operations.push_back(model::Operation{model::operations::SetText{"t1", "Changed"}});
    return c;
  }();
  // Applying the command gives a new journal and leaves current as it was, so both sides of the
  // edit are at hand. The validation replays the same command and must arrive at this candidate.
  history::Journal candidate = current.apply(command, model::Actor{model::actors::Person{}})->first;
  control::Control published = *control::Control::create("p1")->enable();
  // The three byte strings are made once from the members above them. A test that replaces the
  // candidate has to encode it again, as the end of Refusals does, or the bytes describe the old
  // one.
  std::string journal_bytes = *vok_design::encoding::encode(current);
  std::string candidate_bytes = *vok_design::encoding::encode(candidate);
  std::string control_bytes = *model::canonical_text(published);
  // Has to be set before loaded() is called, since that is where the archive records are built.
  bool archived = false;

  // Builds index, anchor and pending publication from the members, with digests that agree with
  // one another, and applies the change last. A change therefore breaks the agreement just where
  // it touches it, as no digest is recomputed afterwards.
  project::LoadedProject loaded(const std::function<void(project::LoadedProject&)>& change = {}) {
    project::ProjectIndex index{
        1, "p1", 3, false, vok_design::encoding::hash(control_bytes), {}, std::nullopt};
    project::DocumentAnchor anchor{
        {},
        current.document.name,
        0,
        vok_design::encoding::hash(journal_bytes),
        vok_design::encoding::hash(*vok_design::encoding::encode(current.document)),
        std::nullopt};
    project::PendingPublication pending{
        "doc-1",
        "tx1",
        anchor.file_digest,
        vok_design::encoding::hash(*vok_design::encoding::encode(candidate.document)),
        vok_design::encoding::hash(candidate_bytes),
        vok_design::encoding::hash(control_bytes),
        false,
        project::PendingAction{project::pending_actions::Manual{command}},
        std::nullopt};
    if (archived) {
      // The anchor is altered while it is still a local value; it is copied into the index further
      // down, and a change after that would be lost.
      anchor.archive = project::ArchiveAnchor{std::nullopt};
      // The edit is applied again for its receipt, which the manifest needs together with the
      // identities that the edit claims.
      auto [next, receipt] = *current.apply(command, model::Actor{model::actors::Person{}});
      const auto claims = *next.identity_claims_since(current);
      auto manifest = *vok_design::archive::TransactionManifest::create(
          "p1", "doc-1", receipt, history::ClaimSet(claims.begin(), claims.end()));
      const std::string digest = manifest.bytes_and_digest()->second;
      // The digest is stored both in the archive state and in its checkpoint. A test that alters
      // one has to alter the other to keep the state consistent in itself.
      pending.archive = vok_design::pending_archive::PendingArchive{
          digest, {1, digest, std::nullopt, std::nullopt, 0}, std::nullopt};
    }
    index.documents["doc-1"] = anchor;
    index.pending = pending;
    // Each call takes the project lock again and hands it to the returned record, so the lock goes
    // with the record and not with the Publication.
    project::LoadedProject l{index, published, *vok_design::atomic::try_project_lock(dir, "p1")};
    if (change) change(l);
    return l;
  }
  vok_design::Result<project::ValidatedPublication> validate(
      const project::LoadedProject& l) const {
    // Refuses every request, so a validation that went looking for another design would fail with
    // this text instead of the expected message.
    const project::JournalReader journals =
        [](const std::string&) -> vok_design::Result<std::string> {
      return vok_design::fail("no other design");
    };
    // Succeeds but finds nothing, which is the answer for an absent node and not a failure to
    // read.
    const vok_design::auth_map::NodeReader nodes =
        [](std::string_view) -> vok_design::Result<std::optional<std::string>> {
      return std::optional<std::string>();
    };
    return project::validate_pending_with_archive(l, journal_bytes, candidate_bytes, control_bytes,
                                                  journals, nodes);
  }
};

TEST(DesignValidation, PersonEditValidatedAndExchanged) {
  Publication pub;
  auto v = pub.validate(pub.loaded());
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_FALSE(v->manifest);
  const auto names = *project::publication_names("p1", "doc-1", "tx1");
  EXPECT_EQ(v->published_name, names.published);
  EXPECT_EQ(v->staged_name, names.staged);
  // The files as the engine left them: the published design and the staged candidate.
  const std::string old_file = *vok_design::encoding::encode(pub.current.document);
  const std::string new_file = *vok_design::encoding::encode(pub.candidate.document);
  pub.tmp.write(names.published, old_file, 0600);
  pub.tmp.write(names.staged, new_file, 0600);
  // The exchange consumes the validated publication, hence the move, and v is not used again after
  // it.
  auto swapped = std::move(*v).exchange(pub.dir);
  ASSERT_TRUE(swapped);
  EXPECT_TRUE(std::holds_alternative<vok_design::atomic::Completed>(*swapped));
  // The published name now gives the edited document, which shows that the contents changed places
  // and not just that a result was returned.
  EXPECT_EQ(vok_test::read_file(pub.tmp / names.published), new_file);
}

TEST(DesignValidation, Refusals) {
  // before acts on the members, ahead of the records being built, and change acts on the finished
  // records. Either may be empty.
  struct Case {
    const char* what;
    std::function<void(Publication&)> before;
    std::function<void(project::LoadedProject&)> change;
    const char* expected;
  };
  const Case cases[] = {
      {"revoked",
       {},
       [](project::LoadedProject& l) { l.index.pending->revoked = true; },
       "Pending publication was revoked"},
      {"no pending",
       {},
       [](project::LoadedProject& l) { l.index.pending.reset(); },
       "No pending publication"},
      {"design missing",
       {},
       [](project::LoadedProject& l) { l.index.documents.clear(); },
       "Pending design is missing"},
      // The journal read now is not the one the anchor names (edited outside the program).
      {"journal edited",
       {},
       [](project::LoadedProject& l) {
         // The journal bytes stay as they were and the recorded digest changes, which gives the
         // same mismatch as an edited file would.
         l.index.documents["doc-1"].journal_digest = vok_design::encoding::hash("edited");
       },
       "Publication record changed"},
      {"candidate control edited",
       {},
       [](project::LoadedProject& l) {
         l.index.pending->candidate_control_digest = vok_design::encoding::hash("edited");
       },
       "Publication record changed"},
      {"tool disabled",
       {},
       [](project::LoadedProject& l) { l.control.enabled = false; },
       "Design Studio is disabled"},
      {"command of another transaction",
       {},
       [](project::LoadedProject& l) { l.index.pending->transaction_id = "tx2"; },
       "Invalid publication identity"},
      // An undo while the tool is off, and one of another design.
      {"history with the tool disabled",
       {},
       [](project::LoadedProject& l) {
         // The tool is off as in the earlier case, but the message is that of the history action:
         // the kind of action decides which refusal is given.
         l.control.enabled = false;
         l.index.pending->action = project::PendingAction{
             project::pending_actions::History{model::HistoryCommand{"tx1", "doc-1", "t0", 0}}};
       },
       "Invalid history publication"},
      {"history of another design",
       {},
       [](project::LoadedProject& l) {
         l.index.pending->action = project::PendingAction{
             project::pending_actions::History{model::HistoryCommand{"tx1", "doc-2", "t0", 0}}};
       },
       "Invalid history publication"},
      // The journal is the one the anchor names, but not of the design the anchor describes;
      // and the candidate is not the file the publication names.
      {"anchor of another name",
       {},
       [](project::LoadedProject& l) { l.index.documents["doc-1"].name = "Other"; },
       "Invalid pending design"},
      {"candidate of another file",
       {},
       [](project::LoadedProject& l) {
         l.index.pending->new_file_digest = vok_design::encoding::hash("another file");
       },
       "Invalid pending design"},
      {"archive state without an archive",
       {},
       [](project::LoadedProject& l) {
         // The publication carries archive state while the anchor has no archive. The two must be
         // present together or absent together.
         l.index.pending->archive = vok_design::pending_archive::PendingArchive{
             std::string(64, 'a'), {1, std::string(64, 'a'), {}, {}, 0}, {}};
       },
       "Pending archive state is missing"},
  };
  for (const auto& c : cases) {
    // A new Publication for each case gives it its own directory, and so its own lock, with
    // nothing left over from the case before.
    Publication pub;
    if (c.before) c.before(pub);
    EXPECT_EQ(error_of(pub.validate(pub.loaded(c.change))), c.expected) << c.what;
  }

  // Another candidate, its digests recorded consistently: the replay does not give it.
  Publication other;
  // The edit is a copy with the same ids and another text, while other.command keeps "Changed".
  // The digests are then computed from the new candidate, so they all agree, and replaying the
  // command is what reveals the difference.
  model::Command b = other.command;
  std::get<model::operations::SetText>(b.operations[0].value).text = "Other";
  other.candidate = other.current.apply(b, model::Actor{model::actors::Person{}})->first;
  other.candidate_bytes = *vok_design::encoding::encode(other.candidate);
  EXPECT_EQ(error_of(other.validate(other.loaded())),
            "Pending publication does not match its command");
}

TEST(DesignValidation, ArchivedDesign) {
  Publication pub;
  pub.archived = true;
  auto v = pub.validate(pub.loaded());
  ASSERT_TRUE(v) << v.error().message();
  ASSERT_TRUE(v->manifest);
  EXPECT_EQ(v->manifest->receipt.command_id, "tx1");
  EXPECT_EQ(error_of(pub.validate(pub.loaded([](project::LoadedProject& l) {
              // Both copies of the digest are changed alike, so the archive state agrees with
              // itself. What it no longer agrees with is the manifest that the validation builds
              // from the edit.
              l.index.pending->archive->manifest_digest = std::string(64, 'e');
              l.index.pending->archive->checkpoint.manifest_digest = std::string(64, 'e');
            }))),
            "Pending archive manifest changed");
  // The reverse of the last case in Refusals: here the anchor has an archive and the publication
  // has no state for it. The message is the same.
  EXPECT_EQ(error_of(pub.validate(
                pub.loaded([](project::LoadedProject& l) { l.index.pending->archive.reset(); }))),
            "Pending archive state is missing");
}

}  // namespace design_validation_test
