// The pending publication records: their written forms in both formats (the archive left out
// or written as null), reading back, and a table of refusals with the reader's texts.
#include <gtest/gtest.h>

#include <string>

#include "vok_core/json/codec.hpp"
#include "vok_design/model/unique_json.hpp"
#include "vok_design/project/pending.hpp"

namespace design_pending_test {

namespace project = vok_design::project;
namespace pa = vok_design::project::pending_actions;
using project::PendingAction;
using project::PendingActionV2;
using project::PendingDisposition;
using project::PendingPublication;
using project::PendingV2;

// Writes pending publication records and their parts as JSON, reads them back, and compares the
// reader's exact error texts. Two formats run side by side: PendingPublication with PendingAction,
// and PendingV2 with PendingActionV2. They share most keys but differ in one journal or control
// digest, in what a keep action carries, and in whether an empty archive is written. Broken inputs
// are made by cutting and joining valid texts, so the pieces depend on one another's exact
// spelling.
std::string error_of(const auto& r) {
  return r ? std::string() : r.error().message();
}
std::string text(const auto& v) {
  return *vok_core::json::to_text(v);
}
template <class T>
vok_design::Result<T> read(const std::string& t) {
  return vok_design::model::read_strict<T>(t);
}

// In a comparison, a digest under the wrong key shows up by its letter, except between the two
// fields that both hold kA.
const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');

PendingPublication legacy() {
  return PendingPublication{
      "d1", "t1", kA, kB, kC, kA, false, PendingAction{pa::Keep{"pr1", kC}}, std::nullopt};
}

// The values go by position, and the positions differ between the formats. The third digest, kC,
// is the candidate journal digest in the legacy record but the old journal digest here; the
// fourth, kA, is the candidate control digest there and the candidate journal digest here. All are
// strings, so the compiler would accept a mix-up.
PendingV2 point() {
  return PendingV2{
      "d1",        "pr1", kA,   kB,
      kC,          kA,    true, PendingActionV2{pa::KeepV2{"pr1", kC, "turn 1", "n1", 7, kA, kB}},
      std::nullopt};
}

TEST(DesignPending, WrittenForms) {
  const std::string l = text(legacy());
  // An empty archive leaves no key behind in this format, so the text ends with the action.
  EXPECT_EQ(l, R"({"document_id":"d1","transaction_id":"t1","old_file_digest":")" + kA +
                   R"(","new_file_digest":")" + kB + R"(","candidate_journal_digest":")" + kC +
                   R"(","candidate_control_digest":")" + kA +
                   R"(","revoked":false,"action":{"kind":"keep","proposal_id":"pr1",)"
                   R"("patch_digest":")" +
                   kC + R"("}})");
  EXPECT_EQ(*read<PendingPublication>(l), legacy());
  const std::string p = text(point());
  // Only the end is compared. This format writes the empty archive as null.
  EXPECT_TRUE(p.ends_with(R"("revoked":true,"action":{"kind":"keep","proposal_id":"pr1",)"
                          R"("patch_digest":")" +
                          kC +
                          R"(","turn_id":"turn 1","turn_nonce":"n1","capability_generation":7,)"
                          R"("proposal_record_digest":")" +
                          kA + R"(","turn_record_digest":")" + kB + R"("},"archive":null})"))
      << p;
  EXPECT_EQ(*read<PendingV2>(p), point());
  // Both formats read a missing archive key as none.
  std::string without = p;
  // The text must contain the archive key, since erase throws when find returns npos.
  without.erase(without.find(R"(,"archive":null)"), std::string(R"(,"archive":null)").size());
  EXPECT_EQ(*read<PendingV2>(without), point());

  // With archive state: written and read back in both.
  auto with = legacy();
  with.archive = vok_design::pending_archive::PendingArchive{
      kA, {1, kA, std::nullopt, std::nullopt, 0}, std::nullopt};
  EXPECT_EQ(*read<PendingPublication>(text(with)), with);

  // The tag "kind" stands in the same object as the values, and a disposition without values is
  // the tag alone.
  EXPECT_EQ(text(PendingDisposition{project::dispositions::None{}}), R"({"kind":"none"})");
  EXPECT_EQ(text(PendingDisposition{project::dispositions::Revoked{"Design Studio was disabled"}}),
            R"({"kind":"revoked","reason":"Design Studio was disabled"})");
  EXPECT_EQ(text(PendingAction{pa::Keep{"pr1", kC}}),
            R"({"kind":"keep","proposal_id":"pr1","patch_digest":")" + kC + R"("})");
}

