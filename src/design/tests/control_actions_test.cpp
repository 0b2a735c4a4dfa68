// Control action receipts, recovery and abandon records: their written forms, a table of
// reading refusals, action equality, and the turn session's creation and matching.
#include <gtest/gtest.h>

#include <string>

#include "vok_core/json/codec.hpp"
#include "vok_design/model/unique_json.hpp"
#include "vok_design/project/control_actions.hpp"

namespace design_control_actions_test {

namespace project = vok_design::project;
namespace ca = vok_design::project::control_actions;
using project::ControlAction;
using project::ControlActionReceipt;
using project::ManualAbandonRecord;
using project::RecoveryRecord;
using vok_design::core_source::TurnOwner;

// Gives "" for a result that holds a value, so a table can state the expected refusal as plain
// text.
std::string error_of(const auto& r) {
  return r ? std::string() : r.error().message();
}
// Dereferences the result without a check, so it is meant for values that are known to encode.
std::string text(const auto& v) {
  return *vok_core::json::to_text(v);
}
// `T` can't be deduced from the text, so callers name it; that choice alone decides which fields
// and variants are accepted.
template <class T>
vok_design::Result<T> read(const std::string& t) {
  return vok_design::model::read_strict<T>(t);
}

// Stands in wherever a record needs a digest: 64 characters, all the same, so the expected texts
// are easy to build.
const std::string kA(64, 'a');

// Whole texts are compared, so a reordered member or a changed treatment of absent values fails
// here. Absent values are not written alike: `expected_generation` and `manual_command_digest` are
// left out, while the `owner` of a registered turn is written as null.
TEST(DesignControlActions, WrittenForms) {
  const ControlActionReceipt discard{"p1",
                                     "a1",
                                     ControlAction{ca::Discard{"pr1"}},
                                     std::nullopt,
                                     4,
                                     false,
                                     project::PendingDisposition{project::dispositions::None{}}};
  EXPECT_EQ(
      text(discard),
      R"({"project_id":"p1","action_id":"a1","action":{"kind":"discard","proposal_id":"pr1"},)"
      R"("generation":4,"terminal":false,"pending":{"kind":"none"}})");
  EXPECT_EQ(*read<ControlActionReceipt>(text(discard)), discard);
  auto with_null = text(discard);
  // The quotes in the search text make it match the whole key `generation`. The null goes in just
  // before it, and the result must equal the receipt read without the key: null and absent mean
  // the same.
  with_null.insert(with_null.find(R"("generation")"), R"("expected_generation":null,)");
  EXPECT_EQ(*read<ControlActionReceipt>(with_null), discard);
  EXPECT_EQ(text(ControlAction{ca::SetEnabled{false}}),
            R"({"kind":"set_enabled","enabled":false})");
  EXPECT_EQ(text(ControlAction{ca::RegisterTurn{"t1", std::nullopt}}),
            R"({"kind":"register_turn","turn_id":"t1","owner":null})");
  // The reverse of the case above: the writer puts `"owner":null`, but the reader also takes a
  // text with no owner key.
  EXPECT_EQ(*read<ControlAction>(R"({"kind":"register_turn","turn_id":"t1"})"),
            (ControlAction{ca::RegisterTurn{"t1", std::nullopt}}));
  EXPECT_EQ(text(RecoveryRecord{"d1", "t1", kA, kA, std::nullopt}),
            R"({"document_id":"d1","transaction_id":"t1","candidate_digest":")" + kA +
                R"(","old_digest":")" + kA + R"("})");
  EXPECT_EQ(text(ManualAbandonRecord{project::ManualAbandonKind::history_abandon, "d1", "t1", kA}),
            R"({"kind":"history_abandon","document_id":"d1","transaction_id":"t1",)"
            R"("command_digest":")" +
                kA + R"("})");
}

