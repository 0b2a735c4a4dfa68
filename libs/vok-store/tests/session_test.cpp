// Conversations, their turns and turn traces.

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vok_store/records/transaction.hpp"
#include "vok_store/store.hpp"
#include "vok_test/raw_sql.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

using namespace vok_store;
using namespace vok_test;
namespace fs = std::filesystem;

class Sessions : public ::testing::Test {
 protected:
  TempDir dir;
  // One time for every save: listings then order by the last write alone.
  Store s = open_store(dir.path(), {.clock = [] {
                         return vok_core::time::DateTime{1700000000, 0, 0};
                       }});
  Value session(std::string id, int turn_count = 0) {
    return Value{{"id", std::move(id)}, {"turn_count", turn_count}};
  }
};

TEST_F(Sessions, ResolveByPrefixIgnoresAsciiCaseAndAmbiguity) {
  ASSERT_TRUE(s.sessions().create("abcdef12-aaaa", "p", session("abcdef12-aaaa")));
  EXPECT_EQ((**s.sessions().resolve("abcdef12"))["id"], "abcdef12-aaaa");
  EXPECT_EQ((**s.sessions().resolve("ABCDEF12"))["id"], "abcdef12-aaaa");
  EXPECT_FALSE(*s.sessions().resolve(""));  // even with one conversation: it names nothing
  ASSERT_TRUE(s.sessions().create("abcdef99-bbbb", "p", session("abcdef99-bbbb")));
  EXPECT_FALSE(*s.sessions().resolve("abcdef"));
  EXPECT_FALSE(*s.sessions().resolve(""));
  // A whole id names its conversation though it begins a longer one too.
  ASSERT_TRUE(s.sessions().create("abcdef", "p", session("abcdef")));
  EXPECT_EQ((**s.sessions().resolve("abcdef"))["id"], "abcdef");
  EXPECT_FALSE(*s.sessions().resolve("abcde"));
  auto dup = s.sessions().create("abcdef99-bbbb", "p", session("x"));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().is<StoreError::Sqlite>());
}

TEST_F(Sessions, ResolveTreatsWildcardsInTheTextAsPlainCharacters) {
  ASSERT_TRUE(s.sessions().create("a1b-only", "p", session("a1b-only")));
  // "_" and "%" would match any character or run; they must match only themselves.
  EXPECT_FALSE(*s.sessions().resolve("a_b"));
  EXPECT_FALSE(*s.sessions().resolve("%only"));
  EXPECT_FALSE(*s.sessions().resolve("a\\"));
  ASSERT_TRUE(s.sessions().create("x_y%z\\w", "p", session("x_y%z\\w")));
  EXPECT_EQ((**s.sessions().resolve("x_y%z\\"))["id"], "x_y%z\\w");
  // A long text is a plain lookup too (a pattern of it would be "too complex").
  auto long_text = s.sessions().resolve(std::string(1 << 20, 'a'));
  ASSERT_TRUE(long_text) << long_text.error().message();
  EXPECT_FALSE(*long_text);
}

TEST_F(Sessions, AnEmptyReferenceResolvesNothing) {
  ASSERT_TRUE(s.projects().put(vok_core::Project::create("demo", "t")));
  const auto project = (*s.projects().list())[0].id.str();
  auto artifact = vok_core::Artifact::create(vok_core::ArtifactId::of_bytes("a"),
                                             vok_core::ArtifactKind::Fixed::Text, "notes.md", 1,
                                             vok_core::Provenance{});
  ASSERT_TRUE(s.projects().put_artifact(project, artifact));
  auto call = vok_core::Invocation::create("t.read", vok_core::RiskTier::Read, Value::object());
  ASSERT_TRUE(s.invocations().create(project, call));
  EXPECT_FALSE(*s.projects().resolve(""));
  EXPECT_FALSE(*s.projects().resolve_artifact(project, ""));
  EXPECT_FALSE(*s.invocations().resolve(project, ""));
  EXPECT_FALSE(*s.invocations().resolve(project, "inv:"));
  EXPECT_TRUE(*s.invocations().resolve(project, call.id.str().substr(0, 4)));
}

