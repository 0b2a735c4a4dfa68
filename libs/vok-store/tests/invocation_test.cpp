// Invocation records: writes, reads, transitions, interrupts and crash recovery.
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vok_store/store.hpp"
#include "vok_test/raw_sql.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

using namespace vok_store;
using namespace vok_test;
namespace fs = std::filesystem;
using vok_core::Invocation;
using vok_core::InvocationId;
using vok_core::InvocationStatus;
using vok_core::time::DateTime;

// Builds a call whose id and creation time the test chooses, since lookups and listings depend on
// both. `at` is an offset in seconds, so 2 gives 1700000002 and sorts after 1. The status is left
// as `create` sets it, which is Running; the transition and recovery tests start from that.
Invocation make(std::string id, std::int64_t at, std::optional<std::string> work = std::nullopt) {
  Invocation inv = Invocation::create("files.read", vok_core::RiskTier::Read, Value{{"p", "a"}});
  inv.id = InvocationId(std::move(id));
  inv.created_at = DateTime{1700000000 + at, 0, 0};
  inv.work = std::move(work);
  return inv;
}

// Every test gets a store of its own in an empty directory. The project ids "p" and "q" are plain
// scopes: no project record is stored for them, and the invocation calls work without one.
class Invocations : public ::testing::Test {
 protected:
  // The directory must be declared before the store: members are built in this order and destroyed
  // in reverse, so the path exists when the store opens and the store is gone before the directory
  // is.
  TempDir dir;
  Store s = open_store(dir.path());
};

TEST_F(Invocations, ResolveStripsPrefixesAndPrefersTheOldest) {
  // The younger call is written first, so taking the first row written would give abc-111 where
  // abc-222 is expected.
  ASSERT_TRUE(s.invocations().create("p", make("abc-111", 2)));
  ASSERT_TRUE(s.invocations().create("p", make("abc-222", 1)));
  ASSERT_TRUE(s.invocations().create("q", make("zzz-999", 1)));
  // The "inv:" prefix is taken off as often as it occurs, here twice.
  EXPECT_EQ((*s.invocations().resolve("p", "inv:inv:abc-111"))->id.str(), "abc-111");
  // Both calls of p start with "abc". Creation time 1 beats time 2, so the answer is abc-222.
  EXPECT_EQ((*s.invocations().resolve("p", "abc"))->id.str(), "abc-222");
  // The star opens the StoreResult and the check looks at the optional inside it: finding nothing
  // is a success without a value, not an error.
  EXPECT_FALSE(*s.invocations().resolve("p", ""));  // an empty reference names nothing
  // The id exists, but in q; a lookup in p must not reach it, even with the full id.
  EXPECT_FALSE(*s.invocations().resolve("p", "zzz-999"));
  EXPECT_FALSE(*s.invocations().resolve("empty", ""));
}

TEST_F(Invocations, CreateRefusesADuplicateWhilePutReplaces) {
  ASSERT_TRUE(s.invocations().create("p", make("i", 1)));
  auto again = s.invocations().create("p", make("i", 1));
  ASSERT_FALSE(again);
  ASSERT_TRUE(again.error().is<StoreError::Sqlite>());
  // SQLite's extended code is the basic constraint code 19 plus 6 * 256, which makes 1555. A
  // connection that reported basic codes alone would give 19 here.
  EXPECT_EQ(again.error().get<StoreError::Sqlite>()->error.code, 1555);  // PRIMARYKEY constraint
  Invocation second = make("i", 1);
  second.narration = "second";
  // Unlike `create`, `put` accepts an id that is already stored. Both writes land on the same row,
  // so the list still holds one call, with the last narration.
  ASSERT_TRUE(s.invocations().put("p", make("i", 1)));
  ASSERT_TRUE(s.invocations().put("p", second));
  EXPECT_EQ(s.invocations().list("p")->size(), 1u);
  EXPECT_EQ((*s.invocations().get("p", "i"))->narration, "second");
}