TEST(DesignControlActions, ReadingRefusals) {
  // Each pair holds a text and the complete message expected for it. Fields are judged against the
  // kind chosen: `enabled` belongs to `set_enabled`, so in a `stop` it is unknown, and the message
  // lists just the fields of `stop`.
  const std::pair<std::string, std::string> actions[] = {
      {R"({"kind":"stop","turn_id":"t","enabled":true})",
       "unknown field `enabled`, expected `turn_id`"},
      {R"({"kind":"Stop","turn_id":"t"})",
       "unknown variant `Stop`, expected one of `set_enabled`, `stop`, `register_turn`, "
       "`finish_turn`, `discard`"},
      {R"({"kind":"register_turn","turn_id":"t","x":1})",
       "unknown field `x`, expected `turn_id` or `owner`"},
      {R"({"kind":"set_enabled"})", "missing field `enabled`"},
      {R"({"enabled":true})", "missing field `kind`"},
      {R"({"kind":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"kind":"register_turn","turn_id":"t","owner":{"pid":1}})", "missing field `lease`"},
      // Read from objects only, as the receipts, recovery and abandon records below are.
      {R"(["stop","t"])", "invalid type: sequence, expected internally tagged enum ControlAction"},
      {R"([])", "invalid type: sequence, expected internally tagged enum ControlAction"},
  };
  for (const auto& [t, expected] : actions)
    EXPECT_EQ(error_of(read<ControlAction>(t)), expected) << t;

  // The two record types share `document_id` and `transaction_id`, so each is read as the other to
  // show that they can't be confused. The message names the first foreign key: `kind`, written
  // first, in one direction, and `candidate_digest`, after the two shared keys, in the other.
  const std::string abandon =
      text(ManualAbandonRecord{project::ManualAbandonKind::manual_abandon, "d1", "t1", kA});
  const std::string recovery = text(RecoveryRecord{"d1", "t1", kA, kA, kA});
  EXPECT_EQ(error_of(read<RecoveryRecord>(abandon)),
            "unknown field `kind`, expected one of `document_id`, `transaction_id`, "
            "`candidate_digest`, `old_digest`, `manual_command_digest`");
  EXPECT_EQ(error_of(read<ManualAbandonRecord>(recovery)),
            "unknown field `candidate_digest`, expected one of `kind`, `document_id`, "
            "`transaction_id`, `command_digest`");
  EXPECT_EQ(*read<RecoveryRecord>(recovery), (RecoveryRecord{"d1", "t1", kA, kA, kA}));
  const std::string digest = "\"" + kA + "\"";
  // The values are complete and in member order, so the array form itself is the one reason for
  // the refusal. The availability record, read by the same function elsewhere in these tests, does
  // accept an array.
  EXPECT_EQ(error_of(read<RecoveryRecord>("[\"d1\",\"t1\"," + digest + "," + digest + "]")),
            "invalid type: sequence, expected struct RecoveryRecord");
  EXPECT_EQ(
      error_of(read<ManualAbandonRecord>("[\"manual_abandon\",\"d1\",\"t1\"," + digest + "]")),
      "invalid type: sequence, expected struct ManualAbandonRecord");
  EXPECT_EQ(error_of(read<project::ManualAbandonKind>(R"("ManualAbandon")")),
            "unknown variant `ManualAbandon`, expected `manual_abandon` or `history_abandon`");
  EXPECT_EQ(error_of(read<project::ManualAbandonKind>("1")),
            "invalid type: integer `1`, expected string or map");
  // Besides the plain string, a variant without data may be written as an object with the
  // variant's name as key and null as value.
  EXPECT_TRUE(read<project::ManualAbandonKind>(R"({"manual_abandon":null})"));

  // The receipt is cut around the number of `generation`, so the cases below can splice in
  // numerals that a C++ integer could not hold or would change.
  const std::string head =
      R"({"project_id":"p","action_id":"a","action":{"kind":"stop","turn_id":"t"},"generation":)";
  const std::string tail = R"(,"terminal":true,"pending":{"kind":"revoked","reason":"r"}})";
  // The largest 64-bit unsigned value, 2^64 - 1, must be read as an integer; going through a
  // double would lose its last digits.
  EXPECT_TRUE(read<ControlActionReceipt>(head + "18446744073709551615" + tail));
  EXPECT_EQ(error_of(read<ControlActionReceipt>(
                R"(["p","a",{"kind":"stop","turn_id":"t"},null,1,true,{"kind":"none"}])")),
            "invalid type: sequence, expected struct ControlActionReceipt");
  // A negative integer has the right type but lies out of range, hence "invalid value"; the
  // fraction below is refused for its type.
  EXPECT_EQ(error_of(read<ControlActionReceipt>(head + "-1" + tail)),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(error_of(read<ControlActionReceipt>(head + "1.5" + tail)),
            "invalid type: floating point `1.5`, expected u64");
  // Most required fields are missing here as well. The unknown key is met while the members are
  // read, so it is reported ahead of them.
  EXPECT_EQ(error_of(read<ControlActionReceipt>(R"({"project_id":"p","other":1})")),
            "unknown field `other`, expected one of `project_id`, `action_id`, `action`, "
            "`expected_generation`, `generation`, `terminal`, `pending`");
}

// GCC 12 takes the inlined destructor of a variant holding a bool for a free of a non-heap
// object (a false -Wfree-nonheap-object) in this test's body.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
TEST(DesignControlActions, Equality) {
  // In order: process id, start, whether a lease is held, and the identity of the lease, as the
  // control record writes them under `pid`, `start`, `lease` and `lease_identity`.
  const TurnOwner owner{7, 1, true, {{1, 2}}};
  const ControlAction with_owner{ca::RegisterTurn{"t", owner}};
  const ControlAction without{ca::RegisterTurn{"t", std::nullopt}};
  // Both actions register the same turn, so the owner alone has to make them differ.
  EXPECT_FALSE(with_owner.eq(without));
  EXPECT_TRUE(with_owner.eq(with_owner));
  EXPECT_FALSE(ControlAction{ca::SetEnabled{true}}.eq(ControlAction{ca::SetEnabled{false}}));
  // The two kinds carry the same turn id, so a comparison of the contents without the kind would
  // wrongly call them equal.
  EXPECT_FALSE(ControlAction{ca::Stop{"t"}}.eq(ControlAction{ca::FinishTurn{"t"}}));
}
#pragma GCC diagnostic pop

// A session is made from a live turn with an owner and later asked whether a stored turn is still
// the same one. Project, nonce, generation and owner must agree; the status may have changed.
TEST(DesignControlActions, TurnSession) {
  namespace v2 = vok_design::control::v2;
  const TurnOwner owner{7, 1, true, {{1, 2}}};
  const v2::Turn live{"p1", "t1", "n1", 3, v2::TurnStatus::live, owner};
  auto session = project::TurnSession::create(live, nullptr);
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->matches("p1", live));
  // A turn that was stopped in the meantime still belongs to its session, so a match doesn't show
  // that the turn is live.
  v2::Turn stopped = live;
  stopped.status = v2::TurnStatus::stopped;
  EXPECT_TRUE(session->matches("p1", stopped));
  EXPECT_FALSE(session->matches("p2", live));
  v2::Turn changed = live;
  changed.nonce = "n2";
  EXPECT_FALSE(session->matches("p1", changed));
  // Starts from `live` again, so each comparison differs from the session in a single member and a
  // refusal can be put down to it.
  changed = live;
  changed.generation = 4;
  EXPECT_FALSE(session->matches("p1", changed));
  changed = live;
  changed.owner.reset();
  EXPECT_FALSE(session->matches("p1", changed));
  // This turn is both finished and without owner. The status is reported first; setting it to live
  // below brings out the missing owner.
  v2::Turn finished{"p1", "t1", "n1", 3, v2::TurnStatus::finished, std::nullopt};
  EXPECT_EQ(error_of(project::TurnSession::create(finished, nullptr)), "Turn is not live");
  finished.status = v2::TurnStatus::live;
  EXPECT_EQ(error_of(project::TurnSession::create(finished, nullptr)), "Turn owner is missing");
}

}  // namespace design_control_actions_test