TEST_F(Sessions, ListingsFollowTheLastSave) {
  ASSERT_TRUE(s.sessions().put("a", "p", session("a")));
  ASSERT_TRUE(s.sessions().put("b", "p", session("b")));
  ASSERT_TRUE(s.sessions().put("c", "q", session("c")));
  ASSERT_TRUE(s.sessions().put("a", "p", session("a", 1)));
  auto of_p = *s.sessions().list("p");
  ASSERT_EQ(of_p.size(), 2u);
  EXPECT_EQ(of_p[0]["id"], "a");  // the same time text as b, but written last
  EXPECT_EQ(of_p[1]["id"], "b");
  EXPECT_EQ(s.sessions().list(std::nullopt)->size(), 3u);
  EXPECT_EQ((**s.sessions().get("a"))["turn_count"], 1);
  EXPECT_FALSE(*s.sessions().get("zzz"));
}

// Pages walk the listing in its order, whatever their size: the save time first, then the
// later row, a damaged row left out without ending its page early or hiding what follows.
TEST_F(Sessions, PagesWalkTheListingInItsOrder) {
  TempDir folder;
  std::int64_t tick = 0;
  Store store = open_store(folder.path(), {.clock = [&tick] {
                             return vok_core::time::DateTime{1700000000 + tick / 2, 0, 0};
                           }});
  for (int i = 0; i < 9; ++i, ++tick)
    ASSERT_TRUE(store.sessions().put("c" + std::to_string(i), i == 4 ? "q" : "p",
                                     session("c" + std::to_string(i))));
  ASSERT_EQ(run_sql(folder.path() / "meta.db",
                    "INSERT INTO sessions(id, project_id, updated_at, json) VALUES('bad', 'p', "
                    "'2023-11-14T22:13:21.000Z', '{not json')"),
            "");
  for (const auto scope :
       {std::optional<std::string_view>("p"), std::optional<std::string_view>()}) {
    std::vector<Value> whole = *store.sessions().list(scope);
    ASSERT_EQ(whole.size(), scope ? 8u : 9u);
    for (std::uint64_t size : {1u, 2u, 3u, 100u}) {
      std::vector<Value> walked;
      std::optional<SessionCursor> after;
      int pages = 0;
      do {
        auto page = store.sessions().page(scope, after, size);
        ASSERT_TRUE(page) << page.error().message();
        EXPECT_LE(page->rows.size(), size);
        walked.insert(walked.end(), page->rows.begin(), page->rows.end());
        if (page->next) {
          EXPECT_EQ(SessionCursor::parse(page->next->text()), page->next);
        }
        after = page->next;
        ASSERT_LT(++pages, 20);
      } while (after);
      EXPECT_EQ(walked, whole) << "pages of " << size;
    }
  }
}

TEST(SessionCursor, ReadsOnlyTheTextsItMakes) {
  const SessionCursor made{"2023-11-14T22:13:20.000Z", 42};
  EXPECT_EQ(made.text(), "2023-11-14T22:13:20.000Z|42");
  EXPECT_EQ(SessionCursor::parse(made.text()), made);
  for (const char* text : {"", "|", "|4", "t|", "t|-1", "t|+1", "t|1x", "t| 1", "a b|1", "t|1|",
                           "t|99999999999999999999", "\xc3\xa9|1"})
    EXPECT_FALSE(SessionCursor::parse(text)) << text;
}

