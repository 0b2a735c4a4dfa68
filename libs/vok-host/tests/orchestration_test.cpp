// Orchestration forwarding: which feed event each orchestrator event becomes (a worded "orch",
// a "post" alone, an unnumbered "orch_text", one "orch_lagged" for a lag), and the row form of
// an event with the orchestration's own wording.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "../src/orchestration.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_host/views.hpp"
#include "vok_orchestrate/event/orch_event.hpp"

namespace vok_host {
namespace {

using Json = nlohmann::ordered_json;
namespace ev = vok_orchestrate::event;
namespace kind = vok_orchestrate::event::kind;
using vok_interact::interaction::OrchEvents;
using vok_runtime::events::HarnessEvent;

Json orch(ev::EventKind k, std::uint64_t seq = 7) {
  return *vok_core::json::to_value(
      ev::OrchEvent{.seq = seq, .at_ms = 1000, .project = "p1", .kind = std::move(k)});
}

Json agent_event(HarnessEvent::Kind turn) {
  return orch(kind::Agent{.task = "t-1", .agent = "bob", .event = HarnessEvent{std::move(turn)}});
}

// Runs the forwarder over `sent` (then closes the broadcast) and answers what the feed got,
// in the order a receiver reads it.
std::vector<Json> forwarded(const std::vector<Json>& sent, std::size_t capacity = 64,
                            std::shared_ptr<Feed> feed = Feed::create()) {
  auto reader = feed->receiver();
  std::jthread forwarder;
  {
    auto tx = OrchEvents::channel(capacity);
    auto rx = tx.subscribe();
    for (const auto& e : sent) tx.send(e);
    forwarder = std::jthread([rx = std::move(rx), feed]() mutable {
      orchestration::forward(vok_turn::labels::Labels(), {}, feed, std::move(rx),
                             vok_os::sync::CancelToken::never());
    });
  }
  // The sender is gone: the forwarder takes what was sent, then finds the broadcast closed.
  forwarder.join();
  std::vector<Json> out;
  while (auto got = reader.try_recv()) out.push_back(**got);
  return out;
}

TEST(OrchestrationForwarding, EachEventBecomesTheFeedEventOfItsKind) {
  const Json started = orch(kind::TaskStarted{
      .task = "t-1", .agent = "bob", .attempt = 1, .model = "mock", .brief_tokens = 30});
  const Json spawned =
      orch(kind::AgentSpawned{.agent = "bob", .parent = std::nullopt, .model = "mock"});
  vok_runtime::session::Post post;
  post.from = "bob";
  post.text = "The note is written.";
  const Json posted = orch(kind::Posted{.session = "s-1", .task = "t-1", .post = post});
  const Json text = agent_event(HarnessEvent::TextDelta{.text = "Writing"});
  const Json tool = agent_event(HarnessEvent::ToolCall{});
  const auto out = forwarded({started, spawned, posted, text, tool});
  ASSERT_EQ(out.size(), 5U);

  // A worded event: its line and tone; no activity for a kind other than "agent".
  EXPECT_EQ(out[0]["kind"], "orch");
  EXPECT_EQ(out[0]["event"], started);
  EXPECT_TRUE(out[0]["line"].is_string());
  EXPECT_FALSE(out[0]["line"].get<std::string>().empty());
  EXPECT_TRUE(out[0]["tone"].is_string());
  EXPECT_TRUE(out[0]["activity"].is_null());
  std::vector<std::string> keys;
  for (const auto& [k, _] : out[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "event", "line", "tone", "activity", "seq"}));

  // A kind not meant for people: no line and no tone.
  EXPECT_EQ(out[1]["kind"], "orch");
  EXPECT_TRUE(out[1]["line"].is_null());
  EXPECT_TRUE(out[1]["tone"].is_null());

  // A post: only "post", with the chat and the post's own JSON form.
  EXPECT_EQ(
      out[2].dump(),
      Json({{"kind", "post"}, {"session", "s-1"}, {"post", posted["post"]}, {"seq", out[2]["seq"]}})
          .dump());

  // Streamed text: naming the project, task and agent, with no number.
  EXPECT_EQ(out[3].dump(), R"({"kind":"orch_text","project":"p1","task":"t-1","agent":"bob",)"
                           R"("text":"Writing"})");

  // Another turn event of an agent: rendered, its activity what the wording makes of it.
  EXPECT_EQ(out[4]["kind"], "orch");
  EXPECT_EQ(out[4]["event"], tool);
  EXPECT_TRUE(out[4].contains("activity"));