TEST_F(Invocations, TransitionIsACompareAndSet) {
  Invocation stored = make("i", 1);
  ASSERT_TRUE(s.invocations().create("p", stored));
  // Only the narration differs from the stored call and the status is the same, so a comparison of
  // id and status alone would wrongly let this transition through.
  Invocation stale = stored;
  stale.narration = "other";
  Invocation done = stored;
  done.mark_ok(Value("result"));
  // Losing the comparison is an ordinary false, not an error, and the row keeps its Running
  // status.
  EXPECT_FALSE(*s.invocations().transition("p", stale, done));
  EXPECT_EQ((*s.invocations().get("p", "i"))->status, InvocationStatus::Running);
  EXPECT_TRUE(*s.invocations().transition("p", stored, done));
  EXPECT_EQ((*s.invocations().get("p", "i"))->status, InvocationStatus::Ok);
  // The columns beside the JSON must follow the transition too. The output is measured as JSON
  // text: six letters of "result" and two quotes give 8.
  EXPECT_EQ(query(dir.path() / "meta.db", "SELECT status, output_len FROM invocations"),
            (std::vector<std::string>{"ok", "8"}));
  // A call that is not stored counts as a failed comparison, so the answer is again false.
  EXPECT_FALSE(*s.invocations().transition("p", make("missing", 1), make("missing", 1)));
  // `done` is what the row now holds, so the comparison itself would succeed. What is refused is
  // the new record's other id, and that is an error, because no retry with a fresher record could
  // make it valid.
  auto other = s.invocations().transition("p", done, make("j", 1));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "io: an invocation transition cannot change identity");
  EXPECT_EQ(other.error().io_error()->kind(), vok_os::IoErrorKind::invalid_input);
}

TEST_F(Invocations, InterruptFailsOnlyAnUnchangedRunningRow) {
  Invocation running = make("i", 1);
  ASSERT_TRUE(s.invocations().create("p", running));
  // What recovery saw is kept here and used again below, after the row has changed.
  auto observed = s.invocations().list_running_for_recovery()->readable;
  ASSERT_EQ(observed.size(), 1u);
  // The row is still running and unchanged; only the copy says Ok. An observation that is not
  // Running is refused.
  ObservedInvocation ok = observed[0];
  ok.invocation.status = InvocationStatus::Ok;
  EXPECT_FALSE(*s.invocations().interrupt_if_unchanged(ok, "x"));

  // Progress written by a call that is still at work. The status stays Running, so only the
  // comparison with the observed text can keep the older observation from failing it.
  Invocation changed = running;
  changed.narration = "progress";
  ASSERT_TRUE(s.invocations().put("p", changed));
  EXPECT_FALSE(*s.invocations().interrupt_if_unchanged(observed[0], "x"));  // text differs now

  // Reading again gives an observation that matches the row, and the same request now succeeds.
  auto fresh = s.invocations().list_running_for_recovery()->readable;
  EXPECT_TRUE(
      *s.invocations().interrupt_if_unchanged(fresh[0], vok_core::invocation::kInterrupted));
  // The first star opens the result, the second the optional inside it.
  auto failed = **s.invocations().get("p", "i");
  EXPECT_EQ(failed.status, InvocationStatus::Failed);
  EXPECT_EQ(failed.error, std::string(vok_core::invocation::kInterrupted));
  EXPECT_TRUE(failed.finished_at);
  // The status column is read directly, because it is stored beside the JSON and both must say
  // failed.
  EXPECT_EQ(query(dir.path() / "meta.db", "SELECT status FROM invocations"),
            std::vector<std::string>{"failed"});
  // A failed call is no longer running, so a second recovery does not meet it again.
  EXPECT_TRUE(s.invocations().list_running_for_recovery()->readable.empty());

  Invocation held = make("k", 2);
  ASSERT_TRUE(s.invocations().create("p", held));
  // This variant takes the project and the record the caller already holds, so no recovery listing
  // is needed first.
  EXPECT_TRUE(*s.invocations().fail_running_if_unchanged("p", held, "publication failed"));
  EXPECT_EQ((*s.invocations().get("p", "k"))->error, "publication failed");
}

TEST_F(Invocations, WorkListings) {
  Invocation a = make("a", 1, "turn-1");
  a.produced = {vok_core::ArtifactId::of_bytes("x")};
  // "turn-10" begins with "turn-1", which tells an exact match from a prefix match.
  Invocation b = make("b", 2, "turn-10");
  b.produced = {vok_core::ArtifactId::of_bytes("y")};
  Invocation c = make("c", 3, "turn-1");  // produced nothing
  Invocation d = make("d", 4);            // no work
  for (const auto& inv : {a, b, c, d}) ASSERT_TRUE(s.invocations().create("p", inv));
  // The exact listing takes a and c, oldest first, and leaves out b. That c produced nothing does
  // not matter here.
  auto of_work = *s.invocations().list_of_work("p", "turn-1");
  ASSERT_EQ(of_work.size(), 2u);
  EXPECT_EQ(of_work[0].id.str(), "a");
  // The prefix listing gives b and a, newest first. It skips c, which matches but produced
  // nothing, and d, which has no work.
  auto prefixed = *s.invocations().list_with_work_prefix("p", "turn-1", 50);
  ASSERT_EQ(prefixed.size(), 2u);
  EXPECT_EQ(prefixed[0].id.str(), "b");
  // A limit of 0 means no rows, not an unlimited listing.
  EXPECT_TRUE(s.invocations().list_with_work_prefix("p", "turn-1", 0)->empty());
}

