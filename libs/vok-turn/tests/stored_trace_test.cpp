// Turn traces in the store: each trace mode, credentials scrubbed in every mode, reading
// back after the store is reopened, the newest traces kept, and unreadable traces read as none;
// a running turn's trace saved part by part, which reads back at every save as the whole
// trace of that moment, costs what the turn added since the save before, and leaves nothing
// but the whole trace once the turn has ended.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "helpers/long_turn.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_runtime/approval/preview.hpp"
#include "vok_runtime/approval/request.hpp"
#include "vok_store/scrub.hpp"
#include "vok_test/raw_sql.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_turn/trace/stored.hpp"

namespace vok_turn::trace {
namespace {

namespace json = vok_core::json;
using E = HarnessEvent;

constexpr std::string_view kKey = "sk-abcdefghijklmnopqrstuvwxyz012345";

TurnRecord record() {
  TurnRecord r{.input = "use key " + std::string(kKey),
               .events = {},
               .elapsed_ms = 40,
               .cancelled = false,
               .error = std::nullopt,
               .live = false};
  r.push(1, HarnessEvent{E::TextDelta{"streamed " + std::string(kKey)}});
  r.push(2, HarnessEvent{
                E::ToolCall{.id = "c",
                            .action = "web.fetch",
                            .input = json::Value{{"url", "https://u:hunter2@example.com/"}}}});
  r.push(3, HarnessEvent{E::Answer{"done", true}});
  return r;
}

TEST(StoredTraces, EachModeIsReadBackScrubbedAfterTheStoreIsReopened) {
  vok_test::TempDir dir;
  {
    const auto store = vok_test::open_store(dir.path());
    ASSERT_TRUE(save_trace(store, "s", 0, record(), TraceMode::Full));
    ASSERT_TRUE(save_trace(store, "s", 1, record(), TraceMode::Summary));
    ASSERT_TRUE(save_trace(store, "s", 2, record(), TraceMode::Off));
  }
  const auto store = vok_test::open_store(dir.path());
  const auto full = load_trace(store, "s", 0);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->input, "use key [redacted]");
  ASSERT_EQ(full->events.size(), 3U);
  EXPECT_EQ(std::get<E::TextDelta>(full->events[0].event.kind).text, "streamed [redacted]");
  EXPECT_EQ((*std::get<E::ToolCall>(full->events[1].event.kind).input)["url"],
            "https://u:[redacted]@example.com/");
  const std::string stored = json::dump(**store.sessions().get_trace("s", 0));
  EXPECT_EQ(stored.find(kKey), std::string::npos);
  EXPECT_EQ(stored.find("hunter2"), std::string::npos);

  const auto summary = load_trace(store, "s", 1);
  ASSERT_TRUE(summary);
  ASSERT_EQ(summary->events.size(), 2U);
  EXPECT_EQ(std::get<E::ToolCall>(summary->events[0].event.kind).input, json::Value::object());
  EXPECT_EQ(summary->input, "use key [redacted]");