  EXPECT_EQ(out[0]["seq"], 1);
  EXPECT_EQ(out[4]["seq"], 4);
}

// What an agent streams reaches the receivers open as it comes, in order among the numbered
// events, and is kept nowhere: a page that reconnects is replayed the numbered events alone,
// and however much an agent writes, no numbered event leaves the backlog for it.
TEST(OrchestrationForwarding, StreamedTextReachesLiveReceiversAndIsNeverKept) {
  const Json started = orch(kind::TaskStarted{
      .task = "t-1", .agent = "bob", .attempt = 1, .model = "mock", .brief_tokens = 30});
  const Json tool = agent_event(HarnessEvent::ToolCall{});
  auto shown = [](const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events)
      out.push_back(e["kind"].get<std::string>() + ":" + e.value("text", "") +
                    (e.contains("seq") ? "#" + std::to_string(e["seq"].get<std::uint64_t>()) : ""));
    return out;
  };
  auto replayed = [](Feed& feed) {
    std::vector<Json> out;
    const auto replay = feed.replay_after(0);
    EXPECT_TRUE(replay);
    if (replay)
      for (const auto& e : *replay) out.push_back(*e);
    return out;
  };

  auto feed = Feed::create();
  const auto live = forwarded({started, agent_event(HarnessEvent::TextDelta{.text = "Writ"}),
                               agent_event(HarnessEvent::TextDelta{.text = "ing"}), tool},
                              64, feed);
  EXPECT_EQ(shown(live),
            (std::vector<std::string>{"orch:#1", "orch_text:Writ", "orch_text:ing", "orch:#2"}));
  EXPECT_EQ(shown(replayed(*feed)), (std::vector<std::string>{"orch:#1", "orch:#2"}));

  // A flood of text, more pieces than the backlog holds events and more bytes than it keeps.
  auto flooded = Feed::create();
  std::vector<Json> sent{started};
  const std::string piece(200, 'w');
  for (std::size_t i = 0; i < kFeedSlots + 1000; ++i)
    sent.push_back(agent_event(HarnessEvent::TextDelta{.text = piece}));
  sent.push_back(tool);
  (void)forwarded(sent, sent.size() + 1, flooded);
  EXPECT_EQ(shown(replayed(*flooded)), (std::vector<std::string>{"orch:#1", "orch:#2"}));
}

// An event this program cannot read still reaches the page, unworded.
TEST(OrchestrationForwarding, AnEventThatCannotBeReadIsSentUnworded) {
  const Json odd{{"seq", 1}, {"at_ms", 2}, {"project", "p1"}, {"type", "from_a_later_version"}};
  const auto out = forwarded({odd});
  ASSERT_EQ(out.size(), 1U);
  EXPECT_EQ(out[0]["event"], odd);
  EXPECT_TRUE(out[0]["line"].is_null());
  EXPECT_TRUE(out[0]["activity"].is_null());
}

// A forwarder that fell behind says once how many events it lost, then goes on.
TEST(OrchestrationForwarding, ALagIsReportedOnceWithWhatWasMissed) {
  std::vector<Json> sent;
  for (std::uint64_t i = 1; i <= 6; ++i)
    sent.push_back(orch(kind::TaskQueued{.task = "t-" + std::to_string(i), .reason = "busy"}, i));
  const auto out = forwarded(sent, /*capacity=*/4);
  ASSERT_EQ(out.size(), 5U);
  EXPECT_EQ(out[0].dump(), R"({"kind":"orch_lagged","missed":2,"seq":1})");
  for (std::size_t i = 1; i < out.size(); ++i) {
    EXPECT_EQ(out[i]["kind"], "orch");
    EXPECT_EQ(out[i]["event"]["task"], "t-" + std::to_string(i + 2));
  }
}

TEST(OrchestrationForwarding, TheEventRowTakesTheOrchestrationsOwnWording) {
  const Json asked =
      orch(kind::Asked{.task = "t-1", .agent = "bob", .question = "q-1", .preview = "write it"});
  const auto row = views::orchestrator_event_row(asked);
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["seq"], 7);
  EXPECT_EQ((*row)["at_ms"], 1000);
  EXPECT_EQ((*row)["agent"], "bob");
  EXPECT_TRUE((*row)["line"].is_string());
  EXPECT_FALSE((*row)["line"].get<std::string>().empty());
  EXPECT_EQ((*row)["event"], asked);
  // No wording, no row; nor for an event this program cannot read.
  EXPECT_FALSE(views::orchestrator_event_row(
      orch(kind::AgentSpawned{.agent = "bob", .parent = std::nullopt, .model = "mock"})));
  EXPECT_FALSE(views::orchestrator_event_row(Json{{"type", "agent_spawned"}}));
}

}  // namespace
}  // namespace vok_host
