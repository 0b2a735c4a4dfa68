// Conversations: opening a conversation with 1,000 stored turns and 1,000 unread posts, a
// past-chat search at its bound (200 other conversations of 40 turns of about 4 KiB each) and
// one over a long history (10,000 conversations, the words asked for only in the oldest 50),
// and a search for a word every stored turn holds, at 2,000 and 20,000 stored turns (how its
// cost grows with the history: "per_turn_us" is the time per stored turn).
// Run with TMPDIR=/dev/shm so the store lives in memory.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_runtime/conversations/tool.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/session/post.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_store/store.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_tools/blob_resolver.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = vok_core::json;
using vok_runtime::engine::Engine;
using vok_runtime::session::Session;
using vok_runtime::session::Turn;

// Each benchmark builds its own store in a temporary folder, fills it with generated conversations
// through store_turns, and only then enters the timed loop, so setup cost stays out of the
// results. The text is computed from turn numbers and a marker word, which makes runs repeatable
// and lets the search benchmarks decide which conversations can match. The search benchmarks call
// the conversations tool directly, from a fresh conversation with no turns. A failed call aborts
// the process, so an error cannot pass for a fast run.
constexpr std::string_view kProject = "proj-1";

// The engine shares ownership of the store, and callers reach it again through engine.store(). The
// tool registry stays empty because the searches construct their tool by hand.
Engine open_engine(const fs::path& root) {
  auto store = std::make_shared<vok_store::Store>(VOK_MUST(vok_store::Store::open(root)));
  return Engine::create(std::move(store), vok_tools::Registry());
}

// About `bytes` of varied prose; every 50th word is `marker`.
std::string prose(std::size_t bytes, int seed, std::string_view marker) {
  // The words differ from the search markers except for "release", and there the appended number
  // keeps them apart: filler reads "release14", while the marker stands bare.
  static constexpr std::string_view kWords[] = {
      "build", "cache", "parser", "server", "review", "branch", "test",    "deploy",
      "index", "query", "layout", "window", "thread", "socket", "release", "config"};
  std::string out;
  // The size is tested before a word is added, so the text can run past `bytes` by part of a word.
  // The first marker comes after 49 filler words, roughly 420 bytes in; shorter texts hold none.
  for (int i = 0; out.size() < bytes; ++i) {
    if (!out.empty()) out.push_back(' ');
    if (i % 50 == 49) {
      out.append(marker);
      continue;
    }
    // With seed 3 the text starts "server3 layout4": i = 0 picks word 3, and i = 1 picks word (7 +
    // 3) % 16 = 10. Stepping by 7 visits all 16 words before one repeats, since 7 and 16 share no
    // factor.
    out.append(kWords[static_cast<std::size_t>(i * 7 + seed) % std::size(kWords)]);
    out.append(std::to_string((i + seed) % 97));
  }
  return out;
}

// `bytes` must be at least 200, because the subtraction for the answer is unsigned and would wrap
// to a huge length. The answer gets a seed 3 higher than the input so that the two texts differ.
// For a 1,024-byte turn the answer is about 824 bytes, enough to reach the marker.
Turn turn_at(std::uint32_t index, std::size_t bytes, std::string_view marker) {
  Turn t;
  t.index = index;
  t.input = prose(200, static_cast<int>(index), "question");
  t.answer = prose(bytes - 200, static_cast<int>(index) + 3, marker);
  return t;
}

// Stores `turns` turn rows of `bytes` each under the conversation, in one transaction.
void store_turns(const vok_store::Store& store, Session& s, std::uint32_t turns, std::size_t bytes,
                 std::string_view marker) {
  VOK_MUST(store.records().transact(
      s.record.project.str(),
      [&](vok_store::records::RecordTransaction& tx) -> vok_runtime::Status {
        // Rows are keyed 0 to turns - 1, the same number that turn_at writes into the turn itself.
        for (std::uint32_t i = 0; i < turns; ++i)
          VOK_TRY(tx.put_session_turn(s.record.id.str(), i,
                                      VOK_TRY(json::to_value(turn_at(i, bytes, marker)))));
        return {};
      }));
  // The rows alone do not update the conversation's record, so the count is set here and saved
  // after the transaction. The save also covers a title the caller set beforehand.
  s.record.turn_count = turns;
  VOK_MUST(s.save(store));
}

