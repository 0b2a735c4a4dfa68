// The legacy control record: its stored form read back, a table of records broken one rule
// at a time with the reader's message for each, the two size checks with the revocation
// reserve at their edges and the grown record's check that makes both, and reading again.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "vok_design/control/control.hpp"
#include "vok_design/encoding/digest.hpp"
#include "vok_design/model/canonical.hpp"

namespace design_control_record_test {

namespace control = vok_design::control;
namespace model = vok_design::model;
using control::Control;

// Empty for success, so in the tables below "" means that the record must be read without
// complaint.
std::string error_of(const auto& r) {
  return r ? std::string() : r.error().message();
}
// The tests break a record in memory and then write it with this, so each broken record reaches
// the reader as well-formed canonical JSON and is refused for its rules.
std::string text(const Control& c) {
  return *model::canonical_text(c);
}

// Agrees with `record()` below on purpose: the origin names its registered turn, and cancellation
// generation 1 equals the count stored for that turn. Changing either makes the pending state
// invalid.
model::Proposal proposal(std::string id = "pr1") {
  model::Proposal p;
  p.proposal_id = std::move(id);
  p.draft.document_id = "d1";
  p.draft.base_revision = 4;
  p.draft.operations.push_back(model::Operation{model::operations::SetText{"n1", "hello"}});
  p.draft.summary = "Greets";
  // Computed after the draft is complete, and over the project id too. A later change to the draft
  // needs a new digest, or the reader refuses the record.
  p.patch_digest = *vok_design::encoding::digest("p1", p.draft);
  p.origin = model::Actor{model::actors::Agent{"inv-1", "turn 1"}};
  p.cancellation_generation = 1;
  p.state = model::ProposalState{model::states::Pending{}};
  return p;
}

// An enabled record at generation 2 with one registered, once stopped turn and its pending
// proposal.
Control record() {
  Control c;
  c.project_id = "p1";
  c.enabled = true;
  c.capability_generation = 2;
  c.generations["turn 1"] = 1;
  // Epoch 2 must not exceed the record's capability generation and must equal the generation of
  // the entry below; all three are 2 here.
  c.turn_epochs["turn 1"] =
      control::Turn{2, true, vok_design::core_source::TurnOwner{9, 5, true, {{1, 2}}}};
  c.proposals["pr1"] = control::Entry{proposal(), std::nullopt, 2};
  return c;
}

// Turns the pending entry of `record()` into a valid accepted one. The revision must be 5 in both
// the state and the receipt, one above the draft's base of 4, and the receipt's command id is the
// proposal id. The actor comes from `person_acceptor`, not from the proposing agent.
void accept(Control& c) {
  auto& e = c.proposals["pr1"];
  e.proposal.state = model::ProposalState{model::states::Accepted{5}};
  vok_design::history::Receipt r;
  r.command_id = "pr1";
  r.document_id = "d1";
  r.revision = 5;
  r.actor = *vok_design::encoding::person_acceptor(e.proposal);
  e.receipt = r;
}

TEST(DesignControlRecord, ReadsBack) {
  const Control c = record();
  auto read = Control::from_bytes(text(c), "p1");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(text(*read), text(c));
  // A turn without the owner key reads as one without owner.
  std::string bytes = text(c);
  // Must match the written text to the byte, including the leading comma, so that removing it
  // leaves valid JSON. If the text is not found, `erase` throws and the test fails.
  const std::string owner = R"(,"owner":{"pid":9,"start":5,"lease":true,"lease_identity":[1,2]})";
  bytes.erase(bytes.find(owner), owner.size());
  auto ownerless = Control::from_bytes(bytes, "p1");
  ASSERT_TRUE(ownerless) << ownerless.error().message();
  EXPECT_FALSE(ownerless->turn_epochs["turn 1"].owner);
}

// Each case changes a fresh `record()`, writes it and reads it back for project "p1". The first
// case changes nothing and shows that the starting record is valid, so a refusal comes from the
// change.
TEST(DesignControlRecord, Refusals) {
  struct Case {
    const char* what;
    std::function<void(Control&)> change;
    std::string expected;
  };
  const Case cases[] = {
      {"as made", [](Control&) {}, ""},
      {"terminal and disabled",
       [](Control& c) {
         c.enabled = false;
         c.terminal = true;
         // The pending proposal has to go, since a disabled record may not hold one; otherwise the
         // lifecycle rule would refuse this case.
         c.proposals.clear();
       },
       ""},
      {"terminal and enabled", [](Control& c) { c.terminal = true; },
       "Terminal control cannot be enabled"},
      {"another project", [](Control& c) { c.project_id = "p2"; },
       "Invalid proposal state identity or size"},
      {"project of 129", [](Control& c) { c.project_id = std::string(129, 'p'); },
       "Invalid project identity"},
      {"generation 0", [](Control& c) { c.generations["turn 2"] = 0; },
       "Invalid cancellation generation"},
      {"generation of a 513-byte turn",
       [](Control& c) { c.generations[std::string(513, 't')] = 1; },
       "Invalid cancellation generation"},
      {"generation of a 512-byte turn",
       [](Control& c) { c.generations[std::string(512, 't')] = 1; }, ""},
      {"generation of a turn with U+0085", [](Control& c) { c.generations["t\xc2\x85"] = 1; },
       "Invalid cancellation generation"},
      {"generation of a turn with é", [](Control& c) { c.generations["t\xc3\xa9"] = 1; }, ""},
      {"turn of a later epoch",
       [](Control& c) {
         // Epoch 3 lies beyond the record's capability generation of 2: a turn can't have been
         // registered in a generation not yet reached.
         c.turn_epochs["turn 2"] = control::Turn{3, false, {}};
       },
       "Invalid turn registration"},
      {"owner of pid 0",
       [](Control& c) {
         c.turn_epochs["turn 2"] =
             control::Turn{1, false, vok_design::core_source::TurnOwner{0, {}, false, {}}};
       },
       "Invalid turn registration"},
      {"leased owner without its file",
       [](Control& c) {
         // An owner that claims a lease must say which lease file it is. The reverse, an identity
         // without a lease, is accepted in the next case.
         c.turn_epochs["turn 2"] =
             control::Turn{1, false, vok_design::core_source::TurnOwner{7, {}, true, {}}};
       },
       "Invalid turn registration"},
      {"unleased owner with a file",
       [](Control& c) {
         c.turn_epochs["turn 2"] =
             control::Turn{1, false, vok_design::core_source::TurnOwner{7, {}, false, {{1, 1}}}};
       },
       ""},
      {"proposal under another key",
       [](Control& c) {
         // The proposal still calls itself "pr1", so key and contents disagree.
         c.proposals["pr2"] = c.proposals["pr1"];
         c.proposals.erase("pr1");
       },
       "Proposal state does not match this design"},
      {"patch digest of another draft",
       [](Control& c) { c.proposals["pr1"].proposal.draft.summary = "Changed"; },
       "Proposal state does not match this design"},
      {"turn not registered", [](Control& c) { c.turn_epochs.clear(); },
       "Invalid proposal generation"},
      {"entry of a later generation",
       [](Control& c) {
         // The turn is raised along with the entry, so the two still agree and the record's own
         // generation 2 is what they break. Turns are checked first, hence the registration
         // message.
         c.proposals["pr1"].capability_generation = 3;
         c.turn_epochs["turn 1"].epoch = 3;
       },
       "Invalid turn registration"},
      {"turn epoch other than the entry's", [](Control& c) { c.turn_epochs["turn 1"].epoch = 1; },
       "Invalid proposal generation"},
      {"pending in a disabled record", [](Control& c) { c.enabled = false; },
       "Invalid proposal lifecycle"},
      {"pending of a turn stopped since", [](Control& c) { c.generations["turn 1"] = 2; },
       "Invalid proposal lifecycle"},
      {"pending with a receipt",
       [](Control& c) { c.proposals["pr1"].receipt = vok_design::history::Receipt{}; },
       "Invalid proposal lifecycle"},
      {"accepted", accept, ""},
      {"accepted without receipt",
       [](Control& c) {
         // Must run before the next line, which takes away one part of an otherwise valid
         // acceptance.
         accept(c);
         c.proposals["pr1"].receipt.reset();
       },
       "Invalid proposal lifecycle"},
      {"accepted at another revision",
       [](Control& c) {
         accept(c);
         // State 5 against receipt 6 counts as a lifecycle fault, while a wrong command or actor,
         // below, is reported as a receipt that doesn't match.
         c.proposals["pr1"].receipt->revision = 6;
       },
       "Invalid proposal lifecycle"},
      {"accepted receipt of another command",
       [](Control& c) {
         accept(c);
         c.proposals["pr1"].receipt->command_id = "other";
       },
       "Accepted receipt does not match this design"},
      {"accepted receipt of another actor",
       [](Control& c) {
         accept(c);
         c.proposals["pr1"].receipt->actor = model::Actor{model::actors::Person{}};
       },
       "Accepted receipt does not match this design"},
      {"discarded with a receipt",
       [](Control& c) {
         // Accepting first leaves a receipt in place, and a discarded proposal may not have one.
         // Without it the same state is valid, as the last case shows.
         accept(c);
         c.proposals["pr1"].proposal.state = model::ProposalState{model::states::Discarded{}};
       },
       "Invalid proposal lifecycle"},
      {"discarded",
       [](Control& c) {
         c.proposals["pr1"].proposal.state = model::ProposalState{model::states::Discarded{}};
       },
       ""},
  };
  for (const auto& c : cases) {
    Control changed = record();
    c.change(changed);
    EXPECT_EQ(error_of(Control::from_bytes(text(changed), "p1")), c.expected) << c.what;
  }
  // One byte more than 64 MiB. The length is checked before parsing, or these spaces would be
  // reported as invalid JSON.
  EXPECT_EQ(error_of(Control::from_bytes(std::string(67'108'865, ' '), "p1")),
            "Proposal state exceeds limits");
  std::string extra = text(record());
  // Inserted just before the closing brace, so the text stays valid JSON and the unknown key is
  // its one fault.
  extra.insert(extra.size() - 1, R"(,"other":1)");
  EXPECT_EQ(error_of(Control::from_bytes(extra, "p1")),
            "Invalid proposal state: unknown field `other`, expected one of `project_id`, "
            "`enabled`, `terminal`, `capability_generation`, `generations`, `turn_epochs`, "
            "`proposals`");
  // Just the beginning is compared, which leaves the rest of the parser's message free to change.
  EXPECT_TRUE(error_of(Control::from_bytes(R"({"enabled":true,"enabled":true})", "p1"))
                  .starts_with("Invalid JSON: duplicate object key"));
}

TEST(DesignControlRecord, SizeChecks) {
  Control empty;
  empty.project_id = "p1";
  // Made of 1,024 + 19 and 11,000,000 for generations still free. That last part is gone once the
  // record holds 10,000 of them, as the sum further down shows.
  EXPECT_EQ(empty.revocation_reserve(), 11'001'043u);
  EXPECT_TRUE(empty.ensure_revocation_reserve());
  const std::uint64_t length = text(empty).size();
  // The limit itself is allowed: a record of exactly `length` bytes passes, and a limit one byte
  // lower refuses it.
  EXPECT_TRUE(empty.ensure_size(length));
  EXPECT_EQ(error_of(empty.ensure_size(length - 1)),
            "Cannot encode proposal state: Proposal state exceeds limits");

  Control full = empty;
  for (int i = 0; i < 10'000; ++i) full.generations["t" + std::to_string(i)] = 1;
  // The free-generation term is gone: 1,024 + 19 + 10,000 × 19.
  EXPECT_EQ(full.revocation_reserve(), 1024u + 19u + 190'000u);
  // Enabling the record and adding a live turn raise the reserve by two bytes in all. In JSON,
  // `false` is one character longer than `true`.
  full.enabled = true;
  full.turn_epochs["t1"] = control::Turn{0, true, {}};
  EXPECT_EQ(full.revocation_reserve(), 1024u + 19u + 190'000u + 1u + 1u);
  EXPECT_TRUE(Control::from_bytes(text(full), "p1"));
  // 10,000 generations were read without complaint just above, so this entry, the 10,001st, is
  // what crosses the limit.
  full.generations["one-more"] = 1;
  EXPECT_EQ(error_of(Control::from_bytes(text(full), "p1")),
            "Invalid proposal state identity or size");
}

// The check of a grown record answers as its two checks made in turn, at the grown limit's edge
// (the record padded through its project identity, which the size checks do not read).
TEST(DesignControlRecord, GrownSizeAnswersAsBothChecks) {
  // The unpadded length. Each `x` added to the project identity makes the text one byte longer, so
  // `size - base` of them bring it to exactly the wanted size.
  const std::uint64_t base = text(record()).size();
  for (const std::uint64_t size :
       {base, control::kMostGrownControlBytes - 1, control::kMostGrownControlBytes,
        control::kMostGrownControlBytes + 1}) {
    Control c = record();
    c.project_id += std::string(size - base, 'x');
    // Stops the test if the padding misses its target, since the checks at the edge would then
    // prove nothing.
    ASSERT_EQ(text(c).size(), size);
    const std::string both = [&] {
      // The order matters: when the size check fails, its message is the answer and the reserve is
      // not asked. The combined check must report the same one.
      if (auto ok = c.ensure_size(control::kMostGrownControlBytes); !ok)
        return ok.error().message();
      return error_of(c.ensure_revocation_reserve());
    }();
    EXPECT_EQ(error_of(c.ensure_grown_size()), both) << size;
    // Also pins the edge itself: the limit and one byte below it pass both checks, and one byte
    // above is refused.
    EXPECT_EQ(both.empty(), size <= control::kMostGrownControlBytes) << size;
  }
}

// Reading again answers as the reader does, for each project apart, refusals included, as the
// records read change and the first ones are forgotten.
TEST(DesignControlRecord, ReadAgainAnswersAsTheReader) {
  Control disabled = record();
  // The proposal is still pending, so this record is refused, as is the terminal one below, which
  // is still enabled. Both give refusals to repeat.
  disabled.enabled = false;
  Control accepted = record();
  accept(accepted);
  Control terminal = record();
  terminal.terminal = true;
  // The order is the test. The same bytes come twice in a row, then for another project, where
  // they must be refused; a refusal is repeated; and earlier records return after others were read
  // in between. An answer remembered by bytes alone would be wrong for "p2" and "other".
  const std::vector<std::pair<std::string, std::string>> reads = {
      {text(record()), "p1"}, {text(record()), "p1"},    {text(record()), "p2"},
      {text(disabled), "p1"}, {text(terminal), "p1"},    {text(terminal), "p1"},
      {text(accepted), "p1"}, {text(disabled), "p2"},    {"{}", "p1"},
      {text(record()), "p1"}, {text(accepted), "other"}, {text(accepted), "p1"},
  };
  for (std::size_t i = 0; i < reads.size(); ++i) {
    const auto& [bytes, project] = reads[i];
    const auto expected = Control::from_bytes(bytes, project);
    const auto again = Control::read_again(bytes, project);
    // Asserted, since the texts are compared next: if the messages agree and `expected` holds a
    // record, `again` holds one too and can be dereferenced.
    ASSERT_EQ(error_of(again), error_of(expected)) << i;
    if (expected) {
      EXPECT_EQ(text(*again), text(*expected)) << i;
    }
  }
}

}  // namespace design_control_record_test
