// Guarded record writes, immutable records, record watches and bounded reads of scoped
// records.
#include "vok_store/guarded/guarded_write.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "guarded_fixtures.hpp"
#include "store_access.hpp"
#include "vok_core/json/writer.hpp"
#include "vok_store/guarded/scoped_reads.hpp"
#include "vok_store/scrub.hpp"
#include "vok_store/store.hpp"
#include "vok_test/raw_sql.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

using vok_store::DerivedRecord;
using vok_store::ImmutableEpochCondition;
using vok_store::ImmutableRecord;
using vok_store::RecordCheck;
using vok_store::RecordGuard;
using vok_store::RecordRemoval;
using vok_store::RecordUpdate;
using vok_store::Store;
using vok_store::StoreError;
using vok_store::WatchCondition;
using vok_store::WriteLimits;
using Value = vok_core::json::Value;
using Kinds = std::vector<std::string>;

constexpr std::uint64_t kBig = 1 << 20;
WriteLimits big() {
  return {kBig, kBig};
}

class GuardedTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  void reopen() {
    store.reset();
    auto opened = Store::open(dir / "store");
    ASSERT_TRUE(opened) << opened.error().message();
    store.emplace(std::move(*opened));
  }
  std::optional<Value> get(const std::string& kind, const std::string& id) {
    auto r = store->records().get(kind, id);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::nullopt;
  }
  void create(const std::string& kind, const std::string& id, const std::string& scope,
              const Value& v) {
    auto r =
        store->guarded().write({.updates = {{kind, id, scope, v, std::nullopt}}, .limits = big()});
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(*r);
  }
  std::filesystem::path db_path() const { return dir / "store" / "meta.db"; }

  vok_test::TempDir dir;
  std::optional<Store> store;
};

using vok_store::fixtures::error_text;
using vok_store::fixtures::kConflict;
using vok_store::fixtures::kTooLarge;

// ---- guarded writes ----

TEST_F(GuardedTest, UpdatesCompareTheExactStoredTextAndScope) {
  const Value v1 = Value::parse(R"({"n":1,"s":"a"})");
  const Value v2 = Value::parse(R"({"n":2})");
  create("doc", "d1", "s1", v1);
  struct Case {
    const char* name;
    RecordUpdate update;
    bool applied;
  };
  const Case cases[] = {
      {"create over an existing record", {"doc", "d1", "s1", v2, std::nullopt}, false},
      {"create where it exists in another scope", {"doc", "d1", "s2", v2, std::nullopt}, false},
      {"expected equal but another scope", {"doc", "d1", "s2", v2, v1}, false},
      {"expected differs", {"doc", "d1", "s1", v2, Value::parse(R"({"n":1,"s":"b"})")}, false},
      {"expected with other member order",
       {"doc", "d1", "s1", v2, Value::parse(R"({"s":"a","n":1})")},
       false},
      {"expected of a missing record", {"doc", "d9", "s1", v2, v1}, false},
      {"expected equal", {"doc", "d1", "s1", v2, v1}, true},
  };
  for (const Case& c : cases) {
    auto r = store->guarded().write({.updates = {c.update}, .limits = big()});
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, c.applied) << c.name;
  }
  EXPECT_EQ(get("doc", "d1"), v2);
}

TEST_F(GuardedTest, ARepeatedRecordInOneBatchIsAnErrorNotARetry) {
  const Value v = Value::parse("1");
  struct Case {
    const char* name;
    std::vector<RecordUpdate> updates;
    std::vector<RecordCheck> checks;
    std::vector<DerivedRecord> derived;
  };
  const Case cases[] = {
      {"two updates", {{"k", "a", "s", v, {}}, {"k", "a", "s", v, {}}}, {}, {}},
      {"check and update", {{"k", "a", "s", v, {}}}, {{"k", "a", "s", {}}}, {}},
      {"update and derived", {{"k", "a", "s", v, {}}}, {}, {{"k", "a", "s", v}}},
      {"two checks", {{"k", "b", "s", v, {}}}, {{"k", "a", "s", {}}, {"k", "a", "t", {}}}, {}},
  };
  for (const Case& c : cases) {
    auto r = store->guarded().write(
        {.updates = c.updates, .checks = c.checks, .derived = c.derived, .limits = big()});
    ASSERT_FALSE(r) << c.name;
    ASSERT_NE(r.error().io_error(), nullptr) << c.name;
    EXPECT_EQ(r.error().io_error()->kind(), vok_os::IoErrorKind::invalid_input) << c.name;
    EXPECT_EQ(r.error().message(), "io: a record appears twice in one guarded write") << c.name;
  }
  EXPECT_FALSE(get("k", "a"));
  EXPECT_FALSE(get("k", "b"));
  // The same id under another kind is another record.
  auto r = store->guarded().write(
      {.updates = {{"k", "a", "s", v, {}}, {"j", "a", "s", v, {}}}, .limits = big()});
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
}

TEST_F(GuardedTest, ItemLimits) {
  std::vector<RecordUpdate> updates;
  for (int i = 0; i < 1025; ++i) updates.push_back({"k", std::to_string(i), "s", Value(i), {}});
  EXPECT_EQ(error_text(store->guarded().write({.updates = updates, .limits = big()})), kTooLarge);
  updates.pop_back();
  auto r = store->guarded().write({.updates = updates, .limits = big()});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);

  const std::vector<RecordUpdate> one = {{"k", "x", "s", Value(1), {}}};
  EXPECT_EQ(error_text(store->guarded().write({.updates = one, .limits = {kBig, kBig, 16385}})),
            kTooLarge);
  EXPECT_EQ(
      error_text(store->guarded().write(
          {.updates = one, .derived = {{"k", "y", "s", Value(1)}}, .limits = {kBig, kBig, 1}})),
      kTooLarge);
  EXPECT_EQ(
      error_text(store->guarded().write({.derived = {{"k", "y", "s", Value(1)}}, .limits = big()})),
      kTooLarge);
}

