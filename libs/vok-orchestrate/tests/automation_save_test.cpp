// The automation editor's operations on a real core and store: a source saved as numbered
// revisions exactly once per request key (the receipt record and the ids it derives, retries,
// refusals, the revision limit, withdrawals, racing saves), the task policies an adopted
// schedule carries from save to save, a draft's issues in its project, and the previews of its
// next starts.
#include <latch>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "read_helpers.hpp"
#include "runs_fixture.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_orchestrate/automation/draft_issues.hpp"
#include "vok_orchestrate/automation/layout.hpp"
#include "vok_orchestrate/automation/preview.hpp"
#include "vok_orchestrate/automation/save.hpp"
#include "vok_orchestrate/roles/automations.hpp"

namespace vok_orchestrate::testing {
namespace {

using namespace automation;
using vok_store::records::RecordTransaction;

// Tests save through the role, which runs on the core of the base fixture, and then read the raw
// records from the store under that core. A check therefore compares what was written with what
// the call answered, and doesn't trust the answer alone.
struct Editing : Automated {
  project_roles::CoreAutomations role{core};

  // With only a key, this asks for a new automation: no id and no expected revision. An edit of an
  // existing one passes both, as in ("k-3", renamed, id, 1). The adoption is left empty here; the
  // test that needs one sets it on the returned request.
  SaveRequest request(std::string key, Draft draft = morning_digest(),
                      std::optional<std::string> id = std::nullopt,
                      std::optional<std::uint64_t> expected = std::nullopt) {
    return SaveRequest{.request = std::move(key),
                       .automation = std::move(id),
                       .expected = expected,
                       .draft = std::move(draft),
                       .legacy = std::nullopt};
  }
  // Performs a real save. If that save goes through against expectation, the text in parentheses
  // matches no expected message, so the comparison fails and prints the automation that was
  // written.
  std::string refusal(const SaveRequest& r) {
    auto got = role.save_source(r);
    return got ? "(saved " + got->automation + ")" : got.error().message();
  }
  // A read that fails and a record that is absent are different things here. Both return nullopt,
  // but a failed read also fails the test, so a check that nothing was stored can't pass on a
  // store error.
  std::optional<vok_core::json::Value> record(std::string_view kind, std::string_view id) {
    auto got = folder.store->records().get(kind, id);
    EXPECT_TRUE(got);
    return got ? *got : std::nullopt;
  }
  // The automations the `automation` events on the feed named since the last call.
  std::vector<std::string> saved_events() {
    std::vector<std::string> out;
    // Empties the feed and drops the events of other kinds. Calling it once before a step clears
    // earlier events, so the next call lists just what that step sent.
    while (auto got = feed->try_recv())
      if (const auto* e = std::get_if<event::OrchEvent>(&*got))
        if (const auto* a = std::get_if<event::kind::Automation>(&e->kind)) {
          // A save concerns the automation itself, so its event must not carry a run.
          EXPECT_FALSE(a->run.has_value());
          out.push_back(a->automation);
        }
    return out;
  }
};

// The hex of the compact JSON ["p", key], computed here on its own.
std::string key_hex(std::string_view key) {
  // The key goes into the JSON text without escaping, so this matches the derived ids just for
  // keys with no quote, backslash or control character.
  return vok_core::hash::blake3_hex(fmt::format(R"(["p","{}"])", key));
}

TEST(AutomationSave, TheReceiptRecordAndTheAdoptionReadAndWriteInTheirForms) {
  const SaveReceipt receipt{.automation = "a-1", .revision = 2, .digest = "v1:d"};
  // A record without a receipt writes an explicit null and doesn't drop the field. That null is
  // how a withdrawn key is stored.
  EXPECT_EQ(compact(Saved{.digest = "v1:s", .receipt = receipt}),
            R"({"digest":"v1:s","receipt":{"automation":"a-1","revision":2,"digest":"v1:d"}})");
  EXPECT_EQ(compact(Saved{.digest = "v1:s"}), R"({"digest":"v1:s","receipt":null})");
  // The stored record is read leniently: its fields may come in any order and an unknown one is
  // skipped. The adoption below is strict and refuses an unknown field.
  EXPECT_EQ(VOK_MUST(from_json<Saved>(R"({"receipt":null,"digest":"v1:s","more":1})")),
            Saved{.digest = "v1:s"});
  // Both types also read from an array by position, nested ones included.
  EXPECT_EQ(VOK_MUST(from_json<Saved>(R"(["v1:s",["a-1",2,"v1:d"]])")),
            (Saved{.digest = "v1:s", .receipt = receipt}));
  EXPECT_EQ(compact(LegacyAdoption{.schedule = "s-1", .expected = 4}),
            R"({"schedule":"s-1","expected":4,"config":null})");
  // The last element, config, may be left out of the array, so two elements are enough. One
  // element is refused below, because the expected version has no default.
  EXPECT_EQ(VOK_MUST(from_json<LegacyAdoption>(R"(["s-1",4])")),
            (LegacyAdoption{.schedule = "s-1", .expected = 4}));
  EXPECT_EQ(VOK_MUST(from_json<LegacyAdoption>(R"({"config":"v1:c","expected":4,"schedule":"s"})")),
            (LegacyAdoption{.schedule = "s", .expected = 4, .config = "v1:c"}));
  const struct {
    std::string_view text, error;
  } refused[] = {
      {R"({"receipt":null})", "missing field `digest`"},
      {R"(["v1:s"])", "invalid length 1, expected struct Saved with 2 elements"},
  };
  for (const auto& c : refused) EXPECT_EQ(value_error<Saved>(c.text), c.error) << c.text;
  const struct {
    std::string_view text, error;
  } adoptions[] = {
      {R"({"expected":4})", "missing field `schedule`"},
      {R"({"schedule":"s","expected":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"schedule":"s","expected":4,"why":1})",
       "unknown field `why`, expected one of `schedule`, `expected`, `config`"},
      {R"(["s"])", "invalid length 1, expected struct LegacyAdoption with 3 elements"},
  };
  for (const auto& c : adoptions) EXPECT_EQ(value_error<LegacyAdoption>(c.text), c.error) << c.text;
  // A repeated field is an error; neither the first nor the last value is quietly taken.
  EXPECT_EQ(text_error<LegacyAdoption>(R"({"schedule":"s","schedule":"t","expected":4})"),
            "duplicate field `schedule`");
}

TEST(AutomationSave, ANewAutomationIsSavedOncePerKeyUnderIdsItsKeyDerives) {
  Editing e;
  (void)e.saved_events();
  const SaveReceipt first = VOK_MUST(e.role.save_source(e.request("k-1")));
  // The id follows from the project and the request key, with no random part, so a repeat of the
  // request arrives at the same automation.
  EXPECT_EQ(first.automation, "a-" + key_hex("k-1"));
  // Two characters of prefix and 64 hex digits of the hash.
  EXPECT_EQ(first.automation.size(), 66U);
  EXPECT_EQ(first.revision, 1U);
  EXPECT_EQ(e.saved_events(), std::vector<std::string>{first.automation});

  // What the store holds: the revision, the definition at it, and the receipt of the key,
  // whose digest covers [no automation, no revision, the draft as stored].
  const Revision revision = VOK_MUST(
      e.in_tx([&](RecordTransaction& tx) { return read_revision(tx, first.automation, 1); }));
  EXPECT_EQ(revision.digest, first.digest);
  EXPECT_EQ(revision.created_ms, kStart);
  // The receipt's digest is that of the draft read back from the store, not of the one the editor
  // sent.
  EXPECT_EQ(first.digest, VOK_MUST(revision.draft.digest()));
  const auto definition = e.record(kDefinitionKind, first.automation);
  ASSERT_TRUE(definition);
  // Saving doesn't switch an automation on: the definition starts disabled, with no active
  // revision, schedule, webhook or activation.
  EXPECT_EQ(vok_core::json::to_text(*definition).value(),
            R"({"id":")" + first.automation +
                R"(","project":"p","revision":1,"enabled":false,"active_revision":null,)"
                R"("schedule":null,"webhook":null,"activation":null,"created_ms":)" +
                std::to_string(kStart) + R"(,"updated_ms":)" + std::to_string(kStart) + "}");
  // The receipt's id uses the same hash as the automation's id; just the prefix differs, "as-"
  // against "a-".
  const auto receipt = e.record(kSaveReceiptKind, "as-" + key_hex("k-1"));
  ASSERT_TRUE(receipt);
  // This digest identifies the edit, unlike the one inside the receipt, which identifies the
  // draft. The array has three elements here because a request without an adoption adds no fourth.
  const std::string digest =
      "v1:" + vok_core::hash::blake3_hex("[null,null," +
                                         VOK_MUST(vok_core::json::to_text(revision.draft)) + "]");
  EXPECT_EQ(vok_core::json::to_text(*receipt).value(),
            R"({"digest":")" + digest + R"(","receipt":{"automation":")" + first.automation +
                R"(","revision":1,"digest":")" + first.digest + R"("}})");

  // The page retries after a lost answer: the same receipt, nothing written, no event.
  *e.now += 60'000;
  EXPECT_EQ(VOK_MUST(e.role.save_source(e.request("k-1"))), first);
  EXPECT_TRUE(e.saved_events().empty());
  EXPECT_FALSE(e.record(kRevisionKind, first.automation + "/2"));
  // The clock has moved on by a minute, so an unchanged time shows that the retry didn't rewrite
  // the definition.
  EXPECT_EQ((*e.record(kDefinitionKind, first.automation))["updated_ms"], kStart);

  // Another key is another automation; the first key still names the first.
  const SaveReceipt second = VOK_MUST(e.role.save_source(e.request("k-2")));
  EXPECT_EQ(second.automation, "a-" + key_hex("k-2"));
  // The receipt is found by its key, so later saves under other keys don't change what a retry
  // gets back.
  EXPECT_EQ(VOK_MUST(e.role.save_source(e.request("k-1"))).automation, first.automation);

  // The next revision of the first, from the revision the editor read.
  Draft renamed = morning_digest();
  renamed.name = "Morning news";
  const SaveReceipt next =
      VOK_MUST(e.role.save_source(e.request("k-3", renamed, first.automation, 1)));
  // The digest to expect is that of the draft after validation, worked out on a copy of the edited
  // one.
  EXPECT_EQ(next, (SaveReceipt{.automation = first.automation,
                               .revision = 2,
                               .digest = VOK_MUST(VOK_MUST(Draft(renamed).validated()).digest())}));
  EXPECT_EQ((*e.record(kDefinitionKind, first.automation))["revision"], 2);
  // Two events in the order of the saves. The retry of "k-1" between them adds none.
  EXPECT_EQ(e.saved_events(), (std::vector<std::string>{second.automation, first.automation}));
}