// No word index of the conversations' texts is kept: a store an earlier build gave one loses
// it at its next open, and a conversation and its turns are written without one.
TEST(SessionWords, AnOlderStoresWordIndexGoesAtItsNextOpen) {
  TempDir folder;
  { Store store = open_store(folder.path()); }
  const fs::path db = folder.path() / "meta.db";
  ASSERT_EQ(run_sql(db, "CREATE VIRTUAL TABLE IF NOT EXISTS turn_words USING fts5(words)"), "");
  Store reopened = open_store(folder.path());
  EXPECT_TRUE(
      vok_test::query(db, "SELECT name FROM sqlite_master WHERE name LIKE 'turn_words%'").empty());
  ASSERT_TRUE(reopened.sessions().create("a", "p", Value{{"id", "a"}, {"title", "Harbour"}}));
  ASSERT_TRUE(reopened.sessions().put_turn("a", 0, Value{{"index", 0}, {"input", "hello"}}));
  EXPECT_EQ(reopened.sessions().list_turns("a", std::nullopt)->size(), 1u);
}

// Each case stores the conversation "other" (project "p", the members given) beside "me";
// any_other asks for another conversation of "p" than "me" (which has turns) with a turn and
// none of the members work_item and background set.
TEST_F(Sessions, AnyOtherFindsOnlyAConversationWithATurnAndNoneOfTheMembersSet) {
  struct Case {
    const char* name;
    Value members;
    const char* project;
    bool found;
  };
  const std::vector<Case> cases = {
      {"a turn", {{"turn_count", 1}}, "p", true},
      {"no turn yet", {{"turn_count", 0}}, "p", false},
      {"no turn count", Value::object(), "p", false},
      {"another project", {{"turn_count", 3}}, "q", false},
      {"a member null", {{"turn_count", 1}, {"work_item", nullptr}}, "p", true},
      {"a member false", {{"turn_count", 1}, {"background", false}}, "p", true},
      {"a member true", {{"turn_count", 1}, {"background", true}}, "p", false},
      {"a member empty text", {{"turn_count", 1}, {"work_item", ""}}, "p", false},
      {"an unnamed member set", {{"turn_count", 1}, {"model", "m"}}, "p", true},
  };
  constexpr std::array<std::string_view, 2> kUnset{"work_item", "background"};
  for (const auto& c : cases) {
    TempDir folder;
    Store store = open_store(folder.path());
    Value me = session("me", 5);
    ASSERT_TRUE(store.sessions().create("me", "p", me));
    Value other = session("other");
    other.erase("turn_count");
    other.update(c.members);
    ASSERT_TRUE(store.sessions().create("other", c.project, other));
    EXPECT_EQ(*store.sessions().any_other("p", "me", kUnset), c.found) << c.name;
    // "me" is left out only as the conversation asked from.
    EXPECT_TRUE(*store.sessions().any_other("p", "other", kUnset)) << c.name;
  }
}