TEST_F(GuardedTest, DerivedRecordsFollowAndNeverTakeOverAnotherScope) {
  create("view", "other", "s2", Value::parse(R"("theirs")"));
  create("view", "mine", "s1", Value::parse(R"("old")"));
  auto r = store->guarded().write({.updates = {{"doc", "d", "s1", Value(1), {}}},
                                   .derived = {{"view", "other", "s1", Value("new")},
                                               {"view", "mine", "s1", Value("new")},
                                               {"view", "fresh", "s1", Value("new")}},
                                   .limits = big()});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(get("view", "other"), Value("theirs"));
  EXPECT_EQ(get("view", "mine"), Value("new"));
  EXPECT_EQ(get("view", "fresh"), Value("new"));
  EXPECT_EQ(get("doc", "d"), Value(1));
}

// A removal takes away the record only while it holds exactly what the removal names, and
// only with the rest of its batch; a watched kind's clock moves with it.
TEST_F(GuardedTest, RemovalsNameTheRecordTheyTakeAway) {
  const Value v1 = Value::parse(R"({"n":1})");
  const Value v2 = Value::parse(R"({"n":2})");
  struct Case {
    const char* name;
    RecordRemoval removal;
    std::vector<RecordUpdate> updates;
    bool applied;
  };
  const Case cases[] = {
      {"another value", {"doc", "d1", "s1", v2}, {}, false},
      {"another scope", {"doc", "d1", "s2", v1}, {}, false},
      {"a missing record", {"doc", "d9", "s1", v1}, {}, false},
      {"with an update that does not hold",
       {"doc", "d1", "s1", v1},
       {{"doc", "d2", "s1", v2, v2}},
       false},
      {"the value it holds", {"doc", "d1", "s1", v1}, {{"doc", "d2", "s1", v2, v1}}, true},
  };
  ASSERT_TRUE(store->guarded().register_watch("s1", {"doc"}));
  create("doc", "d1", "s1", v1);
  create("doc", "d2", "s1", v1);
  for (const Case& c : cases) {
    const auto clock = *store->guarded().watched_epoch("s1", {"doc"});
    auto r =
        store->guarded().write({.updates = c.updates, .removals = {c.removal}, .limits = big()});
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, c.applied) << c.name;
    EXPECT_EQ(get("doc", "d1").has_value(), !c.applied) << c.name;
    EXPECT_EQ(get("doc", "d2"), c.applied ? v2 : v1) << c.name;
    EXPECT_EQ(*store->guarded().watched_epoch("s1", {"doc"}) > clock, c.applied) << c.name;
  }
  // A removal of a record the batch also writes is the caller's mistake; removals count as
  // items.
  create("doc", "d3", "s1", v1);
  auto twice = store->guarded().write({.updates = {{"doc", "d3", "s1", v2, v1}},
                                       .removals = {{"doc", "d3", "s1", v1}},
                                       .limits = big()});
  EXPECT_EQ(error_text(twice), "io: a record appears twice in one guarded write");
  EXPECT_EQ(error_text(store->guarded().write({.updates = {{"doc", "d4", "s1", v1, {}}},
                                               .removals = {{"doc", "d3", "s1", v1}},
                                               .limits = {kBig, kBig, 1}})),
            kTooLarge);
  EXPECT_EQ(get("doc", "d3"), v1);
}

// The statements a connection runs, as written.
int note_statement(unsigned, void* seen, void* statement, void*) {
  if (char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement))) {
    static_cast<std::vector<std::string>*>(seen)->push_back(sql);
    sqlite3_free(sql);
  }
  return 0;
}

