// The host calls on a project of the earlier design format: listing, creating, opening, the
// person's edit through the legacy publication sequence, undo and redo with their receipts,
// and the calls this format refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_fixture.hpp"
#include "legacy_fixture.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_design/control/control.hpp"
#include "vok_design/encoding/encode.hpp"

namespace design_host {

namespace {

// Drives the host's handlers through `Host` over the engine and store of a `LegacyFixture`,
// checking answers, failure texts and the events sent. Calls within a test build on each other: an
// accepted change raises the revision by one, and the next new change must name that revision as
// its base. `events()` empties what has been sent so far, so an expected count covers the calls
// since the previous look. `legacy_proposals` prepares an agent's proposals directly in the
// fixture's source, before a `Host` exists.
TEST(DesignLegacyCalls, APersonsEditsThroughTheLegacySequence) {
  design_legacy::LegacyFixture f;
  f.with_design();
  Host host(f.o->engine, f.o->store, f.p);
  // The generation is copied from a second status call, so this fixes the other values and the set
  // of keys without fixing a number; it also needs the generation to be the same in both calls.
  EXPECT_EQ(host.call("reduzuv.design_status"),
            (Json{{"enabled", true},
                  {"generation", host.call("reduzuv.design_status")["generation"]},
                  {"owner", f.p}}));
  Json made = host.call("reduzuv.design_create", Json{{"document_id", "d2"}});
  ASSERT_FALSE(made.contains("error")) << made.dump();
  EXPECT_EQ(made["document"]["name"], "Untitled");
  Json listed = host.call("reduzuv.design_list");
  ASSERT_EQ(listed["designs"].size(), 2u) << listed.dump();
  for (const Json& d : listed["designs"]) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : d.items()) keys.push_back(key);
    // Comparing the whole key list fails on an additional field as well as on a missing one.
    EXPECT_EQ(keys, (std::vector<std::string>{"document_id", "name", "revision"})) << d.dump();
  }

  // Based on revision 0, so the accepted edit makes revision 1.
  const Json edit = *vok_core::json::to_value(add_pages("c1", 0, {"a"}));
  Json edited = host.call("reduzuv.design_command", edit);
  ASSERT_FALSE(edited.contains("error")) << edited.dump();
  EXPECT_EQ(edited["receipt"]["revision"], 1);
  EXPECT_EQ(edited["document"]["page_ids"], Json::array({"a"}));
  EXPECT_EQ(edited["undo"], "c1");
  // Repeated after a lost answer: the saved receipt, one revision.
  Json again = host.call("reduzuv.design_command", edit);
  // The repeat still names base 0 while the design is at 1. It is answered because its id "c1" is
  // already recorded; the new id "c2" with the same base is refused below.
  EXPECT_EQ(again["receipt"], edited["receipt"]);
  EXPECT_EQ(again["document"]["revision"], 1);
  // A stale edit is the journal's refusal, as a read failure.
  EXPECT_EQ(
      host.failure("reduzuv.design_command", *vok_core::json::to_value(add_pages("c2", 0, {"b"})))
          .substr(0, 25),
      "Cannot read publication: ");

  // An undo is a change of its own, with its own id and base: it takes the design from revision 1
  // to 2, not back to 0.
  const Json undo{{"command_id", "u1"},
                  {"document_id", "d1"},
                  {"target_id", "c1"},
                  {"base_revision", 1},
                  {"direction", "undo"}};
  Json undone = host.call("reduzuv.design_history", undo);
  ASSERT_FALSE(undone.contains("error")) << undone.dump();
  EXPECT_EQ(undone["document"]["page_ids"], Json::array());
  EXPECT_EQ(undone["redo"], "c1");
  // This repeat sends an event too. The six counted below are one for the creation, two for the
  // edit, two for the undo and one for the redo; the refused "c2" adds none.
  EXPECT_EQ(host.call("reduzuv.design_history", undo)["receipt"], undone["receipt"]);
  // The redo targets the original edit "c1", not the undo "u1", and is based on the revision 2
  // that the undo made. It makes revision 3, which the later calls use as their base.
  Json redone = host.call("reduzuv.design_history", Json{{"command_id", "r1"},
                                                         {"document_id", "d1"},
                                                         {"target_id", "c1"},
                                                         {"base_revision", 2},
                                                         {"direction", "redo"}});
  ASSERT_FALSE(redone.contains("error")) << redone.dump();
  EXPECT_EQ(redone["document"]["page_ids"], Json::array({"a"}));
  // The creation, the edit and the undo each answered twice, the redo: every answered change
  // tells the page.
  EXPECT_EQ(host.events().size(), 6u);

