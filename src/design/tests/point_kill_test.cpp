// A process publishing a design's changes one after another (person edits, imported
// fragments, undos and keeps of agents' proposals) is killed at random moments, by SIGKILL and by
// SIGTERM, which is no cancel: the next start resumes as after a crash. After each kill the
// interrupted request is made again and its publication driven: every change is published exactly
// once, in order, with its receipt; the file and the records agree; no pending journal of a final
// publication stays, and beside the published file only staged names are left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "point_publication_fixture.hpp"
#include "vok_design/control/proposal_record.hpp"
#include "vok_test/temp_dir.hpp"

namespace design_point_publication {

namespace {

constexpr std::uint64_t kChanges = 30;

// A turn's fence that is always open: the campaign's turns are never cancelled.
class OpenFence final : public vok_tools::CommitFence {
 public:
  std::string turn_id() override { return "campaign"; }
  vok_tools::Result<bool> register_lifecycle(std::shared_ptr<vok_tools::TurnLifecycle>) override {
    return true;
  }
  bool if_active(std::move_only_function<void()> callback) override {
    callback();
    return true;
  }
};

// The n-th change (1-based) of the campaign: every third undoes the one before it; of the
// others, by n modulo 6, 1 and 5 are person edits, 2 an imported fragment and 4 the keep of an
// agent's proposal; each adds one page. Change n always starts from revision n - 1.
struct Change {
  std::uint64_t n = 0;
  bool undo() const { return n % 3 == 0; }
  bool keep() const { return n % 6 == 4; }
  model::Command command() const { return add_pages("c" + std::to_string(n), n - 1, {page()}); }
  model::HistoryCommand history() const {
    return {"u" + std::to_string(n), "d1", "c" + std::to_string(n - 1), n - 1,
            model::HistoryDirection::undo};
  }
  std::string page() const { return "p" + std::to_string(n); }
  std::string proposal() const { return "k" + std::to_string(n); }
  std::string transaction() const {
    if (undo()) return history().command_id;
    return keep() ? proposal() : command().command_id;
  }

  // The agent's part of a keep: a turn of this process records the proposal and finishes;
  // a proposal recorded before is only finished. Answers its patch digest.
  std::string proposed(const cs::CoreSource& s, const std::string& p) const {
    const std::string id = proposal();
    if (auto stored = s.records().read_optional(p, cs::kProposalKind, {p, id}); stored && *stored) {
      const auto record = *vok_design::control::v2::ProposalRecord::from_bytes(**stored);
      const auto& agent = std::get<model::actors::Agent>(record.proposal.origin.value);
      if (auto finished = project::finish_v2_turn(s, p, agent.turn_id); !finished) return "";
      return record.proposal.patch_digest;
    }
    const std::string turn = "t" + std::to_string(n) + "-" + std::to_string(::getpid());
    auto held = s.turns().lease(turn);
    if (!held) return "";
    auto lease = std::make_shared<vok_design::atomic::ProjectLock>(std::move(*held));
    auto session = project::register_v2_turn(s, p, turn, "n", lease);
    if (!session) return "";
    auto permit = project::begin_v2_invocation(s, p, turn, "i" + id, *session);
    if (!permit) return "";
    OpenFence fence;
    auto recorded = project::propose_v2_gated(
        s, p, turn, id, *permit,
        model::ProposalDraft{"d1", n - 1, command().operations, "Adds " + page()}, fence);
    if (!recorded || !project::finish_v2_turn(s, p, turn)) return "";
    return recorded->patch_digest;
  }