TEST(AutomationSave, RefusesKeysOfOtherEditsStaleRevisionsAndUnboundedKeys) {
  Editing e;
  const SaveReceipt saved = VOK_MUST(e.role.save_source(e.request("k-1")));
  const std::string id = saved.automation;
  Draft other = morning_digest();
  other.name = "Evening digest";
  const std::string longest(256, 'k');
  // The cases run in order on one store, and each relies on the ones before it having written
  // nothing. "k-2" comes back with different edits: had one of them left a receipt, the next would
  // be told that the key already names another edit. The last case repeats one step nine times, so
  // its ids repeat as well, yet the refusal is about the limit.
  const struct {
    SaveRequest request;
    std::string refusal;
  } cases[] = {
      // One key, one edit: another draft, revision or automation is another edit.
      {e.request("k-1", other), "this save request already names another edit"},
      {e.request("k-1", morning_digest(), id, 1), "this save request already names another edit"},
      // The editor's revision must be the current one.
      {e.request("k-2", other, id, std::nullopt), "the automation changed; reload before saving"},
      {e.request("k-2", other, id, 0), "the automation changed; reload before saving"},
      {e.request("k-2", other, id, 2), "the automation changed; reload before saving"},
      {e.request("k-2", other, "a-missing", 1), "the automation is unavailable"},
      {e.request("k-2", other, std::nullopt, 1), "a new automation has no prior revision"},
      {e.request(""), "saving needs a bounded request key"},
      {e.request(longest + "k"), "saving needs a bounded request key"},
      // Storage validation's own words.
      {e.request("k-2", Draft{.name = "n",
                              .trigger = trigger::Manual{},
                              .steps = std::vector<Step>(9, morning_digest().steps[2])}),
       "the draft exceeds its step, input or permission limit"},
  };
  for (const auto& c : cases) EXPECT_EQ(e.refusal(c.request), c.refusal) << c.request.request;
  // Nothing of a refused save stays: "k-2" is still free.
  EXPECT_FALSE(e.record(kSaveReceiptKind, "as-" + key_hex("k-2")));
  EXPECT_EQ((*e.record(kDefinitionKind, id))["revision"], 1);
  // A key of exactly 256 bytes saves.
  EXPECT_EQ(VOK_MUST(e.role.save_source(e.request(longest, other, id, 1))).revision, 2U);
}

