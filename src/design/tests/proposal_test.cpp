// Proposals, their states and actors, history requests, the patch digest and its sinks.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "design_fixture.hpp"
#include "vok_core/hash.hpp"
#include "vok_design/encoding/digest.hpp"
#include "vok_design/model/proposal.hpp"
#include "vok_design/model/unique_json.hpp"

namespace {

using namespace design_test;
namespace op = vok_design::model::operations;

// The base revision 3 is shared by several tests: Checks refuses a proposal accepted at 3, takes
// one accepted at 4 and expects 3 in the keep command, while Forms compares this draft's written
// text literally.
ProposalDraft draft() {
  return ProposalDraft{"doc-1", 3, {Operation{op::Rename{"R"}}}, "Rename the design"};
}

// Starting point for the cases below, so it must itself pass validate(). The turn id ends in the
// two UTF-8 bytes of an accented letter, which shows that text outside ASCII is accepted there and
// reaches the person acceptor unchanged.
Proposal proposal() {
  return Proposal{"prop-1",
                  draft(),
                  std::string(64, 'a'),
                  Actor{actors::Agent{"inv-1", "turn \xc3\xa9"}},
                  0,
                  ProposalState{states::Pending{}}};
}

// Success becomes the empty string, so one string comparison covers both outcomes of a case.
std::string proposal_verdict(const vok_design::Status& s) {
  return s ? std::string() : s.error().message();
}

TEST(DesignProposal, Checks) {
  struct Case {
    std::string what;
    // Works in place on a proposal that is valid until then, so a refusal can be put down to what
    // this function changed.
    std::function<void(Proposal&)> change;
    std::string message;
  };
  // Expected messages tell which group of checks refused the proposal, and an empty one means it
  // passed. The summary of 4,097 holds 4,095 letters and two blanks: trimmed, it would fit the
  // 4,096 accepted just before, so its refusal shows that the blanks count towards the length.
  const Case cases[] = {
      {"valid", [](Proposal&) {}, ""},
      {"document id 129", [](Proposal& p) { p.draft.document_id = std::string(129, 'd'); },
       "Invalid proposal"},
      {"no operations", [](Proposal& p) { p.draft.operations.clear(); }, "Invalid proposal"},
      {"1,001 operations",
       [](Proposal& p) { p.draft.operations.assign(1'001, Operation{op::Rename{"R"}}); },
       "Invalid proposal"},
      {"blank summary", [](Proposal& p) { p.draft.summary = " \t\n"; }, "Invalid proposal"},
      {"summary 4,096", [](Proposal& p) { p.draft.summary = std::string(4'096, 's'); }, ""},
      {"summary 4,097 with blanks",
       [](Proposal& p) { p.draft.summary = " " + std::string(4'095, 's') + " "; },
       "Invalid proposal"},
      {"draft before identity",
       [](Proposal& p) {
         // Draft and identity are both broken here. The expected message is the draft's, not
         // "Invalid proposal identity", which fixes the order of the two checks.
         p.draft.summary = "";
         p.proposal_id = "";
       },
       "Invalid proposal"},
      {"upper-case digest", [](Proposal& p) { p.patch_digest = std::string(64, 'F'); }, ""},
      {"digest of 63", [](Proposal& p) { p.patch_digest = std::string(63, 'a'); },
       "Invalid proposal identity"},
      {"person origin", [](Proposal& p) { p.origin = Actor{actors::Person{}}; },
       "Invalid proposal origin"},
      {"turn with a tab",
       [](Proposal& p) {
         p.origin = Actor{actors::Agent{"inv-1", "a\tb"}};
       },
       "Invalid proposal origin"},
      {"turn of 513 bytes",
       [](Proposal& p) {
         // The invocation id stays the valid one, so the refusal comes from the length of the turn
         // id alone.
         p.origin = Actor{actors::Agent{"inv-1", std::string(513, 't')}};
       },
       "Invalid proposal origin"},
      {"accepted at the base", [](Proposal& p) { p.state = ProposalState{states::Accepted{3}}; },
       "Invalid accepted revision"},
      {"accepted after the base", [](Proposal& p) { p.state = ProposalState{states::Accepted{4}}; },
       ""},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so that one case's change cannot leak into the next.
    Proposal p = proposal();
    c.change(p);
    EXPECT_EQ(proposal_verdict(p.validate()), c.message) << c.what;
  }
  // The keep command reuses the proposal's id as its command id and takes its base revision from
  // the draft.
  const Command keep = proposal().keep_command();
  EXPECT_EQ(keep.command_id, "prop-1");
  EXPECT_EQ(keep.base_revision, 3u);
}

TEST(DesignProposal, Forms) {
  namespace json = vok_core::json;
  // Gives the canonical text on success and a prefixed message on failure, so a refusal cannot be
  // mistaken for a state.
  const auto read_state = [](std::string_view text) {
    auto r = read_strict<ProposalState>(text);
    return r ? text_of(*r) : "error: " + r.error().message();
  };
  // Pending has no fields and drops the stray revision, whereas accepted, which has one, refuses a
  // member it does not know.
  EXPECT_EQ(read_state(R"({"kind":"pending","revision":3})"), R"({"kind":"pending"})");
  EXPECT_EQ(read_state(R"({"kind":"accepted"})"), "error: missing field `revision`");
  EXPECT_EQ(read_state(R"({"kind":"accepted","revision":7,"x":1})"),
            "error: unknown field `x`, expected `revision`");
  EXPECT_EQ(read_state(R"(["accepted",7])"), R"({"kind":"accepted","revision":7})");
  // The length counts what follows the tag: one element is left after "stale", and a state without
  // fields takes none.
  EXPECT_EQ(read_state(R"(["stale",1])"),
            "error: invalid length 1, expected 0 elements in sequence");
  EXPECT_EQ(read_state(R"({"kind":"Pending"})"),
            "error: unknown variant `Pending`, expected one of `pending`, `accepted`, "
            "`discarded`, `stale`, `cancelled`, `revoked`");
  EXPECT_EQ(text_of(Actor{actors::Agent{"i", "t"}}),
            R"({"kind":"agent","invocation_id":"i","turn_id":"t"})");
  EXPECT_EQ(
      text_of(HistoryCommand{"c7", "d1", "c6", 12, HistoryDirection::undo}),
      R"({"command_id":"c7","document_id":"d1","target_id":"c6","base_revision":12,"direction":"undo"})");
  // Two lenient forms at once: the fields as an array in their declared order, and the direction
  // as a one-member object whose value is null.
  auto redo = read_strict<HistoryCommand>(R"(["c7","d1","c6",12,{"redo":null}])");
  ASSERT_TRUE(redo.has_value()) << redo.error().message();
  EXPECT_EQ(redo->direction, HistoryDirection::redo);
  // The direction has no default, so four elements are too few.
  EXPECT_FALSE(read_strict<HistoryCommand>(R"(["c7","d1","c6",12])").has_value());
  EXPECT_EQ(
      text_of(draft()),
      R"({"document_id":"doc-1","base_revision":3,"operations":[{"kind":"rename","name":"R"}],)"
      R"("summary":"Rename the design"})");
  auto back = read_strict<ProposalDraft>(text_of(draft()));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, draft());
  EXPECT_FALSE(read_strict<ProposalDraft>(
                   R"({"document_id":"d","base_revision":1.5,"operations":[],"summary":"s"})")
                   .has_value());
}

TEST(DesignProposal, Digest) {
  const ProposalDraft empty{"d", 0, {}, "s"};
  // The hashed text is a two-element array of the tag and the value's canonical text. Changing
  // field order or spacing in the writer would change the digests.
  const std::string expected_text =
      R"(["p",{"document_id":"d","base_revision":0,"operations":[],"summary":"s"}])";
  EXPECT_EQ(vok_design::encoding::digest("p", empty).value_or("?"),
            vok_core::hash::sha256_hex(expected_text));
  // Same draft under another tag: the tag is part of what is hashed, so the digests differ.
  EXPECT_NE(vok_design::encoding::digest("q", empty).value_or("?"),
            vok_design::encoding::digest("p", empty).value_or("?"));
  // Just at and just past the 16 MiB bound.
  ProposalDraft big{"d", 0, {}, ""};
  // The frame is 73 - 1 = 72 bytes, quotes of the summary included. Each 'x' adds one byte, since
  // it needs no escape, so the summary below brings the text to the bound exactly.
  const std::size_t frame = expected_text.size() - 1;  // everything but the summary's "s"
  big.summary = std::string(vok_design::encoding::kMostHashed - frame, 'x');
  EXPECT_TRUE(vok_design::encoding::digest("p", big).has_value());
  big.summary.push_back('x');
  EXPECT_EQ(vok_design::encoding::digest("p", big).error().message(),
            "Cannot encode proposal: Proposal exceeds limits");
  // The limit is inclusive and covers the sum of the writes: 4 + 6 = 10 still fits, and one more
  // byte is refused.
  vok_design::encoding::SizeCounter ten(10);
  EXPECT_TRUE(ten.write("abcd").has_value());
  EXPECT_TRUE(ten.write("abcdef").has_value());
  EXPECT_EQ(ten.write("a").error().message(), "Proposal state exceeds limits");
  // A refused write is not counted: after four bytes fail against a limit of three, three bytes
  // still fit.
  vok_design::encoding::SizeCounter three(3);
  EXPECT_FALSE(three.write("abcd").has_value());
  EXPECT_TRUE(three.write("abc").has_value());
  // The person acceptor takes the origin's invocation and turn.
  auto acceptor = vok_design::encoding::person_acceptor(proposal());
  ASSERT_TRUE(acceptor.has_value());
  EXPECT_EQ(*acceptor, (Actor{actors::PersonAcceptedProposal{"prop-1", "inv-1", "turn \xc3\xa9",
                                                             std::string(64, 'a')}}));
  // A person origin carries no invocation or turn to copy, so no acceptor can be made from it.
  Proposal by_person = proposal();
  by_person.origin = Actor{actors::Person{}};
  EXPECT_EQ(vok_design::encoding::person_acceptor(by_person).error().message(),
            "Invalid proposal origin");
}

// The hashing sink digests what it was given, in that order, whatever the pieces: tiny ones,
// pieces that fill what it gathers exactly, cross it or are larger than it, and a digest taken
// between writes, after which the writing goes on.
TEST(DesignProposal, BoundedHashOfPieces) {
  std::string text;
  // Multiples of 7919 give "0,7919,15838,...", text without a short repeating pattern, so lost or
  // swapped pieces would show in the digest.
  for (int i = 0; text.size() < 40'000; ++i) text += std::to_string(i * 7919) + ",";
  const std::vector<std::vector<std::size_t>> cuts = {
      {1},       {3, 1, 2},       {4096},        {4095, 1, 4096},      {4097, 4095},
      {9000, 1}, {1, 8191, 8192}, {text.size()}, {2048, 2048, 2047, 2}};
  for (const auto& sizes : cuts) {
    // The limit is the exact length of the text, so the whole of it fits and the single byte
    // written at the end does not.
    vok_design::encoding::BoundedHash hash(text.size(), "too large");
    std::size_t at = 0;
    bool midway = false;
    // The sizes of a cut are used in turn, over and over, until the text runs out; the last piece
    // is shortened to what remains.
    for (std::size_t k = 0; at < text.size(); k = (k + 1) % sizes.size()) {
      const std::size_t n = std::min(sizes[k], text.size() - at);
      ASSERT_TRUE(hash.write(std::string_view(text).substr(at, n)).has_value());
      at += n;
      // Taken once per cut, at the first piece boundary past the middle. The cut that writes the
      // whole text in one piece never gets here, because it jumps straight to the end.
      if (!midway && at > text.size() / 2 && at < text.size()) {
        midway = true;
        EXPECT_EQ(hash.hex(), vok_core::hash::sha256_hex(std::string_view(text).substr(0, at)));
      }
    }
    EXPECT_EQ(hash.written(), text.size());
    EXPECT_EQ(hash.hex(), vok_core::hash::sha256_hex(text)) << sizes.front();
    EXPECT_EQ(hash.write("x").error().message(), "too large");
  }
}

}  // namespace