  project::V2Preparation prepare(const cs::CoreSource& s, const std::string& p) const {
    if (undo()) return project::prepare_v2_history_bound(s, p, history());
    if (keep()) {
      const std::string digest = proposed(s, p);
      if (digest.empty())
        return {std::unexpected(vok_design::core_source::RecordWriteError::rejected(
                    "The proposal was not recorded")),
                std::nullopt};
      return project::prepare_v2_keep_bound(s, p, proposal(), digest);
    }
    if (n % 3 == 2) return project::prepare_v2_fragment_bound(s, p, command());
    return project::prepare_v2_manual_bound(s, p, command());
  }
  // The revision the change's receipt names, nothing while it is unrecorded, or a message.
  std::pair<std::optional<std::uint64_t>, std::string> receipt(const cs::CoreSource& s,
                                                               const std::string& p) const {
    using Committed = project::person_resolutions::Committed;
    if (keep()) {
      auto stored = s.records().read_optional(p, cs::kProposalKind, {p, proposal()});
      if (!stored || !*stored) return {std::nullopt, ""};
      const auto record = *vok_design::control::v2::ProposalRecord::from_bytes(**stored);
      auto r = project::resolve_v2_keep_receipt(s, p, proposal(), record.proposal.patch_digest);
      if (!r) return {std::nullopt, r.error().message()};
      if (const auto* kept = std::get_if<project::keep_resolutions::Kept>(&*r))
        return {kept->receipt.revision, ""};
      return {std::nullopt, ""};
    }
    auto r = undo() ? project::resolve_v2_history_receipt(s, p, history())
                    : project::resolve_v2_manual_receipt(s, p, command());
    if (!r) return {std::nullopt, r.error().message()};
    if (const auto* committed = std::get_if<Committed>(&*r))
      return {committed->receipt.revision, ""};
    return {std::nullopt, ""};
  }
};

// The request made again and its publication driven, as a restart does; "" when it ended
// published or already applied.
// Whether `name` is the staged name of one of the changes 1 to `last`.
bool staged_of_one(const std::string& p, const std::string& name, std::uint64_t last) {
  for (std::uint64_t n = 1; n <= last; ++n)
    if (name == staged_name(p, Change{n}.transaction())) return true;
  return false;
}

std::string request_again(const cs::CoreSource& s, const std::string& p, const Change& c) {
  auto prepared = c.prepare(s, p);
  if (!prepared.outcome) return prepared.outcome.error().message();
  if (!prepared.binding) return "";
  return drive(s, p, *prepared.binding).failure;
}

[[noreturn]] void publisher(const std::filesystem::path& root, const std::string& p, int out) {
  Opened o(root, p);
  for (std::uint64_t n = 1; n <= kChanges; ++n) {
    if (!request_again(o.source, p, Change{n}).empty()) ::_exit(2);
    if (::write(out, "+", 1) != 1) ::_exit(3);
  }
  for (;;) ::pause();
}

}  // namespace

TEST(DesignPointPublication, KilledPublisherPublishesEveryChangeOnce) {
  vok_test::TempDir tmp;
  const auto root = tmp / "store";
  const std::string p = make_point_project(root);
  std::mt19937 random(20261230);
  std::uint64_t published = 0;
  for (int rounds = 0; rounds < 24; ++rounds) {
    const int signal = rounds % 2 == 0 ? SIGKILL : SIGTERM;
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      publisher(root, p, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    // The child reports each change as it is published or found applied: let it redo those
    // of earlier rounds and up to one more, then kill it somewhere in the next.
    // The child writes one byte per change, never more than there are changes.
    const auto wait_for =
        std::min(kChanges, published + std::uniform_int_distribution<std::uint64_t>(0, 1)(random));
    char byte = 0;
    for (std::uint64_t i = 0; i < wait_for && ::read(pipe_fds[0], &byte, 1) == 1; ++i) {
    }
    ::usleep(std::uniform_int_distribution<unsigned>(0, 40'000)(random));
    ::kill(child, signal);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(pipe_fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the publisher ended by itself: " << status;

    // The next start: the interrupted request again, then everything checked.
    Opened o(root, p);
    const auto seen = index_of(o.source, p);
    const std::uint64_t revision = seen.documents.at("d1").revision;
    // A pending publication first: while it is pending, a keep repeated would be refused.
    if (seen.pending) {
      ASSERT_EQ(seen.pending->transaction_id, Change{revision + 1}.transaction());
      ASSERT_EQ(request_again(o.source, p, Change{revision + 1}), "");
    }
    if (revision > 0) {
      ASSERT_EQ(request_again(o.source, p, Change{revision}), "");
    }
    const auto index = index_of(o.source, p);
    ASSERT_FALSE(index.pending);
    published = index.documents.at("d1").revision;
    ASSERT_GE(published, revision);
    auto workspace = *o.source.workspace().open(p);
    const auto file = vok_design::atomic::read_at(workspace, published_name(p));
    ASSERT_TRUE(file);
    EXPECT_EQ(vok_design::atomic::hash(*file), index.documents.at("d1").file_digest);
    auto document = project::read_v2_document(o.source, p, "d1", false);
    ASSERT_TRUE(document) << error_text(document);
    EXPECT_EQ(document->revision, published);
    // Pages of the changes published and not undone, in order.
    std::vector<std::string> pages;
    for (std::uint64_t n = 1; n <= published; ++n) {
      if (Change{n}.undo())
        pages.pop_back();
      else
        pages.push_back(Change{n}.page());
    }
    EXPECT_EQ(document->page_ids, pages);
    for (std::uint64_t n = 1; n <= published + 1 && n <= kChanges; ++n) {
      const auto [revision_of, failure] = Change{n}.receipt(o.source, p);
      ASSERT_EQ(failure, "") << n;
      if (n <= published) {
        EXPECT_EQ(revision_of, n);
      } else {
        EXPECT_EQ(revision_of, std::nullopt);
      }
    }
    // With nothing pending, the store holds no pending journal copy at all.
    EXPECT_EQ(pending_journals(o.source), 0u);
    // Beside the published file, only staged names: the next change's candidate, and the
    // previous design a stop between a commit and its removal left under a published change's.
    for (const auto& name : workspace_files(o.source)) {
      if (name != published_name(p)) {
        EXPECT_TRUE(staged_of_one(p, name, std::min(published + 1, kChanges))) << name;
      }
    }
  }
  // What the rounds left unpublished, published now, in order.
  Opened o(root, p);
  for (std::uint64_t n = published + 1; n <= kChanges; ++n)
    ASSERT_EQ(request_again(o.source, p, Change{n}), "") << n;
  EXPECT_EQ(index_of(o.source, p).documents.at("d1").revision, kChanges);
  for (const auto& name : workspace_files(o.source)) {
    if (name != published_name(p)) {
      EXPECT_TRUE(staged_of_one(p, name, kChanges)) << name;
    }
  }
  EXPECT_EQ(pending_journals(o.source), 0u);
}

}  // namespace design_point_publication