// An automation whose revision number is at its largest saves no further revision and
// writes nothing of the refused save.
TEST(AutomationSave, ASaveAtTheLargestRevisionIsRefused) {
  Editing e;
  const std::string id = VOK_MUST(e.role.save_source(e.request("k-1"))).automation;
  // One more than this would wrap round to 0, so the next number can't be formed by adding.
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  // The automation as it would stand after its last revision: that revision stored too.
  auto revision = *e.record(kRevisionKind, id + "/1");
  // The state is made by editing stored JSON, as it can't be reached by saving. The revision's
  // number and the number in its record id must agree.
  revision["number"] = kLast;
  auto definition = *e.record(kDefinitionKind, id);
  definition["revision"] = kLast;
  // Both records go in under one transaction, so the definition doesn't point at a revision that
  // isn't stored.
  ASSERT_TRUE(e.in_tx([&](RecordTransaction& tx) -> Status {
    VOK_TRY(tx.put_record(kRevisionKind, fmt::format("{}/{}", id, kLast), revision));
    VOK_TRY(tx.put_record(kDefinitionKind, id, definition));
    return {};
  }));
  Draft other = morning_digest();
  other.name = "Evening digest";
  // The expected revision equals the current one, so the request isn't stale and the limit is what
  // refuses it.
  EXPECT_EQ(e.refusal(e.request("k-2", other, id, kLast)), "the revision limit was reached");
  EXPECT_FALSE(e.record(kSaveReceiptKind, "as-" + key_hex("k-2")));
  // The whole definition is compared, which also covers its update time.
  EXPECT_EQ(*e.record(kDefinitionKind, id), definition);
}

