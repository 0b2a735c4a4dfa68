// The point authority and turn records: their stored forms and size bounds, every refusal,
// the generation's transitions up to its last value, and the table of turn statuses against
// each operation.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "vok_core/json/codec.hpp"
#include "vok_design/control/authority.hpp"

namespace design_authority_test {

using vok_design::control::v2::Authority;
using vok_design::control::v2::Turn;
using vok_design::control::v2::TurnStatus;
using vok_design::core_source::LeaseIdentity;
using vok_design::core_source::TurnOwner;

// The last value a generation can hold. Adding one would wrap to 0 and make the newest state look
// like the oldest, so the transitions need a special case here.
constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();

// Gives the error's message, or an empty string when the result holds a value, so that success can
// stand in the same table column as the refusals.
std::string error_of(const auto& r) {
  return r ? std::string() : r.error().message();
}

// A complete owner: a non-zero pid, a start value, a held lease and the lease's identity. The
// refusal cases take these away one at a time.
const TurnOwner kOwner{42, 7, true, LeaseIdentity{1, 2}};

// A valid enabled authority for "p1". The default generation of 3 leaves room on both sides: 2
// serves as an older generation and 4 as a newer one.
Authority enabled(std::uint64_t generation = 3) {
  return Authority{2, "p1", true, false, generation};
}

// Dereferences without a check, so it suits records that are known to encode.
std::string text(const auto& record) {
  return *vok_core::json::to_text(record);
}

TEST(DesignAuthority, StoredForms) {
  // A new authority starts disabled at generation 0. No turn can be registered until it is
  // enabled, which moves it to generation 1.
  EXPECT_EQ(text(Authority::initial("p1")),
            R"({"version":2,"project_id":"p1","enabled":false,"terminal":false,"generation":0})");
  // Registration copies the project and the generation from the authority and sets the status to
  // live. The caller supplies the turn id, the nonce and the owner.
  auto turn = *Turn::register_turn(enabled(), "turn 1", "n1", kOwner);
  EXPECT_EQ(text(turn),
            R"({"project_id":"p1","turn_id":"turn 1","nonce":"n1","generation":3,"status":"live",)"
            R"("owner":{"pid":42,"start":7,"lease":true,"lease_identity":[1,2]}})");
  // Reading needs the current authority and the expected turn id as well as the bytes, because a
  // stored turn is judged against both.
  EXPECT_EQ(*Turn::from_bytes(text(turn), enabled(), "turn 1"), turn);
  // This records a stop for a turn that was not registered. With no process to name, the nonce
  // stays empty and the owner null, while the generation still comes from the authority.
  auto missing = *Turn::stop_missing(enabled(), "turn 2");
  EXPECT_EQ(text(missing), R"({"project_id":"p1","turn_id":"turn 2","nonce":"","generation":3,)"
                           R"("status":"stopped_before_registration","owner":null})");
  // Without the owner key: as null.
  EXPECT_EQ(*Turn::from_bytes(R"({"project_id":"p1","turn_id":"turn 2","nonce":"","generation":3,)"
                              R"("status":"stopped_before_registration"})",
                              enabled(), "turn 2"),
            missing);
}

TEST(DesignAuthority, AuthorityRefusals) {
  const std::string good = text(enabled());
  // The spaces go in before the closing brace, where JSON allows them, and bring the record to
  // exactly 4096 bytes. One more makes 4097, so the size alone decides that case.
  std::string padded = good;
  padded.insert(padded.size() - 1, std::string(4096 - good.size(), ' '));
  // The version must be 2, the project must be the expected one, and enabled and terminal exclude
  // each other. Unknown and missing fields are refused by name. A repeated key is caught by the
  // JSON reader itself, before the record's fields are judged, so that message has another prefix.
  const std::pair<std::string, std::string> cases[] = {
      {good, ""},
      {padded, ""},  // 4,096 bytes
      {padded + " ", "Design authority exceeds limits"},
      {R"({"version":1,"project_id":"p1","enabled":true,"terminal":false,"generation":3})",
       "Invalid design authority"},
      {R"({"version":3,"project_id":"p1","enabled":true,"terminal":false,"generation":3})",
       "Invalid design authority"},
      {R"({"version":2,"project_id":"p2","enabled":true,"terminal":false,"generation":3})",
       "Invalid design authority"},
      {R"({"version":2,"project_id":"p1","enabled":true,"terminal":true,"generation":3})",
       "Invalid design authority"},
      {R"({"version":2,"project_id":"p1","enabled":true,"terminal":false,"generation":3,"x":0})",
       "Invalid design authority: unknown field `x`, expected one of `version`, `project_id`, "
       "`enabled`, `terminal`, `generation`"},
      {R"({"version":2,"project_id":"p1","enabled":true,"terminal":false})",
       "Invalid design authority: missing field `generation`"},
      {R"({"version":2,"version":2})", "Invalid JSON: duplicate object key at line 1 column 25"},
  };
  for (const auto& [bytes, expected] : cases)
    EXPECT_EQ(error_of(Authority::from_bytes(bytes, "p1")), expected) << bytes;
  EXPECT_EQ(error_of(Authority::from_bytes(good, "p 1")), "Invalid design authority");

  // An initial authority must be both disabled and at generation 0. The two refusals below break
  // one condition each: the first has generation 1, the second is enabled at 0.
  EXPECT_TRUE(Authority::validate_initial(text(Authority::initial("p1")), "p1"));
  Authority one = Authority::initial("p1");
  one.generation = 1;
  EXPECT_EQ(error_of(Authority::validate_initial(text(one), "p1")),
            "Invalid initial design authority");
  EXPECT_EQ(error_of(Authority::validate_initial(text(enabled(0)), "p1")),
            "Invalid initial design authority");
}

TEST(DesignAuthority, Generations) {
  // Disabled but not terminal, so it can still be enabled.
  const Authority off{2, "p1", false, false, 5};
  // Turning an authority on uses up a generation, here 5 to 6, so turns registered before the
  // change can be told from those after it.
  EXPECT_EQ(*off.enable(), (Authority{2, "p1", true, false, 6}));
  EXPECT_EQ(*enabled(6).enable(), enabled(6));  // already enabled: the same generation
  EXPECT_EQ(*enabled(6).disable(), (Authority{2, "p1", false, false, 7}));
  EXPECT_EQ(*off.disable(), (Authority{2, "p1", false, false, 6}));  // advances anyway

  // At the last generation there is no number left for a new enabled period, so enabling fails.
  // Disabling must still succeed: it keeps the generation and sets terminal instead of advancing.
  const Authority last_off{2, "p1", false, false, kLast};
  EXPECT_EQ(error_of(last_off.enable()), "Design Studio control is exhausted");
  EXPECT_EQ(*last_off.disable(), (Authority{2, "p1", false, true, kLast}));
  // Enabling what is already enabled needs no new generation, so it succeeds even at the last
  // value.
  EXPECT_EQ(*enabled(kLast).enable(), enabled(kLast));
  // Disabling an enabled authority at the last value ends in the same terminal state. From there
  // enabling is refused, and disabling again returns the state unchanged.
  const Authority terminal = *enabled(kLast).disable();
  EXPECT_EQ(terminal, (Authority{2, "p1", false, true, kLast}));
  EXPECT_EQ(error_of(terminal.enable()), "Design Studio control is exhausted");
  EXPECT_EQ(*terminal.disable(), terminal);
  // An authority that is both enabled and terminal is invalid. It is checked before the shortcut
  // for an already enabled authority, which would otherwise return it as it is.
  EXPECT_EQ(error_of(Authority({2, "p1", true, true, 1}).enable()), "Invalid design authority");
}

TEST(DesignAuthority, TurnRefusals) {
  // The valid turn that each case copies and then changes, at generation 3 like the authority it
  // is checked against.
  const Turn live = *Turn::register_turn(enabled(), "turn 1", "n1", kOwner);
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything and work on
    // the turn they are given.
    void (*change)(Turn&);
    const char* expected;
  };
  // A turn may be older than its authority but not newer: generation 2 passes against 3, and 4
  // does not. A live turn needs an owner with a non-zero pid, a lease and a lease identity. The
  // turn id may have 512 bytes but no control characters, and U+0085 counts as one while U+00A0
  // does not. Another project is reported with the authority's message.
  const Case cases[] = {
      {"later generation", [](Turn& t) { t.generation = 4; }, "Invalid turn authority"},
      {"earlier generation", [](Turn& t) { t.generation = 2; }, ""},
      {"other project", [](Turn& t) { t.project_id = "p2"; }, "Invalid design authority"},
      {"pid 0", [](Turn& t) { t.owner->pid = 0; }, "Invalid turn authority"},
      {"no lease", [](Turn& t) { t.owner->lease = false; }, "Invalid turn authority"},
      {"no lease file", [](Turn& t) { t.owner->lease_identity.reset(); }, "Invalid turn authority"},
      {"no owner", [](Turn& t) { t.owner.reset(); }, "Invalid turn authority"},
      {"bad nonce", [](Turn& t) { t.nonce = "n 1"; }, "Invalid turn authority"},
      {"missing with nonce",
       [](Turn& t) {
         // Only the owner is removed and the nonce "n1" stays. A turn stopped before registration
         // must have neither.
         t.status = TurnStatus::stopped_before_registration;
         t.owner.reset();
       },
       "Invalid turn authority"},
      {"missing with owner",
       [](Turn& t) {
         // The other half of the rule: the nonce is cleared but the owner stays, which is refused
         // as well.
         t.status = TurnStatus::stopped_before_registration;
         t.nonce.clear();
       },
       "Invalid turn authority"},
      {"turn id of 512", [](Turn& t) { t.turn_id = std::string(512, 't'); }, ""},
      {"turn id of 513", [](Turn& t) { t.turn_id = std::string(513, 't'); },
       "Invalid turn authority"},
      {"turn id with a tab", [](Turn& t) { t.turn_id = "a\tb"; }, "Invalid turn authority"},
      {"turn id with U+0085", [](Turn& t) { t.turn_id = "a\xc2\x85"; }, "Invalid turn authority"},
      {"turn id with U+00A0", [](Turn& t) { t.turn_id = "a\xc2\xa0"; }, ""},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so one change cannot carry over and hide the effect of
    // the next.
    Turn t = live;
    c.change(t);
    EXPECT_EQ(error_of(t.validate(enabled())), c.expected) << c.what;
  }
  // The record itself is valid. It is refused because it names "turn 1" where "turn 9" was asked
  // for.
  EXPECT_EQ(error_of(Turn::from_bytes(text(live), enabled(), "turn 9")), "Turn identity changed");
  std::string big = text(live);
  // Pads inside the object to 4097 bytes, one over the limit.
  big.insert(big.size() - 1, std::string(4097 - big.size(), ' '));
  EXPECT_EQ(error_of(Turn::from_bytes(big, enabled(), "turn 1")), "Turn authority exceeds limits");
  // Drops the closing brace and writes a new one over the last padding space. The record is
  // complete again and one byte shorter, exactly 4096, and is accepted.
  big.pop_back();
  big.back() = '}';
  EXPECT_TRUE(Turn::from_bytes(big, enabled(), "turn 1"));
  // Other fields are missing here too, but the unknown status is what gets reported.
  EXPECT_EQ(error_of(Turn::from_bytes(R"({"project_id":"p1","status":"gone"})", enabled(), "t")),
            "Invalid turn authority: unknown variant `gone`, expected one of `live`, `finished`, "
            "`stopped`, `interrupted`, `stopped_before_registration`");