// The folder is declared before the engine, so it is destroyed after it and outlives the open
// store. The other benchmarks keep this order too.
void BM_SessionOpen(benchmark::State& state) {
  vok_test::TempDir folder;
  const Engine engine = open_engine(folder.path());
  Session s = VOK_MUST(vok_runtime::session::start(engine, vok_core::ProjectId(kProject)));
  store_turns(*engine.store(), s, 1000, 2048, "marker");
  for (int i = 0; i < 1000; ++i)
    (void)VOK_MUST(vok_runtime::session::post(
        engine, s.record.id.str(),
        vok_runtime::session::Post::create("worker", "result " + std::to_string(i),
                                           prose(300, i, "done"), true)));
  const std::string id = s.record.id.str();
  for (auto _ : state) {
    auto opened = VOK_MUST(vok_runtime::session::open(engine, id));
    // Checking the number of posts makes sure that the timed work really loaded them all.
    if (!opened || opened->posts.size() != 1000) std::abort();
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_SessionOpen)->Unit(benchmark::kMillisecond);

// The run context needs a resolver, but these conversations store no blobs. A lookup therefore
// finds no path, and a read returns a not-found error carrying the id.
class NoBlobs final : public vok_tools::BlobResolver {
 public:
  std::optional<fs::path> path(std::string_view) const override { return std::nullopt; }
  vok_tools::Result<std::string> read(std::string_view id) const override {
    return std::unexpected(
        vok_tools::AdapterError(vok_tools::AdapterError::ArtifactNotFound{std::string(id)}));
  }
};

void BM_ConversationsSearchAtBound(benchmark::State& state) {
  vok_test::TempDir folder;
  const Engine engine = open_engine(folder.path());
  const vok_store::Store& store = *engine.store();
  for (int c = 0; c < 200; ++c) {
    Session s = VOK_MUST(vok_runtime::session::start(engine, vok_core::ProjectId(kProject)));
    s.record.title = "conversation " + std::to_string(c);
    // Even conversations hold "migration" and odd ones "rollback", 100 of each, with about nine
    // markers in a 3,896-byte answer.
    store_turns(store, s, 40, 4096, c % 2 == 0 ? "migration" : "rollback");
  }
  // The current conversation is started last and has no turns, so the 200 filled ones are all
  // other conversations to the tool.
  const Session current =
      VOK_MUST(vok_runtime::session::start(engine, vok_core::ProjectId(kProject)));
  vok_runtime::conversations::ConversationsTool tool(vok_core::ProjectId(kProject),
                                                     current.record.id, engine.store());
  NoBlobs blobs;
  vok_tools::RunCtx ctx(blobs);
  for (auto _ : state) {
    auto out =
        tool.run("conversations.search", json::Value{{"query", "database migration rollback plan"}},
                 ctx, vok_os::sync::CancelToken::never());
    if (!out) {
      std::fprintf(stderr, "search failed: %s\n", out.error().message().c_str());
      std::abort();
    }
    // No stored turn holds all four query words: "database" and "plan" occur nowhere. Hits
    // therefore depend on the search accepting a partial match, and an empty list stops the run.
    if ((*out->output)["hits"].empty()) std::abort();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ConversationsSearchAtBound)->Unit(benchmark::kMillisecond);

// A long history: 10,000 other conversations of two turns of about 1 KiB each; only the
// oldest 50 hold the words asked for (beyond the newest 200 a search once stopped at).
void BM_ConversationsSearchLongHistory(benchmark::State& state) {
  vok_test::TempDir folder;
  const Engine engine = open_engine(folder.path());
  const vok_store::Store& store = *engine.store();
  for (int c = 0; c < 10000; ++c) {
    Session s = VOK_MUST(vok_runtime::session::start(engine, vok_core::ProjectId(kProject)));
    s.record.title = "conversation " + std::to_string(c);
    // Creation order sets the age, so the matching conversations must come first in the loop.
    store_turns(store, s, 2, 1024, c < 50 ? "quarry" : "harbour");
  }
  const Session current =
      VOK_MUST(vok_runtime::session::start(engine, vok_core::ProjectId(kProject)));
  vok_runtime::conversations::ConversationsTool tool(vok_core::ProjectId(kProject),
                                                     current.record.id, engine.store());
  NoBlobs blobs;
  vok_tools::RunCtx ctx(blobs);
  // Overwritten on each pass, so the "hits" counter shows the last search's count. It is reported
  // rather than checked.
  std::size_t found = 0;
  for (auto _ : state) {
    auto out = tool.run("conversations.search", json::Value{{"query", "quarry plan"}}, ctx,
                        vok_os::sync::CancelToken::never());
    if (!out) std::abort();
    found = (*out->output)["hits"].size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["hits"] = static_cast<double>(found);
}
BENCHMARK(BM_ConversationsSearchLongHistory)->Unit(benchmark::kMillisecond);

// A word in every stored turn: conversations of two turns of about 1 KiB, state.range(0) of
// them, each turn holding "release".
void BM_ConversationsSearchCommonWord(benchmark::State& state) {
  vok_test::TempDir folder;
  const Engine engine = open_engine(folder.path());
  const vok_store::Store& store = *engine.store();
  const auto conversations = static_cast<int>(state.range(0));
  for (int c = 0; c < conversations; ++c) {
    Session s = VOK_MUST(vok_runtime::session::start(engine, vok_core::ProjectId(kProject)));
    s.record.title = "conversation " + std::to_string(c);
    store_turns(store, s, 2, 1024, "release");
  }
  const Session current =
      VOK_MUST(vok_runtime::session::start(engine, vok_core::ProjectId(kProject)));
  vok_runtime::conversations::ConversationsTool tool(vok_core::ProjectId(kProject),
                                                     current.record.id, engine.store());
  NoBlobs blobs;
  vok_tools::RunCtx ctx(blobs);
  // Timed by hand because the counter needs the total in microseconds. The clock stops before the
  // result is checked or destroyed.
  std::chrono::duration<double, std::micro> took{};
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    auto out = tool.run("conversations.search", json::Value{{"query", "release"}}, ctx,
                        vok_os::sync::CancelToken::never());
    took += std::chrono::steady_clock::now() - began;
    if (!out) std::abort();
    benchmark::DoNotOptimize(out);
  }
  // Two turns per conversation: 100,000 us over 5 iterations with 1,000 conversations gives
  // 100,000 / (5 * 2 * 1,000) = 10 us per turn. A figure that stays level between the two sizes
  // means cost grows linearly with the history.
  state.counters["per_turn_us"] =
      took.count() / (static_cast<double>(state.iterations()) * 2.0 * conversations);
}
// The fixed iteration count spares the library its trial runs, each of which would call the
// function again and rebuild the whole store.
BENCHMARK(BM_ConversationsSearchCommonWord)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