TEST_F(Sessions, TurnPagesAndBegunTurns) {
  ASSERT_TRUE(s.sessions().put("c", "p", session("c", 3)));
  for (std::uint32_t i = 0; i <= 4; ++i)
    ASSERT_TRUE(s.sessions().put_turn("c", i, Value{{"i", i}}));
  auto ids = [](const std::vector<Value>& v) {
    std::vector<int> out;
    for (auto& t : v) out.push_back(t["i"].get<int>());
    return out;
  };
  EXPECT_EQ(ids(*s.sessions().list_turns("c", 2)), (std::vector<int>{3, 4}));
  EXPECT_EQ(ids(*s.sessions().list_turns("c", std::nullopt)), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(ids(*s.sessions().list_turns_before("c", 3, 2)), (std::vector<int>{1, 2}));
  EXPECT_EQ(ids(*s.sessions().list_turns_before("c", std::nullopt, 2)), (std::vector<int>{3, 4}));
  EXPECT_EQ(*s.sessions().with_begun_turns(), std::vector<std::string>{"c"});  // once

  ASSERT_TRUE(s.sessions().put("d", "p", session("d", 3)));
  for (std::uint32_t i = 0; i <= 2; ++i)
    ASSERT_TRUE(s.sessions().put_turn("d", i, Value{{"i", i}}));
  ASSERT_TRUE(s.sessions().put("e", "p", Value{{"turn_count", "many"}}));
  ASSERT_TRUE(s.sessions().put_turn("e", 5, Value::object()));
  ASSERT_TRUE(s.sessions().put("f", "p", Value{{"id", "f"}}));  // no turn count at all
  ASSERT_TRUE(s.sessions().put_turn("f", 0, Value::object()));
  EXPECT_EQ(*s.sessions().with_begun_turns(), std::vector<std::string>{"c"});
}

// The records' turn counts live in a column of their own, which a store made before it gets
// at its next open, filled from the records.
TEST(SessionTurnCounts, AnOlderStoreGetsTheColumnFilledFromItsRecords) {
  TempDir folder;
  {
    Store store = open_store(folder.path());
    ASSERT_TRUE(store.sessions().put("c", "p", Value{{"id", "c"}, {"turn_count", 1}}));
    ASSERT_TRUE(store.sessions().put("n", "p", Value{{"id", "n"}, {"turn_count", "many"}}));
    for (std::uint32_t i = 0; i <= 1; ++i) {
      ASSERT_TRUE(store.sessions().put_turn("c", i, Value::object()));
      ASSERT_TRUE(store.sessions().put_turn("n", i, Value::object()));
    }
  }
  ASSERT_EQ(run_sql(folder.path() / "meta.db", "ALTER TABLE sessions DROP COLUMN turn_count"), "");
  Store reopened = open_store(folder.path());
  EXPECT_EQ(query(folder.path() / "meta.db",
                  "SELECT id || ':' || coalesce(turn_count, 'null') FROM sessions ORDER BY id"),
            (std::vector<std::string>{"c:1", "n:null"}));
  EXPECT_EQ(*reopened.sessions().with_begun_turns(), std::vector<std::string>{"c"});
  constexpr std::array<std::string_view, 0> kNone{};
  EXPECT_TRUE(*reopened.sessions().any_other("p", "n", kNone));
  EXPECT_FALSE(*reopened.sessions().any_other("p", "c", kNone));
}

// The conversations of automation runs are marked when they are made; the pages of the
// person's chats pass over them, and a mark lasts only while its record stays bound to the
// item it was made with (a replace and an update keep it, a rebinding drops it for good).
TEST_F(Sessions, ChatPagesPassOverTheConversationsOfAutomationRuns) {
  auto bound = [](std::string id, std::optional<std::string> item) {
    Value v{{"id", std::move(id)}, {"turn_count", 0}};
    if (item) v["work_item"] = *item;
    return v;
  };
  auto in_tx = [&](auto&& write) {
    auto done =
        s.records().transact("p", [&](records::RecordTransaction& tx) { return write(tx); });
    ASSERT_TRUE(done) << done.error().message();
  };
  ASSERT_TRUE(s.sessions().create("chat-old", "p", bound("chat-old", std::nullopt)));
  ASSERT_TRUE(
      s.sessions().create("run-a", "p", bound("run-a", "w-1"), SessionMark::automation_run));
  in_tx([&](records::RecordTransaction& tx) {
    return tx.create_session("run-b", bound("run-b", "w-1"), SessionMark::automation_run);
  });
  ASSERT_TRUE(
      s.sessions().create("run-c", "q", bound("run-c", "w-2"), SessionMark::automation_run));
  // Marked without a work item: nothing binds it to a run.
  ASSERT_TRUE(s.sessions().create("unbound", "p", bound("unbound", std::nullopt),
                                  SessionMark::automation_run));
  ASSERT_TRUE(s.sessions().create("work", "p", bound("work", "w-3")));
  ASSERT_TRUE(s.sessions().create("chat-new", "p", bound("chat-new", std::nullopt)));

  // The chats in their listing's order, walked in pages of `size`, each page checked against
  // the listing with the marked rows taken out.
  auto chats = [&](std::optional<std::string_view> scope, std::uint64_t size) {
    std::vector<std::string> ids;
    std::optional<SessionCursor> after;
    for (int pages = 0; pages < 50; ++pages) {
      auto page = s.sessions().chats_page(scope, after, size);
      EXPECT_TRUE(page) << page.error().message();
      if (!page) break;
      EXPECT_LE(page->rows.size(), size);
      for (const auto& r : page->rows) ids.push_back(r["id"].get<std::string>());
      after = page->next;
      if (!after) break;
    }
    return ids;
  };
  auto expect = [&](std::vector<std::string> of_p, std::vector<std::string> of_all,
                    std::string_view after) {
    for (std::uint64_t size : {1u, 2u, 100u}) {
      EXPECT_EQ(chats("p", size), of_p) << after << ", pages of " << size;
      EXPECT_EQ(chats(std::nullopt, size), of_all) << after << ", pages of " << size;
    }
  };
  expect({"chat-new", "work", "unbound", "chat-old"}, {"chat-new", "work", "unbound", "chat-old"},
         "made");

  // Written again, bound to the same item: whole (a new row), through a transaction, and the
  // execution conversation of another project.
  ASSERT_TRUE(s.sessions().put("run-a", "p", bound("run-a", "w-1")));
  in_tx([&](records::RecordTransaction& tx) {
    return tx.put_session("run-b", bound("run-b", "w-1"));
  });
  ASSERT_TRUE(s.sessions().put("run-c", "q", bound("run-c", "w-2")));
  ASSERT_TRUE(s.sessions().put("chat-old", "p", bound("chat-old", std::nullopt)));
  expect({"chat-old", "chat-new", "work", "unbound"}, {"chat-old", "chat-new", "work", "unbound"},
         "kept");

  // Bound to another item or to none: a chat like any other, also once bound back.
  ASSERT_TRUE(s.sessions().put("run-a", "p", bound("run-a", "w-9")));
  in_tx([&](records::RecordTransaction& tx) {
    return tx.put_session("run-b", bound("run-b", std::nullopt));
  });
  ASSERT_TRUE(s.sessions().put("run-a", "p", bound("run-a", "w-1")));
  // run-b was written in place (its row keeps its place); run-a anew.
  expect({"run-a", "chat-old", "chat-new", "work", "unbound", "run-b"},
         {"run-a", "chat-old", "chat-new", "work", "unbound", "run-b"}, "rebound");
  EXPECT_EQ(s.sessions().list(std::nullopt)->size(), 7u);  // run-c is listed still
}

// A store made before the mark gets it at its next open for the conversations bound to a work
// item that names a run; no other is marked, whatever its records hold.
TEST(SessionRunMarks, AnOlderStoreGetsThemFromItsWorkItems) {
  TempDir folder;
  const fs::path db = folder.path() / "meta.db";
  {
    Store store = open_store(folder.path());
    auto bound = [](std::string id, std::string item) {
      return Value{{"id", id}, {"turn_count", 0}, {"work_item", std::move(item)}};
    };
    const std::pair<const char*, Value> items[] = {
        {"w-run", Value{{"id", "w-run"}, {"run", "r-1"}, {"conversation", "run"}}},
        {"w-chat", Value{{"id", "w-chat"}, {"conversation", "chat"}, {"tasks", Value::array()}}},
        {"w-none", Value{{"id", "w-none"}, {"run", nullptr}}},
    };
    for (const auto& [id, item] : items)
      ASSERT_TRUE(store.records().put("orch_work", id, "p", item));
    // The same id in another kind names no run.
    ASSERT_TRUE(store.records().put("orch_task", "w-task", "p", Value{{"run", "r-2"}}));
    ASSERT_TRUE(store.sessions().put("run", "p", bound("run", "w-run")));
    ASSERT_TRUE(store.sessions().put("step", "p-1", bound("step", "w-run")));
    ASSERT_TRUE(store.sessions().put("chat", "p", bound("chat", "w-chat")));
    ASSERT_TRUE(store.sessions().put("none", "p", bound("none", "w-none")));
    ASSERT_TRUE(store.sessions().put("task", "p", bound("task", "w-task")));
    ASSERT_TRUE(store.sessions().put("gone", "p", bound("gone", "w-gone")));
    ASSERT_TRUE(store.sessions().put("plain", "p", Value{{"id", "plain"}, {"turn_count", 0}}));
    ASSERT_TRUE(store.sessions().put("number", "p", Value{{"id", "number"}, {"work_item", 7}}));
  }
  ASSERT_EQ(run_sql(db,
                    "DROP INDEX sessions_chats_by_time; DROP INDEX sessions_chats_by_project; "
                    "ALTER TABLE sessions DROP COLUMN run_item; "
                    "INSERT INTO sessions(id, project_id, updated_at, json) VALUES('bad', 'p', "
                    "'2023-11-14T22:13:21.000Z', '{not json')"),
            "");
  Store reopened = open_store(folder.path());
  EXPECT_EQ(query(db, "SELECT id || ':' || coalesce(run_item, '-') FROM sessions ORDER BY id"),
            (std::vector<std::string>{"bad:-", "chat:-", "gone:-", "none:-", "number:-", "plain:-",
                                      "run:w-run", "step:w-run", "task:-"}));
  const auto page = reopened.sessions().chats_page(std::nullopt, std::nullopt, 100);
  ASSERT_TRUE(page) << page.error().message();
  std::vector<std::string> ids;
  for (const auto& row : page->rows) ids.push_back(row["id"].get<std::string>());
  std::ranges::sort(ids);
  EXPECT_EQ(ids, (std::vector<std::string>{"chat", "gone", "none", "number", "plain", "task"}));
}

TEST_F(Sessions, TurnsAreScrubbedAndMeasuredAfterScrubbing) {
  const std::string key = "sk-abcdefghijklmnopqrstuvwxyz012345";
  ASSERT_TRUE(s.sessions().put_turn("c", 0, Value{{"input", "use " + key}, {"answer", nullptr}}));
  ASSERT_TRUE(s.sessions().put_turn("c", 1, Value{{"input", "ab"}, {"answer", "cde"}}));
  auto turns = *s.sessions().list_turns("c", std::nullopt);
  EXPECT_EQ(turns[0]["input"], "use [redacted]");
  EXPECT_EQ(*s.sessions().text_chars("c", 0), 0);
  EXPECT_EQ(*s.sessions().text_chars("c", 1), 14);  // "use [redacted]"
  EXPECT_EQ(*s.sessions().text_chars("c", 99), 19);
}

// The narrow listing of turn texts reads each stored text as the full listing's value would
// hold it: strings only, a repeated key's last value, an index only as an unsigned 32-bit
// integer. Rows are written as raw text, as other code or an older version could leave them.
TEST_F(Sessions, TurnTextsReadAsTheParsedTurn) {
  struct Case {
    const char* json;
    TurnTexts texts;
  };
  const Case cases[] = {
      {R"({"index":3,"input":"ask","answer":"reply","goal":{"x":[1,2]}})", {"ask", "reply", 3}},
      {R"({"input":"a\n\"b\" \u00e9\ud83d\ude00","answer":"ok"})",
       {"a\n\"b\" \u00e9\U0001F600", "ok", std::nullopt}},
      {R"({"input":1,"answer":null,"index":4294967295})", {"", "", 4294967295u}},
      {R"({"input":{"t":"x"},"answer":["y"],"index":4294967296})", {"", "", std::nullopt}},
      {R"({"index":-1})", {"", "", std::nullopt}},
      {R"({"index":2.0})", {"", "", std::nullopt}},
      {R"({"index":-0})", {"", "", std::nullopt}},
      {R"({"index":"5"})", {"", "", std::nullopt}},
      // A repeated key keeps its last value, also when that value is not a string.
      {R"({"input":"first","input":"last","answer":"a","answer":7,"index":1,"index":2})",
       {"last", "", 2}},
      {R"({"index":1,"index":-5})", {"", "", std::nullopt}},
      {R"(["not","an","object"])", {"", "", std::nullopt}},
      {R"("text")", {"", "", std::nullopt}},
  };
  const fs::path db = dir.path() / "meta.db";
  std::uint32_t idx = 0;
  for (const Case& c : cases) {
    std::string text = c.json;
    std::string quoted;
    for (char ch : text) quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
    ASSERT_EQ(run_sql(db, "INSERT INTO session_turns(session_id, idx, json) VALUES('c', " +
                              std::to_string(idx++) + ", '" + quoted + "')"),
              "");
  }
  const auto texts = s.sessions().list_turn_texts("c", 100);
  ASSERT_TRUE(texts) << texts.error().message();
  ASSERT_EQ(texts->size(), std::size(cases));
  for (std::size_t i = 0; i < texts->size(); ++i) {
    SCOPED_TRACE(cases[i].json);
    EXPECT_EQ((*texts)[i].input, cases[i].texts.input);
    EXPECT_EQ((*texts)[i].answer, cases[i].texts.answer);
    EXPECT_EQ((*texts)[i].index, cases[i].texts.index);
  }
  // The same rows as the full listing under a limit: the newest, in ascending index.
  const auto last = *s.sessions().list_turn_texts("c", 2);
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0], texts->at(std::size(cases) - 2));
  EXPECT_EQ(last[1], texts->at(std::size(cases) - 1));
  EXPECT_TRUE(s.sessions().list_turn_texts("c", 0)->empty());
  EXPECT_TRUE(s.sessions().list_turn_texts("none", 40)->empty());
}