  Json opened = host.call("reduzuv.design_open", Json{{"document_id", "d1"}});
  ASSERT_FALSE(opened.contains("error")) << opened.dump();
  EXPECT_EQ(opened["document"], redone["document"]);
  EXPECT_EQ(opened["editable"], true);
  EXPECT_TRUE(opened["read_only_reason"].is_null());

  EXPECT_EQ(host.failure("reduzuv.design_proposal", Json{{"proposal_id", "p-1"}}),
            "Proposal is missing");
  EXPECT_EQ(host.failure("reduzuv.design_keep",
                         Json{{"proposal_id", "p-1"}, {"patch_digest", std::string(64, '0')}}),
            "Proposal is missing");
  // The command is based on the current revision 3, so a stale base is not what this refusal is
  // about.
  EXPECT_EQ(host.failure("reduzuv.design_abandon_manual",
                         *vok_core::json::to_value(add_pages("c9", 3, {"z"}))),
            "This design requires manual recovery before discarding");
  // A discard of what is no proposal is the control record's refusal.
  EXPECT_NE(
      host.failure("reduzuv.design_discard", Json{{"proposal_id", "p-1"}, {"action_id", "x-1"}}),
      "");
  // The 23 characters compared are the fixed start of the message; the detail after it is left
  // open.
  EXPECT_EQ(host.failure("reduzuv.design_projection", Json{{"document_id", "d1"}, {"revision", 3}})
                .substr(0, 23),
            "Record write rejected: ");
  // Switched off and on again as recorded actions; a repeat is answered from its receipt.
  host.events();
  // The action id identifies the switch, so sending the same parameters again returns the first
  // receipt. The queue was emptied just before, so that the count below starts here.
  const Json off_params{{"enabled", false}, {"action_id", "off-1"}};
  Json off = host.call("reduzuv.design_set_enabled", off_params);
  ASSERT_FALSE(off.contains("error")) << off.dump();
  EXPECT_EQ(off["enabled"], false);
  EXPECT_EQ(host.call("reduzuv.design_status")["enabled"], false);
  EXPECT_EQ(host.call("reduzuv.design_set_enabled", off_params)["receipt"], off["receipt"]);
  // Base 3 is still current, so the edit is refused because the tool is off. Only the presence of
  // a failure is checked, not its text.
  EXPECT_NE(
      host.failure("reduzuv.design_command", *vok_core::json::to_value(add_pages("c7", 3, {"q"}))),
      "");
  Json on = host.call("reduzuv.design_set_enabled", Json{{"enabled", true}, {"action_id", "on-1"}});
  ASSERT_FALSE(on.contains("error")) << on.dump();
  EXPECT_EQ(on["enabled"], true);
  EXPECT_EQ(host.call("reduzuv.design_status")["enabled"], true);
  const auto sent = host.events();
  // One event each for switching off, its repeat and switching on; the refused edit "c7" sends
  // none.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["name"], "reduzuv:design");
  EXPECT_EQ(sent[0]["payload"]["enabled"], false);
}