// The guarded handle's connection keeps its temporary storage (the statement journals of its
// large writes) in memory and reads the database through its map, as the primary's does.
TEST_F(GuardedTest, TheGuardedConnectionKeepsTemporaryStorageInMemoryAndReadsThroughTheMap) {
  auto guarded = Store::open_guarded(dir / "store");
  ASSERT_TRUE(guarded) << guarded.error().message();
  const auto setting = [](const Store& s, const char* pragma) {
    sqlite3* handle = vok_store::StoreAccess::connection(s).lock().db().handle();
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(handle, pragma, -1, &st, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
    const std::int64_t value = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return value;
  };
  const struct {
    const char* pragma;
    std::int64_t value;
  } cases[] = {{"PRAGMA temp_store", 2}, {"PRAGMA mmap_size", 268'435'456}};
  for (const auto& c : cases) {
    EXPECT_EQ(setting(*store, c.pragma), c.value) << c.pragma;
    EXPECT_EQ(setting(*guarded, c.pragma), c.value) << c.pragma;
  }
}

// A removal whose bytes the batch writes to another record (a publication's pending copy
// removed as the record it stood for is written) frees its pages without zeroing them; any
// other removal is left to the connection's secure deletion, whose setting is as it was after.
TEST_F(GuardedTest, ARemovalOfBytesTheBatchWritesElsewhereIsNotZeroed) {
  const Value copy(std::string(100'000, 'c'));
  const Value other(std::string(100'000, 'o'));
  create("doc", "pending", "s1", copy);
  create("doc", "lone", "s1", other);
  sqlite3* handle = vok_store::StoreAccess::connection(*store).lock().db().handle();
  const auto secure_delete = [&] {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(handle, "PRAGMA secure_delete", -1, &st, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
    const int setting = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    return setting;
  };
  ASSERT_TRUE(sqlite3_exec(handle, "PRAGMA secure_delete=ON", nullptr, nullptr, nullptr) ==
              SQLITE_OK);
  struct Case {
    const char* name;
    std::vector<RecordUpdate> updates;
    RecordRemoval removal;
    bool zeroed;
  };
  const Case cases[] = {
      {"the copy",
       {{"doc", "journal", "s1", copy, std::nullopt}},
       {"doc", "pending", "s1", copy},
       false},
      {"other bytes",
       {{"doc", "next", "s1", copy, std::nullopt}},
       {"doc", "lone", "s1", other},
       true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> seen;
    sqlite3_trace_v2(handle, SQLITE_TRACE_STMT, note_statement, &seen);
    auto r =
        store->guarded().write({.updates = c.updates, .removals = {c.removal}, .limits = big()});
    sqlite3_trace_v2(handle, 0, nullptr, nullptr);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_TRUE(*r) << c.name;
    EXPECT_FALSE(get("doc", c.removal.id).has_value()) << c.name;
    EXPECT_EQ(get("doc", c.updates[0].id), copy) << c.name;
    const bool fast =
        std::find(seen.begin(), seen.end(), "PRAGMA secure_delete=FAST") != seen.end();
    EXPECT_EQ(fast, !c.zeroed) << c.name;
    EXPECT_EQ(secure_delete(), 1) << c.name;
  }
}

// The statements a connection runs, as prepared (their parameters unfilled).
int note_sql(unsigned, void* seen, void* statement, void*) {
  if (const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement)))
    static_cast<std::vector<std::string>*>(seen)->push_back(sql);
  return 0;
}

// A record that must hold an expected text is compared by scope, then by the stored text's
// size against the value limit, then by its byte length, and only then by the text itself,
// so a stored text of another length is told apart without comparing its bytes.
TEST_F(GuardedTest, TheComparisonTestsScopeSizeAndLengthBeforeTheText) {
  const Value stored(std::string(50'000, 'a'));
  create("doc", "d1", "s1", stored);
  sqlite3* handle = vok_store::StoreAccess::connection(*store).lock().db().handle();
  const std::string comparison =
      "SELECT CASE WHEN scope != ?3 THEN 0 WHEN octet_length(json) > ?4 THEN -1 WHEN "
      "octet_length(json) != ?5 THEN 0 WHEN json = ?6 THEN 1 ELSE 0 END FROM records WHERE "
      "kind=?1 AND id=?2";
  struct Case {
    const char* name;
    Value expected;
    bool applied;
  };
  const Case cases[] = {
      {"another length", Value(std::string(49'999, 'a')), false},
      {"the same length, other text", Value(std::string(49'999, 'a') + "b"), false},
      {"the stored text", stored, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> seen;
    sqlite3_trace_v2(handle, SQLITE_TRACE_STMT, note_sql, &seen);
    auto r = store->guarded().write(
        {.updates = {{"doc", "d1", "s1", Value(std::string("next")), c.expected}},
         .limits = big()});
    sqlite3_trace_v2(handle, 0, nullptr, nullptr);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, c.applied) << c.name;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), comparison), 1) << c.name;
  }
  EXPECT_EQ(get("doc", "d1"), Value(std::string("next")));
}

TEST_F(GuardedTest, EncodedBytesAreKeptAsGiven) {
  // Base64 text in which a key shape happens to appear ("AKIA" and 16 capitals or digits).
  const Value encoded("QUJD+AKIAABCDEFGHIJKLMNOP/QUJD");
  const std::string scrubbed = vok_store::scrub::scrub(encoded.get<std::string>());
  ASSERT_NE(scrubbed, encoded.get<std::string>());
  // Stored as given, and its condition met by the same text.
  auto kept = store->guarded().write(
      {.updates = {{"doc", "e1", "s1", encoded, {}}}, .limits = big(), .encoded = true});
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_TRUE(*kept);
  EXPECT_EQ(get("doc", "e1"), encoded);
  for (const bool as_encoded : {true, false}) {
    auto checked =
        store->guarded().write({.updates = {{"doc", as_encoded ? "e2" : "e4", "s1", Value(1), {}}},
                                .checks = {{"doc", "e1", "s1", encoded}},
                                .limits = big(),
                                .encoded = as_encoded});
    ASSERT_TRUE(checked) << checked.error().message();
    // A plain batch scrubs the expected text too, which then no longer names the record.
    EXPECT_EQ(*checked, as_encoded) << as_encoded;
  }
  auto removed = store->guarded().write(
      {.removals = {{"doc", "e1", "s1", encoded}}, .limits = big(), .encoded = true});
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(get("doc", "e1").has_value());
  // Without the flag the same value is stored scrubbed, as every other record.
  ASSERT_TRUE(
      store->guarded().write({.updates = {{"doc", "e3", "s1", encoded, {}}}, .limits = big()}));
  EXPECT_EQ(get("doc", "e3"), Value(scrubbed));
}

// An encoded string is stored as the text the JSON writer makes of it, whether or not it holds
// a byte to escape (a plain one is built in one piece), and refused past the value limit alike.
TEST_F(GuardedTest, AnEncodedStringIsStoredAsTheWritersText) {
  const auto writers_text = [](const std::string& s) {
    std::string out;
    vok_core::json::StringSink sink(out);
    vok_core::json::TextWriter writer(sink);
    EXPECT_TRUE(writer.string(s));
    return out;
  };
  std::string long_plain;
  for (int i = 0; i < 3000; ++i) long_plain += "QUJD+/9z";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"base64", "QUJD+AKIAABCDEFGHIJKLMNOP/QUJD=="},
      {"every plain byte",
       [] {
         std::string all;
         for (int c = 0x20; c < 0x80; ++c)
           if (c != '"' && c != '\\') all.push_back(static_cast<char>(c));
         return all;
       }()},
      {"a quote", "a\"b"},
      {"a backslash", "a\\b"},
      {"a line feed and a control", "a\nb\x01c"},
      {"non-ASCII", "caf\xc3\xa9"},
      {"long, a quote in its last block", long_plain + "\""},
      {"long, a control in its first block", "\t" + long_plain},
      {"long, non-ASCII between two blocks", long_plain + "\xc3\xa9" + long_plain},
      {"long and plain", long_plain},
      {"long and plain, not whole words", long_plain + "abc"},
  };
  int n = 0;
  for (const auto& [name, text] : cases) {
    const std::string id = "e" + std::to_string(n++);
    const std::string expected = writers_text(text);
    auto kept = store->guarded().write(
        {.updates = {{"enc", id, "s1", Value(text), {}}}, .limits = big(), .encoded = true});
    ASSERT_TRUE(kept) << name << ": " << kept.error().message();
    EXPECT_TRUE(*kept) << name;
    EXPECT_EQ(
        vok_test::query(db_path(), "SELECT json FROM records WHERE kind='enc' AND id='" + id + "'"),
        std::vector<std::string>{expected})
        << name;
    // The limit is the text's length: one byte less is refused.
    const std::uint64_t length = expected.size();
    const auto within = [&](std::uint64_t limit) {
      return store->guarded().write({.updates = {{"enc", id, "s1", Value(1), Value(text)}},
                                     .limits = {limit, kBig},
                                     .encoded = true});
    };
    EXPECT_EQ(error_text(within(length - 1)), kTooLarge) << name;
    auto fits = within(length);
    ASSERT_TRUE(fits) << name << ": " << fits.error().message();
    EXPECT_TRUE(*fits) << name;
  }
}

TEST_F(GuardedTest, TheByteBudgetCountsKeysAndValues) {
  // Two records of kind "k" and scope "s": 3 key bytes and 3 value bytes each, 12 in all.
  auto write = [&](const char* a, const char* b, std::uint64_t budget) {
    return store->guarded().write(
        {.updates = {{"k", a, "s", Value(123), {}}, {"k", b, "s", Value(456), {}}},
         .limits = {kBig, budget}});
  };
  EXPECT_EQ(error_text(write("a", "b", 6)), kTooLarge);  // the values alone would fit
  EXPECT_EQ(error_text(write("a", "b", 11)), kTooLarge);
  auto fits = write("a", "b", 12);
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_TRUE(*fits);
  // Without counting keys the values alone spend the budget: 6 bytes fit, 5 do not.
  auto values_only = [&](std::uint64_t budget) {
    return store->guarded().write(
        {.updates = {{"k", "x", "s", Value(123), {}}, {"k", "y", "s", Value(456), {}}},
         .limits = {.max_value_bytes = kBig, .max_total_bytes = budget, .count_keys = false}});
  };
  EXPECT_EQ(error_text(values_only(5)), kTooLarge);
  auto values_fit = values_only(6);
  ASSERT_TRUE(values_fit) << values_fit.error().message();
  EXPECT_TRUE(*values_fit);
  // Derived records and checks count the same way: 3 + 3 for the update, 3 + 3 for each.
  auto derived = [&](std::uint64_t budget) {
    return store->guarded().write({.updates = {{"k", "c", "s", Value(123), {}}},
                                   .checks = {{"k", "a", "s", Value(123)}},
                                   .derived = {{"k", "d", "s", Value(456)}},
                                   .limits = {kBig, budget}});
  };
  EXPECT_EQ(error_text(derived(17)), kTooLarge);
  auto derived_fits = derived(18);
  ASSERT_TRUE(derived_fits) << derived_fits.error().message();
  EXPECT_TRUE(*derived_fits);
  // One value above the value limit.
  EXPECT_EQ(error_text(store->guarded().write(
                {.updates = {{"k", "e", "s", Value("long text"), {}}}, .limits = {5, kBig}})),
            kTooLarge);
}

TEST_F(GuardedTest, AStoredRecordLongerThanTheValueLimitIsAnErrorNotAMismatch) {
  create("k", "a", "s", Value(std::string(50, 'x')));
  auto r = store->guarded().write(
      {.updates = {{"k", "a", "s", Value(1), Value("short")}}, .limits = {20, kBig}});
  EXPECT_EQ(error_text(r), kTooLarge);
}

TEST_F(GuardedTest, GuardsAndChecks) {
  create("lock", "l1", "s1", 1);
  const std::vector<RecordUpdate> u = {{"doc", "d", "s2", Value(1), {}}};
  WriteLimits limits{kBig, kBig, 1024};
  auto blocked =
      store->guarded().write({.updates = u, .guards = {{"lock", "s1"}}, .limits = limits});
  ASSERT_TRUE(blocked);
  EXPECT_FALSE(*blocked);
  auto passes =
      store->guarded().write({.updates = u, .guards = {{"lock", "s2"}}, .limits = limits});
  ASSERT_TRUE(passes);
  EXPECT_TRUE(*passes);
  // Checks hold the same conditions as updates and write nothing.
  auto checked = store->guarded().write({.updates = {{"doc", "e", "s1", Value(2), {}}},
                                         .checks = {{"lock", "l1", "s1", Value(1)}},
                                         .limits = big()});
  ASSERT_TRUE(checked);
  EXPECT_TRUE(*checked);
  auto stale = store->guarded().write({.updates = {{"doc", "f", "s1", Value(2), {}}},
                                       .checks = {{"lock", "l1", "s1", Value(2)}},
                                       .limits = big()});
  ASSERT_TRUE(stale);
  EXPECT_FALSE(*stale);
  EXPECT_FALSE(get("doc", "f"));
  EXPECT_EQ(error_text(store->guarded().write(
                {.updates = u, .guards = {{"lock", "s1"}, {"lock", "s1"}}, .limits = limits})),
            kTooLarge);
  EXPECT_EQ(
      error_text(store->guarded().write({.updates = u, .guards = {{"", "s1"}}, .limits = limits})),
      kTooLarge);
}

TEST_F(GuardedTest, ImmutableEpochConditions) {
  auto at = [&](std::vector<RecordUpdate> updates, ImmutableEpochCondition immutable) {
    return store->guarded().write(
        {.updates = std::move(updates), .limits = big(), .immutable = std::move(immutable)});
  };
  const std::vector<RecordUpdate> u = {{"doc", "d", "s", Value(1), {}}};
  auto stale = at(u, {"s", 1});
  ASSERT_TRUE(stale) << stale.error().message();
  EXPECT_FALSE(*stale);
  auto fresh = at(u, {"s", 0});
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_TRUE(*fresh);

  ASSERT_TRUE(store->guarded().put_immutable({{"node", "n1", "s", "bytes"}}, 10, kBig));
  const std::vector<RecordUpdate> u2 = {{"doc", "d", "s", Value(2), Value(1)}};
  EXPECT_FALSE(*at(u2, {"s", 0}));
  EXPECT_TRUE(*at(u2, {"s", 1}));

  EXPECT_EQ(error_text(at(u2, {"s", -1})), "io: invalid immutable epoch");
  EXPECT_EQ(error_text(at(u2, {"t", 0})), kConflict);  // an update outside the scope
  EXPECT_EQ(error_text(at({}, {"s", 1})), kConflict);  // no update
  EXPECT_EQ(error_text(at({{"doc", "x", "s\x01", Value(1), {}}}, {"s\x01", 0})), kConflict);
}

TEST_F(GuardedTest, WatchConditions) {
  auto epoch = store->guarded().register_watch("s", {"doc"});
  ASSERT_TRUE(epoch) << epoch.error().message();
  auto watched = [&](WatchCondition watch) {
    return store->guarded().write(
        {.updates = {{"doc", "d", "s", Value(1), {}}}, .limits = big(), .watch = std::move(watch)});
  };
  auto stale = watched({"s", {"doc"}, *epoch + 1});
  ASSERT_TRUE(stale) << stale.error().message();
  EXPECT_FALSE(*stale);
  auto ok = watched({"s", {"doc"}, *epoch});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(*ok);
  EXPECT_GT(*store->guarded().watched_epoch("s", {"doc"}), *epoch);  // the write moved the clock
  EXPECT_EQ(error_text(watched({"s", {"doc", "doc"}, 0})), kConflict);
  EXPECT_EQ(error_text(watched({"t", {"doc"}, 0})), kConflict);  // an update outside the scope
  EXPECT_EQ(error_text(watched({"s", {"never"}, 0})), "io: record watch is unavailable");
}

// ---- immutable records ----

TEST_F(GuardedTest, ImmutableRecordsAreWriteOnceAndCountedPerScope) {
  EXPECT_EQ(*store->guarded().immutable_epoch("s"), 0);
  const std::vector<ImmutableRecord> three = {
      {"node", "a", "s", "A"}, {"node", "b", "s", "B"}, {"node", "c", "s", std::string("\0c", 2)}};
  ASSERT_TRUE(store->guarded().put_immutable(three, 3, kBig));
  EXPECT_EQ(*store->guarded().immutable_epoch("s"), 3);
  ASSERT_TRUE(store->guarded().put_immutable(three, 3, kBig));  // the same again: harmless
  EXPECT_EQ(*store->guarded().immutable_epoch("s"), 3);
  EXPECT_EQ(*store->guarded().immutable_epoch("t"), 0);

  EXPECT_EQ(error_text(store->guarded().put_immutable(
                {{"node", "d", "s", "D"}, {"node", "a", "s", "X"}}, 10, kBig)),
            kConflict);
  EXPECT_EQ(*store->guarded().immutable_epoch("s"), 3);  // "d" was not inserted either
  EXPECT_FALSE(*store->guarded().get_immutable("node", "d", "s", kBig));

  EXPECT_EQ(*store->guarded().get_immutable("node", "c", "s", 2), std::string("\0c", 2));
  EXPECT_EQ(error_text(store->guarded().get_immutable("node", "c", "s", 1)), kTooLarge);
  EXPECT_EQ(error_text(store->guarded().get_immutable("node", "c", "t", kBig)), kConflict);

  EXPECT_EQ(vok_test::run_sql(db_path(), "DELETE FROM immutable_records WHERE id='a'"),
            "immutable record");
  EXPECT_EQ(vok_test::run_sql(db_path(), "UPDATE immutable_records SET bytes='Z' WHERE id='a'"),
            "immutable record");
  EXPECT_EQ(vok_test::run_sql(db_path(), "UPDATE immutable_epochs SET epoch=10"),
            "invalid immutable epoch");
  EXPECT_EQ(vok_test::run_sql(db_path(), "DELETE FROM immutable_epochs"), "immutable epoch");
  EXPECT_EQ(*store->guarded().get_immutable("node", "a", "s", kBig), "A");
}

TEST_F(GuardedTest, ImmutableBatchChecks) {
  struct Case {
    const char* name;
    std::vector<ImmutableRecord> records;
    std::uint64_t items, bytes;
    std::string error;
  };
  const Case cases[] = {
      {"item limit above 1024", {{"k", "a", "s", "x"}}, 1025, kBig, kTooLarge},
      {"more records than the limit",
       {{"k", "a", "s", "x"}, {"k", "b", "s", "x"}},
       1,
       kBig,
       kTooLarge},
      {"empty kind", {{"", "a", "s", "x"}}, 10, kBig, kConflict},
      {"long id", {{"k", std::string(257, 'i'), "s", "x"}}, 10, kBig, kConflict},
      {"C1 control in scope", {{"k", "a", "s\u0085", "x"}}, 10, kBig, kConflict},
      {"DEL in kind", {{"k\x7f", "a", "s", "x"}}, 10, kBig, kConflict},
      {"repeated key", {{"k", "a", "s", "x"}, {"k", "a", "s", "x"}}, 10, kBig, kConflict},
      {"bytes over budget", {{"k", "a", "s", "xy"}}, 10, 4, kTooLarge},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_text(store->guarded().put_immutable(c.records, c.items, c.bytes)), c.error)
        << c.name;
  EXPECT_TRUE(
      store->guarded().put_immutable({{"k", "a", "s", "xy"}}, 10, 5));  // exactly the budget
}

// ---- record watches ----

TEST_F(GuardedTest, WatchClocksMoveWithWatchedRecordsOnly) {
  auto e = store->guarded().register_watch("s", {"a", "b"});
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(*e, 2u);
  EXPECT_EQ(*store->guarded().register_watch("s", {"a", "b"}), 2u);  // again: unchanged
  create("a", "1", "s", 1);
  const auto after_a = *store->guarded().watched_epoch("s", {"a", "b"});
  EXPECT_GE(after_a, 3u);
  create("c", "1", "s", 1);
  create("a", "2", "other", 1);
  EXPECT_EQ(*store->guarded().watched_epoch("s", {"a"}), after_a);

  ASSERT_TRUE(store->guarded().register_watch("t", {"a"}));
  const auto s_before = *store->guarded().watched_epoch("s", {"a"});
  const auto t_before = *store->guarded().watched_epoch("t", {"a"});
  ASSERT_TRUE(store->records().put("a", "1", "t", 2));  // moves the record from s to t
  EXPECT_GT(*store->guarded().watched_epoch("s", {"a"}), s_before);
  EXPECT_GT(*store->guarded().watched_epoch("t", {"a"}), t_before);

  EXPECT_EQ(error_text(store->guarded().watched_epoch("s", {"c"})),
            "io: record watch is unavailable");
  EXPECT_EQ(vok_test::run_sql(db_path(), "DELETE FROM watched_record_kinds"), "watched kind");
  EXPECT_EQ(vok_test::run_sql(db_path(), "UPDATE watched_record_epochs SET value=value+2"),
            "invalid watched epoch");
}

TEST_F(GuardedTest, WatchValidation) {
  Kinds many;
  for (int i = 0; i < 33; ++i) many.push_back("k" + std::to_string(i));
  const std::pair<std::string, Kinds> bad[] = {
      {"s", many},
      {"s", {"a", ""}},
      {"s", {"a", "a"}},
      {"s", {}},
      {"", {"a"}},
      {std::string(257, 's'), {"a"}},
      {"s", {std::string(257, 'k')}},
      {"s\n", {"a"}},
  };
  for (const auto& [scope, kinds] : bad) {
    EXPECT_EQ(error_text(vok_store::validate_record_watch(scope, kinds)), kConflict) << scope;
    EXPECT_EQ(error_text(store->guarded().register_watch(scope, kinds)), kConflict) << scope;
  }
  many.pop_back();
  EXPECT_TRUE(vok_store::validate_record_watch(std::string(256, 's'), many));
}

TEST_F(GuardedTest, WatchRowsWithoutAVersionRowFailTheOpen) {
  ASSERT_TRUE(store->guarded().register_watch("s", {"a"}));
  store.reset();
  ASSERT_EQ(
      vok_test::run_sql(db_path(),
                        "DROP TRIGGER watched_schema_no_delete; DELETE FROM watched_record_schema"),
      "");
  auto reopened = Store::open(dir / "store");
  EXPECT_EQ(error_text(reopened), "io: incomplete watched record schema");
}

TEST_F(GuardedTest, SchemaSurvivesReopeningAndIsCheckedBeforeUse) {
  ASSERT_TRUE(store->guarded().put_immutable({{"k", "a", "s", "x"}}, 1, kBig));
  reopen();  // the migrations run again over the existing tables
  EXPECT_EQ(*store->guarded().immutable_epoch("s"), 1);
  EXPECT_EQ(vok_test::run_sql(db_path(), "DROP TRIGGER immutable_records_no_delete"), "");
  EXPECT_EQ(error_text(store->guarded().immutable_epoch("s")),
            "io: immutable record schema is unavailable");
  reopen();  // recreated at the primary open
  EXPECT_EQ(*store->guarded().immutable_epoch("s"), 1);
}

// An open of a store whose triggers are already the current ones changes nothing in its
// schema (no commit to sync at every start); a trigger of another text, as an older store
// made it, is made again at the open.
TEST_F(GuardedTest, TheOpenRemakesOnlyTriggersOfAnotherText) {
  const auto version = [&] { return vok_test::query(db_path(), "PRAGMA schema_version"); };
  const auto text = [&] {
    return vok_test::query(
        db_path(), "SELECT sql FROM sqlite_master WHERE name='immutable_records_no_delete'");
  };
  const auto made = text();
  ASSERT_EQ(made.size(), 1u);
  const auto before = version();
  reopen();
  reopen();
  EXPECT_EQ(version(), before);
  EXPECT_EQ(text(), made);

  store.reset();
  ASSERT_EQ(vok_test::run_sql(db_path(),
                              "DROP TRIGGER immutable_records_no_delete; "
                              "CREATE TRIGGER immutable_records_no_delete BEFORE DELETE ON "
                              "immutable_records WHEN 0 BEGIN SELECT 1; END"),
            "");
  reopen();
  EXPECT_EQ(text(), made);
  ASSERT_TRUE(store->guarded().put_immutable({{"k", "a", "s", "x"}}, 1, kBig));
  EXPECT_NE(vok_test::run_sql(db_path(), "DELETE FROM immutable_records"), "");
}

// The immutable schema's cookie stays while records are written and read, and moves with a
// trigger taken away and put back by another connection (under which a record could change);
// with the trigger missing there is no cookie to answer.
TEST_F(GuardedTest, TheImmutableSchemaCookieMovesWithItsTriggers) {
  const auto cookie = store->guarded().immutable_schema_cookie();
  ASSERT_TRUE(cookie) << error_text(cookie);
  ASSERT_TRUE(store->guarded().put_immutable({{"k", "a", "s", "x"}}, 1, kBig));
  EXPECT_EQ(*store->guarded().get_immutable("k", "a", "s", kBig), "x");
  EXPECT_EQ(*store->guarded().immutable_schema_cookie(), *cookie);
  const auto trigger = vok_test::query(
      db_path(), "SELECT sql FROM sqlite_master WHERE name='immutable_records_no_update'");
  ASSERT_EQ(trigger.size(), 1u);
  EXPECT_EQ(vok_test::run_sql(db_path(), "DROP TRIGGER immutable_records_no_update"), "");
  EXPECT_EQ(error_text(store->guarded().immutable_schema_cookie()),
            "io: immutable record schema is unavailable");
  EXPECT_EQ(vok_test::run_sql(db_path(),
                              "UPDATE immutable_records SET bytes='y' WHERE id='a'; " + trigger[0]),
            "");
  const auto moved = store->guarded().immutable_schema_cookie();
  ASSERT_TRUE(moved) << error_text(moved);
  EXPECT_NE(*moved, *cookie);
  EXPECT_EQ(*store->guarded().immutable_schema_cookie(), *moved);
}

// Sets a scope's watched clock directly, past the trigger that allows only single steps;
// the trigger is put back as it was.
void set_clock(const std::filesystem::path& db, const std::string& scope, const std::string& value,
               int exhausted) {
  const auto trigger =
      vok_test::query(db, "SELECT sql FROM sqlite_master WHERE name='watched_epoch_monotonic'");
  ASSERT_EQ(trigger.size(), 1u);
  ASSERT_EQ(
      vok_test::run_sql(db,
                        "DROP TRIGGER watched_epoch_monotonic; UPDATE watched_record_epochs SET "
                        "value=" +
                            value + ", exhausted=" + std::to_string(exhausted) + " WHERE scope='" +
                            scope + "'; " + trigger[0]),
      "");
}

TEST_F(GuardedTest, AClockThatReachedItsEndStopsReadsAndGuardedWrites) {
  ASSERT_TRUE(store->guarded().register_watch("s", {"doc"}));
  set_clock(db_path(), "s", "9223372036854775806", 0);
  EXPECT_EQ(*store->guarded().watched_epoch("s", {"doc"}), 9223372036854775806u);
  create("doc", "d", "s", 1);  // the clock's last step sets the flag
  EXPECT_EQ(vok_test::query(db_path(),
                            "SELECT value, exhausted FROM watched_record_epochs WHERE scope='s'"),
            (std::vector<std::string>{"9223372036854775807", "1"}));
  auto read = store->guarded().watched_epoch("s", {"doc"});
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is<StoreError::RecordEpochExhausted>());
  EXPECT_EQ(read.error().message(), "record mutation clock is exhausted");
  for (std::uint64_t epoch : {9223372036854775806u, 9223372036854775807u}) {
    auto write = store->guarded().write({.updates = {{"doc", "d", "s", Value(2), Value(1)}},
                                         .limits = big(),
                                         .watch = WatchCondition{"s", {"doc"}, epoch}});
    EXPECT_TRUE(!write && write.error().is<StoreError::RecordEpochExhausted>()) << epoch;
  }
  EXPECT_EQ(get("doc", "d"), Value(1));
  // Unguarded writes of watched records go on; the clock stays where it stopped.
  create("doc", "e", "s", 1);
  EXPECT_EQ(vok_test::query(db_path(),
                            "SELECT value, exhausted FROM watched_record_epochs WHERE scope='s'"),
            (std::vector<std::string>{"9223372036854775807", "1"}));
}

TEST_F(GuardedTest, AClockAtItsEndWithoutTheFlagIsInvalid) {
  ASSERT_TRUE(store->guarded().register_watch("s", {"doc"}));
  set_clock(db_path(), "s", "9223372036854775807", 0);
  EXPECT_EQ(error_text(store->guarded().watched_epoch("s", {"doc"})),
            "io: invalid record mutation clock");
  EXPECT_EQ(error_text(store->guarded().register_watch("s", {"doc"})),
            "io: invalid record mutation clock");
  auto write = store->guarded().write({.updates = {{"doc", "d", "s", Value(1), {}}},
                                       .limits = big(),
                                       .watch = WatchCondition{"s", {"doc"}, 0}});
  EXPECT_EQ(error_text(write), "io: invalid record mutation clock");
  EXPECT_FALSE(get("doc", "d"));
}

TEST_F(GuardedTest, AnImmutableEpochAtItsEndRefusesFurtherRecords) {
  ASSERT_TRUE(store->guarded().put_immutable({{"node", "a", "s", "A"}}, 10, kBig));
  store.reset();
  ASSERT_EQ(vok_test::run_sql(db_path(),
                              "DROP TRIGGER immutable_epochs_monotonic; UPDATE immutable_epochs "
                              "SET epoch=9223372036854775807 WHERE scope='s'"),
            "");
  reopen();  // the primary open puts the dropped trigger back
  EXPECT_EQ(*store->guarded().immutable_epoch("s"), INT64_MAX);
  auto full = store->guarded().put_immutable({{"node", "b", "s", "B"}}, 10, kBig);
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is<StoreError::Sqlite>()) << full.error().message();
  EXPECT_NE(full.error().message().find("immutable epoch exhausted"), std::string::npos)
      << full.error().message();
  EXPECT_FALSE(*store->guarded().get_immutable("node", "b", "s", kBig));
  EXPECT_EQ(*store->guarded().immutable_epoch("s"), INT64_MAX);
  EXPECT_EQ(vok_test::run_sql(db_path(), "UPDATE immutable_epochs SET epoch=1 WHERE scope='s'"),
            "invalid immutable epoch");
  // Other scopes go on.
  ASSERT_TRUE(store->guarded().put_immutable({{"node", "c", "t", "C"}}, 10, kBig));
  EXPECT_EQ(*store->guarded().immutable_epoch("t"), 1);
}

TEST_F(GuardedTest, AnUnknownSchemaVersionFailsTheOpen) {
  struct Case {
    const char* folder;
    std::string edit;
    std::string error;
  };
  const Case cases[] = {
      {"immutable", "UPDATE immutable_schema SET version=2",
       "io: unsupported immutable record schema"},
      {"watched",
       "DROP TRIGGER watched_schema_no_update; UPDATE watched_record_schema SET version=2",
       "io: unsupported watched record schema"},
  };
  for (const Case& c : cases) {
    const auto root = dir / c.folder;
    {
      auto first = Store::open(root);
      ASSERT_TRUE(first) << c.folder << ": " << first.error().message();
    }
    ASSERT_EQ(vok_test::run_sql(root / "meta.db", c.edit), "") << c.folder;
    EXPECT_EQ(error_text(Store::open(root)), c.error) << c.folder;
  }
}

TEST_F(GuardedTest, AMissingWatchTriggerMakesTheWatchSchemaUnavailable) {
  ASSERT_TRUE(store->guarded().register_watch("s", {"doc"}));
  ASSERT_EQ(vok_test::run_sql(db_path(), "DROP TRIGGER watched_record_after_delete"), "");
  const std::string unavailable = "io: watched record schema is unavailable";
  EXPECT_EQ(error_text(store->guarded().watched_epoch("s", {"doc"})), unavailable);
  EXPECT_EQ(error_text(store->guarded().register_watch("t", {"doc"})), unavailable);
  EXPECT_EQ(error_text(store->guarded().write({.updates = {{"doc", "d", "s", Value(1), {}}},
                                               .limits = big(),
                                               .watch = WatchCondition{"s", {"doc"}, 1}})),
            unavailable);
  EXPECT_FALSE(get("doc", "d"));
  // The open does not repair a watch schema it finds incomplete.
  store.reset();
  EXPECT_EQ(error_text(Store::open(dir / "store")), unavailable);
}

// A connection checks the watch triggers again whenever the schema changed since it last
// found them whole: a trigger dropped between two reads of the clock on one handle is
// noticed, and the watch works again once the trigger is back.
TEST_F(GuardedTest, AWatchTriggerDroppedBetweenTwoReadsIsNoticedAndItsReturnToo) {
  const auto registered = store->guarded().register_watch("s", {"doc"});
  ASSERT_TRUE(registered);
  const std::uint64_t clock = *registered;
  for (int read = 0; read < 3; ++read)
    ASSERT_EQ(*store->guarded().watched_epoch("s", {"doc"}), clock);
  const auto trigger = vok_test::query(
      db_path(), "SELECT sql FROM sqlite_master WHERE name='watched_record_after_delete'");
  ASSERT_EQ(trigger.size(), 1u);
  ASSERT_EQ(vok_test::run_sql(db_path(), "DROP TRIGGER watched_record_after_delete"), "");
  const std::string unavailable = "io: watched record schema is unavailable";
  for (int read = 0; read < 2; ++read)
    EXPECT_EQ(error_text(store->guarded().watched_epoch("s", {"doc"})), unavailable) << read;
  ASSERT_EQ(vok_test::run_sql(db_path(), trigger[0]), "");
  EXPECT_EQ(*store->guarded().watched_epoch("s", {"doc"}), clock);
  auto written = store->guarded().write({.updates = {{"doc", "d", "s", Value(1), {}}},
                                         .limits = big(),
                                         .watch = WatchCondition{"s", {"doc"}, clock}});
  ASSERT_TRUE(written && *written);
  EXPECT_EQ(*store->guarded().watched_epoch("s", {"doc"}), clock + 1);
  // The version row removed (its guard dropped first): refused as well.
  ASSERT_EQ(vok_test::run_sql(db_path(),
                              "DROP TRIGGER watched_schema_no_delete; "
                              "DELETE FROM watched_record_schema"),
            "");
  EXPECT_EQ(error_text(store->guarded().register_watch("t", {"doc"})), unavailable);
}

TEST_F(GuardedTest, WatchedKindsWithoutAnEpochRowAreRefused) {
  ASSERT_TRUE(store->guarded().register_watch("s", {"a"}));
  const auto trigger = vok_test::query(
      db_path(), "SELECT sql FROM sqlite_master WHERE name='watched_epoch_no_delete'");
  ASSERT_EQ(trigger.size(), 1u);
  ASSERT_EQ(vok_test::run_sql(db_path(),
                              "DROP TRIGGER watched_epoch_no_delete; DELETE FROM "
                              "watched_record_epochs WHERE scope='s'; " +
                                  trigger[0]),
            "");
  EXPECT_EQ(error_text(store->guarded().register_watch("s", {"a"})), "io: missing watched epoch");
  EXPECT_EQ(error_text(store->guarded().register_watch("s", {"b"})), "io: missing watched epoch");
  EXPECT_EQ(vok_test::query(db_path(), "SELECT scope, kind FROM watched_record_kinds"),
            (std::vector<std::string>{"s", "a"}));
  EXPECT_TRUE(vok_test::query(db_path(), "SELECT * FROM watched_record_epochs").empty());
  // A write of a watched record of the scope is aborted by the record triggers.
  auto put = store->records().put("a", "1", "s", 1);
  ASSERT_FALSE(put);
  EXPECT_TRUE(put.error().is<StoreError::Sqlite>());
  EXPECT_NE(put.error().message().find("missing watched epoch"), std::string::npos)
      << put.error().message();
  EXPECT_FALSE(get("a", "1"));
  create("c", "1", "s", 1);  // a kind that is not watched
}

// ---- bounded reads of scoped records ----

TEST_F(GuardedTest, BoundedReadOfOneRecord) {
  create("k", "a", "s", Value("abc"));  // stored as "abc" with quotes: 5 bytes
  EXPECT_FALSE(*store->guarded().get_in_scope_bounded("k", "a", "t", kBig));
  EXPECT_EQ(*store->guarded().get_in_scope_bounded("k", "a", "s", 5), Value("abc"));
  EXPECT_EQ(error_text(store->guarded().get_in_scope_bounded("k", "a", "s", 4)), kTooLarge);
  EXPECT_FALSE(*store->guarded().get_in_scope_bounded("k", "zz", "s", kBig));
  EXPECT_TRUE(*store->guarded().get_in_scope_bounded("k", "a", "s", UINT64_MAX));
}

TEST_F(GuardedTest, BoundedReadOfOneRecordsText) {
  create("k", "a", "s", Value("a\"b"));  // stored with its escape: 6 bytes
  create("k", "n", "s", Value(7));
  EXPECT_EQ(*vok_store::record_text_in_scope(*store, "k", "a", "s", 6), R"("a\"b")");
  EXPECT_EQ(*vok_store::record_text_in_scope(*store, "k", "n", "s", kBig), "7");
  EXPECT_EQ(error_text(vok_store::record_text_in_scope(*store, "k", "a", "s", 5)), kTooLarge);
  EXPECT_FALSE(*vok_store::record_text_in_scope(*store, "k", "a", "t", kBig));
  EXPECT_FALSE(*vok_store::record_text_in_scope(*store, "k", "zz", "s", kBig));
}

TEST_F(GuardedTest, WalkingAScopeInIdOrder) {
  for (const char* id : {"b", "a", "c"}) create("k", id, "s", Value(id));
  create("k", "0", "other", 0);
  create("j", "0", "s", 0);
  std::vector<std::string> seen;
  std::optional<std::string> after;
  for (;;) {
    auto next = store->guarded().next_in_scope_bounded(
        "k", "s", after ? std::optional<std::string_view>(*after) : std::nullopt, 16, 16);
    ASSERT_TRUE(next) << next.error().message();
    if (!*next) break;
    EXPECT_EQ((*next)->second, Value((*next)->first));
    seen.push_back((*next)->first);
    after = (*next)->first;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));

  create("k", "aa-long-id", "s", 1);
  auto stopped = store->guarded().next_in_scope_bounded("k", "s", "a", 5, 16);
  EXPECT_EQ(error_text(stopped), kTooLarge);
  EXPECT_EQ(error_text(store->guarded().next_in_scope_bounded("k", "s", std::nullopt, 16, 2)),
            kTooLarge);
}

}  // namespace
