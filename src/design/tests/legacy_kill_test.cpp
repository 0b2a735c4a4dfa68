// A process publishing a legacy design's changes one after another (person edits, imported
// fragments, undos and keeps of agents' proposals) is killed at random moments, by SIGKILL and
// by SIGTERM, which is no cancel: the next start resumes as after a crash. After each kill the
// interrupted request is made again and driven: every change is published exactly once, in
// order, with its receipt; the file and the records agree; beside the published file only
// staged names are left. Then the published file is changed once by hand under a pending
// publication: it is refused with both versions kept, and published once the file is back. The
// campaign runs on a plain design and on one whose history is archived.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "legacy_fixture.hpp"
#include "point_publication_fixture.hpp"
#include "vok_runtime/process/writer.hpp"
#include "vok_test/temp_dir.hpp"

namespace design_legacy_kill_test {

namespace project = vok_design::project;
namespace cs = vok_design::core_source;
namespace model = vok_design::model;
using design_legacy::LegacyFixture;
using design_point_publication::add_pages;
using design_point_publication::Opened;
using design_point_publication::workspace_files;
using project::ControlAction;
using project::GuardedProject;
namespace ca = project::control_actions;

constexpr std::uint64_t kLegacyChanges = 80;
// Per design, one plain and one archived; with the point campaign's rounds, a hundred.
constexpr int kLegacyRounds = 38;

// The n-th change (1-based): every third undoes the one before it; of the others, by n modulo
// 6, 1 and 5 are person edits, 2 an imported fragment and 4 the keep of an agent's proposal;
// each adds one page. Change n always starts from revision n - 1.
struct LegacyChange {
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

  // The agent's part of a keep: a turn of this process, registered as an action, records the
  // proposal and is finished; a proposal recorded before only has its turn finished. Answers
  // its patch digest, or a failure's text after "!".
  std::string proposed(const cs::CoreSource& s, const std::string& p) const {
    const std::string finish = "f" + std::to_string(n);
    std::optional<model::Proposal> recorded;
    {
      auto handle = GuardedProject::open(s, p);
      if (!handle) return "!" + handle.error().message();
      const auto& proposals = handle->loaded().control.proposals;
      if (const auto found = proposals.find(proposal()); found != proposals.end())
        recorded = found->second.proposal;
    }
    if (recorded) {
      const auto& agent = std::get<model::actors::Agent>(recorded->origin.value);
      auto finished = vok_design::project::lifecycle_action(
          s, p, finish, ControlAction{ca::FinishTurn{agent.turn_id}});
      if (!finished) return "!" + finished.error().message();
      return recorded->patch_digest;
    }
    const std::string pid = std::to_string(::getpid());
    const std::string turn = "t" + std::to_string(n) + "-" + pid;
    const vok_design::core_source::TurnOwner owner{static_cast<std::uint32_t>(::getpid()),
                                                   vok_runtime::process::own_start(), false,
                                                   std::nullopt};
    auto registered = vok_design::project::lifecycle_action(
        s, p, "r" + std::to_string(n) + "-" + pid, ControlAction{ca::RegisterTurn{turn, owner}});
    if (!registered) return "!" + registered.error().message();
    std::string digest;
    {
      auto handle = GuardedProject::open(s, p);
      if (!handle) return "!" + handle.error().message();
      auto permit =
          handle->begin_invocation(model::Actor{model::actors::Agent{"i" + proposal(), turn}});
      if (!permit) return "!" + permit.error().message();
      auto made = handle->propose(
          proposal(), model::ProposalDraft{"d1", n - 1, command().operations, "Adds " + page()},
          *permit);
      if (!made) return "!" + made.error().message();
      digest = made->patch_digest;
    }
    auto finished =
        vok_design::project::lifecycle_action(s, p, finish, ControlAction{ca::FinishTurn{turn}});
    if (!finished) return "!" + finished.error().message();
    return digest;
  }

