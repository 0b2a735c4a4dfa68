#include "store_fixture.hpp"

namespace {

using namespace vok_store;
using namespace vok_store::testing;
using records::RecordTransaction;
using Kind = vok_os::IoErrorKind;

class Transactions : public ::testing::Test {
 protected:
  TempDir dir;
  Store s = open_primary(dir.path());
  template <class F>
  auto in(std::string_view scope, F&& f) {
    return s.transact_records(scope, std::forward<F>(f));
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
  EXPECT_FALSE(*s.record_exists("k", "1"));
  EXPECT_EQ(*in("p", [](RecordTransaction& tx) -> StoreResult<int> {
    VOK_TRY(tx.put_record("k", "1", Value(1)));
    return 7;
  }), 7);
  EXPECT_TRUE(*s.record_exists("k", "1"));
}

TEST_F(Transactions, RecordsOfAnotherProjectAreRefused) {
  ASSERT_TRUE(s.put_record("k", "x", "other", Value("theirs")));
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
  EXPECT_EQ(**s.get_record("k", "x"), Value("theirs"));
}

TEST_F(Transactions, ConversationsAndTurnsOfTheScope) {
  ASSERT_TRUE(s.put_session("theirs", "other", Value::object()));
  auto r = in("p", [](RecordTransaction& tx) -> StoreResult<void> {
    auto gone = tx.put_session("nope", Value::object());
    EXPECT_EQ(gone.error().message(), "io: conversation was deleted");
    EXPECT_FALSE(*tx.get_session("nope"));
    EXPECT_EQ(tx.get_session("theirs").error().message(),
              "io: conversation belongs to another project");
    VOK_TRY(tx.create_session("c", Value{{"n", 1}}));
    VOK_TRY(tx.put_session("c", Value{{"n", 2}}));
    EXPECT_FALSE(*tx.get_session_turn("c", 0));
    VOK_TRY(tx.put_session_turn("c", 0, Value{{"input", "see https://a:pw@h.io/"}, {"answer", nullptr}}));
    EXPECT_EQ((**tx.get_session_turn("c", 0))["input"], "see https://a:[redacted]@h.io/");
    return {};
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*s.session_text_chars("c", 1), 30);
}

TEST_F(Transactions, QuotasAreCountedUpToTheLimit) {
  auto r = in("p", [](RecordTransaction& tx) -> StoreResult<void> {
    EXPECT_TRUE(*tx.reserve_quota("k", 3600000, 2));
    EXPECT_TRUE(*tx.reserve_quota("k", 3600000, 2));
    EXPECT_FALSE(*tx.reserve_quota("k", 3600000, 2));
    EXPECT_EQ(*tx.quota_used("k", 3600000), 2u);
    EXPECT_TRUE(*tx.reserve_quota("k", 7200000, 2));
    EXPECT_FALSE(*tx.quota_used("k", 1));
    for (auto [key, limit] : {std::pair{std::string(), 1u}, {std::string(257, 'k'), 1u}, {std::string("k"), 0u}}) {
      auto e = tx.reserve_quota(key, 0, limit);
      EXPECT_EQ(e.error().message(), "io: a quota needs a bounded key and a positive limit");
    }
    EXPECT_TRUE(*tx.reserve_quota(std::string(256, 'k'), 0, 1));
    auto a = *tx.append_event("s", Value(1));
    auto b = *tx.append_event("s", Value(2));
    EXPECT_LT(a, b);
    return {};
  });
  ASSERT_TRUE(r) << r.error().message();
}

TEST_F(Transactions, QueriesSelectByJsonFields) {
  auto r = in("p", [](RecordTransaction& tx) -> StoreResult<void> {
    VOK_TRY(tx.put_record("t", "n", Value{{"f", 5}}));
    VOK_TRY(tx.put_record("t", "s", Value{{"f", "5"}, {"state", "open"}}));
    EXPECT_EQ(tx.records_matching("t", "f", "5")->size(), 1u);
    for (int i = 0; i < 3; ++i)
      VOK_TRY(tx.put_record("st", std::to_string(i), Value{{"state", "open"}}));
    EXPECT_EQ(tx.records_states_after("st", "state", {"open"}, std::nullopt, 0)->size(), 1u);
    EXPECT_EQ(tx.records_states_after("st", "state", {"open"}, "0", 500)->size(), 2u);
    VOK_TRY(tx.put_record("due", "a", Value{{"w", "x"}}));
    EXPECT_EQ(tx.records_matching_due("due", "w", "x", "due_ms", 0, 10)->size(), 1u);
    VOK_TRY(tx.put_record("win", "open", Value{{"start", 10}}));
    VOK_TRY(tx.put_record("win", "closed", Value{{"start", 10}, {"end", 20}}));
    VOK_TRY(tx.put_record("win", "late", Value{{"start", 30}}));
    auto hits = *tx.records_overlapping("win", "start", "end", 20, 30, std::nullopt, 10);
    EXPECT_EQ(hits, std::vector<Value>{(Value{{"start", 10}})});
    EXPECT_EQ(tx.records_overlapping("win", "start", "end", 20, 20, std::nullopt, 10).error().message(),
              "io: the record window is empty");
    VOK_TRY(tx.put_record("pg", "x", Value{{"o", 30}}));
    VOK_TRY(tx.put_record("pg", "b", Value{{"o", 20}}));
    VOK_TRY(tx.put_record("pg", "a", Value{{"o", 20}}));
    auto p1 = *tx.records_page("pg", "o", std::nullopt, 1);
    EXPECT_EQ(p1[0]["o"], 30);
    auto p2 = *tx.records_page("pg", "o", "[30,\"x\"]", 1);
    EXPECT_EQ(p2, std::vector<Value>{(Value{{"o", 20}})});
    auto p3 = *tx.records_page("pg", "o", "[20,\"a\"]", 5);
    EXPECT_EQ(p3.size(), 1u);
    EXPECT_EQ(tx.records_page("pg", "o", "[21,\"a\"]", 5).error().message(), "io: the list changed; refresh it");
    EXPECT_TRUE(tx.records_page("pg", "o", "{}", 5).error().is<StoreError::Json>());
    VOK_TRY(tx.append_event("posts", Value{{"a", 1}, {"b", "x"}}));
    EXPECT_EQ(*tx.event_with_fields("posts", {{"a", Value(1)}, {"b", Value("x")}}), 1u);
    EXPECT_EQ(*tx.event_with_fields("posts", {{"c", Value(nullptr)}}), 1u);
    EXPECT_FALSE(*tx.event_with_fields("posts", {{"a", Value(2)}}));
    EXPECT_EQ(tx.event_with_fields("posts", {{"a.b", Value(1)}}).error().message(),
              "io: event matching needs one to sixteen scalar fields");
    EXPECT_EQ(tx.event_with_fields("posts", {{"a", Value::object()}}).error().message(),
              "io: event matching requires scalar values");
    std::vector<records::EventField> many(17, {"a", Value(1)});
    EXPECT_FALSE(tx.event_with_fields("posts", many));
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
      const auto found = tx.records_matching_states("job", "owner", "w1", "state", states, limit);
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
    EXPECT_TRUE(tx.records_matching_states("other-job", "owner", "w1", "state", {"queued"}, 10)
                    ->empty());  // another scope's record
    return {};
  });
  ASSERT_TRUE(r) << r.error().message();
}

TEST_F(Transactions, ExecutionArtifactsAndInvocationsOfTheScopeAndItsChildren) {
  vok_core::Project parent = vok_core::Project::create("P", "t");
  vok_core::Project child = vok_core::Project::create("C", "t").with_parent(parent.id);
  vok_core::Project stranger = vok_core::Project::create("S", "t");
  for (const auto& p : {parent, child, stranger}) ASSERT_TRUE(s.put_project(p));
  auto artifact = vok_core::Artifact::create(vok_core::ArtifactId::of_bytes("x"),
                                             vok_core::ArtifactKind::Fixed::Text, "x.md", 1,
                                             vok_core::Provenance{});
  auto call = vok_core::Invocation::create("files.read", vok_core::RiskTier::Read, Value::object());
  call.work = "w";
  for (const auto& p : {child, stranger}) {
    ASSERT_TRUE(s.put_artifact(p.id.str(), artifact));
    ASSERT_TRUE(s.create_invocation(p.id.str(), call));
  }
  auto r = in(parent.id.str(), [&](RecordTransaction& tx) -> StoreResult<void> {
    const std::string c = child.id.str();
    EXPECT_EQ((*tx.execution_artifact(c, artifact.id.str()))->name, "x.md");
    EXPECT_FALSE(*tx.execution_artifact(c, "missing"));
    EXPECT_FALSE(*tx.execution_artifact(parent.id.str(), artifact.id.str()));
    EXPECT_EQ((*tx.execution_invocation(c, call.id.str()))->id, call.id);
    EXPECT_FALSE(*tx.execution_invocation(c, "missing"));
    EXPECT_EQ(tx.execution_invocations(c, "w")->size(), 1u);
    // Another top-level project's rows stay out of reach, even under the same ids.
    const std::string denied = "io: execution belongs to another project";
    EXPECT_EQ(tx.execution_artifact(stranger.id.str(), artifact.id.str()).error().message(), denied);
    EXPECT_EQ(tx.execution_invocation(stranger.id.str(), call.id.str()).error().message(), denied);
    EXPECT_EQ(tx.execution_invocations(stranger.id.str(), "w").error().message(), denied);
    return {};
  });
  ASSERT_TRUE(r) << r.error().message();
}

TEST_F(Transactions, ExecutionRecordsReachOneLevelDown) {
  vok_core::Project parent = vok_core::Project::create("P", "t");
  ASSERT_TRUE(s.put_project(parent));
  const std::string scope = parent.id.str();
  auto r = in(scope, [&](RecordTransaction& tx) -> StoreResult<void> {
    vok_core::Project child = vok_core::Project::create("C", "t").with_parent(parent.id);
    vok_core::Project grandchild = vok_core::Project::create("G", "t").with_parent(child.id);
    EXPECT_TRUE(tx.validate_execution_project(scope));
    EXPECT_EQ(tx.create_execution_project(grandchild).error().message(),
              "io: an execution project needs this parent");
    VOK_TRY(tx.create_execution_project(child));
    EXPECT_TRUE(tx.create_execution_project(child).error().is<StoreError::Sqlite>());
    EXPECT_TRUE(tx.validate_execution_project(child.id.str()));
    EXPECT_EQ(tx.validate_execution_project("nothing").error().message(),
              "io: execution belongs to another project");
    EXPECT_EQ(tx.create_execution_session("s0", Value{{"project", 1}}).error().message(),
              "io: an execution conversation needs a project");
    VOK_TRY(tx.create_execution_session("s1", Value{{"project", child.id.str()}}));
    VOK_TRY(tx.create_execution_session("s2", Value{{"project", scope}}));
    EXPECT_TRUE(*tx.get_execution_session("s1"));
    EXPECT_EQ(tx.get_execution_turn("gone", 0).error().message(),
              "io: the execution conversation was deleted");
    EXPECT_FALSE(*tx.get_execution_turn("s1", 0));
    EXPECT_TRUE(tx.execution_invocations(child.id.str(), "w")->empty());
    return {};
  });
  ASSERT_TRUE(r) << r.error().message();
}

}  // namespace
