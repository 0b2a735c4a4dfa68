// Turn traces in the store: each trace mode, credentials scrubbed in every mode, reading
// back after the store is reopened, the newest traces kept, and unreadable traces read as none.
#include <string>

#include <gtest/gtest.h>

#include "vok_core/json/codec.hpp"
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

}  // namespace
}  // namespace vok_turn::trace
