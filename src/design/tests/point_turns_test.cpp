// The design tool's availability and the agent turns of a point project: switching the tool
// as an idempotent action, disabling revoking a pending publication, a revocation whose
// driver died put back when the tool is enabled again, and a turn registered with its lease,
// admitted, finished and stopped.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "point_publication_fixture.hpp"
#include "project/lease_registry.hpp"
#include "vok_design/control/proposal_record.hpp"
#include "vok_test/temp_dir.hpp"

namespace design_point_publication {

namespace {

namespace v2 = vok_design::control::v2;

struct TurnFixture {
  vok_test::TempDir tmp;
  std::string p = make_point_project(tmp / "store");
  Opened o{tmp / "store", p};
  const cs::CoreSource& source = o.source;

  std::shared_ptr<vok_design::atomic::ProjectLock> lease(const std::string& turn) const {
    auto held = source.turns().lease(turn);
    EXPECT_TRUE(held);
    return std::make_shared<vok_design::atomic::ProjectLock>(std::move(*held));
  }
  std::string pending_reason(const project::ControlActionReceipt& r) const {
    const auto* revoked = std::get_if<project::dispositions::Revoked>(&r.pending.value);
    return revoked ? revoked->reason : "";
  }
};

}  // namespace

TEST(DesignPointTurns, SwitchingTheToolAsAnAction) {
  TurnFixture f;
  for (const std::string& bad : std::vector<std::string>{"", std::string(129, 'a'), "a/b"})
    EXPECT_EQ(error_text(project::set_v2_enabled_at(f.source, f.p, bad, false, {})),
              "Record write rejected: Invalid action identity");
  const auto before = *project::v2_enabled_snapshot(f.source, f.p);
  EXPECT_TRUE(before.available);
  auto off = project::set_v2_enabled_at(f.source, f.p, "a1", false, before.generation);
  ASSERT_TRUE(off) << error_text(off);
  EXPECT_EQ(off->generation, before.generation + 1);
  EXPECT_FALSE(project::v2_enabled_snapshot(f.source, f.p)->available);
  // The same action again: its receipt, nothing changed; the same identity for other work.
  auto again = project::set_v2_enabled_at(f.source, f.p, "a1", false, before.generation);
  ASSERT_TRUE(again) << error_text(again);
  EXPECT_EQ(*again, *off);
  EXPECT_EQ(project::v2_enabled_snapshot(f.source, f.p)->generation, off->generation);
  for (const auto& [enabled, expected] : std::vector<std::pair<bool, std::optional<std::uint64_t>>>{
           {true, before.generation}, {false, std::nullopt}, {false, before.generation + 5}})
    EXPECT_EQ(error_text(project::set_v2_enabled_at(f.source, f.p, "a1", enabled, expected)),
              "Record write rejected: Action identity was already used");
  EXPECT_EQ(error_text(project::set_v2_enabled_at(f.source, f.p, "a2", true, 99)),
            "Record write rejected: Design Studio availability changed; review it before retrying");
  // Disabling a disabled tool still moves the generation on.
  auto twice = project::set_v2_enabled_at(f.source, f.p, "a3", false, std::nullopt);
  ASSERT_TRUE(twice) << error_text(twice);
  EXPECT_EQ(twice->generation, off->generation + 1);
  auto on = project::set_v2_enabled_at(f.source, f.p, "a4", true, std::nullopt);
  ASSERT_TRUE(on) << error_text(on);
  EXPECT_TRUE(project::v2_enabled_snapshot(f.source, f.p)->available);
}

// Enabling waits for a publication in flight, and a terminal project never enables again; the
// refusal writes nothing, not even a receipt for its action.
TEST(DesignPointTurns, EnablingRefusesAPendingPublicationOrATerminalProject) {
  TurnFixture f;
  const std::string refused =
      "Record write rejected: Pending publication or terminal project needs recovery";
  auto prepared = project::prepare_v2_manual_bound(f.source, f.p, add_pages("c1", 0, {"pa"}));
  ASSERT_TRUE(prepared.binding) << error_text(prepared.outcome);
  const std::string with_pending = *f.source.records().read(f.p, cs::kIndexKind, {f.p});
  EXPECT_EQ(error_text(project::set_v2_enabled_at(f.source, f.p, "a1", true, std::nullopt)),
            refused);
  EXPECT_EQ(*f.source.records().read(f.p, cs::kIndexKind, {f.p}), with_pending);
  EXPECT_FALSE(*f.source.records().read_optional(f.p, cs::kActionReceiptKind, {f.p, "a1"}));
  ASSERT_EQ(drive(f.source, f.p, *prepared.binding).failure, "");

  auto index = index_of(f.source, f.p);
  index.terminal = true;
  {
    auto lock = *f.source.lock_project(f.p);
    ASSERT_EQ(project::compare_put_inner(f.source, lock, f.p,
                                         {{cs::keys::Index{}, *vok_design::encoding::encode(index),
                                           *f.source.records().read(f.p, cs::kIndexKind, {f.p})}},
                                         {}, {std::nullopt, std::nullopt, true}),
              true);
  }
  EXPECT_FALSE(project::v2_enabled_snapshot(f.source, f.p)->available);
  ASSERT_TRUE(project::set_v2_enabled_at(f.source, f.p, "a2", false, std::nullopt));
  EXPECT_EQ(error_text(project::set_v2_enabled_at(f.source, f.p, "a3", true, std::nullopt)),
            refused);
}

// A publication revoked by a disable or a stop whose driver died right after it: enabling the
// tool again puts it back first instead of refusing for good.
TEST(DesignPointTurns, RevokedPublicationOfADeadDriverIsPutBackOnEnable) {
  for (const bool by_stop : {false, true}) {
    SCOPED_TRACE(by_stop ? "stopped turn" : "disabled tool");
    TurnFixture f;
    const std::string old_file = index_of(f.source, f.p).documents.at("d1").file_digest;
    // A finished turn's proposal, kept: the keep is pending when the driver dies.
    auto lease = f.lease("turn 1");
    auto session = project::register_v2_turn(f.source, f.p, "turn 1", "n1", lease);
    ASSERT_TRUE(session) << error_text(session);
    auto permit = project::begin_v2_invocation(f.source, f.p, "turn 1", "inv-1", *session);
    ASSERT_TRUE(permit) << error_text(permit);
    const auto authority =
        *v2::Authority::from_bytes(*f.source.records().read(f.p, cs::kAuthorityKind, {f.p}), f.p);
    const auto turn =
        *v2::Turn::from_bytes(**f.source.turns().read_v2(f.p, "turn 1"), authority, "turn 1");
    const auto record = *v2::ProposalRecord::propose_using(
        authority, turn, *permit, "pr1",
        model::ProposalDraft{"d1", 0, add_pages("x", 0, {"pa"}).operations, "Adds a page"},
        [](const model::Command&, const model::Actor&) -> vok_design::Status { return {}; });
    {
      auto lock = *f.source.lock_project(f.p);
      ASSERT_EQ(
          vok_design::project::compare_put_inner(
              f.source, lock, f.p,
              {{cs::keys::Proposal{"pr1"}, *vok_design::encoding::encode(record), std::nullopt}},
              {}, {std::nullopt, std::nullopt, true}),
          true);
    }
    ASSERT_EQ(error_text(project::finish_v2_turn(f.source, f.p, "turn 1")), "");
    auto prepared =
        project::prepare_v2_keep_bound(f.source, f.p, "pr1", record.proposal.patch_digest);
    ASSERT_TRUE(prepared.binding) << error_text(prepared.outcome);
    // The candidate exchanged in, then the revocation, and the driver gone.
    for (int i = 0; i < 256; ++i) {
      auto progress =
          project::advance_v2_archive_bound(f.source, f.p, "pr1", prepared.binding->pending);
      ASSERT_TRUE(progress) << error_text(progress);
      if (*progress == project::V2ArchiveProgress::complete) break;
    }
    {
      auto workspace = *f.source.workspace().open(f.p);
      const auto& pending = prepared.binding->pending;
      ASSERT_TRUE(vok_design::atomic::exchange_staged(
          workspace, published_name(f.p), staged_name(f.p, "pr1"), pending.old_file_digest,
          pending.new_file_digest));
    }
    auto revoked = by_stop ? project::stop_v2_turn(f.source, f.p, "s1", "turn 1")
                           : project::set_v2_enabled_at(f.source, f.p, "a1", false, {});
    ASSERT_TRUE(revoked) << error_text(revoked);
    EXPECT_EQ(f.pending_reason(*revoked),
              by_stop ? "The originating turn stopped" : "Design Studio was disabled");
    ASSERT_TRUE(index_of(f.source, f.p).pending->revoked);

    // The next start: enabling (or only asking the tool's state) puts it back.
    if (by_stop) {
      EXPECT_TRUE(project::v2_enabled_snapshot(f.source, f.p)->available);
    } else {
      auto on = project::set_v2_enabled_at(f.source, f.p, "a2", true, std::nullopt);
      ASSERT_TRUE(on) << error_text(on);
    }
    const auto after = index_of(f.source, f.p);
    EXPECT_FALSE(after.pending);
    EXPECT_EQ(after.documents.at("d1").file_digest, old_file);
    auto workspace = *f.source.workspace().open(f.p);
    EXPECT_EQ(
        vok_design::atomic::hash(*vok_design::atomic::read_at(workspace, published_name(f.p))),
        old_file);
    EXPECT_TRUE(**f.source.records().read_optional(f.p, cs::kRecoveryKind, {f.p, "d1", "pr1"}) !=
                "");
    // The dead driver's binding, driven again, finds nothing pending.
    EXPECT_EQ(project::recover_v2_bound_step(f.source, f.p, *prepared.binding).value(),
              project::V2BoundStep::settled);
  }
}

TEST(DesignPointTurns, TurnLifecycle) {
  TurnFixture f;
  auto lease = f.lease("turn 1");
  auto session = project::register_v2_turn(f.source, f.p, "turn 1", "n1", lease);
  ASSERT_TRUE(session) << error_text(session);
  // Registered again with the same nonce and lease: a session; another nonce: refused.
  auto again = project::register_v2_turn(f.source, f.p, "turn 1", "n1", lease);
  ASSERT_TRUE(again) << error_text(again);
  EXPECT_EQ(error_text(project::register_v2_turn(f.source, f.p, "turn 1", "n2", lease)),
            "Record write rejected: Turn identity was already used");
  // The lease of another turn is not this turn's.
  EXPECT_FALSE(project::register_v2_turn(f.source, f.p, "turn 1", "n1", f.lease("turn 2")));
  auto permit = project::begin_v2_invocation(f.source, f.p, "turn 1", "inv-1", *session);
  ASSERT_TRUE(permit) << error_text(permit);
  EXPECT_EQ(permit->turn_id, "turn 1");
  EXPECT_EQ(error_text(project::finish_v2_turn(f.source, f.p, "turn 1")), "");
  EXPECT_EQ(error_text(project::begin_v2_invocation(f.source, f.p, "turn 1", "inv-2", *session)),
            "Record write rejected: Turn cannot start a design invocation");
  // Stopped (twice with one action: its receipt); finishing a stopped turn leaves it stopped.
  auto stopped = project::stop_v2_turn(f.source, f.p, "s1", "turn 1");
  ASSERT_TRUE(stopped) << error_text(stopped);
  EXPECT_EQ(*project::stop_v2_turn(f.source, f.p, "s1", "turn 1"), *stopped);
  EXPECT_EQ(error_text(project::stop_v2_turn(f.source, f.p, "s1", "turn 9")),
            "Record write rejected: Action identity was already used");
  EXPECT_EQ(error_text(project::finish_v2_turn(f.source, f.p, "turn 1")), "");
  EXPECT_NE(f.source.turns().read_v2(f.p, "turn 1")->value().find("stopped"), std::string::npos);
  // A turn stopped before it registered can no longer register.
  ASSERT_TRUE(project::stop_v2_turn(f.source, f.p, "s2", "turn 3"));
  EXPECT_EQ(error_text(project::register_v2_turn(f.source, f.p, "turn 3", "n3", f.lease("turn 3"))),
            "Record write rejected: Turn identity was already used");
  // After a disable and an enable the old turn starts nothing.
  auto fresh = project::register_v2_turn(f.source, f.p, "turn 4", "n4", f.lease("turn 4"));
  ASSERT_TRUE(fresh) << error_text(fresh);
  ASSERT_TRUE(project::set_v2_enabled_at(f.source, f.p, "a1", false, std::nullopt));
  ASSERT_TRUE(project::set_v2_enabled_at(f.source, f.p, "a2", true, std::nullopt));
  EXPECT_FALSE(project::begin_v2_invocation(f.source, f.p, "turn 4", "inv-1", *fresh));
}

}  // namespace design_point_publication

