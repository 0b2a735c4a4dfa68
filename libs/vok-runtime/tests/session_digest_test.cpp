// The conversation digest from literal handles (gists, live turns, posts and their limits),
// compaction on a real store folder with its report and the research state it trims, and
// paging through stored turns.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine_fakes.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/research.hpp"
#include "vok_model/token_estimate.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_store/store.hpp"

namespace vok_runtime::session {
namespace {

namespace json = vok_core::json;
using engine::Engine;
using testing::StoreFolder;
using vok_core::ProjectId;

Turn answered(std::string input, std::string answer) {
  Turn t;
  t.input = std::move(input);
  t.answer = std::move(answer);
  return t;
}

PostEntry posted(std::string text, PostKind kind, bool ok = true) {
  Post p = Post::create("tester", "nightly run", std::move(text), ok);
  p.kind = kind;
  return PostEntry{.position = 1, .post = std::move(p)};
}

TEST(Digest, NoneWithoutTurnsGistsOrPosts) {
  Session s;
  EXPECT_FALSE(s.conversation_digest());
  s.record.dropped_turns = 5;
  EXPECT_FALSE(s.conversation_digest());
  s.record.gists = {"a → b"};
  EXPECT_EQ(s.conversation_digest(),
            "Earlier turns (oldest first):\n"
            "  (+5 earlier turns; their conclusions are in the working state)\n"
            "  - a → b");
}

TEST(Digest, RecentExchanges) {
  Session s;
  Turn steered = answered("first   question", "line one\nline two\n");
  steered.steered = {"also this"};
  Turn cancelled = answered("stop", "");
  cancelled.cancelled = true;
  cancelled.incomplete = true;
  Turn failed = answered("fail", "");
  failed.incomplete = true;
  Turn failed_why = failed;
  failed_why.error = "disk full";
  s.turns = {steered, cancelled, failed, failed_why, answered("last", "")};
  EXPECT_EQ(s.conversation_digest(),
            "Most recent exchanges:\n"
            "  [user] first question (then: also this)\n"
            "  [you]\n"
            "    line one\n"
            "    line two\n"
            "  [user] stop\n"
            "  [you] (cancelled before answering)\n"
            "  [user] fail\n"
            "  [you] (did not finish: unknown reason)\n"
            "  [user] fail\n"
            "  [you] (did not finish: disk full)\n"
            "  [user] last\n"
            "  [you]");
}

TEST(Digest, AnswersAndInputsFollowThePolicy) {
  Session s;
  s.record.policy.input_chars = 5;
  s.record.policy.older_answer_chars = 4;
  s.record.policy.newest_answer_chars = 6;
  s.turns = {answered("abcdefgh", "older answer"), answered("x", "newest answer")};
  EXPECT_EQ(s.conversation_digest(),
            "Most recent exchanges:\n"
            "  [user] abcd…\n"
            "  [you]\n"
            "    olde…\n"
            "    (clipped: 4 of 12 characters)\n"
            "  [user] x\n"
            "  [you]\n"
            "    newest…\n"
            "    (clipped: 6 of 13 characters)");
}

TEST(Digest, PostsShowTheNewestThree) {
  Session s;
  s.record.policy.answer_chars = 8;
  s.posts = {posted("p1", PostKind::Result), posted("p2", PostKind::Result),
             posted("older  message\nwith lines", PostKind::Message),
             posted("result text", PostKind::Result, false),
             posted("newest\nmessage", PostKind::Message, false)};
  s.record.gists = {"g1"};
  s.turns = {answered("q", "a")};
  EXPECT_EQ(s.conversation_digest(),
            "Earlier turns (oldest first):\n"
            "  - g1\n"
            "Most recent exchanges:\n"
            "  [user] q\n"
            "  [you] a\n"
            "Posted in this chat since your last answer, by work it set up:\n"
            "  (+2 earlier posts)\n"
            "  [you, later] older m…\n"
            "  [tester · nightly run, failed] result …\n"
            "  [you, later, failed]\n"
            "    newest\n"
            "    message");
}

Session started_session(const Engine& engine, ProjectId project) {
  return VOK_MUST(vok_runtime::session::start(engine, std::move(project)));
}

struct DigestFixture {
  StoreFolder folder;
  Engine engine = Engine::create(folder.store, vok_tools::Registry());
  Session s = started_session(engine, ProjectId("proj-1"));