  // The change prepared on the open project; a keep's agent part is done before it opens.
  GuardedProject::Published<project::PrepareOutcome> prepare(GuardedProject& h,
                                                             const std::string& digest) const {
    if (undo()) return h.prepare_history(history());
    if (keep()) return vok_design::project::prepare_keep(h, proposal(), digest);
    if (n % 3 == 2) return h.prepare_fragment_import(command());
    return h.prepare_manual(command());
  }
};

// The request made again as a restart makes it: prepared in one handle, then driven; "" when
// it ended published or already applied, "applied" for the latter.
std::string legacy_request(const cs::CoreSource& s, const std::string& p, const LegacyChange& c) {
  std::string digest;
  if (c.keep()) {
    digest = c.proposed(s, p);
    if (digest.starts_with("!")) return digest;
  }
  {
    auto handle = GuardedProject::open(s, p);
    if (!handle) return handle.error().message();
    auto prepared = c.prepare(*handle, digest);
    if (!prepared) return prepared.error().message();
    if (std::holds_alternative<project::prepare_outcomes::AlreadyApplied>(*prepared))
      return "applied";
  }
  auto driven = GuardedProject::resume_coordinated(s, p, "d1", c.transaction());
  if (!driven) return driven.error().message();
  return "";
}

[[noreturn]] void legacy_publisher(const std::filesystem::path& root, const std::string& p,
                                   int out) {
  Opened o(root, p);
  for (std::uint64_t n = 1; n <= kLegacyChanges; ++n) {
    const std::string r = legacy_request(o.source, p, LegacyChange{n});
    if (!r.empty() && r != "applied") ::_exit(2);
    if (::write(out, "+", 1) != 1) ::_exit(3);
  }
  for (;;) ::pause();
}

std::vector<std::string> pages_after(std::uint64_t published) {
  std::vector<std::string> pages;
  for (std::uint64_t n = 1; n <= published; ++n) {
    if (LegacyChange{n}.undo())
      pages.pop_back();
    else
      pages.push_back(LegacyChange{n}.page());
  }
  return pages;
}

std::string staged_of(const std::string& p, const std::string& transaction) {
  return project::publication_names(p, "d1", transaction)->staged;
}

// Whether `name` is the staged name of one of the changes 1 to `last`.
bool staged_of_one(const std::string& p, const std::string& name, std::uint64_t last) {
  for (std::uint64_t n = 1; n <= last; ++n)
    if (name == staged_of(p, LegacyChange{n}.transaction())) return true;
  return false;
}

// The campaign on "d1", anchored to an archive when `archived`.
void legacy_campaign(bool archived, std::uint32_t seed) {
  LegacyFixture f;
  f.with_design();
  if (archived) {
    f.rewrite_index([](project::ProjectIndex& i) {
      i.documents.at("d1").archive = project::ArchiveAnchor{std::nullopt};
    });
  }
  const auto root = f.tmp / "store";
  const std::string p = f.p;
  const std::string published_name = project::publication_names(p, "d1", "read")->published;
  std::mt19937 random(seed);
  std::uint64_t published = 0;
  for (int rounds = 0; rounds < kLegacyRounds; ++rounds) {
    const int signal = rounds % 2 == 0 ? SIGKILL : SIGTERM;
    f.close();
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      legacy_publisher(root, p, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    // The child writes one byte per change, never more than there are changes.
    const auto wait_for = std::min(
        kLegacyChanges, published + std::uniform_int_distribution<std::uint64_t>(0, 1)(random));
    char byte = 0;
    for (std::uint64_t i = 0; i < wait_for && ::read(pipe_fds[0], &byte, 1) == 1; ++i) {
    }
    ::usleep(std::uniform_int_distribution<unsigned>(0, 20'000)(random));
    ::kill(child, signal);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(pipe_fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the publisher ended by itself: " << status;

    // The next start: the interrupted request again, then everything checked.
    f.reopen();
    const auto seen = f.index();
    const std::uint64_t revision = seen.documents.at("d1").revision;
    if (seen.pending) {
      ASSERT_EQ(seen.pending->transaction_id, LegacyChange{revision + 1}.transaction());
      ASSERT_EQ(legacy_request(f.source, p, LegacyChange{revision + 1}), "");
    }
    if (revision > 0) {
      ASSERT_EQ(legacy_request(f.source, p, LegacyChange{revision}), "applied");
    }
    const auto index = f.index();
    ASSERT_FALSE(index.pending);
    published = index.documents.at("d1").revision;
    ASSERT_GE(published, revision);
    EXPECT_EQ(vok_design::encoding::hash(vok_test::read_file(f.workspace_file(published_name))),
              index.documents.at("d1").file_digest);
    {
      auto handle = GuardedProject::open(f.source, p);
      ASSERT_TRUE(handle);
      auto document = vok_design::project::read_document(*handle, "d1");
      ASSERT_TRUE(document) << document.error().message();
      EXPECT_EQ(document->revision, published);
      EXPECT_EQ(document->page_ids, pages_after(published));
      // Every change up to the published one has its receipt at its own revision; the next
      // has none.
      for (std::uint64_t n = 1; n <= published + 1 && n <= kLegacyChanges; ++n) {
        const LegacyChange c{n};
        auto committed =
            vok_design::project::has_committed_transaction(*handle, "d1", c.transaction());
        ASSERT_TRUE(committed);
        EXPECT_EQ(*committed, n <= published) << n;
        // A published change keeps no pending copy of its journal or control record.
        if (n <= published) {
          const std::vector<std::string> scope{p, "d1", c.transaction()};
          EXPECT_EQ(f.source.records().read_optional(p, cs::kPendingJournalKind, scope).value(),
                    std::nullopt)
              << n;
          EXPECT_EQ(f.source.records().read_optional(p, cs::kPendingControlKind, scope).value(),
                    std::nullopt)
              << n;
        }
        if (n <= published && !c.undo() && !c.keep()) {
          auto receipt = handle->resolve_manual_receipt(c.command());
          ASSERT_TRUE(receipt && *receipt) << n;
          EXPECT_EQ((*receipt)->revision, n);
        }
      }
    }
    // Beside the published file, only staged names: the next change's candidate, and the
    // previous design a stop after a commit left under a published change's.
    for (const auto& name : workspace_files(f.source)) {
      if (name != published_name) {
        EXPECT_TRUE(staged_of_one(p, name, std::min(published + 1, kLegacyChanges))) << name;
      }
    }
  }
  // What the rounds left unpublished, published now, in order.
  for (std::uint64_t n = published + 1; n <= kLegacyChanges; ++n)
    ASSERT_EQ(legacy_request(f.source, p, LegacyChange{n}), "") << n;
  EXPECT_EQ(f.index().documents.at("d1").revision, kLegacyChanges);
  for (const auto& name : workspace_files(f.source)) {
    if (name != published_name) {
      EXPECT_TRUE(staged_of_one(p, name, kLegacyChanges)) << name;
    }
  }
  // Every agent's proposal was kept once, at its own revision, and no turn holds it live.
  {
    auto handle = GuardedProject::open(f.source, p);
    ASSERT_TRUE(handle);
    const auto& control = handle->loaded().control;
    for (std::uint64_t n = 1; n <= kLegacyChanges; ++n) {
      const LegacyChange c{n};
      if (!c.keep()) continue;
      const auto& entry = control.proposals.at(c.proposal());
      EXPECT_EQ(entry.proposal.state, (model::ProposalState{model::states::Accepted{n}})) << n;
      ASSERT_TRUE(entry.receipt) << n;
      EXPECT_EQ(entry.receipt->revision, n);
      const auto& agent = std::get<model::actors::Agent>(entry.proposal.origin.value);
      EXPECT_FALSE(control.turn_epochs.at(agent.turn_id).live) << n;
    }
  }

  // The published file changed by hand while a change is pending: refused, both versions kept.
  const LegacyChange next{kLegacyChanges + 1};
  {
    auto handle = GuardedProject::open(f.source, p);
    ASSERT_TRUE(handle);
    auto prepared = next.prepare(*handle, "");
    ASSERT_TRUE(prepared) << prepared.error().message();
  }
  const std::string file = vok_test::read_file(f.workspace_file(published_name));
  vok_test::write_file(f.workspace_file(published_name), "{}");
  const auto before = f.index();
  EXPECT_EQ(legacy_request(f.source, p, next),
            "Publication outcome needs recovery: Design file changed; both versions were retained");
  // The archive passes before the exchange are recorded; nothing else changes, the second time
  // not even they.
  const std::string index = f.index_bytes();
  if (!archived) {
    EXPECT_EQ(index, *vok_design::encoding::encode(before));
  }
  EXPECT_EQ(f.index().documents, before.documents);
  EXPECT_EQ(GuardedProject::recover_coordinated(f.source, p).error(),
            "Publication outcome needs recovery: Design file changed; both versions were retained");
  EXPECT_EQ(f.index_bytes(), index);
  EXPECT_EQ(vok_test::read_file(f.workspace_file(published_name)), "{}");
  EXPECT_TRUE(std::filesystem::exists(f.workspace_file(staged_of(p, next.transaction()))));
  // The file put back: published once.
  vok_test::write_file(f.workspace_file(published_name), file);
  EXPECT_EQ(GuardedProject::recover_coordinated(f.source, p),
            (vok_core::Expected<void, std::string>{}));
  EXPECT_EQ(legacy_request(f.source, p, next), "applied");
  EXPECT_EQ(f.index().documents.at("d1").revision, kLegacyChanges + 1);
  for (const auto& name : workspace_files(f.source)) {
    if (name != published_name) {
      EXPECT_TRUE(staged_of_one(p, name, kLegacyChanges)) << name;
    }
  }
  EXPECT_EQ(f.index().documents.at("d1").archive.has_value(), archived);
  if (archived) {
    EXPECT_TRUE(f.index().documents.at("d1").archive->root);
  }
}

TEST(DesignLegacyPublication, KilledPublisherPublishesEveryChangeOnce) {
  legacy_campaign(false, 20261231);
}

// The same with the history archived: the kills also land between the staging and
// verification passes.
TEST(DesignLegacyPublication, KilledPublisherOfAnArchivedDesignPublishesEveryChangeOnce) {
  legacy_campaign(true, 20270101);
}

}  // namespace design_legacy_kill_test