// An agent's turn "t1" on the legacy design "d1" that records the proposals `ids`, each adding
// the page named after it; the turn finished afterwards. Answers their patch digests.
std::vector<std::string> legacy_proposals(design_legacy::LegacyFixture& f,
                                          const std::vector<std::string>& ids) {
  namespace cs = vok_design::core_source;
  // Marks the turn live or finished by rewriting the control record and the project index
  // together. The project lock is held from the reads to the write, so both new records are built
  // from the bytes that the write compares against.
  const auto set_turn = [&](bool live) {
    auto lock = *f.source.lock_project(f.p);
    const std::string control = *f.source.records().read(f.p, cs::kControlKind, {f.p});
    const std::string index = f.index_bytes();
    auto c = *vok_design::control::Control::from_bytes(control, f.p);
    // The turn is tied to the capability generation the control record holds at this moment.
    c.turn_epochs["t1"] = vok_design::control::Turn{c.capability_generation, live, std::nullopt};
    const std::string next_control = *vok_design::encoding::encode(c);
    // The stored index belongs to the old control bytes, so it is read with `control`; the new
    // control enters it only through the digest set below.
    auto next =
        *vok_design::project::ProjectIndex::from_bytes(index, control, lock.identity_text(), f.p);
    next.generation += 1;
    // The digest is taken over the very bytes written below. Changing the control record without
    // this would leave the index describing the old one.
    next.control_digest = vok_design::encoding::hash(next_control);
    // Each entry gives a key, its new bytes and the bytes expected there now. Both go in one call
    // so that the control record and the index change together.
    EXPECT_EQ(vok_design::project::compare_put_inner(
                  f.source, lock, f.p,
                  {{cs::keys::LegacyControl{}, next_control, control},
                   {cs::keys::Index{}, *vok_design::encoding::encode(next), index}},
                  {}, {std::nullopt, std::nullopt, false}),
              true);
  };
  // The turn must be recorded as live before an agent's invocation is begun under "t1". The handle
  // and the permit end with the block below, before the turn is marked finished.
  set_turn(true);
  std::vector<std::string> digests;
  {
    auto handle = vok_design::project::GuardedProject::open(f.source, f.p);
    EXPECT_TRUE(handle);
    auto permit = handle->begin_invocation(model::Actor{model::actors::Agent{"i1", "t1"}});
    EXPECT_TRUE(permit);
    for (const std::string& id : ids) {
      // Only the operations of the `add_pages` command are used; its id "x" and its revision are
      // dropped. Each proposal is based on revision 0, since proposing does not change the design.
      auto proposal = handle->propose(
          id, model::ProposalDraft{"d1", 0, add_pages("x", 0, {id}).operations, "Adds " + id},
          *permit);
      EXPECT_TRUE(proposal);
      // A failed proposal adds an empty string, so that the digests stay in step with `ids`.
      digests.push_back(proposal ? proposal->patch_digest : "");
    }
  }
  set_turn(false);
  return digests;
}