  void record(std::string input, std::string answer) {
    VOK_MUST(s.begin_turn(engine, input));
    harness::HarnessOutcome outcome;
    outcome.answer = std::move(answer);
    VOK_MUST(s.record_turn(engine, input, outcome));
  }
};

TEST(Compact, FoldsToOneLiveTurnAndTrimsTheResearchState) {
  DigestFixture f;
  for (int i = 0; i < 10; ++i) f.record("question " + std::to_string(i), "answer.");
  ASSERT_EQ(f.s.turns.size(), 3u);
  ASSERT_EQ(f.s.record.gists.size(), 7u);
  const auto before = f.s.conversation_digest();

  vok_core::research::ResearchState state;
  state.questions = {"a", "b", "c", "d", "e", "f", "g", "A"};
  VOK_MUST(f.folder.store->research().put_state("proj-1", f.s.record.id.str(), state));
  const std::uint32_t state_before = vok_model::estimate_tokens(state.digest(6));

  const CompactReport report = VOK_MUST(f.s.compact(f.engine));
  EXPECT_EQ(f.s.turns.size(), 1u);
  EXPECT_EQ(f.s.record.gists.size(), 4u);
  EXPECT_EQ(report.turns_folded, 2u);
  EXPECT_EQ(report.gists_dropped, 5u);
  EXPECT_EQ(report.conversation_before, vok_model::estimate_tokens(*before));
  EXPECT_EQ(report.conversation_after, vok_model::estimate_tokens(*f.s.conversation_digest()));
  EXPECT_EQ(report.state_before, state_before);
  EXPECT_EQ(report.state_items_removed, 2u);  // the repeat "A", then the oldest question
  const auto stored_state =
      VOK_MUST(f.folder.store->research().get_state("proj-1", f.s.record.id.str()));
  ASSERT_TRUE(stored_state);
  EXPECT_EQ(stored_state->questions, (std::vector<std::string>{"b", "c", "d", "e", "f", "g"}));
  EXPECT_EQ(report.state_after, vok_model::estimate_tokens(stored_state->digest(6)));

  const auto stored = VOK_MUST(f.folder.store->sessions().get(f.s.record.id.str()));
  const SessionRecord record = VOK_MUST(json::from_value<SessionRecord>(*stored));
  EXPECT_EQ(record.compactions, 1u);
  EXPECT_EQ(record.gists, f.s.record.gists);
  EXPECT_EQ(record.dropped_turns, 5u);
  EXPECT_EQ(*json::to_text(report),
            fmt::format(R"({{"conversation_before":{},"conversation_after":{},"state_before":{},)"
                        R"("state_after":{},"turns_folded":2,"gists_dropped":5,)"
                        R"("state_items_removed":2}})",
                        report.conversation_before, report.conversation_after, report.state_before,
                        report.state_after));
}

TEST(Compact, GistLimitIsHalfTheMaximumButAtLeastOne) {
  for (const auto& [max_gists, kept] :
       std::vector<std::pair<std::uint64_t, std::size_t>>{{3, 1}, {1, 1}, {0, 1}}) {
    DigestFixture f;
    f.s.record.policy.max_gists = max_gists;
    f.s.turns = {answered("a", "1"), answered("b", "2"), answered("c", "3")};
    const CompactReport report = VOK_MUST(f.s.compact(f.engine));
    EXPECT_EQ(f.s.record.gists.size(), kept) << max_gists;
    EXPECT_EQ(report.turns_folded, 2u);
    // A conversation without a research state has an empty one from now on.
    EXPECT_TRUE(VOK_MUST(f.folder.store->research().get_state("proj-1", f.s.record.id.str())));
  }
}

TEST(Transcript, PagesAreBoundedByTheTurnCount) {
  DigestFixture f;
  for (int i = 0; i < 6; ++i) f.record("q" + std::to_string(i), "a");
  VOK_MUST(f.s.begin_turn(f.engine, "running"));  // row 6, beyond the count
  const auto indexes = [&](std::optional<std::uint32_t> before, std::uint64_t limit) {
    std::vector<std::uint32_t> out;
    for (const auto& t : VOK_MUST(f.s.transcript_page(f.engine, before, limit)))
      out.push_back(t.index);
    return out;
  };
  EXPECT_EQ(indexes(std::nullopt, 2), (std::vector<std::uint32_t>{4, 5}));
  EXPECT_EQ(indexes(100, 3), (std::vector<std::uint32_t>{3, 4, 5}));
  EXPECT_EQ(indexes(2, 10), (std::vector<std::uint32_t>{0, 1}));
}

}  // namespace
}  // namespace vok_runtime::session
