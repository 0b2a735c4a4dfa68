// The timeline entry of an orchestrator event: left out without a line, otherwise its members
// in order with the agent the line is about, chosen by the event's kind.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/json/sink.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_host/timeline.hpp"
#include "vok_interact/orchestration/event_line.hpp"
#include "vok_turn/report/tone.hpp"

namespace vok_host {
namespace {

namespace event = vok_orchestrate::event;
namespace kind = vok_orchestrate::event::kind;
namespace record = vok_orchestrate::record;
using Json = nlohmann::ordered_json;

event::OrchEvent at(std::uint64_t seq, event::EventKind k) {
  return event::OrchEvent{.seq = seq, .at_ms = 1000 + seq, .project = "p", .kind = std::move(k)};
}

// The entry the router writes for `event` (its line, then the event as the log holds it),
// read back; none for an event without a line.
std::optional<Json> timeline_entry(const event::OrchEvent& event) {
  auto line = vok_interact::orchestration::event_line(event);
  if (!line) return std::nullopt;
  std::string logged;
  vok_core::json::StringSink sink(logged);
  if (!vok_core::json::write_to(sink, event, vok_core::json::InvalidUtf8::replace)) logged = "null";
  std::string text;
  append_timeline_entry(text, event, *line, logged);
  auto entry = vok_core::json::parse(text);
  if (!entry) return std::nullopt;
  return std::move(*entry);
}

TEST(Timeline, AnEntryNamesTheAgentItsLineIsAbout) {
  struct Case {
    event::EventKind kind;
    Json agent;
  } cases[] = {
      {kind::TaskCreated{.task = "t-1",
                         .owner = "ana",
                         .origin = record::Origin::external(),
                         .parent = std::nullopt,
                         .objective = "Tidy",
                         .after = {}},
       "ana"},
      {kind::TaskStarted{
           .task = "t-1", .agent = "bo", .attempt = 1, .model = "m", .brief_tokens = 0},
       "bo"},
      {kind::Delegated{.from_agent = "ana", .from_task = "t-1", .to_agent = "bo", .task = "t-2"},
       "ana"},
      {kind::Asked{.task = "t-1", .agent = "cy", .question = "q-1", .preview = "write"}, "cy"},
      {kind::Message{.from = "ana",
                     .to = "bo",
                     .task = std::nullopt,
                     .text = "hi",
                     .delivered = false,
                     .thread = std::nullopt},
       "ana"},
      {kind::TaskFinished{.task = "t-1",
                          .state = record::TaskState::Done,
                          .result = "done",
                          .error = std::nullopt,
                          .usage = {},
                          .run_ms = 3},
       nullptr},
      {kind::Unscheduled{.schedule = "s-1", .agent = "ana"}, nullptr},
      {kind::Answered{
           .task = "t-1", .question = "q-1", .decision = record::ApprovalDecision::AllowOnce},
       nullptr},
  };
  std::uint64_t seq = 0;
  for (const Case& c : cases) {
    const auto e = at(++seq, c.kind);
    const auto line = vok_interact::orchestration::event_line(e);
    ASSERT_TRUE(line) << e.type();
    const auto entry = timeline_entry(e);
    ASSERT_TRUE(entry) << e.type();
    Json expected = Json::object();
    expected["seq"] = seq;
    expected["at_ms"] = 1000 + seq;
    expected["agent"] = c.agent;
    expected["line"] = line->text;
    expected["tone"] = *vok_core::json::to_value(line->tone);
    expected["event"] = *vok_core::json::to_value(e);
    EXPECT_EQ(entry->dump(), expected.dump()) << e.type();
  }
}

TEST(Timeline, EventsWithoutALineAreLeftOutAndTheirNeighboursKeepTheirSeq) {
  const std::vector<event::OrchEvent> trace{
      at(1, kind::TaskResumed{.task = "t-1"}),
      at(2, kind::AgentState{.agent = "ana", .state = record::AgentState::Running}),
      at(3, kind::AgentSpawned{.agent = "ana", .parent = std::nullopt, .model = "m"}),
      at(4, kind::TaskResumed{.task = "t-1"}),
  };
  std::vector<std::uint64_t> kept;
  for (const auto& e : trace)
    if (auto entry = timeline_entry(e)) kept.push_back((*entry)["seq"].get<std::uint64_t>());
  EXPECT_EQ(kept, (std::vector<std::uint64_t>{1, 4}));
}

// The entry's text is written piece by piece; it must be the compact writer's own text of the
// entry's value, whatever the numbers, the tone and the texts (quotes, escapes, controls,
// other scripts, invalid UTF-8 written as U+FFFD), with the logged event copied in as it is.
TEST(Timeline, AnEntrysTextIsTheCompactTextOfItsValue) {
  using vok_turn::report::Tone;
  struct Case {
    std::uint64_t seq;
    std::uint64_t at_ms;
    std::string from;  // the message's sender, the agent the line is about
    std::string text;
    Tone tone;
    std::string agent_shown;  // as the entry shows it
    std::string text_shown;
  } cases[] = {
      {0, 0, "ana", "plain", Tone::Normal, "ana", "plain"},
      {1, 18446744073709551615u, "b\"o", "say \"hi\" \\ back\n\ttab", Tone::Muted, "b\"o",
       "say \"hi\" \\ back\n\ttab"},
      {42, 1700000000000, "Ло", "控制 \x01\x1f · ✓ 🙂", Tone::Accent, "Ло",
       "控制 \x01\x1f · ✓ 🙂"},
      {7, 9, "x\xff", "bad \xc3 end", Tone::Warning, "x\uFFFD", "bad \uFFFD end"},
      {8, 10, "", "", Tone::Success, "", ""},
      {9, 11, "ana", "</script>", Tone::Error, "ana", "</script>"},
  };
  for (const Case& c : cases) {
    const auto e = event::OrchEvent{.seq = c.seq,
                                    .at_ms = c.at_ms,
                                    .project = "p",
                                    .kind = kind::Message{.from = c.from,
                                                          .to = "bo",
                                                          .task = "t-1",
                                                          .text = "x",
                                                          .delivered = true,
                                                          .thread = std::nullopt}};
    const std::string logged = R"({"seq":3,"type":"message","text":"a\"b"})";
    std::string text = "[";
    append_timeline_entry(text, e, {.text = c.text, .tone = c.tone}, logged);
    Json expected = Json::object();
    expected["seq"] = c.seq;
    expected["at_ms"] = c.at_ms;
    expected["agent"] = c.agent_shown;
    expected["line"] = c.text_shown;
    expected["tone"] = std::string(vok_turn::report::tone_name(c.tone));
    expected["event"] = Json::parse(logged);
    EXPECT_EQ(text, "[" + expected.dump()) << c.text;
    // The same bytes when the entry goes straight into a written value's bytes.
    std::vector<std::uint8_t> bytes{'['};
    append_timeline_entry(bytes, e, {.text = c.text, .tone = c.tone}, logged);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), text) << c.text;
  }
}

}  // namespace
}  // namespace vok_host