TEST_F(Sessions, TurnTextsLeaveOutTheRowsTheFullListingLeavesOut) {
  const fs::path db = dir.path() / "meta.db";
  for (const char* bad : {R"({"input":"x",})", R"({"input":"\ud800"})", R"({"index":1e999})",
                          R"({"answer":"a"} x)"}) {
    SCOPED_TRACE(bad);
    ASSERT_EQ(run_sql(db, "DELETE FROM session_turns"), "");
    ASSERT_EQ(
        run_sql(db, std::string("INSERT INTO session_turns(session_id, idx, json) VALUES('c', "
                                "0, '") +
                        bad + "')"),
        "");
    ASSERT_TRUE(s.sessions().put_turn("c", 1, Value{{"index", 1}, {"input", "kept"}}));
    const auto full = s.sessions().list_turns("c", 40);
    const auto narrow = s.sessions().list_turn_texts("c", 40);
    ASSERT_TRUE(full);
    ASSERT_TRUE(narrow);
    ASSERT_EQ(full->size(), 1u);
    ASSERT_EQ(narrow->size(), 1u);
    EXPECT_EQ((*full)[0]["input"], "kept");
    EXPECT_EQ((*narrow)[0].input, "kept");
  }
}

TEST_F(Sessions, TracesAreScrubbedAndPruned) {
  ASSERT_TRUE(
      s.sessions().put_trace("c", 0, Value{{"steps", {"https://u:hunter2@example.com/x"}}}));
  EXPECT_EQ((**s.sessions().get_trace("c", 0))["steps"][0], "https://u:[redacted]@example.com/x");
  for (std::uint32_t i = 1; i <= 10; ++i)
    ASSERT_TRUE(s.sessions().put_trace("c", i, Value{{"i", i}}));
  ASSERT_TRUE(s.sessions().prune_traces("c", 4));
  ASSERT_TRUE(s.sessions().prune_traces("other", 100));
  EXPECT_FALSE(*s.sessions().get_trace("c", 3));
  EXPECT_TRUE(*s.sessions().get_trace("c", 4));
  EXPECT_TRUE(*s.sessions().get_trace("c", 10));
}