namespace design_point_publication {
namespace {

// A registration step that fails while it holds the process's lease registry leaves the
// registry unavailable for good: that registration and every later one refuse. In a child
// process of its own, so the rest of the tests keep theirs.
TEST(DesignPointTurns, ARegistryLeftByAFailedStepRefusesEveryLaterRegistration) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TurnFixture f;
        auto& registry = vok_design::project::lease_registry::instance();
        registry.fault = [] { throw std::runtime_error("the registry step failed"); };
        auto lease = f.lease("turn 1");
        const std::string first =
            error_text(project::register_v2_turn(f.source, f.p, "turn 1", "n1", lease));
        registry.fault = nullptr;
        const std::string later =
            error_text(project::register_v2_turn(f.source, f.p, "turn 2", "n2", f.lease("turn 2")));
        const std::string expected = "Record write rejected: Turn lease registry is unavailable";
        std::fprintf(stderr, "%s / %s\n", first.c_str(), later.c_str());
        std::exit(first == expected && later == expected ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The registry's entry for a turn and its lease file, as a registration makes it.
vok_design::project::lease_registry::Key registry_key(
    const std::string& project, const std::string& turn,
    const vok_design::atomic::ProjectLock& lease) {
  const auto identity = lease.identity();
  EXPECT_TRUE(identity);
  return {project, turn, static_cast<std::int64_t>(identity->device),
          static_cast<std::int64_t>(identity->inode)};
}

// A registration answered from the registry: a fresh one refused while another live lease
// object holds the turn's entry, a repeated one refused unless the entry is the caller's lease.
TEST(DesignPointTurns, TheRegistryAnswersForTheLeaseObjectThatRegistered) {
  TurnFixture f;
  auto& registry = vok_design::project::lease_registry::instance();
  auto lease = f.lease("turn 1");
  auto other = f.lease("turn 2");
  const auto key = registry_key(f.p, "turn 1", *lease);
  registry.entries[key] = other;
  EXPECT_EQ(error_text(project::register_v2_turn(f.source, f.p, "turn 1", "n1", lease)),
            "Record write rejected: Turn session already exists");
  registry.entries.erase(key);
  ASSERT_TRUE(project::register_v2_turn(f.source, f.p, "turn 1", "n1", lease));
  registry.entries[key] = other;
  EXPECT_EQ(error_text(project::register_v2_turn(f.source, f.p, "turn 1", "n1", lease)),
            "Record write rejected: Turn session cannot be reconstructed");
  other.reset();
  EXPECT_EQ(error_text(project::register_v2_turn(f.source, f.p, "turn 1", "n1", lease)),
            "Record write rejected: Turn session cannot be reconstructed");
  registry.entries[key] = lease;
  EXPECT_TRUE(project::register_v2_turn(f.source, f.p, "turn 1", "n1", lease));
}

// The lease file that gains a second name while a repeated registration looks the turn up.
std::string linked_lease;
void link_lease() {
  ::link(linked_lease.c_str(), (linked_lease + ".again").c_str());
}

// A repeated registration whose lease can no longer be read as the turn's owner answers why.
TEST(DesignPointTurns, ARepeatedRegistrationTellsWhyItsLeaseCannotBeRead) {
  TurnFixture f;
  auto lease = f.lease("turn 1");
  ASSERT_TRUE(project::register_v2_turn(f.source, f.p, "turn 1", "n1", lease));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(f.tmp.path()))
    if (entry.path().filename() == lease->file_name()) linked_lease = entry.path().string();
  ASSERT_FALSE(linked_lease.empty());
  auto& registry = vok_design::project::lease_registry::instance();
  registry.fault = link_lease;
  const std::string repeated =
      error_text(project::register_v2_turn(f.source, f.p, "turn 1", "n1", lease));
  registry.fault = nullptr;
  EXPECT_EQ(repeated, "Record write rejected: Project lock changed");
  ::unlink((linked_lease + ".again").c_str());
  EXPECT_TRUE(project::register_v2_turn(f.source, f.p, "turn 1", "n1", lease));
}

}  // namespace
}  // namespace design_point_publication