TEST(AutomationSave, AWithdrawnKeyNeverSavesAndAWithdrawalAfterTheSaveAnswersIt) {
  Editing e;
  // Withdrawn first: a marker, and the key can never save.
  EXPECT_EQ(VOK_MUST(e.role.cancel_save_source(e.request("k-1"))), std::nullopt);
  // The same edit under the same key is refused because the marker is found in place of a receipt.
  EXPECT_EQ(e.refusal(e.request("k-1")), "this save request was cancelled");
  // Withdrawing again gives the same answer, so a page that lost the first answer can simply
  // repeat it.
  EXPECT_EQ(VOK_MUST(e.role.cancel_save_source(e.request("k-1"))), std::nullopt);
  EXPECT_FALSE(e.record(kDefinitionKind, "a-" + key_hex("k-1")));
  // The marker is kept under the id a receipt would have, so one key holds either a save or a
  // withdrawal. It also carries the edit's digest, taken over the draft as storage validation
  // leaves it, which lets a later call tell the same edit from another.
  EXPECT_EQ(
      vok_core::json::to_text(*e.record(kSaveReceiptKind, "as-" + key_hex("k-1"))).value(),
      R"({"digest":")" +
          VOK_MUST(save_digest(std::nullopt, std::nullopt,
                               VOK_MUST(morning_digest().storage_validated()), std::nullopt)) +
          R"(","receipt":null})");

  // Withdrawn after the save: its receipt, and the revision stays.
  const SaveReceipt saved = VOK_MUST(e.role.save_source(e.request("k-2")));
  // A withdrawal that comes too late undoes nothing. The caller learns from the receipt that the
  // save went through, and as which revision.
  EXPECT_EQ(VOK_MUST(e.role.cancel_save_source(e.request("k-2"))), saved);
  EXPECT_TRUE(e.record(kRevisionKind, saved.automation + "/1"));

  Draft other = morning_digest();
  other.name = "Evening digest";
  // A withdrawal has to name the same edit as well, so the key alone is not enough to get the
  // receipt of a different draft.
  const auto changed = e.role.cancel_save_source(e.request("k-2", other));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "this save request names another edit");
  // One byte over the longest key that a save accepts.
  const auto unbounded = e.role.cancel_save_source(e.request(std::string(257, 'k')));
  ASSERT_FALSE(unbounded);
  EXPECT_EQ(unbounded.error().message(), "cancelling a save needs its bounded request key");
  // A draft that cannot be stored was never saved: none, and no marker.
  Draft unstorable = morning_digest();
  unstorable.steps.push_back(unstorable.steps.front());  // a repeated step id
  // The answer is the same nullopt as for a real withdrawal; the difference shows just in the
  // store, where no record is left for the key.
  EXPECT_EQ(VOK_MUST(e.role.cancel_save_source(e.request("k-3", unstorable))), std::nullopt);
  EXPECT_FALSE(e.record(kSaveReceiptKind, "as-" + key_hex("k-3")));
}