  EXPECT_FALSE(load_trace(store, "s", 2));
  EXPECT_FALSE(load_trace(store, "other", 0));
}

TEST(StoredTraces, OnlyTheNewestTracesAreKeptAndUnreadableOnesAreNone) {
  vok_test::TempDir dir;
  const auto store = vok_test::open_store(dir.path());
  for (const std::uint32_t i : {0U, 1U, 5U, 1005U, 1006U})
    ASSERT_TRUE(save_trace(store, "s", i, record(), TraceMode::Full));
  ASSERT_TRUE(keep_newest_traces(store, "s", 1005));
  EXPECT_FALSE(load_trace(store, "s", 1));
  EXPECT_TRUE(load_trace(store, "s", 5));
  ASSERT_TRUE(keep_newest_traces(store, "s", 3));  // below 1000: nothing goes
  EXPECT_TRUE(load_trace(store, "s", 5));

  ASSERT_TRUE(store.sessions().put_trace("s", 7, json::Value{{"input", "x"}}));
  EXPECT_FALSE(load_trace(store, "s", 7));
}

// A GitHub token the preview of its call cuts short: "ghp_" and 36 characters, the model's
// command longer than a preview's 48 characters of a value.
constexpr std::string_view kToken = "ghp_abcdefghijklmnopqrstuvwxyz0123456789";

// An approval asked about a command that carries kToken, its preview made as a turn makes it.
HarnessEvent asked_with_token() {
  vok_runtime::approval::ApprovalRequest request;
  request.action = "process.start";
  request.summary = "Start a process";
  request.risk = vok_core::RiskTier::Mutate;
  request.input = json::Value{
      {"command", "curl -H 'Authorization: token " + std::string(kToken) + "' https://api.x/"}};
  request.grant_class = "process.start";
  request.preview = vok_runtime::approval::preview_call(request.action, *request.input);
  return HarnessEvent{E::ApprovalRequested{.request = std::move(request)}};
}

// Whether `text` holds kToken's prefix or any 8 characters of what follows it.
bool holds_part_of_token(std::string_view text) {
  if (text.find("ghp_") != std::string_view::npos) return true;
  const std::string_view run = kToken.substr(4);
  for (std::size_t i = 0; i + 8 <= run.size(); ++i)
    if (text.find(run.substr(i, 8)) != std::string_view::npos) return true;
  return false;
}

// The preview of the call is clipped inside the token, which the store's own scrub no longer
// recognises: what is stored of the approval asked holds no part of it, in a whole save and in
// the parts of a running turn, in each mode that keeps a trace.
TEST(StoredTraces, AnApprovalAskedKeepsNoPartOfAKeyItsClippedPreviewCut) {
  const HarnessEvent asked = asked_with_token();
  const auto& preview = std::get<E::ApprovalRequested>(asked.kind).request.preview;
  ASSERT_TRUE(holds_part_of_token(vok_store::scrub::scrub(preview))) << preview;
  for (const TraceMode mode : {TraceMode::Full, TraceMode::Summary}) {
    SCOPED_TRACE(static_cast<int>(mode));
    vok_test::TempDir dir;
    const auto store = vok_test::open_store(dir.path());
    auto recorder = TurnRecorder::shared([] { return std::chrono::steady_clock::time_point{}; });
    recorder->start("start the sync");
    recorder->record(asked);
    RunningTrace running("s", 0, mode);
    ASSERT_TRUE(running.save(store, *recorder));
    const auto part =
        vok_test::query(store.root() / "meta.db", "SELECT json FROM turn_trace_parts WHERE idx=0");
    ASSERT_EQ(part.size(), 1U);
    EXPECT_FALSE(holds_part_of_token(part[0])) << part[0];

    ASSERT_TRUE(save_trace(store, "s", 1, recorder->snapshot(), mode));
    const std::string whole = json::dump(**store.sessions().get_trace("s", 1));
    EXPECT_FALSE(holds_part_of_token(whole)) << whole;
    const auto loaded = load_trace(store, "s", 1);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->events.size(), 1U);
    const auto& kept = std::get<E::ApprovalRequested>(loaded->events[0].event.kind).request;
    EXPECT_EQ(kept.preview,
              "process.start(command=\"curl -H 'Authorization: token [redacted]' https:\u2026\")");
  }
  // The recorder itself, what the person's own window reads live, keeps the call as asked.
  auto recorder = TurnRecorder::shared([] { return std::chrono::steady_clock::time_point{}; });
  recorder->start("start the sync");
  recorder->record(asked);
  EXPECT_EQ(recorder->snapshot().events[0].event, asked);
}

// The stored trace of turn `index` as the JSON text of its record ("(none)" when it reads as
// none).
std::string stored_text(const vok_store::Store& store, std::uint32_t index) {
  const auto loaded = load_trace(store, "s", index);
  return loaded ? *json::to_text(*loaded) : "(none)";
}

