// Posts into a conversation on a real store folder: the post's JSON form, exactly-once
// delivery of results (also from many threads at once), adopting a post stored before its
// receipt, the receipt and destination errors, scrubbing, and reading posts after a position.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <latch>
#include <thread>

#include "engine_fakes.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/session/post.hpp"
#include "vok_runtime/session/record.hpp"
#include "vok_store/store.hpp"

namespace vok_runtime::session {
namespace {

namespace json = vok_core::json;
using engine::Engine;
using testing::StoreFolder;

constexpr std::string_view kPostProject = "proj-1";

struct PostFixture {
  StoreFolder folder;
  Engine engine = Engine::create(folder.store, vok_tools::Registry());

  // A conversation with `turns` recorded turns.
  std::string conversation(std::uint32_t turns) {
    auto r = SessionRecord::empty(vok_core::SessionId::create(), vok_core::ProjectId(kPostProject),
                                  CarryPolicy{}, std::nullopt);
    r.turn_count = turns;
    EXPECT_TRUE(folder.store->sessions().create(r.id.str(), kPostProject, *json::to_value(r)));
    return r.id.str();
  }
  std::vector<std::pair<std::int64_t, json::Value>> events(const std::string& id) {
    return *folder.store->records().list_events(post_stream(id), 0, 100);
  }
};

Post result(std::string text, bool ok, std::optional<std::string> work) {
  Post p = Post::create("researcher", "Findings", std::move(text), ok);
  p.work = std::move(work);
  return p;
}

TEST(Post, JsonForm) {
  Post p = Post::create("a", "t", "x", true);
  p.at = *vok_core::time::parse_rfc3339("2026-03-01T10:00:00Z");
  EXPECT_EQ(*json::to_text(p),
            R"({"from":"a","title":"t","text":"x","ok":true,"at":"2026-03-01T10:00:00Z",)"
            R"("after":null})");
  p.after = 2;
  p.work = "w";
  p.kind = PostKind::Message;
  EXPECT_EQ(*json::to_text(p),
            R"({"from":"a","title":"t","text":"x","ok":true,"at":"2026-03-01T10:00:00Z",)"
            R"("after":2,"work":"w","kind":"message"})");

  const std::string base = R"({"from":"a","title":"t","text":"x","ok":true)";
  struct Case {
    std::string text;
    std::string outcome;
  };
  const Case cases[] = {
      {base + "}", "missing field `at`"},
      {base + R"(,"at":"2026-03-01T10:00:00Z"})", "ok"},
      {base + R"(,"at":"2026-03-01T10:00:00Z","kind":"note"})",
       "unknown variant `note`, expected `result` or `message`"},
      {base + R"(,"at":"2026-03-01T10:00:00Z","kind":{"message":null}})", "ok"},
      {base + R"(,"at":"2026-03-01T10:00:00Z","after":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {base + R"(,"at":"2026-03-01T10:00:00Z","after":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"(["a","t","x",true,"2026-03-01T10:00:00Z"])", "ok"},
      {R"(["a","t","x",true])", "invalid length 4, expected struct Post with 8 elements"},
      {R"(["a","t","x",true,"2026-03-01T10:00:00Z",null,null,"result",1])",
       "invalid length 9, expected fewer elements in array"},
      {"1", "invalid type: integer `1`, expected struct Post"},
  };
  for (const auto& c : cases) {
    auto read = json::from_value<Post>(*json::parse(c.text));
    EXPECT_EQ(read ? "ok" : read.error().message(), c.outcome) << c.text;
  }
  auto read = json::from_value<Post>(*json::parse(base + R"(,"at":"2026-03-01T10:00:00Z"})"));
  EXPECT_EQ(read->after, std::nullopt);
  EXPECT_EQ(read->work, std::nullopt);
  EXPECT_EQ(read->kind, PostKind::Result);
  auto message = json::from_value<Post>(*json::parse(cases[3].text));
  EXPECT_EQ(message->kind, PostKind::Message);
}

TEST(Post, ResultArrivesOnceWhateverItsTitleAndTime) {
  PostFixture f;
  const std::string id = f.conversation(3);
  auto first = post_once(f.engine, id, result("all green", true, "task-1"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->is_new);
  // The answer holds the post as stored, to be announced as such.
  ASSERT_TRUE(first->stored);
  EXPECT_EQ(first->stored->after, 2u);

  Post again = result("all green", true, "task-1");
  again.from = "someone else";
  again.title = "Another title";
  again.at = *vok_core::time::parse_rfc3339("2020-01-01T00:00:00Z");
  EXPECT_EQ(*post_once(f.engine, id, again), (Posted{first->position, false}));

  const auto stored = f.events(id);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].first, static_cast<std::int64_t>(first->position));
  EXPECT_EQ(stored[0].second["after"], 2);
  EXPECT_EQ(stored[0].second["work"], "task-1");

  // Another outcome or another text is another result.
  const auto failed = post_once(f.engine, id, result("all green", false, "task-1"));
  const auto other = post_once(f.engine, id, result("two red", true, "task-1"));
  ASSERT_TRUE(failed && other);
  EXPECT_TRUE(failed->is_new);
  EXPECT_TRUE(other->is_new);
  EXPECT_LT(first->position, failed->position);
  EXPECT_LT(failed->position, other->position);
  EXPECT_EQ(f.events(id).size(), 3u);
}

TEST(Post, ConcurrentPostersDeliverAResultOnce) {
  PostFixture f;
  const std::string id = f.conversation(1);
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<Result<Posted>> answers(kThreads, Posted{});
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      Post p = result("report", true, "automation-7");
      p.title = "run " + std::to_string(i);
      answers[i] = post_once(f.engine, id, std::move(p));
    });
  }
  for (auto& t : threads) t.join();

  int fresh = 0;
  for (const auto& a : answers) {
    ASSERT_TRUE(a) << a.error();
    fresh += a->is_new;
    EXPECT_EQ(a->position, answers[0]->position);
  }
  EXPECT_EQ(fresh, 1);
  EXPECT_EQ(f.events(id).size(), 1u);
}