TEST(AutomationSave, AnAdoptedSchedulesPoliciesStayWithTheirAgentStep) {
  Editing e;
  // Revision 1 as an adoption left it: the policies of the schedule's task, on step "draft".
  Revision adopted{.legacy = LegacyPolicies{.schedule = "s-1",
                                            .source_version = 3,
                                            .source_digest = "v1:" + std::string(64, '0'),
                                            .step = "draft",
                                            .max_attempts = 1,
                                            .retry_delay_ms = 300'000},
                   .automation = "a-1",
                   .number = 1,
                   .draft = VOK_MUST(morning_digest().validated()),
                   .created_ms = kStart};
  // The digest is computed from the revision itself, so it is set last, once the other fields are
  // filled in.
  adopted.digest = VOK_MUST(adopted.computed_digest());
  // The records are written directly, so the test needs no stored schedule to adopt. The
  // definition has to name the schedule too, as the check after the save reads it from there.
  ASSERT_TRUE(e.in_tx([&](RecordTransaction& tx) -> Status {
    VOK_TRY(insert_revision(tx, adopted));
    return put_definition(tx, Definition{.id = "a-1",
                                         .project = "p",
                                         .revision = 1,
                                         .schedule = "s-1",
                                         .created_ms = kStart,
                                         .updated_ms = kStart});
  }));

  Draft renamed = morning_digest();
  renamed.name = "Morning news";
  // The request says nothing about policies; the save carries them over from the revision it
  // starts from.
  const SaveReceipt kept = VOK_MUST(e.role.save_source(e.request("k-1", renamed, "a-1", 1)));
  const Revision second = VOK_MUST(
      e.in_tx([&](RecordTransaction& tx) { return read_revision(tx, "a-1", kept.revision); }));
  EXPECT_EQ(second.legacy, adopted.legacy);
  // A revision that holds policies has the "v2:" prefix, so the prefix shows that the digest took
  // them in.
  EXPECT_TRUE(second.digest.starts_with("v2:"));
  EXPECT_EQ((*e.record(kDefinitionKind, "a-1"))["schedule"], "s-1");

  // The policies' step must stay first and stay an agent step aimed at a named agent.
  Draft moved = morning_digest();
  // Just the ids change places. A step called "draft" still exists, but it is now second, and that
  // is enough to refuse the save.
  std::swap(moved.steps[0].id, moved.steps[1].id);
  Draft general = morning_digest();
  // The step keeps its place, its id and its kind, but no longer names an agent.
  std::get<action::Agent>(general.steps[0].action).target = spec::WorkTarget::general("m");
  // Both drafts use "k-2" and start from revision 2, which the save above made current. The key
  // can be shared because the first refusal leaves no receipt.
  for (const Draft& d : {moved, general})
    EXPECT_EQ(e.refusal(e.request("k-2", d, "a-1", 2)),
              "keep the original agent step first to preserve this schedule's task policies");

  // Adopting a schedule that is not stored: refused, and nothing is written.
  SaveRequest adopting = e.request("k-3");
  // The request names no automation, so this would create one from the schedule.
  adopting.legacy = LegacyAdoption{.schedule = "s-2", .expected = 1};
  EXPECT_EQ(e.refusal(adopting), "the schedule is unavailable");
  EXPECT_FALSE(e.record(kSaveReceiptKind, "as-" + key_hex("k-3")));
  // An adoption is part of the edit: it changes the digest and its version prefix.
  const Draft stored = VOK_MUST(morning_digest().storage_validated());
  const std::string plain = VOK_MUST(save_digest(std::nullopt, std::nullopt, stored, std::nullopt));
  const std::string with =
      VOK_MUST(save_digest(std::nullopt, std::nullopt, stored, adopting.legacy));
  EXPECT_TRUE(plain.starts_with("v1:"));
  // The adoption is appended as a fourth element, with its empty config written as null. A request
  // without one hashes three elements under "v1:".
  EXPECT_EQ(with, "v2:" + vok_core::hash::blake3_hex(
                              "[null,null," + VOK_MUST(vok_core::json::to_text(stored)) +
                              R"(,{"schedule":"s-2","expected":1,"config":null}])"));
}

TEST(AutomationSave, TwoSavesRacingOnOneAutomationMakeOneRevisionEach) {
  Editing e;
  const SaveReceipt saved = VOK_MUST(e.role.save_source(e.request("k-0")));
  (void)e.saved_events();
  // Two editors save from revision 1 at once under their own keys: one wins, the other must
  // reload. Then two windows retry one key at once: one revision, one receipt.
  for (const bool same_key : {false, true}) {
    // The first round turns revision 1 into 2, so the second has to start from 2 and ends at 3.
    const std::uint64_t from = same_key ? 2 : 1;
    // Each thread waits here until both have built their request, so the two saves overlap as
    // closely as possible.
    std::latch go(2);
    // Both slots start as errors, so a thread that stored nothing would count as a failed save.
    // Each thread writes just its own slot, and the slots are read after the joins, so no lock is
    // needed.
    Result<SaveReceipt> got[2] = {std::unexpected(OrchError::not_allowed("")),
                                  std::unexpected(OrchError::not_allowed(""))};
    std::vector<std::thread> editors;
    for (int i = 0; i < 2; ++i)
      editors.emplace_back([&, i] {
        Draft d = morning_digest();
        // Threads that share a key must send the same draft, or the slower one would be refused
        // for naming another edit.
        d.name = same_key ? "Same" : fmt::format("Editor {}", i);
        const std::string key = same_key ? "k-same" : fmt::format("k-editor-{}", i);
        go.arrive_and_wait();
        got[i] = e.role.save_source(e.request(key, d, saved.automation, from));
      });
    for (auto& t : editors) t.join();
    // If the first thread failed, the second must have won; the assertion after this catches the
    // case where both failed.
    const int won = got[0] ? 0 : 1;
    ASSERT_TRUE(got[won]) << got[won].error().message();
    EXPECT_EQ(got[won]->revision, from + 1);
    if (same_key) {
      // The slower thread succeeds although its expected revision 2 is no longer current: the
      // key's receipt answers before the revision can refuse it.
      ASSERT_TRUE(got[1 - won]) << got[1 - won].error().message();
      EXPECT_EQ(*got[1 - won], *got[won]);
    } else {
      ASSERT_FALSE(got[1 - won]);
      EXPECT_EQ(got[1 - won].error().message(), "the automation changed; reload before saving");
    }
    EXPECT_EQ((*e.record(kDefinitionKind, saved.automation))["revision"], from + 1);
    // One event for two calls, in both rounds. Reading the feed here also leaves it empty for the
    // next round.
    EXPECT_EQ(e.saved_events(), std::vector<std::string>{saved.automation});
  }
}

TEST(AutomationDraftIssues, AgentsAndProjectFilesTheDraftNeedsInItsProject) {
  Editing e;
  // Spawned and then terminated, so the agent is known to the core but can't be chosen. "nobody"
  // below covers an agent that was never there.
  ASSERT_TRUE(e.core->agents().spawn_record(spec::AgentSpec("gone"), std::nullopt, std::nullopt,
                                            std::nullopt, std::nullopt));
  ASSERT_TRUE(e.core->agents().terminate("gone"));
  auto file =
      vok_core::Artifact::create(vok_core::ArtifactId::of_bytes("notes"), vok_core::ArtifactKind(),
                                 "notes.txt", 1, vok_core::Provenance());
  ASSERT_TRUE(e.folder.store->projects().put_artifact("p", file));

  // Each agent step naming a terminated or unknown agent; one issue for a step's first
  // missing file, however many it names.
  Draft d = morning_digest("gone");
  // A copy of the first step goes in right after it and needs its own id, since repeated ids are
  // an error in themselves. The approval step moves from index 1 to 2.
  d.steps.insert(d.steps.begin() + 1, d.steps[0]);
  d.steps[1].id = "again";
  std::get<action::Agent>(d.steps[1].action).target = spec::WorkTarget::agent("nobody");
  // The first file exists in the project and passes, the second is reported, and the third gives
  // no issue of its own.
  std::get<action::Agent>(d.steps[1].action).inputs = {binding::Artifact{file.id.str()},
                                                       binding::Artifact{"missing-1"},
                                                       binding::Artifact{"missing-2"}};
  std::get<action::Approval>(d.steps[2].action).inputs = {binding::Step{"again", Port::text}};
  const std::vector<ValidationIssue> want = {
      {.step = "draft", .field = "Responsible", .message = "Choose an available agent"},
      {.step = "again", .field = "Responsible", .message = "Choose an available agent"},
      {.step = "again", .field = "Inputs", .message = "Choose an available project file"},
  };
  EXPECT_EQ(VOK_MUST(e.role.validate_draft(d)), want);
  // The draft's own verdict comes first.
  d.name = "";
  // The missing name adds one issue to the three above. It belongs to no step, as it concerns the
  // whole draft.
  const auto issues = VOK_MUST(e.role.validate_draft(d));
  ASSERT_EQ(issues.size(), 4U);
  EXPECT_EQ(issues[0],
            (ValidationIssue{.step = std::nullopt,
                             .field = "Name",
                             .message = "an automation needs a name of at most 240 bytes"}));
  EXPECT_TRUE(VOK_MUST(e.role.validate_draft(morning_digest())).empty());
}

TEST(AutomationInputPreview, TheInputsAWebhookWouldGiveItsCurrentRevision) {
  Editing e;
  auto paper =
      vok_core::Artifact::create(vok_core::ArtifactId::of_bytes("paper"), vok_core::ArtifactKind(),
                                 "paper.pdf", 1, vok_core::Provenance());
  ASSERT_TRUE(e.folder.store->projects().put_artifact("p", paper));
  Draft hooked = morning_digest();
  hooked.trigger = trigger::Webhook{};
  // The input is required, and the agent step is bound to it below, so the preview has both a
  // value to demand and a binding to show.
  hooked.inputs.push_back(Input{.name = "papers", .port = Port::files, .required = true});
  std::get<action::Agent>(hooked.steps[0].action)
      .inputs.push_back(binding::Input{"papers", Port::files});
  const std::string id = VOK_MUST(e.role.save_source(e.request("k-1", hooked))).automation;
  const auto papers = [](std::vector<std::string> ids) {
    return InputValue(value::Files{.ids = std::move(ids)});
  };
  const Inputs given = {{"papers", papers({paper.id.str()})},
                        {"topic", InputValue(value::Text{.value = "rain"})}};
  // The inputs come back as they were given, along with the step that reads each one. The "topic"
  // binding was already in the sample draft; "papers" is the one added here.
  EXPECT_EQ(
      VOK_MUST(e.role.preview_inputs(id, 1, given)),
      (InputPreview{.revision = 1,
                    .inputs = given,
                    .bindings = {{.step = "draft", .input = "topic", .port = Port::text},
                                 {.step = "draft", .input = "papers", .port = Port::files}}}));
  const auto refusal = [&](const Inputs& inputs, std::uint64_t revision = 1) {
    auto got = e.role.preview_inputs(id, revision, inputs);
    return got ? std::string("(previewed)") : got.error().message();
  };
  // One missing file refuses the whole set, even though the other file is there.
  EXPECT_EQ(refusal({{"papers", papers({paper.id.str(), "missing"})}}),
            "an input file is unavailable in this project");
  EXPECT_EQ(refusal({}), "input papers is required");
  // The caller names the revision it is looking at, and any mismatch refuses, so a preview isn't
  // shown for a draft other than the one on screen.
  EXPECT_EQ(refusal(given, 2), "the automation changed; review its current revision");
  // The draft must still work in the project: its first issue refuses.
  ASSERT_TRUE(e.core->agents().terminate("writer"));
  // The draft was valid when it was saved, so the agents are checked again at each preview. This
  // comes last because, with the agent gone, the complete inputs are refused too.
  EXPECT_EQ(refusal(given), "Choose an available agent");
}

// Thursday 25 March 2027, 12:00 UTC: Berlin moves to summer time on Sunday the 28th.
constexpr std::uint64_t kBeforeBerlinSummer = 1'805'976'000'000;

TEST(AutomationPreview, NextStartsAcrossTheZonesChangeToSummerTime) {
  Editing e;
  // The preview counts from the fixture's clock, so the clock is set before any start is asked
  // for.
  e.now->store(kBeforeBerlinSummer);
  const auto starts = [&](vok_core::schedule::When when) {
    Draft d = morning_digest();
    d.trigger = trigger::Schedule{.when = std::move(when)};
    const Preview p = VOK_MUST(e.role.preview(d));
    // The preview's digest is that of the draft validated against the calendar, so it can be
    // matched to the revision a save would store.
    EXPECT_EQ(p.digest, VOK_MUST(VOK_MUST(std::move(d).validated(e.calendar())).digest()));
    std::vector<std::pair<std::uint64_t, std::string>> out;
    for (const Occurrence& o : p.next) out.emplace_back(o.at_ms, o.label);
    return out;
  };
  constexpr std::uint64_t kHour = 3'600'000;
  constexpr std::uint64_t kDay = 24 * kHour;
  // Friday 09:00 is 08:00 UTC; from Monday 09:00 is 07:00 UTC.
  const std::uint64_t friday = kBeforeBerlinSummer + 20 * kHour;
  using Starts = std::vector<std::pair<std::uint64_t, std::string>>;
  // Noon on Thursday plus 20 hours is Friday 08:00 UTC. Three days later would be Monday 08:00
  // UTC, but the clocks have gone forward by then, so 09:00 in Berlin falls an hour earlier, at
  // 07:00 UTC. The weekend is skipped, and the label's zone name changes with the offset.
  EXPECT_EQ(starts({.at = "09:00", .days = {"weekdays"}, .tz = "Europe/Berlin"}),
            (Starts{{friday, "Fri 09:00 CET"},
                    {friday + 3 * kDay - kHour, "Mon 09:00 CEST"},
                    {friday + 4 * kDay - kHour, "Tue 09:00 CEST"}}));
  // Once only: the next start alone.
  EXPECT_EQ(starts({.at = "09:00", .days = {"weekdays"}, .tz = "Europe/Berlin", .once = true}),
            (Starts{{friday, "Fri 09:00 CET"}}));
  // A date already past has no start; the preview still answers.
  EXPECT_EQ(starts({.at = "09:00", .date = "2027-03-01", .tz = "Europe/Berlin"}), Starts{});

  Draft manual = morning_digest();
  manual.trigger = trigger::Manual{};
  // A manual trigger has no times to list, and that counts as a successful, empty preview.
  EXPECT_TRUE(VOK_MUST(e.role.preview(manual)).next.empty());
  manual.name = "";
  // An invalid draft makes the preview fail with the first message, whereas validate_draft
  // succeeds and returns the issues as a list.
  const auto refused = e.role.preview(manual);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "an automation needs a name of at most 240 bytes");
}

