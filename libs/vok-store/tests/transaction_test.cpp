// Record transactions: the frame, scope checks, records, conversations, artifacts,
// events, quotas, queries and execution records.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "vok_store/store.hpp"
#include "vok_test/raw_sql.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

using namespace vok_store;
using namespace vok_test;
namespace fs = std::filesystem;
using records::RecordTransaction;
using Kind = vok_os::IoErrorKind;

class Transactions : public ::testing::Test {
 protected:
  TempDir dir;
  Store s = open_store(dir.path());
  template <class F>
  auto in(std::string_view scope, F&& f) {
    return s.records().transact(scope, std::forward<F>(f));
  }
};

TEST_F(Transactions, AnErrorRollsBackEverything) {
  auto r = in("p", [](RecordTransaction& tx) -> StoreResult<int> {
    VOK_TRY(tx.put_record("k", "1", Value(1)));
    VOK_TRY(tx.put_record("k", "2", Value(2)));
    return std::unexpected(StoreError::memory("stop"));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "memory: stop");
  EXPECT_FALSE(*s.records().exists("k", "1"));
  EXPECT_EQ(*in("p",
                [](RecordTransaction& tx) -> StoreResult<int> {
                  VOK_TRY(tx.put_record("k", "1", Value(1)));
                  return 7;
                }),
            7);
  EXPECT_TRUE(*s.records().exists("k", "1"));
}

// Parts of one transaction: a part that gives a value keeps its writes (also those of a part
// inside it), one that gives an error undoes its own and nothing before or beside it, and the
// transaction commits what the kept parts and the rest wrote.
TEST_F(Transactions, APartUndoesItsOwnWritesAloneAndKeepsTheOthers) {
  auto r = in("p", [](RecordTransaction& tx) -> StoreResult<void> {
    VOK_TRY(tx.put_record("k", "before", Value(0)));
    EXPECT_TRUE(tx.part([&]() -> StoreResult<int> {
      VOK_TRY(tx.put_record("k", "kept", Value(1)));
      // A refused part inside a kept one: only its own write goes.
      const auto inner = tx.part([&]() -> StoreResult<void> {
        VOK_TRY(tx.put_record("k", "inner", Value(2)));
        return std::unexpected(StoreError::memory("inner refused"));
      });
      EXPECT_EQ(inner.error().message(), "memory: inner refused");
      return 1;
    }));
    const auto undone = tx.part([&]() -> StoreResult<void> {
      VOK_TRY(tx.put_record("k", "undone", Value(3)));
      VOK_TRY(tx.put_record("k", "before", Value(30)));  // a change of an earlier write too
      return std::unexpected(StoreError::memory("refused"));
    });
    EXPECT_EQ(undone.error().message(), "memory: refused");
    EXPECT_FALSE(*tx.get_record("k", "undone"));
    EXPECT_FALSE(tx.broken());
    VOK_TRY(tx.put_record("k", "after", Value(4)));
    return {};
  });
  ASSERT_TRUE(r) << r.error().message();
  for (const auto& [id, value] :
       std::vector<std::pair<std::string, std::optional<int>>>{{"before", 0},
                                                               {"kept", 1},
                                                               {"inner", std::nullopt},
                                                               {"undone", std::nullopt},
                                                               {"after", 4}}) {
    const auto got = *s.records().get("k", id);
    ASSERT_EQ(got.has_value(), value.has_value()) << id;
    if (value) {
      EXPECT_EQ(*got, Value(*value)) << id;
    }
  }
}

// A record's stored text comes back as written, a key given twice included; another
// project's is refused inside a transaction of this one, and read whatever its scope outside.
TEST_F(Transactions, ARecordsTextIsReadAsStored) {
  ASSERT_TRUE(s.records().put("k", "mine", "p", Value{{"a", 1}}));
  ASSERT_TRUE(s.records().put("k", "theirs", "other", Value{{"b", 2}}));
  ASSERT_EQ(
      run_sql(dir.path() / "meta.db", R"(UPDATE records SET json='{"a":1,"a":2}' WHERE id='mine')"),
      "");
  auto r = in("p", [](RecordTransaction& tx) -> StoreResult<void> {
    EXPECT_EQ(*records::TransactionTexts(tx).get_record("k", "mine"),
              std::optional<std::string>(R"({"a":1,"a":2})"));
    EXPECT_EQ(*records::TransactionTexts(tx).get_record("k", "none"), std::nullopt);
    auto refused = records::TransactionTexts(tx).get_record("k", "theirs");
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "io: record belongs to another project");
    return {};
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*s.record_texts().get("k", "mine"), std::optional<std::string>(R"({"a":1,"a":2})"));
  EXPECT_EQ(*s.record_texts().get("k", "theirs"), std::optional<std::string>(R"({"b":2})"));
  EXPECT_EQ(*s.record_texts().get("k", "none"), std::nullopt);
}

TEST_F(Transactions, RecordsOfAnotherProjectAreRefused) {
  ASSERT_TRUE(s.records().put("k", "x", "other", Value("theirs")));
  auto r = in("p", [](RecordTransaction& tx) -> StoreResult<void> {
    auto put = tx.put_record("k", "x", Value("mine"));
    EXPECT_FALSE(put);
    EXPECT_EQ(put.error().message(), "io: record belongs to another project");
    EXPECT_EQ(put.error().io_error()->kind(), Kind::permission_denied);
    auto ins = tx.insert_record("k", "x", Value("mine"));
    EXPECT_TRUE(!ins && ins.error().is<StoreError::Sqlite>());
    EXPECT_FALSE(tx.delete_record("k", "x"));
    EXPECT_FALSE(*tx.delete_record("k", "missing"));
    VOK_TRY(tx.put_record("k", "y", Value(1)));
    EXPECT_TRUE(*tx.delete_record("k", "y"));
    EXPECT_FALSE(*tx.delete_record("k", "y"));
    return {};
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(**s.records().get("k", "x"), Value("theirs"));
}

TEST_F(Transactions, ConversationsAndTurnsOfTheScope) {
  ASSERT_TRUE(s.sessions().put("theirs", "other", Value::object()));
  auto r = in("p", [](RecordTransaction& tx) -> StoreResult<void> {
    auto gone = tx.put_session("nope", Value::object());
    EXPECT_EQ(gone.error().message(), "io: conversation was deleted");
    EXPECT_FALSE(*tx.get_session("nope"));
    EXPECT_EQ(tx.get_session("theirs").error().message(),
              "io: conversation belongs to another project");
    VOK_TRY(tx.create_session("c", Value{{"n", 1}}));
    VOK_TRY(tx.put_session("c", Value{{"n", 2}}));
    EXPECT_FALSE(*tx.get_session_turn("c", 0));
    VOK_TRY(tx.put_session_turn("c", 0,
                                Value{{"input", "see https://a:pw@h.io/"}, {"answer", nullptr}}));
    EXPECT_EQ((**tx.get_session_turn("c", 0))["input"], "see https://a:[redacted]@h.io/");
    return {};
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*s.sessions().text_chars("c", 1), 30);
}

TEST_F(Transactions, QuotasAreCountedUpToTheLimit) {
  auto r = in("p", [](RecordTransaction& tx) -> StoreResult<void> {
    EXPECT_TRUE(*tx.quotas().reserve("k", 3600000, 2));
    EXPECT_TRUE(*tx.quotas().reserve("k", 3600000, 2));
    EXPECT_FALSE(*tx.quotas().reserve("k", 3600000, 2));
    EXPECT_EQ(*tx.quotas().used("k", 3600000), 2u);
    EXPECT_TRUE(*tx.quotas().reserve("k", 7200000, 2));
    EXPECT_FALSE(*tx.quotas().used("k", 1));
    for (auto [key, limit] :
         {std::pair{std::string(), 1u}, {std::string(257, 'k'), 1u}, {std::string("k"), 0u}}) {
      auto e = tx.quotas().reserve(key, 0, limit);
      EXPECT_EQ(e.error().message(), "io: a quota needs a bounded key and a positive limit");
    }
    EXPECT_TRUE(*tx.quotas().reserve(std::string(256, 'k'), 0, 1));
    auto a = *tx.append_event("s", Value(1));
    auto b = *tx.append_event("s", Value(2));
    EXPECT_LT(a, b);
    return {};
  });
  ASSERT_TRUE(r) << r.error().message();
}

// A bounded log keeps the newest `keep` values oldest first, whatever was appended before, each
// (kind, key) a log of its own; what an append writes is scrubbed as records are, and a rolled
// back append leaves the log as it was.
TEST_F(Transactions, ALogKeepsItsNewestEntriesOldestFirst) {
  struct Case {
    std::uint64_t keep;
    int appended;
  };
  for (const Case c : {Case{1, 5}, Case{3, 2}, Case{3, 3}, Case{100, 250}}) {
    const std::string key = "log-" + std::to_string(c.keep) + "-" + std::to_string(c.appended);
    ASSERT_TRUE(in("p", [&](RecordTransaction& tx) -> StoreResult<void> {
      for (int i = 1; i <= c.appended; ++i)
        VOK_TRY(tx.logs().append("kind", key, Value(i), c.keep));
      return {};
    }));
    std::vector<Value> want;
    for (int i = std::max<int>(1, c.appended - static_cast<int>(c.keep) + 1); i <= c.appended; ++i)
      want.emplace_back(i);
    auto got = in("p", [&](RecordTransaction& tx) { return tx.logs().entries("kind", key); });
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want) << key;
    EXPECT_EQ(
        query(dir.path() / "meta.db", "SELECT count(*) FROM record_logs WHERE log='" + key + "'"),
        std::vector<std::string>{std::to_string(want.size())})
        << key;
  }
  auto r = in("p", [](RecordTransaction& tx) -> StoreResult<void> {
    VOK_TRY(tx.logs().append("kind", "a", Value("see https://a:pw@h.io/"), 2));
    VOK_TRY(tx.logs().append("other", "a", Value(2), 2));
    EXPECT_EQ(*tx.logs().entries("kind", "a"),
              std::vector<Value>{"see https://a:[redacted]@h.io/"});
    EXPECT_EQ(*tx.logs().entries("other", "a"), std::vector<Value>{2});
    EXPECT_TRUE(tx.logs().entries("kind", "never")->empty());
    // Removing a log takes all of its rows and no other log's; a log never written is no fault.
    VOK_TRY(tx.logs().append("kind", "gone", Value(1), 5));
    VOK_TRY(tx.logs().append("kind", "gone", Value(2), 5));
    VOK_TRY(tx.logs().remove("kind", "gone"));
    EXPECT_TRUE(tx.logs().entries("kind", "gone")->empty());
    EXPECT_EQ(*tx.logs().entries("other", "a"), std::vector<Value>{2});
    VOK_TRY(tx.logs().remove("kind", "never"));
    return {};
  });
  ASSERT_TRUE(r) << r.error().message();
  auto undone = in("p", [](RecordTransaction& tx) -> StoreResult<void> {
    VOK_TRY(tx.logs().append("kind", "a", Value(3), 2));
    VOK_TRY(tx.logs().append("kind", "a", Value(4), 2));
    return std::unexpected(StoreError::memory("stop"));
  });
  ASSERT_FALSE(undone);
  EXPECT_EQ(*in("p", [](RecordTransaction& tx) { return tx.logs().entries("kind", "a"); }),
            std::vector<Value>{"see https://a:[redacted]@h.io/"});
}

// A log is its first writer's project's: another project neither reads nor appends to it; a
// log needs a bounded kind and key and keeps at least one entry.
TEST_F(Transactions, ALogOfAnotherProjectIsRefusedAndKeysAreBounded) {
  ASSERT_TRUE(in("other", [](RecordTransaction& tx) {
    return tx.logs().append("kind", "theirs", Value(1), 5);
  }));
  auto r = in("p", [](RecordTransaction& tx) -> StoreResult<void> {
    const auto appended = tx.logs().append("kind", "theirs", Value(2), 5);
    const auto read = tx.logs().entries("kind", "theirs");
    const auto removed = tx.logs().remove("kind", "theirs");
    for (const StoreError& refused : {appended.error(), read.error(), removed.error()}) {
      EXPECT_EQ(refused.message(), "io: log belongs to another project");
      EXPECT_EQ(refused.io_error()->kind(), Kind::permission_denied);
    }
    struct Bad {
      std::string kind, key;
      std::uint64_t keep;
    };
    for (const Bad& b : {Bad{"", "k", 1}, Bad{"kind", "", 1}, Bad{"kind", std::string(257, 'k'), 1},
                         Bad{"kind", "k", 0}}) {
      auto e = tx.logs().append(b.kind, b.key, Value(1), b.keep);
      EXPECT_EQ(e.error().message(), "io: a log needs a bounded key and keeps an entry");
    }
    VOK_TRY(tx.logs().append("kind", std::string(256, 'k'), Value(1), 1));
    return {};
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*in("other", [](RecordTransaction& tx) { return tx.logs().entries("kind", "theirs"); }),
            std::vector<Value>{1});
}

TEST_F(Transactions, QueriesSelectByJsonFields) {
  auto r = in("p", [](RecordTransaction& tx) -> StoreResult<void> {
    VOK_TRY(tx.put_record("t", "n", Value{{"f", 5}}));
    VOK_TRY(tx.put_record("t", "s", Value{{"f", "5"}, {"state", "open"}}));
    EXPECT_EQ(tx.queries().matching("t", "f", "5")->size(), 1u);
    VOK_TRY(tx.put_record("o", "mine", Value{{"owner", "a"}}));
    VOK_TRY(tx.put_record("o", "theirs", Value{{"owner", "b"}}));
    VOK_TRY(tx.put_record("o", "none", Value{{"id", "x"}}));
    VOK_TRY(tx.put_record("o", "number", Value{{"owner", 1}}));
    const auto placed = *tx.queries().matching_or_unplaced("o", "owner", "a");
    EXPECT_EQ(placed,
              (std::vector<Value>{Value{{"owner", "a"}}, Value{{"id", "x"}}, Value{{"owner", 1}}}));
    for (int i = 0; i < 3; ++i)
      VOK_TRY(tx.put_record("st", std::to_string(i), Value{{"state", "open"}}));
    EXPECT_EQ(tx.queries().states_after("st", "state", {"open"}, std::nullopt, 0)->size(), 1u);
    EXPECT_EQ(tx.queries().states_after("st", "state", {"open"}, "0", 500)->size(), 2u);
    VOK_TRY(tx.put_record("due", "a", Value{{"w", "x"}}));
    EXPECT_EQ(tx.queries().matching_due("due", "w", "x", "due_ms", 0, 10)->size(), 1u);
    VOK_TRY(tx.put_record("win", "open", Value{{"start", 10}}));
    VOK_TRY(tx.put_record("win", "closed", Value{{"start", 10}, {"end", 20}}));
    VOK_TRY(tx.put_record("win", "late", Value{{"start", 30}}));
    auto hits = *tx.queries().overlapping("win", "start", "end", 20, 30, std::nullopt, 10);
    EXPECT_EQ(hits, std::vector<Value>{(Value{{"start", 10}})});
    EXPECT_EQ(
        tx.queries().overlapping("win", "start", "end", 20, 20, std::nullopt, 10).error().message(),
        "io: the record window is empty");
    VOK_TRY(tx.put_record("pg", "x", Value{{"o", 30}}));
    VOK_TRY(tx.put_record("pg", "b", Value{{"o", 20}}));
    VOK_TRY(tx.put_record("pg", "a", Value{{"o", 20}}));
    auto p1 = *tx.queries().page("pg", "o", std::nullopt, 1);
    EXPECT_EQ(p1[0]["o"], 30);
    auto p2 = *tx.queries().page("pg", "o", "[30,\"x\"]", 1);
    EXPECT_EQ(p2, std::vector<Value>{(Value{{"o", 20}})});
    auto p3 = *tx.queries().page("pg", "o", "[20,\"a\"]", 5);
    EXPECT_EQ(p3.size(), 1u);
    EXPECT_EQ(tx.queries().page("pg", "o", "[21,\"a\"]", 5).error().message(),
              "io: the list changed; refresh it");
    EXPECT_TRUE(tx.queries().page("pg", "o", "{}", 5).error().is<StoreError::Json>());
    VOK_TRY(tx.append_event("posts", Value{{"a", 1}, {"b", "x"}}));
    EXPECT_EQ(*tx.queries().event_with_fields("posts", {{"a", Value(1)}, {"b", Value("x")}}), 1u);
    EXPECT_EQ(*tx.queries().event_with_fields("posts", {{"c", Value(nullptr)}}), 1u);
    EXPECT_FALSE(*tx.queries().event_with_fields("posts", {{"a", Value(2)}}));
    EXPECT_EQ(tx.queries().event_with_fields("posts", {{"a.b", Value(1)}}).error().message(),
              "io: event matching needs one to sixteen scalar fields");
    EXPECT_EQ(tx.queries().event_with_fields("posts", {{"a", Value::object()}}).error().message(),
              "io: event matching requires scalar values");
    std::vector<records::EventField> many(17, {"a", Value(1)});
    EXPECT_FALSE(tx.queries().event_with_fields("posts", many));
    return {};
  });
  ASSERT_TRUE(r) << r.error().message();
}

TEST_F(Transactions, RecordsMatchingStatesFilterByFieldStateAndScope) {
  ASSERT_TRUE(in("other", [](RecordTransaction& tx) -> StoreResult<void> {
    return tx.put_record("other-job", "x", Value{{"owner", "w1"}, {"state", "queued"}});
  }));
  auto r = in("p", [](RecordTransaction& tx) -> StoreResult<void> {
    VOK_TRY(tx.put_record("job", "c", Value{{"owner", "w1"}, {"state", "running"}}));
    VOK_TRY(tx.put_record("job", "a", Value{{"owner", "w1"}, {"state", "queued"}}));
    VOK_TRY(tx.put_record("job", "b", Value{{"owner", "w1"}, {"state", "done"}}));
    VOK_TRY(tx.put_record("job", "d", Value{{"owner", "w2"}, {"state", "queued"}}));
    VOK_TRY(tx.put_record("job", "e", Value{{"owner", "w1"}}));
    auto ids = [&](const std::vector<std::string>& states, std::uint64_t limit) {
      std::string out;
      const auto found = tx.queries().matching_states("job", "owner", "w1", "state", states, limit);
      for (const auto& v : *found)
        out += v["state"].is_string() ? v["state"].get<std::string>() + " " : "? ";
      return out;
    };
    EXPECT_EQ(ids({"queued", "running"}, 10), "queued running ");  // in id order: a, c
    EXPECT_EQ(ids({"queued", "running"}, 1), "queued ");
    EXPECT_EQ(ids({"queued", "running"}, 0), "queued ");  // a limit of 0 reads as 1
    EXPECT_EQ(ids({"done"}, 10), "done ");
    EXPECT_EQ(ids({}, 10), "");
    EXPECT_EQ(ids({"Queued"}, 10), "");  // states compare exactly
    EXPECT_TRUE(tx.queries()
                    .matching_states("other-job", "owner", "w1", "state", {"queued"}, 10)
                    ->empty());  // another scope's record
    return {};
  });
  ASSERT_TRUE(r) << r.error().message();
}

// matching_states by field, state and scope, up to its limit, whether the field is written
// into the statement (plain names, dotted or not) or bound (any other path).
TEST_F(Transactions, RecordsMatchingStatesThroughAWrittenOrABoundPath) {
  ASSERT_TRUE(in("other", [](RecordTransaction& tx) -> StoreResult<void> {
    return tx.put_record("job", "x", Value{{"owner", "w1"}, {"state", "queued"}});
  }));
  auto r = in("p", [](RecordTransaction& tx) -> StoreResult<void> {
    VOK_TRY(tx.put_record("job", "c", Value{{"owner", "w1"}, {"state", "running"}}));
    VOK_TRY(tx.put_record("job", "a", Value{{"owner", "w1"}, {"state", "queued"}}));
    VOK_TRY(tx.put_record("job", "b", Value{{"owner", "w1"}, {"state", "done"}}));
    VOK_TRY(tx.put_record("job", "d", Value{{"owner", "w2"}, {"state", "queued"}}));
    VOK_TRY(tx.put_record("job", "e", Value{{"owner", "w1"}}));
    VOK_TRY(tx.put_record("job", "f", Value{{"who", Value{{"id", "w1"}}}, {"state", "queued"}}));
    VOK_TRY(tx.put_record("job", "g", Value{{"list", Value::array({"w1"})}, {"state", "queued"}}));
    struct Case {
      const char* field;
      std::vector<std::string> states;
      std::uint64_t limit;
      std::size_t count;
    };
    for (const Case& c : std::vector<Case>{{"owner", {"queued", "running"}, 10, 2},
                                           {"owner", {"queued", "running"}, 1, 1},
                                           {"owner", {"queued", "running"}, 0, 1},
                                           {"owner", {"done"}, 10, 1},
                                           {"owner", {}, 10, 0},
                                           {"owner", {"Queued"}, 10, 0},
                                           {"who.id", {"queued"}, 10, 1},
                                           {"list[0]", {"queued"}, 10, 1}}) {
      const auto read =
          tx.queries().matching_states("job", c.field, "w1", "state", c.states, c.limit);
      if (!read) {
        ADD_FAILURE() << c.field << ": " << read.error().message();
        continue;
      }
      EXPECT_EQ(read->size(), c.count) << c.field << " " << c.limit;
    }
    return {};
  });
  ASSERT_TRUE(r) << r.error().message();
}

TEST_F(Transactions, ExecutionArtifactsAndInvocationsOfTheScopeAndItsChildren) {
  vok_core::Project parent = vok_core::Project::create("P", "t");
  vok_core::Project child = vok_core::Project::create("C", "t").with_parent(parent.id);
  vok_core::Project stranger = vok_core::Project::create("S", "t");
  for (const auto& p : {parent, child, stranger}) ASSERT_TRUE(s.projects().put(p));
  auto artifact = vok_core::Artifact::create(vok_core::ArtifactId::of_bytes("x"),
                                             vok_core::ArtifactKind::Fixed::Text, "x.md", 1,
                                             vok_core::Provenance{});
  auto call = vok_core::Invocation::create("files.read", vok_core::RiskTier::Read, Value::object());
  call.work = "w";
  for (const auto& p : {child, stranger}) {
    ASSERT_TRUE(s.projects().put_artifact(p.id.str(), artifact));
    ASSERT_TRUE(s.invocations().create(p.id.str(), call));
  }
  auto r = in(parent.id.str(), [&](RecordTransaction& tx) -> StoreResult<void> {
    const std::string c = child.id.str();
    EXPECT_EQ((*tx.executions().artifact(c, artifact.id.str()))->name, "x.md");
    EXPECT_FALSE(*tx.executions().artifact(c, "missing"));
    EXPECT_FALSE(*tx.executions().artifact(parent.id.str(), artifact.id.str()));
    EXPECT_EQ((*tx.executions().invocation(c, call.id.str()))->id, call.id);
    EXPECT_FALSE(*tx.executions().invocation(c, "missing"));
    EXPECT_EQ(tx.executions().invocations(c, "w")->size(), 1u);
    // Another top-level project's rows stay out of reach, even under the same ids.
    const std::string denied = "io: execution belongs to another project";
    EXPECT_EQ(tx.executions().artifact(stranger.id.str(), artifact.id.str()).error().message(),
              denied);
    EXPECT_EQ(tx.executions().invocation(stranger.id.str(), call.id.str()).error().message(),
              denied);
    EXPECT_EQ(tx.executions().invocations(stranger.id.str(), "w").error().message(), denied);
    return {};
  });
  ASSERT_TRUE(r) << r.error().message();
}

TEST_F(Transactions, ExecutionRecordsReachOneLevelDown) {
  vok_core::Project parent = vok_core::Project::create("P", "t");
  ASSERT_TRUE(s.projects().put(parent));
  const std::string scope = parent.id.str();
  auto r = in(scope, [&](RecordTransaction& tx) -> StoreResult<void> {
    vok_core::Project child = vok_core::Project::create("C", "t").with_parent(parent.id);
    vok_core::Project grandchild = vok_core::Project::create("G", "t").with_parent(child.id);
    EXPECT_TRUE(tx.executions().check_project(scope));
    EXPECT_EQ(tx.executions().create_project(grandchild).error().message(),
              "io: an execution project needs this parent");
    VOK_TRY(tx.executions().create_project(child));
    EXPECT_TRUE(tx.executions().create_project(child).error().is<StoreError::Sqlite>());
    EXPECT_TRUE(tx.executions().check_project(child.id.str()));
    EXPECT_EQ(tx.executions().check_project("nothing").error().message(),
              "io: execution belongs to another project");
    EXPECT_EQ(tx.executions().create_session("s0", Value{{"project", 1}}).error().message(),
              "io: an execution conversation needs a project");
    VOK_TRY(tx.executions().create_session("s1", Value{{"project", child.id.str()}}));
    VOK_TRY(tx.executions().create_session("s2", Value{{"project", scope}}));
    EXPECT_TRUE(*tx.executions().session("s1"));
    EXPECT_EQ(tx.executions().turn("gone", 0).error().message(),
              "io: the execution conversation was deleted");
    EXPECT_FALSE(*tx.executions().turn("s1", 0));
    EXPECT_TRUE(tx.executions().invocations(child.id.str(), "w")->empty());
    return {};
  });
  ASSERT_TRUE(r) << r.error().message();
}

TEST_F(Transactions, ArtifactsAreReadAndReplacedInTheScope) {
  auto a = vok_core::Artifact::create(vok_core::ArtifactId::of_bytes("a"),
                                      vok_core::ArtifactKind::Fixed::Text, "a.md", 1,
                                      vok_core::Provenance{});
  a.created_at = vok_core::time::DateTime{1700000000, 0, 0};
  auto r = in("p", [&](RecordTransaction& tx) -> StoreResult<void> {
    EXPECT_FALSE(*tx.get_artifact(a.id.str()));
    VOK_TRY(tx.put_artifact(a));
    EXPECT_EQ(*tx.get_artifact(a.id.str()), a);
    auto renamed = a;
    renamed.name = "b.md";
    VOK_TRY(tx.put_artifact(renamed));
    EXPECT_EQ((*tx.get_artifact(a.id.str()))->name, "b.md");
    return {};
  });
  ASSERT_TRUE(r) << r.error().message();
  // The scope is the artifact's project: another scope does not see it.
  ASSERT_TRUE(in("q", [&](RecordTransaction& tx) -> StoreResult<void> {
    EXPECT_FALSE(*tx.get_artifact(a.id.str()));
    return {};
  }));
  EXPECT_EQ(
      query(dir.path() / "meta.db", "SELECT project_id, kind, name, created_at FROM artifacts"),
      (std::vector<std::string>{"p", "text", "b.md", "2023-11-14T22:13:20.000000000Z"}));
  EXPECT_EQ((*s.projects().get_artifact("p", a.id.str()))->name, "b.md");
}

TEST_F(Transactions, ListedRecordsOfTheScopeComeByUpdateTimeThenId) {
  ASSERT_TRUE(in("p", [](RecordTransaction& tx) -> StoreResult<void> {
    for (const char* id : {"a", "c", "b"}) VOK_TRY(tx.put_record("job", id, Value(id)));
    return tx.put_record("other-kind", "z", Value("z"));
  }));
  ASSERT_TRUE(s.records().put("job", "x", "q", Value("x")));
  ASSERT_EQ(
      run_sql(dir.path() / "meta.db",
              "UPDATE records SET updated_at='2024-01-03T00:00:00Z' WHERE id='a';"
              "UPDATE records SET updated_at='2024-01-01T00:00:00Z' WHERE id IN ('b','c','x')"),
      "");
  auto listed = [&] {
    std::vector<Value> out;
    EXPECT_TRUE(in("p", [&](RecordTransaction& tx) -> StoreResult<void> {
      out = VOK_TRY(tx.list_records("job"));
      return {};
    }));
    return out;
  };
  EXPECT_EQ(listed(), (std::vector<Value>{Value("b"), Value("c"), Value("a")}));
  // Writing a record again gives it the current time, so it moves to the end.
  ASSERT_TRUE(in("p", [](RecordTransaction& tx) -> StoreResult<void> {
    return tx.put_record("job", "b", Value("b"));
  }));
  EXPECT_EQ(listed(), (std::vector<Value>{Value("c"), Value("a"), Value("b")}));
}

TEST_F(Transactions, CreationsRefuseAnExistingKeyWithTheConstraintError) {
  ASSERT_TRUE(s.sessions().put("theirs", "other", Value{{"n", 0}}));
  auto constraint = [](const auto& r) {
    const auto* e = r ? nullptr : r.error().template get<StoreError::Sqlite>();
    return e != nullptr && e->error.code == SQLITE_CONSTRAINT_PRIMARYKEY;
  };
  auto r = in("p", [&](RecordTransaction& tx) -> StoreResult<void> {
    VOK_TRY(tx.insert_record("k", "n", Value{{"v", 1}}));
    EXPECT_EQ(**tx.get_record("k", "n"), (Value{{"v", 1}}));
    EXPECT_TRUE(constraint(tx.insert_record("k", "n", Value{{"v", 2}})));
    EXPECT_EQ(**tx.get_record("k", "n"), (Value{{"v", 1}}));

    VOK_TRY(tx.create_session("c", Value{{"n", 1}}));
    EXPECT_TRUE(constraint(tx.create_session("c", Value{{"n", 2}})));
    EXPECT_EQ(**tx.get_session("c"), (Value{{"n", 1}}));
    EXPECT_TRUE(constraint(tx.create_session("theirs", Value{{"n", 2}})));
    return {};
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(query(dir.path() / "meta.db", "SELECT scope, json FROM records WHERE kind='k'"),
            (std::vector<std::string>{"p", "{\"v\":1}"}));
  EXPECT_EQ(query(dir.path() / "meta.db", "SELECT id, project_id, json FROM sessions ORDER BY id"),
            (std::vector<std::string>{"c", "p", "{\"n\":1}", "theirs", "other", "{\"n\":0}"}));
}

TEST_F(Transactions, EventsOfALaterTransactionGetHigherNumbers) {
  std::int64_t first = 0, second = 0;
  ASSERT_TRUE(in("p", [&](RecordTransaction& tx) -> StoreResult<void> {
    first = VOK_TRY(tx.append_event("a", Value(1)));
    second = VOK_TRY(tx.append_event("b", Value(2)));
    return {};
  }));
  auto later = in("q", [](RecordTransaction& tx) -> StoreResult<std::int64_t> {
    return tx.append_event("a", Value(3));
  });
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_LT(first, second);
  EXPECT_GT(*later, second);
  const auto stream = *s.records().list_events("a", 0, 10);
  ASSERT_EQ(stream.size(), 2u);
  EXPECT_EQ(stream[0], (std::pair<std::int64_t, Value>{first, Value(1)}));
  EXPECT_EQ(stream[1], (std::pair<std::int64_t, Value>{*later, Value(3)}));
}

TEST_F(Transactions, ExecutionChecksStopAtTheDirectChildren) {
  vok_core::Project parent = vok_core::Project::create("P", "t");
  vok_core::Project child = vok_core::Project::create("C", "t").with_parent(parent.id);
  vok_core::Project grandchild = vok_core::Project::create("G", "t").with_parent(child.id);
  vok_core::Project stranger = vok_core::Project::create("S", "t");
  for (const auto& p : {parent, child, grandchild, stranger}) ASSERT_TRUE(s.projects().put(p));
  ASSERT_TRUE(
      s.sessions().create("child-chat", child.id.str(), Value{{"project", child.id.str()}}));
  ASSERT_TRUE(s.sessions().put_turn("child-chat", 0, Value{{"input", "hi"}, {"answer", "yo"}}));
  ASSERT_TRUE(s.sessions().create("grand-chat", grandchild.id.str(), Value::object()));
  ASSERT_TRUE(s.sessions().create("stranger-chat", stranger.id.str(), Value::object()));
  vok_core::Project parentless = vok_core::Project::create("X", "t");

  auto r = in(parent.id.str(), [&](RecordTransaction& tx) -> StoreResult<void> {
    const std::string denied = "io: execution belongs to another project";
    struct Case {
      const char* what;
      StoreResult<void> result;
      std::string error;
      Kind kind;
    };
    auto done = [](auto r) -> StoreResult<void> {
      if (!r) return std::unexpected(r.error());
      return {};
    };
    const Case cases[] = {
        {"grandchild", tx.executions().check_project(grandchild.id.str()), denied,
         Kind::permission_denied},
        {"stranger", tx.executions().check_project(stranger.id.str()), denied,
         Kind::permission_denied},
        {"grandchild's chat", done(tx.executions().session("grand-chat")), denied,
         Kind::permission_denied},
        {"stranger's chat", done(tx.executions().session("stranger-chat")), denied,
         Kind::permission_denied},
        {"stranger's turn", done(tx.executions().turn("stranger-chat", 0)), denied,
         Kind::permission_denied},
        {"chat without project", tx.executions().create_session("new-1", Value::object()),
         "io: an execution conversation needs a project", Kind::invalid_input},
        {"chat of a stranger",
         tx.executions().create_session("new-2", Value{{"project", stranger.id.str()}}), denied,
         Kind::permission_denied},
        {"chat of a grandchild",
         tx.executions().create_session("new-3", Value{{"project", grandchild.id.str()}}), denied,
         Kind::permission_denied},
        {"project without parent", tx.executions().create_project(parentless),
         "io: an execution project needs this parent", Kind::permission_denied},
    };
    for (const Case& c : cases) {
      if (c.result) {
        ADD_FAILURE() << c.what << ": not refused";
        continue;
      }
      EXPECT_EQ(c.result.error().message(), c.error) << c.what;
      const auto* io = c.result.error().io_error();
      EXPECT_TRUE(io != nullptr && io->kind() == c.kind) << c.what;
    }
    const auto turn = VOK_TRY(tx.executions().turn("child-chat", 0));
    EXPECT_EQ(turn, (Value{{"input", "hi"}, {"answer", "yo"}}));
    EXPECT_EQ(*tx.executions().session("child-chat"), (Value{{"project", child.id.str()}}));
    return {};
  });
  ASSERT_TRUE(r) << r.error().message();
  // The refusals wrote nothing, although the transaction committed.
  for (const char* id : {"new-1", "new-2", "new-3"}) EXPECT_FALSE(*s.sessions().get(id)) << id;
  EXPECT_FALSE(*s.projects().get(parentless.id.str()));
}

TEST_F(Transactions, ExecutionInvocationsOfOneWorkInCreationOrder) {
  vok_core::Project parent = vok_core::Project::create("P", "t");
  vok_core::Project child = vok_core::Project::create("C", "t").with_parent(parent.id);
  for (const auto& p : {parent, child}) ASSERT_TRUE(s.projects().put(p));
  struct Call {
    const char* id;
    std::optional<std::string> work;
    std::int64_t at;
  };
  // Written in an order that differs from the expected one.
  const Call calls[] = {
      {"i3", "w", 3}, {"i2", "w", 1}, {"i1", "w", 1}, {"o", "other", 0}, {"n", std::nullopt, 0}};
  for (const Call& c : calls) {
    auto inv =
        vok_core::Invocation::create("files.read", vok_core::RiskTier::Read, Value::object());
    inv.id = vok_core::InvocationId(std::string(c.id));
    inv.work = c.work;
    inv.created_at = vok_core::time::DateTime{1700000000 + c.at, 0, 0};
    ASSERT_TRUE(s.invocations().create(child.id.str(), inv));
  }
  auto r = in(parent.id.str(), [&](RecordTransaction& tx) -> StoreResult<std::string> {
    std::string ids;
    const auto found = VOK_TRY(tx.executions().invocations(child.id.str(), "w"));
    for (const auto& inv : found) ids += inv.id.str() + " ";
    return ids;
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "i1 i2 i3 ");
}

TEST_F(Transactions, FilteredPagesAndTheirCursors) {
  auto r = in("p", [](RecordTransaction& tx) -> StoreResult<void> {
    VOK_TRY(tx.put_record("run", "a", Value{{"o", 30}, {"auto", "x"}}));
    VOK_TRY(tx.put_record("run", "b", Value{{"o", 20}, {"auto", "x"}}));
    VOK_TRY(tx.put_record("run", "c", Value{{"o", 25}, {"auto", "y"}}));
    VOK_TRY(tx.put_record("run", "d", Value{{"o", 10}, {"auto", "x"}}));
    auto ids = [&](std::optional<std::string_view> cursor, bool filtered) {
      const auto page = filtered ? tx.queries().page_matching("run", "auto", "x", "o", cursor, 5)
                                 : tx.queries().page("run", "o", cursor, 5);
      std::string out;
      if (!page) return "error: " + page.error().message();
      for (const auto& v : *page) out += std::to_string(v["o"].get<int>()) + " ";
      return out;
    };
    EXPECT_EQ(ids(std::nullopt, true), "30 20 10 ");
    EXPECT_EQ(ids(std::nullopt, false), "30 25 20 10 ");
    EXPECT_EQ(ids("[20,\"b\"]", true), "10 ");
    const std::string changed = "error: io: the list changed; refresh it";
    // The cursor's record left the filter: the filtered list changed, the whole list did not.
    VOK_TRY(tx.put_record("run", "b", Value{{"o", 20}, {"auto", "y"}}));
    EXPECT_EQ(ids("[20,\"b\"]", true), changed);
    EXPECT_EQ(ids("[20,\"b\"]", false), "10 ");
    // The cursor's record is gone.
    VOK_TRY(tx.put_record("run", "e", Value{{"o", 5}, {"auto", "x"}}));
    EXPECT_TRUE(*tx.delete_record("run", "d"));
    EXPECT_EQ(ids("[10,\"d\"]", true), changed);
    EXPECT_EQ(ids("[10,\"d\"]", false), changed);
    return {};
  });
  ASSERT_TRUE(r) << r.error().message();
  // A cursor naming another project's record is refused by its owner check.
  ASSERT_TRUE(in("q", [](RecordTransaction& tx) -> StoreResult<void> {
    EXPECT_EQ(tx.queries().page("run", "o", "[30,\"a\"]", 5).error().message(),
              "io: record belongs to another project");
    return {};
  }));
}

TEST_F(Transactions, OverlappingRecordsWithARequiredField) {
  auto r = in("p", [](RecordTransaction& tx) -> StoreResult<void> {
    VOK_TRY(tx.put_record("slot", "with", Value{{"start", 10}, {"room", "r1"}}));
    VOK_TRY(tx.put_record("slot", "null", Value{{"start", 10}, {"room", nullptr}}));
    VOK_TRY(tx.put_record("slot", "without", Value{{"start", 10}}));
    VOK_TRY(tx.put_record("slot", "early", Value{{"start", 5}, {"room", "r2"}}));
    auto ids = [&](std::optional<std::string_view> required) {
      std::string out;
      const auto found = tx.queries().overlapping("slot", "start", "end", 0, 100, required, 10);
      for (const auto& v : *found)
        out +=
            v.contains("room") && v["room"].is_string() ? v["room"].get<std::string>() + " " : "- ";
      return out;
    };
    EXPECT_EQ(ids("room"), "r2 r1 ");
    EXPECT_EQ(ids(std::nullopt), "r2 - r1 - ");  // by start, then id: early, null, with, without
    return {};
  });
  ASSERT_TRUE(r) << r.error().message();
}

TEST_F(Transactions, DueRecordsComeEarliestFirstUpToNow) {
  auto r = in("p", [](RecordTransaction& tx) -> StoreResult<void> {
    const std::pair<const char*, Value> records[] = {
        {"f", Value{{"owner", "w"}, {"due", 10}}}, {"d", Value{{"owner", "w"}, {"due", 50}}},
        {"c", Value{{"owner", "w"}, {"due", 40}}}, {"b", Value{{"owner", "w"}, {"due", 10}}},
        {"a", Value{{"owner", "w"}, {"due", 30}}}, {"e", Value{{"owner", "w"}}},
        {"g", Value{{"owner", "v"}, {"due", 0}}},
    };
    for (const auto& [id, v] : records) {
      Value tagged = v;
      tagged["id"] = id;
      VOK_TRY(tx.put_record("report", id, tagged));
    }
    auto ids = [&](std::uint64_t limit) {
      std::string out;
      const auto found = tx.queries().matching_due("report", "owner", "w", "due", 40, limit);
      for (const auto& v : *found) out += v["id"].get<std::string>() + " ";
      return out;
    };
    EXPECT_EQ(ids(10), "e b f a c ");  // d is due after now; g belongs to another owner
    EXPECT_EQ(ids(2), "e b ");
    return {};
  });
  ASSERT_TRUE(r) << r.error().message();
}

TEST_F(Transactions, LimitsAreClampedTo1001) {
  auto r = in("p", [](RecordTransaction& tx) -> StoreResult<void> {
    for (int i = 0; i < 1002; ++i)
      VOK_TRY(tx.insert_record("many", std::to_string(i),
                               Value{{"owner", "w"}, {"state", "open"}, {"start", 1}, {"o", 1}}));
    const std::pair<const char*, StoreResult<std::vector<Value>>> queries[] = {
        {"states",
         tx.queries().matching_states("many", "owner", "w", "state", {"open"}, UINT64_MAX)},
        {"due", tx.queries().matching_due("many", "owner", "w", "due", 10, 1002)},
        {"overlapping",
         tx.queries().overlapping("many", "start", "end", 0, 10, std::nullopt, 5000)},
        {"page", tx.queries().page("many", "o", std::nullopt, 1002)},
        {"page matching",
         tx.queries().page_matching("many", "owner", "w", "o", std::nullopt, 1002)},
    };
    for (const auto& [what, found] : queries) EXPECT_EQ(found ? found->size() : 0u, 1001u) << what;
    EXPECT_EQ(tx.queries().states_after("many", "state", {"open"}, std::nullopt, 101)->size(),
              100u);
    return {};
  });
  ASSERT_TRUE(r) << r.error().message();
}

TEST_F(Transactions, EventMatchingTakesOneToSixteenPlainFieldNames) {
  Value event = Value::object();
  std::vector<records::EventField> sixteen;
  for (int i = 0; i < 16; ++i) {
    event["f" + std::to_string(i)] = i;
    sixteen.emplace_back("f" + std::to_string(i), Value(i));
  }
  auto r = in("p", [&](RecordTransaction& tx) -> StoreResult<void> {
    const std::int64_t seq = VOK_TRY(tx.append_event("posts", event));
    EXPECT_EQ(*tx.queries().event_with_fields("posts", sixteen), static_cast<std::uint64_t>(seq));
    // A seventeenth field, null, would match the event (it lacks the field) if it were allowed.
    auto seventeen = sixteen;
    seventeen.emplace_back("f16", Value(nullptr));
    const std::string refused = "io: event matching needs one to sixteen scalar fields";
    const std::pair<const char*, std::vector<records::EventField>> cases[] = {
        {"seventeen", seventeen},
        {"none", {}},
        {"dash", {{"f-1", Value(1)}}},
        {"non-ASCII letter", {{"\xc3\xa4", Value(1)}}},
    };
    for (const auto& [what, fields] : cases) {
      auto e = tx.queries().event_with_fields("posts", fields);
      if (e) {
        ADD_FAILURE() << what << ": not refused";
        continue;
      }
      EXPECT_EQ(e.error().message(), refused) << what;
      EXPECT_EQ(e.error().io_error()->kind(), Kind::invalid_input) << what;
    }
    return {};
  });
  ASSERT_TRUE(r) << r.error().message();
}

}  // namespace