  // An owner without a lease, a disabled authority and an unusable nonce all give the same
  // message, so a caller cannot tell from it which condition failed.
  EXPECT_EQ(error_of(Turn::register_turn(enabled(), "t", "n1", TurnOwner{42, {}, false, {}})),
            "Turn cannot be registered");
  EXPECT_EQ(error_of(Turn::register_turn(Authority::initial("p1"), "t", "n1", kOwner)),
            "Turn cannot be registered");
  EXPECT_EQ(error_of(Turn::register_turn(enabled(), "t", "", kOwner)), "Turn cannot be registered");
  // Even a turn that was not registered must have a valid turn id. The message differs from the
  // one for a refused registration.
  EXPECT_EQ(error_of(Turn::stop_missing(enabled(), "")), "Invalid turn identity");
}

// Each status against each operation, at the current generation of an enabled authority and
// at an older one.
TEST(DesignAuthority, TurnStatusTable) {
  using S = TurnStatus;
  // The stop has two expected results, because it depends on whether the turn's generation is
  // still the enabled one. The finish has one, since the authority's state does not change its
  // outcome.
  struct Row {
    S status;
    bool permit;
    S stop_current, stop_old, finish;
    bool interrupt;
  };
  // Only a live turn may start an invocation or be interrupted. A stop at the current generation
  // turns even a finished or interrupted turn into a stopped one, while a stop under an older
  // generation leaves the status alone. A finish changes live turns and no others.
  const Row rows[] = {
      {S::live, true, S::stopped, S::live, S::finished, true},
      {S::finished, false, S::stopped, S::finished, S::finished, false},
      {S::stopped, false, S::stopped, S::stopped, S::stopped, false},
      {S::interrupted, false, S::stopped, S::interrupted, S::interrupted, false},
      {S::stopped_before_registration, false, S::stopped_before_registration,
       S::stopped_before_registration, S::stopped_before_registration, false},
  };
  for (const auto& row : rows) {
    Turn t = *Turn::register_turn(enabled(), "turn 1", "n1", kOwner);
    // The status is set directly instead of being reached through the operations, so each row
    // tests one status without relying on the others.
    t.status = row.status;
    // Without this the record would break the rule that such a turn has no nonce and no owner, and
    // the operations would meet an invalid turn instead of the status under test.
    if (row.status == S::stopped_before_registration) {
      t.nonce.clear();
      t.owner.reset();
    }
    const auto permit = t.begin_invocation(enabled(), "turn 1", "inv-1");
    EXPECT_EQ(error_of(permit), row.permit ? "" : "Turn cannot start a design invocation");
    if (permit) {
      // The permit carries the turn's own generation and nonce, which tie the invocation to this
      // registration. No session is attached yet.
      EXPECT_EQ(permit->generation, 3u);
      EXPECT_EQ(permit->nonce, "n1");
      EXPECT_EQ(permit->session, nullptr);
    }
    // The operations return a new turn and leave this one unchanged. For a live turn this stop
    // gives stopped, yet the next line still starts from live.
    EXPECT_EQ(t.stop(enabled(), "turn 1")->status, row.stop_current);
    // The authority has moved on to generation 4, so the turn from 3 is an old one and the stop
    // keeps its status.
    EXPECT_EQ(t.stop(enabled(4), "turn 1")->status, row.stop_old);
    // The generation matches here, but the authority is disabled. That alone is enough to have the
    // turn treated like an old one.
    EXPECT_EQ(t.stop(Authority{2, "p1", false, false, 3}, "turn 1")->status, row.stop_old);
    EXPECT_EQ(t.finish(enabled(), "turn 1")->status, row.finish);
    // A turn can be finished after its authority was disabled and moved on to generation 9, so
    // work that ended late can still be recorded.
    EXPECT_EQ(t.finish(Authority{2, "p1", false, false, 9}, "turn 1")->status, row.finish);
    const auto interrupted = t.interrupt(enabled(), "turn 1");
    EXPECT_EQ(error_of(interrupted), row.interrupt ? "" : "Turn is not an interrupted live turn");
    if (interrupted) {
      EXPECT_EQ(interrupted->status, S::interrupted);
    }
    // A wrong turn id is an error whatever the status, even in the rows where the stop or the
    // finish would change nothing.
    EXPECT_EQ(error_of(t.stop(enabled(), "turn 2")), "Turn identity changed");
    EXPECT_EQ(error_of(t.finish(enabled(), "turn 2")), "Turn identity changed");
  }
  const Turn live = *Turn::register_turn(enabled(), "turn 1", "n1", kOwner);
  // The longest invocation id is 128 bytes. One byte more is refused with the same message as a
  // turn in the wrong state.
  EXPECT_TRUE(live.begin_invocation(enabled(), "turn 1", std::string(128, 'i')));
  EXPECT_EQ(error_of(live.begin_invocation(enabled(), "turn 1", std::string(129, 'i'))),
            "Turn cannot start a design invocation");
  // A live turn loses the right to start invocations once the authority has a newer generation,
  // although its own status still says live.
  EXPECT_EQ(error_of(live.begin_invocation(enabled(4), "turn 1", "i")),
            "Turn cannot start a design invocation");
  EXPECT_EQ(error_of(live.begin_invocation(enabled(), "turn 2", "i")),
            "Turn cannot start a design invocation");
  // Interrupting reports a wrong turn id as a turn it cannot interrupt, where stopping and
  // finishing say that the identity changed.
  EXPECT_EQ(error_of(live.interrupt(enabled(), "turn 2")), "Turn is not an interrupted live turn");
}

}  // namespace design_authority_test
