// Lane records, session events and snapshots in their JSON forms, and the in-memory ledger.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "fake_session_backend.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_model/session/ledger.hpp"
#include "vok_model/session/session_event.hpp"
#include "vok_model/session/session_snapshot.hpp"

namespace vok_model::session {
namespace {

namespace json = vok_core::json;

// The adjacent literals join into one line without blanks. Comparing against it pins the key
// names, their order, and that empty optional fields are written as null and not left out.
constexpr std::string_view kFreshRecord =
    R"({"model":"","account":"","account_revision":0,"vendor":null,"base_system":"",)"
    R"("base_tools":[],"system_digest":0,"tools_known":[],"tools_active":[],"seen":[],)"
    R"("context_tokens":0,"turns":0,"in_flight":false,"reopen":null,"last_used_ms":0,)"
    R"("calls":0,"opens":0,"rotations":0,"sent_tokens":0,"saved_tokens":0})";

using vok_test::text_of;

TEST(LaneRecord, FreshRecordWritesAllTwentyKeysInOrder) {
  EXPECT_EQ(text_of(LaneRecord{}), kFreshRecord);
}

// Gives every field a value other than its default, so a key that is lost or swapped on the way
// shows up in the text.
TEST(LaneRecord, FullRecordRoundTripsWithWholeDigests) {
  LaneRecord r;
  r.model = "claude:opus@high";
  r.account = "claude";
  r.account_revision = 7;
  r.vendor = "abc-123";
  r.base_system = "be brief";
  r.base_tools = {ToolDef{"read", "reads", json::Value::object()}};
  // The largest 64-bit value: a number of this size would lose digits if it passed through a
  // double, and the digest would no longer match.
  r.system_digest = std::numeric_limits<std::uint64_t>::max();
  r.tools_known = {"read", "write"};
  r.tools_active = {"read"};
  // Digests are written in decimal, so the hexadecimal value appears below as
  // 14695981039346656037. The order of the list is kept.
  r.seen = {0xcbf29ce484222325ull, 18446744073709551615ull, 1};
  // The largest value that fits this field; the reading test below shows that 4294967296 is
  // refused for a u32.
  r.context_tokens = 4294967295u;
  r.turns = 3;
  r.in_flight = true;
  r.reopen = OpenReason::AfterFailure;
  r.last_used_ms = 1700000000123;
  r.calls = 5;
  r.opens = 2;
  r.rotations = 1;
  r.sent_tokens = 900;
  r.saved_tokens = 100;
  const std::string text = text_of(r);
  EXPECT_EQ(text,
            R"({"model":"claude:opus@high","account":"claude","account_revision":7,)"
            R"("vendor":"abc-123","base_system":"be brief",)"
            R"("base_tools":[{"name":"read","description":"reads","parameters":{}}],)"
            R"("system_digest":18446744073709551615,"tools_known":["read","write"],)"
            R"("tools_active":["read"],"seen":[14695981039346656037,18446744073709551615,1],)"
            R"("context_tokens":4294967295,"turns":3,"in_flight":true,"reopen":"after_failure",)"
            R"("last_used_ms":1700000000123,"calls":5,"opens":2,"rotations":1,"sent_tokens":900,)"
            R"("saved_tokens":100})");
  const auto back = json::from_text<LaneRecord>(text);
  ASSERT_TRUE(back) << back.error().message();
  // Comparing the written text again covers all keys at once, with no need for an equality
  // operator on the record.
  EXPECT_EQ(text_of(*back), text);
  // The second route goes through a tree of JSON values instead of text, and the 64-bit digests
  // have to survive there as well.
  const auto from_value = json::from_value<LaneRecord>(VOK_MUST(json::to_value(r)));
  ASSERT_TRUE(from_value);
  EXPECT_EQ(text_of(*from_value), text);
}

TEST(LaneRecord, ReadsDefaultsAndRefusesBadForms) {
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: reads, every field but "model" at its default
  };
  // "model" must be present but may be empty; unknown keys are ignored, while a repeated key is an
  // error. A record can also be an array in field order with trailing elements left off, so ["m"]
  // reads and [] fails. In the last row the third element is account_revision, which takes a
  // number and not the string "0". Numbers out of range are refused, not cut down.
  const Case cases[] = {
      {R"({"model":"m"})", ""},
      {R"({"model":""})", ""},
      {R"({"reopen":null,"model":"m","extra":[1,2]})", ""},
      {R"(["m"])", ""},
      {R"({})", "missing field `model`"},
      {R"([])", "invalid length 0, expected struct LaneRecord with 20 elements"},
      {R"({"model":"m","model":"n"})", "duplicate field `model`"},
      {R"({"model":"m","reopen":"later"})",
       "unknown variant `later`, expected one of `first`, `context_full`, `turn_limit`, `idle`, "
       "`after_failure`, `cancelled`, `recovered`, `nothing_new`, `released`, `disabled`"},
      {R"({"model":"m","turns":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"model":"m","calls":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"model":"m","vendor":5})", "invalid type: integer `5`, expected a string"},
      {R"({"model":"m","seen":[1.5]})", "invalid type: floating point `1.5`, expected u64"},
      {"5", "invalid type: integer `5`, expected struct LaneRecord"},
      {R"(["m","","0",null,"",[],0,[],[],[],0,0,false,null,0,0,0,0,0,0,0])",
       "invalid type: string \"0\", expected u64"},
  };
  for (const auto& c : cases) {
    // Adds the input text to a failure message, since the checks below don't show which row they
    // belong to.
    SCOPED_TRACE(c.text);
    const auto r = json::from_text<LaneRecord>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_FALSE(r->vendor);
      EXPECT_FALSE(r->reopen);
      EXPECT_FALSE(r->in_flight);
      EXPECT_EQ(r->calls, 0u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(LaneRecord, OverlongArrayFails) {
  std::string arr = R"(["m")";
  for (int i = 0; i < 20; ++i) arr += ",0";
  arr += "]";
  EXPECT_FALSE(json::from_text<LaneRecord>(arr));
}

TEST(LaneRecord, ReopenReadsUnitVariantObject) {
  // A reason may also be written as an object whose one key is the name and whose value is null; a
  // second key makes it invalid.
  const auto r = json::from_text<LaneRecord>(R"({"model":"m","reopen":{"idle":null}})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->reopen, OpenReason::Idle);
  const auto bad = json::from_text<LaneRecord>(R"({"model":"m","reopen":{"idle":null,"x":null}})");
  EXPECT_FALSE(bad);
}

TEST(OpenReason, TextsInOrder) {
  const std::string_view texts[] = {"first",         "context_full", "turn_limit", "idle",
                                    "after_failure", "cancelled",    "recovered",  "nothing_new",
                                    "released",      "disabled"};
  // The index is cast to the enumerator, so the table has to follow the declaration order. A
  // reason inserted in the middle shifts the ones after it.
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    const auto reason = static_cast<OpenReason>(i);
    EXPECT_EQ(open_reason_text(reason), texts[i]);
    // The JSON form is the same text in quotes, so changing a name also changes what can be read
    // from stored records.
    EXPECT_EQ(text_of(reason), "\"" + std::string(texts[i]) + "\"");
  }
}

TEST(SessionEvent, WritesCommonKeysThenKindKeysFlat) {
  struct Case {
    SessionEvent event;
    std::string_view text;
  };
  // The keys of each kind stand beside the common ones, not in a nested object, and "kind"
  // separates the two groups. "reason" is one of the fixed open reasons in an opened event but
  // free text in a released one. A missing vendor is written as null.
  const Case cases[] = {
      {{"session/c1", "v1", 120, 5, session_event::Opened{OpenReason::ContextFull, 80}},
       R"({"lane":"session/c1","vendor":"v1","context_tokens":120,"at_ms":5,"kind":"opened",)"
       R"("reason":"context_full","sent_tokens":80})"},
      {{"agent/a", "v1", 130, 6, session_event::Resumed{10, 70}},
       R"({"lane":"agent/a","vendor":"v1","context_tokens":130,"at_ms":6,"kind":"resumed",)"
       R"("sent_tokens":10,"saved_tokens":70})"},
      {{"agent/a", std::nullopt, 0, 7, session_event::Failed{"boom"}},
       R"({"lane":"agent/a","vendor":null,"context_tokens":0,"at_ms":7,"kind":"failed",)"
       R"("error":"boom"})"},
      {{"agent/a", std::nullopt, 0, 8, session_event::Released{"idle"}},
       R"({"lane":"agent/a","vendor":null,"context_tokens":0,"at_ms":8,"kind":"released",)"
       R"("reason":"idle"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(c.event), c.text);
    // Reading the text and writing it again has to give the same bytes, which also shows that
    // "kind" selected the right alternative.
    const auto back = json::from_text<SessionEvent>(c.text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(text_of(*back), c.text);
  }
}

TEST(SessionEvent, Reading) {
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: reads
    // Has a default so that rows expecting an error can leave it out.
    std::string_view written = {};
  };
  // Keys may come in any order: in the first row "kind" and "reason" precede the common keys. Keys
  // belonging to the chosen kind are required, so resumed fails without "saved_tokens". A repeated
  // key is refused, and so is the array form, which a lane record does accept.
  const Case cases[] = {
      // "vendor" may be missing; keys of another kind are dropped.
      {R"({"kind":"released","reason":"first","lane":"l","context_tokens":1,"at_ms":2,)"
       R"("sent_tokens":9})",
       "",
       R"({"lane":"l","vendor":null,"context_tokens":1,"at_ms":2,"kind":"released",)"
       R"("reason":"first"})"},
      {R"({"lane":"l","context_tokens":1,"at_ms":2,"kind":"resumed","sent_tokens":3,)"
       R"("saved_tokens":0})",
       "",
       R"({"lane":"l","vendor":null,"context_tokens":1,"at_ms":2,"kind":"resumed",)"
       R"("sent_tokens":3,"saved_tokens":0})"},
      {R"({"lane":"l","context_tokens":1,"at_ms":2,"kind":"resumed","sent_tokens":3})",
       "missing field `saved_tokens`"},
      {R"({"lane":"l","context_tokens":1,"at_ms":2,"kind":"opened","reason":"because",)"
       R"("sent_tokens":3})",
       "unknown variant `because`, expected one of `first`, `context_full`, `turn_limit`, "
       "`idle`, `after_failure`, `cancelled`, `recovered`, `nothing_new`, `released`, "
       "`disabled`"},
      {R"({"lane":"l","context_tokens":1,"at_ms":2})", "missing field `kind`"},
      {R"({"lane":"l","context_tokens":1,"at_ms":2,"kind":"paused"})",
       "unknown variant `paused`, expected one of `opened`, `resumed`, `failed`, `released`"},
      {R"({"context_tokens":1,"at_ms":2,"kind":"failed","error":"x"})", "missing field `lane`"},
      {R"({"lane":"l","lane":"m","context_tokens":1,"at_ms":2,"kind":"failed","error":"x"})",
       "duplicate field `lane`"},
      {R"(["l",null,1,2,"failed","x"])", "invalid type: sequence, expected struct SessionEvent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = json::from_text<SessionEvent>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      // Compared with a separate text and not with the input, because writing restores the key
      // order, adds a null vendor and drops foreign keys.
      EXPECT_EQ(text_of(*r), c.written);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(SessionSnapshot, WritesFifteenKeysInOrder) {
  // Sets a few fields and leaves the rest alone, so the expected text also fixes the defaults:
  // counters at 0, vendor and last_event null.
  SessionSnapshot s;
  s.lane = "session/c1";
  s.model = "claude:opus";
  s.account = "claude";
  s.state = SessionState::Idle;
  s.max_context_tokens = 64000;
  EXPECT_EQ(text_of(s),
            R"({"lane":"session/c1","model":"claude:opus","account":"claude","vendor":null,)"
            R"("state":"idle","context_tokens":0,"max_context_tokens":64000,"turns":0,"calls":0,)"
            R"("opens":0,"rotations":0,"sent_tokens":0,"saved_tokens":0,"last_used_ms":0,)"
            R"("last_event":null})");
  // A state is written as a bare lower-case string, without an object around it.
  EXPECT_EQ(text_of(SessionState::Closed), R"("closed")");
  EXPECT_EQ(text_of(SessionState::Busy), R"("busy")");
}

TEST(MemoryLedger, StoresCopies) {
  MemoryLedger ledger;
  // A lane that was never saved loads as empty, which is how callers tell a new lane from a stored
  // one.
  EXPECT_FALSE(ledger.load("session/a"));
  ledger.remove("session/unknown");  // nothing to forget

  LaneRecord r;
  r.model = "codex:gpt";
  r.seen = {1, 2};
  ledger.save("session/a", r);
  r.seen.push_back(3);  // the caller's later changes are not the ledger's

  auto loaded = ledger.load("session/a");
  ASSERT_TRUE(loaded);
  // The 3 pushed after the save is missing, so save took a copy of the list and did not keep a
  // reference to the caller's.
  EXPECT_EQ(loaded->seen, (std::vector<std::uint64_t>{1, 2}));
  // The same holds the other way round: changing a loaded record has no effect on the ledger until
  // it is saved again, as the next load shows.
  loaded->model = "changed";
  EXPECT_EQ(ledger.load("session/a")->model, "codex:gpt");

  r.model = "claude:opus";
  // Saving under a lane that is already there replaces its record, and other lanes don't appear as
  // a side effect.
  ledger.save("session/a", r);
  EXPECT_EQ(ledger.load("session/a")->model, "claude:opus");
  EXPECT_FALSE(ledger.load("session/b"));

  ledger.remove("session/a");
  // After removal the lane reads as empty again, just as it did before the first save.
  EXPECT_FALSE(ledger.load("session/a"));
}

}  // namespace
}  // namespace vok_model::session