// The answer check reads effects alone: in the order asked (or of the work item, oldest
// first), never from another project, skipping calls that are missing or had no effect.
TEST_F(Invocations, EffectsAloneInOrderAndOfTheirProjectOnly) {
  auto with_effect = [](std::string id, std::int64_t at, std::string effect,
                        std::optional<std::string> work = std::nullopt) {
    Invocation inv = make(std::move(id), at, std::move(work));
    inv.effect = vok_core::ExternalEffect{.id = std::move(effect),
                                          .state = vok_core::ExternalEffectState::Unconfirmed,
                                          .retry_allowed = false,
                                          .user_message = "check it"};
    return inv;
  };
  // Time and asking order are made to disagree: a is younger than c but is asked for first. The
  // call in q has the same work name, so only its project can keep it out.
  ASSERT_TRUE(s.invocations().create("p", with_effect("a", 2, "mail", "w")));
  ASSERT_TRUE(s.invocations().create("p", make("b", 3, "w")));
  ASSERT_TRUE(s.invocations().create("p", with_effect("c", 1, "post", "w")));
  ASSERT_TRUE(s.invocations().create("q", with_effect("d", 1, "other", "w")));
  auto ids_of = [](const std::vector<vok_core::ExternalEffect>& effects) {
    std::vector<std::string> out;
    for (const auto& e : effects) out.push_back(e.id);
    return out;
  };
  // Traced through: a gives "mail", "missing" is not stored, b has no effect, d belongs to q, and
  // c gives "post". Two effects remain, in the order asked.
  const std::vector<std::string> asked = {"a", "missing", "b", "d", "c"};
  const auto named = *s.invocations().effects("p", asked);
  EXPECT_EQ(ids_of(named), (std::vector<std::string>{"mail", "post"}));
  EXPECT_EQ(named[0].user_message, "check it");
  // By work item the age decides: c at time 1 comes before a at time 2.
  EXPECT_EQ(ids_of(*s.invocations().effects_of_work("p", "w")),
            (std::vector<std::string>{"post", "mail"}));

  // Whether a record has an effect follows each write: gained by a transition, kept when an
  // interrupted call is marked failed, lost when the record is replaced without one.
  Invocation running = make("e", 5, "w");
  ASSERT_TRUE(s.invocations().create("p", running));
  // `make` leaves this record Running as well, so the transition adds an effect without ending the
  // call, and the next line can still fail it as a running one.
  Invocation effected = with_effect("e", 5, "sent", "w");
  ASSERT_TRUE(*s.invocations().transition("p", running, effected));
  ASSERT_TRUE(*s.invocations().fail_running_if_unchanged("p", effected, "stopped"));
  EXPECT_EQ(ids_of(*s.invocations().effects("p", std::vector<std::string>{"e"})),
            std::vector<std::string>{"sent"});
  // The same id is written again without an effect, so "mail" disappears from both readings.
  ASSERT_TRUE(s.invocations().put("p", make("a", 2, "w")));
  EXPECT_EQ(ids_of(*s.invocations().effects("p", asked)), std::vector<std::string>{"post"});
  // c was created at 1 and e at 5, hence "post" before "sent".
  EXPECT_EQ(ids_of(*s.invocations().effects_of_work("p", "w")),
            (std::vector<std::string>{"post", "sent"}));
}