// What is stored of one turn's trace is one whole trace or the parts of one running trace:
// part 0 begins the parts again in place of both, a whole save takes the parts' place, the
// pruning takes both forms; parts are scrubbed and read back in their order.
TEST_F(Sessions, ATraceIsStoredWholeOrInPartsNeverBoth) {
  const auto stored = [&](std::uint32_t index) {
    auto got = s.sessions().stored_trace("c", index);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : StoredTrace{};
  };
  const auto parts_of = [&](std::uint32_t index) {
    return query(s.root() / "meta.db",
                 "SELECT part FROM turn_trace_parts WHERE session_id='c' AND idx=" +
                     std::to_string(index) + " ORDER BY part");
  };
  EXPECT_FALSE(stored(0).whole);
  EXPECT_TRUE(stored(0).values.empty());

  // Parts are read in their numbers' order, whatever order they were written in.
  ASSERT_TRUE(s.sessions().put_trace_part("c", 0, 0, Value{{"p", 0}}));
  ASSERT_TRUE(
      s.sessions().put_trace_part("c", 0, 2, Value{{"p", "sk-abcdefghijklmnopqrstuvwxyz012345"}}));
  ASSERT_TRUE(s.sessions().put_trace_part("c", 0, 1, Value{{"p", 1}}));
  EXPECT_FALSE(stored(0).whole);
  EXPECT_EQ(stored(0).values,
            (std::vector<Value>{Value{{"p", 0}}, Value{{"p", 1}}, Value{{"p", "[redacted]"}}}));
  EXPECT_FALSE(*s.sessions().get_trace("c", 0));

  // The whole trace takes the parts' place in its transaction.
  ASSERT_TRUE(s.sessions().put_trace("c", 0, Value{{"whole", true}}));
  EXPECT_TRUE(stored(0).whole);
  EXPECT_EQ(stored(0).values, (std::vector<Value>{Value{{"whole", true}}}));
  EXPECT_TRUE(parts_of(0).empty());

  // A part 0 begins the running trace again: the whole trace and older parts go.
  ASSERT_TRUE(s.sessions().put_trace_part("c", 0, 0, Value{{"p", 0}}));
  ASSERT_TRUE(s.sessions().put_trace_part("c", 0, 1, Value{{"p", 1}}));
  ASSERT_TRUE(s.sessions().put_trace_part("c", 0, 0, Value{{"again", 0}}));
  EXPECT_FALSE(stored(0).whole);
  EXPECT_EQ(stored(0).values, (std::vector<Value>{Value{{"again", 0}}}));
  EXPECT_EQ(parts_of(0), (std::vector<std::string>{"0"}));

  // Other turns and conversations keep theirs; the pruning takes both forms below its bound.
  ASSERT_TRUE(s.sessions().put_trace_part("c", 1, 0, Value{{"p", 0}}));
  ASSERT_TRUE(s.sessions().put_trace_part("c", 5, 0, Value{{"p", 0}}));
  ASSERT_TRUE(s.sessions().put_trace_part("d", 1, 0, Value{{"p", 0}}));
  ASSERT_TRUE(s.sessions().put_trace("c", 2, Value{{"whole", true}}));
  ASSERT_TRUE(s.sessions().prune_traces("c", 5));
  for (const std::uint32_t gone : {0U, 1U, 2U}) {
    EXPECT_TRUE(parts_of(gone).empty()) << gone;
    EXPECT_TRUE(stored(gone).values.empty()) << gone;
  }
  EXPECT_EQ(stored(5).values.size(), 1U);
  EXPECT_EQ(s.sessions().stored_trace("d", 1)->values.size(), 1U);
}

}  // namespace