// A running turn saved after every step of a script that reaches back into what is stored
// (streamed text joined to a saved piece, text taken back behind a later event, a piece taken
// back whole, a credential split over two pieces, the recorder started again): after each
// save the trace reads back as exactly what a whole save of that moment stores, in each mode.
// The turn's whole save then leaves that trace alone, with no part beside it.
TEST(RunningTraces, EverySaveReadsBackAsTheWholeTraceOfThatMoment) {
  using namespace std::chrono_literals;
  const auto tool_call = [](std::string id) {
    return HarnessEvent{E::ToolCall{.id = std::move(id),
                                    .action = "web.fetch",
                                    .input = json::Value{{"url", "https://u:pw@example.com/"}}}};
  };
  const auto result = [](std::string id) {
    return HarnessEvent{E::ToolResult{.id = std::move(id),
                                      .action = "web.fetch",
                                      .ok = true,
                                      .summary = "fetched",
                                      .invocation = "inv",
                                      .duration_ms = 4,
                                      .error = {},
                                      .context_tokens = 3,
                                      .raw_tokens = 5,
                                      .files = {},
                                      .before = {}}};
  };
  const auto delta = [](std::string text) { return HarnessEvent{E::TextDelta{std::move(text)}}; };
  const auto withdrawn = [](std::string text) {
    return HarnessEvent{E::TextWithdrawn{std::move(text)}};
  };
  const HarnessEvent model_call{E::ModelCall{.role = "reason",
                                             .model = "m",
                                             .usage = {},
                                             .elapsed_ms = 9,
                                             .first_token_ms = {},
                                             .retries = 0}};
  // Each step is recorded, then saved; "" as a step's first text starts the recorder again.
  const std::vector<std::vector<HarnessEvent>> steps = {
      {delta("Let me")},
      {delta(" look")},  // joins the saved first event
      {tool_call("a"), delta("key sk-abcdefghij")},
      {delta("klmnopqrstuvwxyz012345 there")},  // the credential is whole only once joined
      {result("a"), delta("Maybe this. Or that.")},
      {model_call},
      {withdrawn(" Or that.")},  // cuts the text behind the model call
      {delta("Plan: "), model_call},
      {withdrawn("Plan: ")},  // a saved piece taken back whole
      {HarnessEvent{E::Steered{.text = "and the other one", .context = {}}}},
      {tool_call("b"), result("b"), HarnessEvent{E::Answer{"done", true}}},
  };
  for (const TraceMode mode : {TraceMode::Full, TraceMode::Summary, TraceMode::Off}) {
    SCOPED_TRACE(static_cast<int>(mode));
    vok_test::TempDir dir;
    const auto store = vok_test::open_store(dir.path());
    std::chrono::steady_clock::time_point now{};
    auto recorder = TurnRecorder::shared([&] { return now; });
    recorder->start("use key " + std::string(kKey));
    RunningTrace running("s", 0, mode);
    for (std::size_t round = 0; round < 2; ++round) {
      if (round == 1) recorder->start("again");  // everything recorded so far is dropped
      for (const auto& step : steps) {
        for (const auto& event : step) {
          now += 7ms;
          recorder->record(event);
        }
        now += 3ms;
        ASSERT_TRUE(running.save(store, *recorder));
        // The whole save of the same moment, under another turn's index.
        ASSERT_TRUE(save_trace(store, "s", 1, recorder->snapshot(), mode));
        EXPECT_EQ(stored_text(store, 0), stored_text(store, 1));
      }
    }
    const std::string parts_sql = "SELECT count(*) FROM turn_trace_parts WHERE idx=0";
    if (mode == TraceMode::Off) {
      EXPECT_EQ(stored_text(store, 0), "(none)");
      EXPECT_EQ(vok_test::query(store.root() / "meta.db", parts_sql),
                std::vector<std::string>{"0"});
      continue;
    }
    const auto loaded = load_trace(store, "s", 0);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->live);
    EXPECT_EQ(loaded->input, "again");
    EXPECT_EQ(json::dump(*json::to_value(*loaded)).find("sk-abc"), std::string::npos);
    // One part a step since the recorder started again, but for the second step, which joins
    // the first event and so stores the record whole again in its place.
    EXPECT_EQ(vok_test::query(store.root() / "meta.db", parts_sql),
              std::vector<std::string>{std::to_string(steps.size() - 1)});

    // The turn's end: its whole trace, and no part left beside it.
    const TurnRecord finished = recorder->finish(false, std::nullopt);
    ASSERT_TRUE(save_trace(store, "s", 0, finished, mode));
    ASSERT_TRUE(save_trace(store, "s", 1, finished, mode));
    EXPECT_EQ(vok_test::query(store.root() / "meta.db", parts_sql), std::vector<std::string>{"0"});
    EXPECT_TRUE(*store.sessions().get_trace("s", 0));
    EXPECT_EQ(stored_text(store, 0), stored_text(store, 1));
    EXPECT_FALSE(load_trace(store, "s", 0)->live);
  }
}

// A turn of 300 results of 4 KiB each, saved after each result: each save writes one row,
// which holds the events of that step and a few dozen bytes beside them, however long the
// turn already is; all of them together are about the size of the whole trace.
TEST(RunningTraces, ASaveWritesWhatTheTurnAddedSinceTheSaveBefore) {
  constexpr std::size_t kCalls = 300;
  constexpr std::size_t kOverhead = 96;  // a part's members beside its events
  vok_test::TempDir dir;
  const auto store = vok_test::open_store(dir.path());
  const auto db = store.root() / "meta.db";
  auto recorder = TurnRecorder::shared();
  recorder->start("Read every file");
  RunningTrace running("s", 0, TraceMode::Full);
  std::size_t written = 0;
  for (std::size_t i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    const std::size_t before = recorder->snapshot().events.size();
    for (auto& event : testing::long_turn_call(i, 4096)) recorder->record(std::move(event));
    const TurnRecord now = recorder->snapshot();
    std::size_t added = 0;
    for (std::size_t e = before; e < now.events.size(); ++e)
      added += json::to_text(now.events[e])->size() + 1;
    if (i == 0) added += now.input.size() + 16;
    ASSERT_TRUE(running.save(store, *recorder));
    const auto newest = vok_test::query(
        db,
        "SELECT part, length(json) FROM turn_trace_parts WHERE session_id='s' AND idx=0 "
        "ORDER BY part DESC LIMIT 1");
    ASSERT_EQ(newest.size(), 2U);
    EXPECT_EQ(newest[0], std::to_string(i));
    const std::size_t bytes = std::stoul(newest[1]);
    EXPECT_LE(bytes, added + kOverhead);
    EXPECT_GE(bytes, added);  // the step's events are all there
    written += bytes;
  }
  const auto loaded = load_trace(store, "s", 0);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->events.size(), kCalls * 3);
  const std::size_t whole = json::to_text(*loaded)->size();
  EXPECT_LE(written, whole + kCalls * kOverhead);
}

}  // namespace
}  // namespace vok_turn::trace