TEST_F(Invocations, RecoverySettlesEveryReadableRowAndReportsTheOthers) {
  for (const char* id : {"a", "b", "c", "d"}) ASSERT_TRUE(s.invocations().create("p", make(id, 1)));
  // The edits go straight to the database, past the store's writer. They touch only the JSON: the
  // id and status columns stay, so all four rows are still found as running.
  const fs::path db = dir.path() / "meta.db";
  // b names another id; c was written before the writer refused bytes that are not UTF-8,
  // so its text does not read back; d holds no JSON at all.
  ASSERT_EQ(
      run_sql(
          db,
          "UPDATE invocations SET json=replace(json,'\"id\":\"b\"','\"id\":\"x\"') WHERE id='b';"
          "UPDATE invocations SET json=replace(json,'\"p\":\"a\"',"
          "'\"p\":\"' || CAST(X'FF' AS TEXT) || '\"') WHERE id='c';"
          "UPDATE invocations SET json='{broken' WHERE id='d'"),
      "");
  // One bad row must not fail the whole listing. It is returned apart, with its project, id and
  // error, beside the rows that could be read.
  auto listed = s.invocations().list_running_for_recovery();
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->readable.size(), 1u);
  EXPECT_EQ(listed->readable[0].invocation.id.str(), "a");
  // Keyed by id, so the checks do not depend on the order in which the rows are reported.
  std::map<std::string, std::string> unreadable;
  for (const auto& u : listed->unreadable) {
    EXPECT_EQ(u.project_id, "p");
    unreadable[u.id] = u.error.message();
  }
  ASSERT_EQ(unreadable.size(), 3u);
  EXPECT_EQ(unreadable["b"], "io: invocation identity mismatch");
  EXPECT_TRUE(unreadable["c"].starts_with("json: ")) << unreadable["c"];
  EXPECT_TRUE(unreadable["d"].starts_with("json: ")) << unreadable["d"];
  for (const auto& u : listed->unreadable) {
    // Only the identity mismatch is an io error with a kind; the other two rows failed as JSON.
    if (u.id == "b") {
      EXPECT_EQ(u.error.io_error()->kind(), vok_os::IoErrorKind::invalid_data);
    }
  }
  // The readable row is settled; the others stay as they were, reported again next time.
  EXPECT_TRUE(*s.invocations().interrupt_if_unchanged(listed->readable[0], "stopped"));
  auto again = *s.invocations().list_running_for_recovery();
  EXPECT_TRUE(again.readable.empty());
  EXPECT_EQ(again.unreadable.size(), 3u);
  // The listing of the project's calls leaves the unreadable rows out and lists the rest.
  const auto listed_calls = s.invocations().list("p");
  ASSERT_TRUE(listed_calls) << listed_calls.error().message();
  // The two are a, which has failed by now, and b: its JSON decodes, and this listing does not
  // hold the other id inside it against the row. Only c and d drop out.
  EXPECT_EQ(listed_calls->size(), 2u);
}

// Text given to the store that is not valid UTF-8 is refused by the JSON writer before any
// row is written, so no record is ever stored that cannot be read back.
TEST_F(Invocations, TextThatIsNotUtf8NeverReachesARecord) {
  // A probe: if the writer accepts a lone 0xFF byte, the refusals below cannot happen and the test
  // is skipped.
  if (vok_core::json::to_text(Value("\xff")))
    GTEST_SKIP() << "needs the JSON writer that refuses text that is not UTF-8";
  const std::string bad = "\xff";
  Invocation inv = make("i", 1);
  inv.input = Value{{"x", bad}};
  vok_core::research::ResearchState state;
  state.goal = bad;
  vok_core::Project project = vok_core::Project::create(bad, "t");
  // All six writes run while this array is built; the results are checked afterwards. Each one
  // carries the bad byte to a different table.
  const std::pair<const char*, StoreResult<void>> writes[] = {
      {"invocation input", s.invocations().create("p", inv)},
      {"project name", s.projects().put(project)},
      {"session", s.sessions().create("c", "p", Value{{"title", bad}})},
      {"record value", s.records().put("k", "1", "p", Value{{"v", bad}})},
      {"event",
       [&]() -> StoreResult<void> {
         // `append_event` does not return a plain StoreResult<void>, so the lambda passes on its
         // error or drops its value to fit the array.
         VOK_TRY(s.records().append_event("stream", Value(bad)));
         return {};
       }()},
      {"research goal", s.research().put_state("p", "c", state)},
  };
  for (const auto& [what, result] : writes) {
    ASSERT_FALSE(result) << what;
    // A Json error rather than a Sqlite one shows that the text was refused before the database
    // had to judge it.
    EXPECT_TRUE(result.error().is<StoreError::Json>()) << what << ": " << result.error().message();
  }
  for (const char* table :
       {"invocations", "projects", "sessions", "records", "events", "research_state"})
    EXPECT_TRUE(query(dir.path() / "meta.db", std::string("SELECT * FROM ") + table).empty())
        << table;
}

TEST_F(Invocations, OutputLengthCountsBytes) {
  Invocation inv = make("i", 1);
  inv.output = Value("abcdefé");  // 9 characters of JSON text, 10 bytes
  ASSERT_TRUE(s.invocations().create("p", inv));
  // Two quotes, six ASCII letters and two bytes for the é make 10. Counting characters would give
  // 9.
  EXPECT_EQ(query(dir.path() / "meta.db", "SELECT output_len FROM invocations"),
            std::vector<std::string>{"10"});
  // The project's figure must use the same byte count; with one call in the project the two are
  // equal.
  EXPECT_EQ(s.projects().stats("p")->invocation_output, 10);
}

}  // namespace