TEST(Post, PostsWithoutWorkAreNotDeduplicated) {
  PostFixture f;
  const std::string id = f.conversation(0);
  const auto a = post(f.engine, id, Post::create("orchestrator", "Note", "same", true));
  const auto b = post(f.engine, id, Post::create("orchestrator", "Note", "same", true));
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  const auto stored = f.events(id);
  ASSERT_EQ(stored.size(), 2u);
  // A result without work: exactly six keys, `after` null while no turn was recorded.
  std::vector<std::string> keys;
  for (const auto& [k, v] : stored[0].second.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"from", "title", "text", "ok", "at", "after"}));
  EXPECT_TRUE(stored[0].second["after"].is_null());
}

TEST(Post, AdoptsAnEarlierPostWithoutReceipt) {
  PostFixture f;
  const std::string id = f.conversation(2);
  Post legacy = result("done", true, "task-9");
  const auto seq =
      *f.folder.store->records().append_event(post_stream(id), *json::to_value(legacy));
  auto found = post_once(f.engine, id, result("done", true, "task-9"));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, (Posted{static_cast<std::uint64_t>(seq), false}));
  EXPECT_EQ(f.events(id).size(), 1u);

  // The receipt now answers: removing the event does not make the result new again.
  const auto all = *f.folder.store->records().list("session_post_receipt", kPostProject);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0], (json::Value{{"sequence", seq}}));
  EXPECT_EQ(*post_once(f.engine, id, result("done", true, "task-9")),
            (Posted{static_cast<std::uint64_t>(seq), false}));
}

TEST(Post, InvalidReceiptAndMissingConversationFailWritingNothing) {
  PostFixture f;
  const std::string id = f.conversation(1);
  ASSERT_TRUE(post_once(f.engine, id, result("r", true, "w")));
  // Point the receipt at a string.
  const auto receipts = *f.folder.store->records().list("session_post_receipt", kPostProject);
  ASSERT_EQ(receipts.size(), 1u);
  // The receipt's id: BLAKE3 of the compact array [conversation, work, text, ok].
  const std::string receipt_id =
      "post-" + vok_core::hash::blake3_hex(R"([")" + id + R"(","w","r",true])");
  ASSERT_TRUE(f.folder.store->records().get("session_post_receipt", receipt_id).value());
  ASSERT_TRUE(f.folder.store->records().put("session_post_receipt", receipt_id, kPostProject,
                                            json::Value{{"sequence", "7"}}));
  auto bad = post_once(f.engine, id, result("r", true, "w"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "io: the result publication receipt is invalid");
  EXPECT_EQ(bad.error().get<AgentError::Io>()->error.kind(), vok_os::IoErrorKind::invalid_data);
  EXPECT_EQ(f.events(id).size(), 1u);

  auto missing = post(f.engine, "no-such-conversation", result("r", true, "w"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "io: the result's destination conversation is unavailable");
  EXPECT_EQ(missing.error().get<AgentError::Io>()->error.kind(), vok_os::IoErrorKind::not_found);
  EXPECT_TRUE(f.events("no-such-conversation").empty());
}

TEST(Post, CredentialsAreScrubbedBeforeStoring) {
  PostFixture f;
  const std::string id = f.conversation(0);
  const std::string key = "sk-ant-api03-abcdefghijklmnop";
  ASSERT_TRUE(post_once(f.engine, id, result("use " + key + " here", true, "w")));
  Post titled = Post::create("a", "key " + key, "x", true);
  ASSERT_TRUE(post(f.engine, id, std::move(titled)));
  const auto stored = f.events(id);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].second["text"], "use [redacted] here");
  EXPECT_EQ(stored[1].second["title"], "key [redacted]");
  // The same result posted again is still recognised.
  EXPECT_FALSE(post_once(f.engine, id, result("use " + key + " here", true, "w"))->is_new);
}

TEST(Post, ReadsPostsAfterAPositionSkippingOtherEvents) {
  PostFixture f;
  const std::string id = f.conversation(0);
  const auto p1 = *post(f.engine, id, Post::create("a", "one", "1", true));
  ASSERT_TRUE(f.folder.store->records().append_event(post_stream(id), json::Value{{"note", 1}}));
  const auto p3 = *post(f.engine, id, Post::create("a", "three", "3", false));
  // Another conversation's posts are not read.
  ASSERT_TRUE(post(f.engine, f.conversation(0), Post::create("a", "elsewhere", "x", true)));

  auto all = *posts(f.engine, id, 0, 100);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].position, p1);
  EXPECT_EQ(all[0].post.title, "one");
  EXPECT_EQ(all[1].position, p3);
  EXPECT_FALSE(all[1].post.ok);
  EXPECT_EQ(posts(f.engine, id, p1, 100)->size(), 1u);
  EXPECT_EQ(posts(f.engine, id, 0, 1)->size(), 1u);
  EXPECT_TRUE(posts(f.engine, id, p3, 100)->empty());
  EXPECT_TRUE(posts(f.engine, "nobody", 0, 100)->empty());
}

}  // namespace
}  // namespace vok_runtime::session