TEST(DesignLegacyCalls, AnAgentsProposalsReviewedKeptOnceAndDiscarded) {
  design_legacy::LegacyFixture f;
  f.with_design();
  const auto digests = legacy_proposals(f, {"q1", "q2"});
  Host host(f.o->engine, f.o->store, f.p);
  Json read = host.call("reduzuv.design_proposal", Json{{"proposal_id", "q1"}});
  ASSERT_FALSE(read.contains("error")) << read.dump();
  EXPECT_EQ(read["proposal"]["patch_digest"], digests[0]);
  // The preview shows both sides without applying anything: no pages before, "q1" after.
  EXPECT_EQ(read["preview"]["original"]["page_ids"], Json::array());
  EXPECT_EQ(read["preview"]["proposed"]["page_ids"], Json::array({"q1"}));

  // Another digest than the reviewed one is the control record's refusal; nothing is kept.
  EXPECT_EQ(host.failure("reduzuv.design_keep",
                         Json{{"proposal_id", "q1"}, {"patch_digest", std::string(64, 'f')}}),
            "Cannot read publication: Proposal changed since review");
  // The state is read again after the refusal, to show that a wrong digest leaves the proposal as
  // it was.
  EXPECT_EQ(host.call("reduzuv.design_proposal", Json{{"proposal_id", "q1"}})["proposal"]["state"],
            read["proposal"]["state"]);
  Json kept =
      host.call("reduzuv.design_keep", Json{{"proposal_id", "q1"}, {"patch_digest", digests[0]}});
  ASSERT_FALSE(kept.contains("error")) << kept.dump();
  EXPECT_EQ(kept["document"]["page_ids"], Json::array({"q1"}));
  EXPECT_EQ(kept["document"]["revision"], 1);
  // Kept again after a lost answer: the saved receipt, the design changed once.
  Json again =
      host.call("reduzuv.design_keep", Json{{"proposal_id", "q1"}, {"patch_digest", digests[0]}});
  ASSERT_FALSE(again.contains("error")) << again.dump();
  EXPECT_EQ(again["receipt"], kept["receipt"]);
  EXPECT_EQ(again["document"]["revision"], 1);
  auto events = host.events();
  // The successful keep and its repeat send one event each. This is the first look at the queue,
  // so it also shows that the reads and the refused keep sent none.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["name"], "reduzuv:design_changed");
  EXPECT_EQ(events[0]["payload"]["revision"], kept["document"]["revision"]);

  // The other proposal discarded, twice under one action.
  const Json discard{{"proposal_id", "q2"}, {"action_id", "discard-q2"}};
  // An empty object also rules out a failure, which `call` would return as an object with "error".
  EXPECT_EQ(host.call("reduzuv.design_discard", discard), Json::object());
  EXPECT_EQ(host.call("reduzuv.design_discard", discard), Json::object());
  events = host.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0], (Json{{"name", "reduzuv:design"},
                             {"payload", {{"project", f.p}, {"proposal_id", "q2"}}}}));
  // `read` is "q1" before it was kept, so its state stands for an undecided proposal. The discard
  // must have moved "q2" away from that state, whatever the new one is called.
  EXPECT_NE(host.call("reduzuv.design_proposal", Json{{"proposal_id", "q2"}})["proposal"]["state"],
            read["proposal"]["state"]);
  // Still revision 1, from keeping "q1": the discard did not touch the design.
  EXPECT_EQ(host.call("reduzuv.design_open", Json{{"document_id", "d1"}})["document"]["revision"],
            1);
}

// A design whose history predates the identity registry is inspected for an HTML export as it
// is opened: read only, and as it is.
TEST(DesignLegacyCalls, ADesignThatOpensReadOnlyIsInspectedAsItOpens) {
  design_legacy::LegacyFixture f;
  f.with_old_journal_design();
  Host host(f.o->engine, f.o->store, f.p);
  Json opened = host.call("reduzuv.design_open", Json{{"document_id", "d1"}});
  ASSERT_FALSE(opened.contains("error")) << opened.dump();
  EXPECT_EQ(opened["editable"], false);
  EXPECT_EQ(opened["read_only_reason"], "Identity history needs migration");
  Json inspected = host.call("reduzuv.design_inspect_html_export",
                             Json{{"document_id", "d1"}, {"theme", "dark"}});
  ASSERT_FALSE(inspected.contains("error")) << inspected.dump();
  EXPECT_EQ(inspected["inspection"]["document_id"], "d1");
  // Compared with the revision just opened, so the inspection must describe the same state that
  // the person sees.
  EXPECT_EQ(inspected["inspection"]["revision"], opened["document"]["revision"]);
  EXPECT_EQ(inspected["inspection"]["theme"], "dark");
  // No design "d9" exists here. The theme is left out as well, and the missing design is still the
  // failure reported.
  EXPECT_EQ(host.failure("reduzuv.design_inspect_html_export", Json{{"document_id", "d9"}}),
            "Cannot read publication: Design is missing");
}

}  // namespace

}  // namespace design_host