TEST(AutomationLayoutSave, TheCanvasSavesOncePerVersionAgainstTheCurrentRevision) {
  Editing e;
  const SaveReceipt saved = VOK_MUST(e.role.save_source(e.request("k-1")));
  // The version inside the layout has no effect: 7 goes in and 1 is stored, counted up from the
  // expected version passed beside it.
  const Layout moved{.version = 7, .positions = {{"draft", {.x = 10, .y = -20.5}}}};
  // Expecting version 0 means that no layout has been saved yet.
  const Layout first = VOK_MUST(e.role.save_layout(saved.automation, 0, moved));
  EXPECT_EQ(first, (Layout{.version = 1, .positions = moved.positions}));
  // A canvas save has no request key, so an exact repeat isn't recognised as a retry. The stored
  // version is now 1, and expecting 0 is out of date.
  const auto again = e.role.save_layout(saved.automation, 0, moved);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "the canvas changed; reload before moving its steps");
  // The refused repeat left the stored layout as it was.
  EXPECT_EQ(VOK_MUST(e.role.layout(saved.automation)), first);
  // Version 0 would fit an automation with no layout, but the automation itself must exist.
  const auto absent = e.role.save_layout("a-missing", 0, moved);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "the automation is unavailable");
}

}  // namespace
}  // namespace vok_orchestrate::testing