TEST(DesignPending, ReadingActionsAndDispositions) {
  // Strictness depends on the variant: none and rebased ignore extra keys, while revoked refuses
  // them. The array forms are refused even when the tag and values are right.
  const std::pair<std::string, std::string> dispositions[] = {
      {R"({"kind":"none","reason":"x"})", ""},
      {R"({"kind":"rebased","extra":1})", ""},
      {R"({"kind":"revoked","reason":"r"})", ""},
      {R"({"kind":"revoked","reason":"r","x":1})", "unknown field `x`, expected `reason`"},
      {R"({"kind":"revoked"})", "missing field `reason`"},
      {R"({"reason":"r"})", "missing field `kind`"},
      {R"({"kind":"gone"})",
       "unknown variant `gone`, expected one of `none`, `rebased`, `revoked`"},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"("none")",
       "invalid type: string \"none\", expected internally tagged enum "
       "PendingDisposition"},
      {R"(["none"])", "invalid type: sequence, expected internally tagged enum PendingDisposition"},
      {R"(["revoked","r"])",
       "invalid type: sequence, expected internally tagged enum PendingDisposition"},
  };
  for (const auto& [t, expected] : dispositions)
    EXPECT_EQ(error_of(read<PendingDisposition>(t)), expected) << t;

  // A fragment without braces or kind, so that a row can put the tag before or after it.
  const std::string keep = R"("proposal_id":"pr1","patch_digest":")" + kC + R"(")";
  // Ends just after the colon of capability_generation. A row adds the number, and tail supplies
  // the remaining keys and the closing brace.
  const std::string keep2 = keep + R"(,"turn_id":"t","turn_nonce":"n","capability_generation":)";
  // The tag may come last, but its spelling is exact: "Keep" is not "keep".
  const std::pair<std::string, std::string> legacy_actions[] = {
      {"{\"kind\":\"keep\"," + keep + "}", ""},
      {"{" + keep + ",\"kind\":\"keep\"}", ""},
      {"{\"kind\":\"keep\"," + keep + ",\"x\":1}",
       "unknown field `x`, expected `proposal_id` or `patch_digest`"},
      {"{\"kind\":\"Keep\"," + keep + "}",
       "unknown variant `Keep`, expected one of `manual`, `history`, `keep`"},
      {"{" + keep + "}", "missing field `kind`"},
      {R"({"kind":"manual","x":1})", "unknown field `x`, expected `command`"},
      {R"({"kind":"manual"})", "missing field `command`"},
      // An action is an object: the array of its tag and values is no form of it.
      {"[\"keep\",\"pr1\",\"" + kC + "\"]",
       "invalid type: sequence, expected internally tagged enum PendingAction"},
      {"[]", "invalid type: sequence, expected internally tagged enum PendingAction"},
  };
  for (const auto& [t, expected] : legacy_actions)
    EXPECT_EQ(error_of(read<PendingAction>(t)), expected) << t;
  const std::string tail =
      R"(,"proposal_record_digest":")" + kA + R"(","turn_record_digest":")" + kB + R"("})";
  // The first number is the largest 64-bit unsigned value and is accepted. -1 is refused for its
  // value, and 1.0 for its type, although it is whole. The last row cuts the brace off tail to add
  // one more key.
  const std::pair<std::string, std::string> point_actions[] = {
      {"{\"kind\":\"keep\"," + keep2 + "18446744073709551615" + tail, ""},
      {"{\"kind\":\"keep\"," + keep2 + "-1" + tail, "invalid value: integer `-1`, expected u64"},
      {"{\"kind\":\"keep\"," + keep2 + "1.0" + tail,
       "invalid type: floating point `1.0`, expected u64"},
      {"{\"kind\":\"keep\"," + keep + "}", "missing field `turn_id`"},
      {R"(["manual",{"operations":[]}])",
       "invalid type: sequence, expected internally tagged enum PendingActionV2"},
      {"{\"kind\":\"keep\"," + keep2 + "1" + tail.substr(0, tail.size() - 1) + ",\"x\":1}",
       "unknown field `x`, expected one of `proposal_id`, `patch_digest`, `turn_id`, "
       "`turn_nonce`, `capability_generation`, `proposal_record_digest`, `turn_record_digest`"},
  };
  for (const auto& [t, expected] : point_actions)
    EXPECT_EQ(error_of(read<PendingActionV2>(t)), expected) << t;

  // Equal after reading, whatever order the keys stood in; written back in table order.
  const auto a = read<PendingAction>("{\"kind\":\"keep\"," + keep + "}");
  const auto b =
      read<PendingAction>(R"({"patch_digest":")" + kC + R"(","kind":"keep","proposal_id":"pr1"})");
  // The second text had its tag in the middle; the value read does not remember that, so both
  // compare equal.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(text(*b), "{\"kind\":\"keep\"," + keep + "}");
}

TEST(DesignPending, ReadingPendingRecords) {
  const std::string l = text(legacy());
  const std::string p = text(point());
  // Changes the first match in a copy and leaves the caller's text alone. The searched text must
  // be present, since replace throws when find returns npos.
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    return s.replace(s.find(from), from.size(), to);
  };
  // Each format refuses the digest key that belongs only to the other: old_journal_digest here,
  // and candidate_control_digest in the second table.
  const std::pair<std::string, std::string> legacy_cases[] = {
      {replace(l, "\"revoked\":false", "\"revoked\":\"false\""),
       "invalid type: string \"false\", expected a boolean"},
      {replace(l, "\"revoked\":false,", ""), "missing field `revoked`"},
      {replace(l, "\"revoked\":false", "\"revoked\":false,\"old_journal_digest\":\"x\""),
       "unknown field `old_journal_digest`, expected one of `document_id`, `transaction_id`, "
       "`old_file_digest`, `new_file_digest`, `candidate_journal_digest`, "
       "`candidate_control_digest`, `revoked`, `action`, `archive`"},
      {"7", "invalid type: integer `7`, expected struct PendingPublication"},
      {"[]", "invalid type: sequence, expected struct PendingPublication"},
  };
  for (const auto& [t, expected] : legacy_cases)
    EXPECT_EQ(error_of(read<PendingPublication>(t)), expected) << t;
  // old_journal_digest is required in this format, so removing it is an error, unlike a missing
  // archive.
  const std::pair<std::string, std::string> point_cases[] = {
      {replace(p, "\"revoked\":true", "\"revoked\":true,\"candidate_control_digest\":\"x\""),
       "unknown field `candidate_control_digest`, expected one of `document_id`, "
       "`transaction_id`, `old_file_digest`, `new_file_digest`, `old_journal_digest`, "
       "`candidate_journal_digest`, `revoked`, `action`, `archive`"},
      {replace(p, "\"old_journal_digest\":\"" + kC + "\",", ""),
       "missing field `old_journal_digest`"},
      {"null", "invalid type: null, expected struct PendingV2"},
      {"[\"d1\"]", "invalid type: sequence, expected struct PendingV2"},
  };
  for (const auto& [t, expected] : point_cases)
    EXPECT_EQ(error_of(read<PendingV2>(t)), expected) << t;
}

}  // namespace design_pending_test
