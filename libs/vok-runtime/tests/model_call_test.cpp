// One model call of a turn: the tier of each role, the guard check, streamed text and the
// call's events and log lines, retries of transient failures (a scripted provider and an
// HTTP adapter against a fake vendor server on loopback), unusable replies, the memory check
// before every attempt, and stops of the turn during a request and during a retry wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "engine_fakes.hpp"
#include "vok_model/mock/mock_provider.hpp"
#include "vok_model/openai/openai.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/harness/harness.hpp"
#include "vok_runtime/harness/model_call.hpp"
#include "vok_test/fake_server.hpp"

namespace vok_runtime::harness {
namespace {

using namespace std::chrono_literals;
using events::CallRole;
using events::HarnessEvent;
using vok_model::Completion;
using vok_model::ProviderError;
using E = HarnessEvent;
namespace fake = vok_test::fake;

// One scripted answer: pieces of text sent through the callback, then the result. With
// `hold`, the call sends its pieces and then waits for the gate, ignoring its cancel token,
// so a test can see that a stopped turn does not wait for its provider.
struct Step {
  std::vector<std::string> pieces;
  vok_model::Result<Completion> result = Completion{};
  // Shared between the test and the step, because the provider may still be waiting on the gate
  // after the stopped call has returned to the test.
  std::shared_ptr<fake::Gate> hold;
  std::vector<std::string> late_pieces;  // sent after the gate opened
};

// Plays its steps front to back, one for each streaming request. The queue is locked and the
// counter atomic because a request may run on another thread than the test that fills the script.
// They are mutable because the provider interface makes its calls const.
class Scripted final : public vok_model::Provider {
 public:
  explicit Scripted(std::string model, bool controls_tools = true)
      : model_(std::move(model)), controls_tools_(controls_tools) {}

  void push(Step step) {
    std::lock_guard lock(m_);
    steps_.push_back(std::move(step));
  }
  // Shorthand for a step without a gate. It accepts a Completion as well as std::unexpected with a
  // provider error, since both convert to the result type.
  void push(vok_model::Result<Completion> result, std::vector<std::string> pieces = {}) {
    Step step;
    step.pieces = std::move(pieces);
    step.result = std::move(result);
    push(std::move(step));
  }
  int requests() const { return requests_.load(); }

  bool host_controls_tools() const override { return controls_tools_; }
  // Neither counts a request nor takes a step. Code that came through here and not through the
  // streaming call would leave requests() at zero and get an empty reply, which the tests would
  // notice.
  vok_model::Result<Completion> complete(std::string_view, std::span<const vok_model::Message>,
                                         std::span<const vok_model::ToolDef>,
                                         const vok_model::CancelToken&) const override {
    return Completion{};
  }
  vok_model::Result<Completion> complete_streaming(std::string_view,
                                                   std::span<const vok_model::Message>,
                                                   std::span<const vok_model::ToolDef>,
                                                   const vok_model::OnText& on_text,
                                                   const vok_model::CancelToken&) const override {
    // Counted before the script is looked at, so a request beyond the last step is counted too.
    ++requests_;
    Step step;
    {
      // The lock covers only taking the step out. The callbacks and the wait at the gate run
      // without it, so a held request does not block push() or another request.
      std::lock_guard lock(m_);
      // An api error is not retried, as the retry table below shows, so one request too many ends
      // the call at once and does not loop.
      if (steps_.empty()) return std::unexpected(ProviderError::api(model_, "script finished"));
      step = std::move(steps_.front());
      steps_.pop_front();
    }
    for (const auto& p : step.pieces) on_text(p);
    if (step.hold) {
      step.hold->wait();
      for (const auto& p : step.late_pieces) on_text(p);
    }
    return step.result;
  }
  std::string describe() const override { return "scripted " + model_; }
  std::string model_id() const override { return model_; }

 private:
  std::string model_;
  bool controls_tools_;
  mutable std::mutex m_;
  mutable std::deque<Step> steps_;
  mutable std::atomic<int> requests_{0};
};

// The default usage reads, by position, 7 prompt tokens, 3 completion tokens, measured, 2 cached
// and 0 written to the cache.
Completion reply(std::string text, vok_model::Usage usage = {7, 3, true, 2, 0}) {
  Completion c;
  c.text = std::move(text);
  c.usage = usage;
  return c;
}

// The text is the same for every code, so the code alone decides what happens: the tests expect
// 503 and 429 to be retried and 400 to fail at once.
ProviderError status(std::uint16_t code) {
  return ProviderError::Status{"scripted", code, "busy", std::nullopt};
}

// The URL and `refused` together select the retry rule. A refusal on loopback gets only the
// counted retries, while a remote host that was not reached counts as unreachable and is retried
// for the length of the offline window.
ProviderError connect_failure(std::string url, bool refused) {
  vok_net::http::TransportError t;
  t.stage = vok_net::http::TransportError::Stage::connect;
  t.connection_refused = refused;
  t.url = std::move(url);
  t.message = "could not connect";
  return ProviderError::http(std::move(t));
}

// The events a call emitted, and whether each came on the calling thread.
struct Sink {
  std::vector<HarnessEvent> events;
  // Set when the Sink is built, so it has to be built on the thread that will make the call;
  // otherwise off_thread would be set wrongly.
  std::thread::id caller = std::this_thread::get_id();
  bool off_thread = false;
  // An optional hook through which a test reacts to an event while the call is still running, for
  // example by stopping the turn.
  std::function<void(const HarnessEvent&)> also;
  events::EventSink sink() {
    // The callback keeps a pointer to this Sink, so the Sink must stay in place for as long as the
    // callback may be used.
    return [this](HarnessEvent e) {
      if (std::this_thread::get_id() != caller) off_thread = true;
      // The hook runs before the event is stored, because the event is moved into the list
      // afterwards. Within the hook, `events` therefore does not yet hold the current one.
      if (also) also(e);
      events.push_back(std::move(e));
    };
  }
  std::vector<std::string> tags() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.emplace_back(e.tag());
    return out;
  }
  // Picks out the events of one kind and keeps their order, so index 0 is the first of that kind,
  // not the first event of the call.
  template <class K>
  std::vector<K> all() const {
    std::vector<K> out;
    for (const auto& e : events)
      if (const auto* k = std::get_if<K>(&e.kind)) out.push_back(*k);
    return out;
  }
};

// Leaves the role at its default, which the streaming test below sees reported as "reason".
ModelCallInput request(bool stream = false) {
  ModelCallInput input;
  input.system = "system";
  input.stream = stream;
  return input;
}

// A harness with a fast tier and a strong tier, and retry waits short enough for tests.
struct Fixture {
  std::shared_ptr<Scripted> fast = std::make_shared<Scripted>("fast-model");
  std::shared_ptr<Scripted> strong = std::make_shared<Scripted>("strong-model");
  // Members are initialized in order of declaration, so both providers must stay above the harness
  // that is built from them.
  Harness harness{ModelRouter(fast, strong), {.retry = {.base_delay = 1ms, .max_delay = 2ms}}};
  events::Metrics metrics = events::Metrics::start();
  Sink sink;
  std::vector<vok_model::Message> messages{vok_model::Message::user("hello")};

  // The harness made again with what `change` does to its settings.
  void adjust(const std::function<void(TurnSettings&)>& change) {
    TurnSettings settings = harness.settings();
    change(settings);
    harness = Harness(harness.router(), std::move(settings));
  }
  // Runs one call with the fixture's own metrics and sink, so a second call on the same fixture
  // would add to the first one's counts and events. `raw_reply` is a plain pointer to the caller's
  // string, which must outlive the call.
  ModelOutcome call(bool stream = false, std::string* raw_reply = nullptr,
                    std::function<Status()> memory_check = {}, CallRole role = CallRole::Reason) {
    ModelCallInput input = request(stream);
    input.role = role;
    input.messages = share(messages);
    input.raw_reply = raw_reply;
    input.memory_check = std::move(memory_check);
    return call_model(harness, input, metrics, sink.sink());
  }
};

// Raises the log filter for one scope, needed because the "model call" line is logged at debug
// level. The destructor runs even when a failed ASSERT leaves the test early. It puts back a
// default filter, not the one set before, so these objects should not be nested.
struct LogLevel {
  explicit LogLevel(std::string_view directives) {
    vok_os::log::set_filter(*vok_os::log::Filter::parse(directives));
  }
  ~LogLevel() { vok_os::log::set_filter(vok_os::log::Filter()); }
};

// Compares the whole message, not a prefix: looking for "model call failed" does not find "model
// call failed; retrying". The first match is returned as a copy.
std::optional<vok_os::log::Event> find_log(const vok_os::log::Capture& logs,
                                           std::string_view message) {
  for (auto& e : logs.events())
    if (e.target == "vok_runtime::harness" && e.message == message) return e;
  return std::nullopt;
}

std::string field(const vok_os::log::Event& e, std::string_view name) {
  for (const auto& [k, v] : e.fields)
    if (k == name) return v;
  // A marker in place of an empty string, so a field that was never logged can be told from one
  // logged empty.
  return "(absent)";
}

TEST(ModelCall, EachRoleUsesItsTier) {
  const std::vector<std::pair<CallRole, std::string>> cases = {
      {CallRole::Classify, "fast-model"},     {CallRole::Plan, "fast-model"},
      {CallRole::Summarize, "fast-model"},    {CallRole::Select, "fast-model"},
      {CallRole::Extract, "fast-model"},      {CallRole::Reason, "strong-model"},
      {CallRole::Synthesize, "strong-model"}, {CallRole::Critic, "strong-model"},
  };
  for (const auto& [role, model] : cases) {
    Fixture f;
    // Both tiers get an answer, so a role sent to the wrong one still succeeds and is caught by
    // the model name in the event.
    f.fast->push(reply("a"));
    f.strong->push(reply("b"));
    auto out = f.call(false, nullptr, {}, role);
    // The outcome has two layers: the outer one is empty on an error, the inner one when the turn
    // was stopped. A finished call has to pass both checks.
    ASSERT_TRUE(out && *out) << events::role_name(role);
    const auto calls = f.sink.all<E::ModelCall>();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].model, model) << events::role_name(role);
    EXPECT_EQ(calls[0].role, events::role_name(role));
    EXPECT_EQ(f.metrics.model_calls.at(std::string(events::role_name(role))), 1u);
  }
}

// With a guard, a provider that does not let the host control its tools is refused before anything
// happens: no request, no event, no log line. The same provider without a guard answers as usual,
// so the guard makes the difference.
TEST(ModelCall, AGuardedTurnNeedsAModelWhoseToolsItRuns) {
  for (bool guarded : {true, false}) {
    // One provider serves both tiers, so the result does not depend on which tier the role
    // selects.
    auto outside = std::make_shared<Scripted>("outside", /*controls_tools=*/false);
    outside->push(reply("done"));
    std::shared_ptr<CallGuard> guard;
    if (guarded) guard = std::make_shared<testing::AllowGuard>();
    const Harness harness(ModelRouter(outside, outside), {.guard = guard});
    auto metrics = events::Metrics::start();
    Sink sink;
    vok_os::log::Capture logs;
    auto out = call_model(harness, request(), metrics, sink.sink());
    if (guarded) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message(),
                "the selected model cannot enforce this execution's permissions");
      EXPECT_EQ(outside->requests(), 0);
      EXPECT_TRUE(sink.events.empty());
      EXPECT_TRUE(logs.events().empty());
    } else {
      ASSERT_TRUE(out && *out);
      EXPECT_EQ((*out)->text, "done");
    }
  }
}

// The script's "one two three" arrives as the pieces "one ", "two " and "three". With streaming
// off, the pieces stay out of the sink but the text and the other figures are the same.
TEST(ModelCall, StreamedPiecesComeInOrderBeforeTheModelCall) {
  for (bool stream : {true, false}) {
    auto mock = std::shared_ptr<const vok_model::Provider>(
        vok_model::mock::MockProvider::from_script_text(R"([{"content":"one two three"}])", 0ms)
            .value());
    Harness harness{ModelRouter(mock)};
    auto metrics = events::Metrics::start();
    Sink sink;
    LogLevel debug("vok_runtime::harness=debug");
    vok_os::log::Capture logs;
    auto out = call_model(harness, request(stream), metrics, sink.sink());
    ASSERT_TRUE(out && *out);
    EXPECT_EQ((*out)->text, "one two three");
    EXPECT_FALSE(sink.off_thread);
    if (stream) {
      EXPECT_EQ(sink.tags(),
                (std::vector<std::string>{"text_delta", "text_delta", "text_delta", "model_call"}));
      EXPECT_EQ(sink.all<E::TextDelta>()[0].text, "one ");
      EXPECT_EQ(sink.all<E::TextDelta>()[2].text, "three");
    } else {
      EXPECT_EQ(sink.tags(), (std::vector<std::string>{"model_call"}));
    }
    const auto call = sink.all<E::ModelCall>().at(0);
    EXPECT_EQ(call.role, "reason");
    EXPECT_EQ(call.model, "mock-script");
    // Checked in both modes: the time to the first token is measured even when no text_delta event
    // is sent.
    EXPECT_TRUE(call.first_token_ms.has_value());
    EXPECT_EQ(call.retries, 0u);
    EXPECT_EQ(metrics.model_calls.at("reason"), 1u);
    EXPECT_EQ(metrics.prompt_tokens, (*out)->usage.prompt_tokens);

    const auto line = find_log(logs, "model call");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, vok_os::log::Level::debug);
    EXPECT_EQ(field(*line, "role"), "reason");
    EXPECT_EQ(field(*line, "model"), "mock-script");
    EXPECT_EQ(field(*line, "prompt"), std::to_string((*out)->usage.prompt_tokens));
    EXPECT_EQ(field(*line, "completion"), std::to_string((*out)->usage.completion_tokens));
    EXPECT_EQ(field(*line, "cached"), std::to_string((*out)->usage.cached_tokens));
    // Matches the log line against the event, so both must report the same measurement.
    EXPECT_EQ(field(*line, "ttft_ms"), std::to_string(*call.first_token_ms));
    EXPECT_EQ(field(*line, "retries"), "0");
    EXPECT_NE(field(*line, "ms"), "(absent)");
  }
}

// With no piece of text there is no moment to measure. The time has to be absent from the event
// and from the log line; a zero would look like an instant answer.
TEST(ModelCall, AReplyWithoutTextHasNoFirstTokenTime) {
  Fixture f;
  f.strong->push(reply(""));
  LogLevel debug("vok_runtime::harness=debug");
  vok_os::log::Capture logs;
  auto out = f.call(true);
  ASSERT_TRUE(out && *out);
  EXPECT_EQ(f.sink.tags(), (std::vector<std::string>{"model_call"}));
  EXPECT_FALSE(f.sink.all<E::ModelCall>()[0].first_token_ms);
  const auto line = find_log(logs, "model call");
  ASSERT_TRUE(line);
  EXPECT_EQ(field(*line, "ttft_ms"), "(absent)");
}

// The first attempt streams "Hel" and "lo" before its 503. Both pieces are withdrawn as one text,
// "Hello", and that comes before the retry event, so a listener has dropped the old text when the
// new attempt starts to stream.
TEST(ModelCall, FailedAttemptsWithdrawTheirTextThenRetry) {
  Fixture f;
  f.strong->push(std::unexpected(status(503)), {"Hel", "lo"});
  f.strong->push(reply("Hi"), {"Hi"});
  vok_os::log::Capture logs;
  auto out = f.call(true);
  ASSERT_TRUE(out && *out);
  EXPECT_EQ(f.sink.tags(), (std::vector<std::string>{"text_delta", "text_delta", "text_withdrawn",
                                                     "retry", "text_delta", "model_call"}));
  EXPECT_EQ(f.sink.all<E::TextWithdrawn>()[0].text, "Hello");
  const auto retry = f.sink.all<E::Retry>()[0];
  EXPECT_EQ(retry.role, "reason");
  EXPECT_EQ(retry.attempt, 1u);
  EXPECT_EQ(retry.error, status(503).message());
  EXPECT_FALSE(retry.repair);
  // The event's count and the turn's metrics both take in the one failed attempt, although the
  // call succeeded in the end.
  EXPECT_EQ(f.sink.all<E::ModelCall>()[0].retries, 1u);
  EXPECT_EQ(f.metrics.provider_retries, 1u);
  const auto line = find_log(logs, "model call failed; retrying");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, vok_os::log::Level::warn);
  EXPECT_EQ(field(*line, "role"), "reason");
  EXPECT_EQ(field(*line, "attempt"), "1");
  EXPECT_EQ(field(*line, "delay_ms"), std::to_string(retry.delay_ms));
  EXPECT_EQ(field(*line, "error"), retry.error);
}

// A call that fails for good leaves the text its last attempt streamed: only an attempt that
// is followed by another takes its text back.
TEST(ModelCall, AFailureForGoodLeavesItsLastStreamedText) {
  Fixture f;
  // A 400 is not retried, so this attempt is also the last one and no text_withdrawn may follow
  // its pieces.
  f.strong->push(std::unexpected(status(400)), {"Hal", "f a reply"});
  auto out = f.call(true);
  ASSERT_FALSE(out);
  EXPECT_EQ(f.sink.tags(), (std::vector<std::string>{"text_delta", "text_delta"}));

  Fixture retried;  // the first attempt's text is taken back, the last one's stays
  retried.strong->push(std::unexpected(status(503)), {"One"});
  retried.strong->push(std::unexpected(status(400)), {"Two"});
  ASSERT_FALSE(retried.call(true));
  EXPECT_EQ(retried.sink.tags(),
            (std::vector<std::string>{"text_delta", "text_withdrawn", "retry", "text_delta"}));
  EXPECT_EQ(retried.sink.all<E::TextWithdrawn>()[0].text, "One");

  Fixture quiet;  // nothing streamed: nothing to take back
  quiet.strong->push(std::unexpected(status(400)));
  ASSERT_FALSE(quiet.call(true));
  EXPECT_TRUE(quiet.sink.events.empty());
}

TEST(ModelCall, RetriesEndAfterFourAndSomeErrorsAreNotRetried) {
  struct Case {
    std::string name;
    ProviderError error;
    // Includes the first attempt: four retries make 5 requests, and an error that is not retried
    // makes 1.
    int requests;  // attempts made before the call failed
  };
  const std::vector<Case> cases = {
      {"503", status(503), 5},
      {"400", status(400), 1},
      {"api", ProviderError::api("scripted", "bad request"), 1},
      {"local refused", connect_failure("http://127.0.0.1:9/v1", true), 5},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Eight failures are more than the five requests allowed, so it is the retry limit that ends
    // the call and not the end of the script.
    for (int i = 0; i < 8; ++i) f.strong->push(std::unexpected(c.error));
    vok_os::log::Capture logs;
    auto out = f.call();
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().message(), "provider: " + c.error.message()) << c.name;
    EXPECT_EQ(f.strong->requests(), c.requests) << c.name;
    const auto retries = f.sink.all<E::Retry>();
    ASSERT_EQ(retries.size(), static_cast<std::size_t>(c.requests - 1)) << c.name;
    // Attempt numbers start at 1 and name the attempt that failed, so the event at index 0 carries
    // attempt 1.
    for (std::size_t i = 0; i < retries.size(); ++i) EXPECT_EQ(retries[i].attempt, i + 1);
    EXPECT_EQ(f.metrics.provider_retries, static_cast<std::uint32_t>(c.requests - 1));
    EXPECT_TRUE(f.sink.all<E::ModelCall>().empty());
    const auto line = find_log(logs, "model call failed");
    ASSERT_TRUE(line) << c.name;
    EXPECT_EQ(field(*line, "retries"), std::to_string(c.requests - 1));
    EXPECT_EQ(field(*line, "error"), c.error.message());
  }
}

TEST(ModelCall, AnUnreachableHostIsRetriedUntilTheOfflineWindowEnds) {
  const auto unreachable = connect_failure("https://api.example.com/v1", false);
  // Checks the premise first: if the error were not classed as unreachable, the cases below would
  // be testing the ordinary retry count.
  ASSERT_TRUE(unreachable.is_unreachable());
  {
    // Within the window: retried past the four retries of the count.
    Fixture f;
    // Eight failures and then a success: twice the four counted retries, so the reply is reached
    // only if failures within the window do not use up the count.
    for (int i = 0; i < 8; ++i) f.strong->push(std::unexpected(unreachable));
    f.strong->push(reply("back"));
    auto out = f.call();
    ASSERT_TRUE(out && *out);
    EXPECT_EQ(f.sink.all<E::ModelCall>()[0].retries, 8u);
  }
  {
    // Once the window has passed only the counted retries remain.
    Fixture f;
    // One nanosecond has passed by the time the first attempt fails, so the window gives nothing
    // extra and the call ends after 1 + 4 = 5 requests.
    f.adjust([](TurnSettings& s) { s.retry.offline_window = std::chrono::nanoseconds(1); });
    for (int i = 0; i < 8; ++i) f.strong->push(std::unexpected(unreachable));
    auto out = f.call();
    ASSERT_FALSE(out);
    EXPECT_EQ(f.strong->requests(), 5);
  }
}

// Whether the caller passes `raw_reply` decides what a malformed reply does. With it, the call
// fails at once as UnusableReply and hands over the raw text, so the caller can deal with it.
// Without it, the error goes through the normal retry path.
TEST(ModelCall, AnUnusableReplyGoesToTheCallersPlaceUnretried) {
  const ProviderError malformed = ProviderError::Malformed{"scripted", "bad arguments"};
  {
    Fixture f;
    f.strong->push(std::unexpected(malformed), {"Let me ", "edit"});
    f.strong->push(reply("never"));
    // Starts with other content to show that the streamed text replaces it and is not appended.
    std::string place = "old";
    vok_os::log::Capture logs;
    auto out = f.call(true, &place);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "the model's reply could not be used: bad arguments");
    EXPECT_TRUE(out.error().is<AgentError::UnusableReply>());
    EXPECT_EQ(place, "Let me edit");
    EXPECT_EQ(f.sink.tags(),
              (std::vector<std::string>{"text_delta", "text_delta", "text_withdrawn"}));
    EXPECT_EQ(f.sink.all<E::TextWithdrawn>()[0].text, "Let me edit");
    // The "never" step must stay in the script: handing over the raw text takes the place of a
    // retry.
    EXPECT_EQ(f.strong->requests(), 1);
    const auto line = find_log(logs, "the model's reply could not be used");
    ASSERT_TRUE(line);
    EXPECT_EQ(field(*line, "role"), "reason");
    EXPECT_EQ(field(*line, "error"), malformed.message());
  }
  {
    // Nothing streamed: the place is emptied and nothing is withdrawn.
    Fixture f;
    f.strong->push(std::unexpected(malformed));
    std::string place = "old";
    auto out = f.call(false, &place);
    ASSERT_FALSE(out);
    EXPECT_EQ(place, "");
    EXPECT_TRUE(f.sink.events.empty());
  }
  {
    // Without a place the same error is retried like any transient failure.
    Fixture f;
    f.strong->push(std::unexpected(malformed));
    f.strong->push(reply("fine"));
    auto out = f.call();
    ASSERT_TRUE(out && *out);
    EXPECT_EQ((*out)->text, "fine");
    EXPECT_EQ(f.sink.tags(), (std::vector<std::string>{"retry", "model_call"}));
  }
}

TEST(ModelCall, TheMemoryIsCheckedBeforeEveryAttempt) {
  Fixture f;
  f.strong->push(std::unexpected(status(503)));
  f.strong->push(reply("late"));
  int checks = 0;
  // Passes before the first request and fails before the second, as if the memory had changed
  // during the retry wait. The call must then end with that error and not send a prompt built on
  // the old memory.
  auto out = f.call(false, nullptr, [&]() -> Status {
    if (++checks == 2) return std::unexpected(AgentError(AgentError::MemoryChanged{}));
    return {};
  });
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is<AgentError::MemoryChanged>());
  EXPECT_EQ(out.error().message(),
            "project memory changed while waiting for the model; continue to use the current "
            "correction");
  EXPECT_EQ(f.strong->requests(), 1);  // the second request was never made
  EXPECT_EQ(checks, 2);
}

// Which of the turn's two tokens stops it.
enum class Stopper { Own, Application };

// Either token must end the call while the provider is still held at its gate. The gate opens only
// after the checks, so a call that waited for its provider would never reach them.
TEST(ModelCall, AStopDuringTheRequestEndsTheCallAtOnce) {
  for (Stopper which : {Stopper::Own, Stopper::Application}) {
    Fixture f;
    // Copies of a token share one state: the settings and the stopping thread each hold a copy,
    // and cancelling one is seen through the other.
    TurnToken own, application;
    f.adjust([&](TurnSettings& s) {
      s.cancel = own;
      s.stopping = application;
    });
    auto hold = std::make_shared<fake::Gate>();
    Step held;
    held.pieces = {"partial"};
    held.result = reply("partial late");
    held.hold = hold;
    held.late_pieces = {" late"};
    f.strong->push(std::move(held));
    // The stop comes once the first piece has reached the sink.
    f.sink.also = [&](const HarnessEvent& e) {
      // The thread is detached and holds its own copy of the token, so it may outlive this round
      // of the loop without touching locals that are gone.
      if (std::holds_alternative<E::TextDelta>(e.kind))
        std::thread([t = which == Stopper::Own ? own : application] { t.cancel(); }).detach();
    };
    auto out = f.call(true);
    // A stop is not an error: the outer result holds a value and the inner one is empty.
    ASSERT_TRUE(out);
    EXPECT_FALSE(*out);  // stopped, no error
    EXPECT_EQ(f.sink.tags(), (std::vector<std::string>{"text_delta"}));
    // A call that was stopped before its reply is not recorded as a model call, though some of its
    // text was already streamed.
    EXPECT_EQ(f.metrics.total_model_calls(), 0u);
    // The provider, which ignores its token, is still running; its late piece is dropped.
    hold->open();
  }
}

TEST(ModelCall, AStopDuringARetryWaitEndsTheCallWithoutWaitingItOut) {
  Fixture f;
  TurnToken own;
  f.adjust([&](TurnSettings& s) {
    s.cancel = own;
    // A wait this long cannot run out during the test, so a return within the 60 s checked below
    // can come only from the stop.
    s.retry.base_delay = 10min;
    s.retry.max_delay = 10min;
  });
  f.strong->push(std::unexpected(status(429)));
  f.strong->push(reply("never"));
  std::promise<void> retried;
  f.sink.also = [&](const HarnessEvent& e) {
    // A promise can be set only once, which is enough here because one Retry event is expected.
    if (std::holds_alternative<E::Retry>(e.kind)) retried.set_value();
  };
  // Waits for the Retry event before cancelling, so the stop comes after the failed request and
  // the second request is not yet made.
  std::thread stopper([&] {
    retried.get_future().wait();
    own.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto out = f.call();
  // Joined before the first ASSERT, since a failed ASSERT returns from the test and destroying a
  // thread that is still joinable ends the whole program.
  stopper.join();
  ASSERT_TRUE(out);
  EXPECT_FALSE(*out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_EQ(f.strong->requests(), 1);
  EXPECT_EQ(f.metrics.provider_retries, 1u);  // the retry already counted stays counted
  EXPECT_EQ(f.sink.tags(), (std::vector<std::string>{"retry"}));
}

// The OpenAI adapter against a fake vendor: a 429 without a retry-after, then a streamed
// answer; and a local server that refuses connections.
std::shared_ptr<const vok_model::Provider> openai_on(std::string base) {
  // The base must already include the version path, as in "/v1"; the callers add it.
  return std::make_shared<const vok_model::openai::OpenAi>(vok_model::openai::OpenAi::create(
      {.base = std::move(base), .model = "gpt-test", .key = "sk-test"}));
}

TEST(ModelCallVendor, ATooManyRequestsAnswerIsRetriedAfterTheBaseWait) {
  fake::Server server;
  server.reply(fake::whole(429, "application/json", R"({"error":{"message":"slow down"}})"));
  // The answer comes as two pieces of text, then a chunk with no choices that carries the usage,
  // then the [DONE] mark and the final empty chunk. The usage must be picked up although no text
  // comes with it.
  server.reply(fake::Script{fake::Send{
      fake::chunked_head(200, "text/event-stream") +
      fake::sse_chunk(R"({"choices":[{"delta":{"content":"Hel"}}]})") +
      fake::sse_chunk(R"({"choices":[{"delta":{"content":"lo"}}]})") +
      fake::sse_chunk(R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2}})") +
      fake::sse_chunk("[DONE]") + fake::last_chunk()}});
  auto provider = openai_on(server.base("/v1"));
  Harness harness{ModelRouter(provider)};  // the default retry policy
  auto metrics = events::Metrics::start();
  Sink sink;
  auto out = call_model(harness, request(true), metrics, sink.sink());
  ASSERT_TRUE(out && *out) << (out ? "" : out.error().message());
  EXPECT_EQ((*out)->text, "Hello");
  EXPECT_EQ(sink.tags(),
            (std::vector<std::string>{"retry", "text_delta", "text_delta", "model_call"}));
  const auto retry = sink.all<E::Retry>()[0];
  EXPECT_EQ(retry.attempt, 1u);
  // The wait is a range and not one value: with the default policy, the first retry has to fall
  // from 250 ms up to, but not including, 500 ms.
  EXPECT_GE(retry.delay_ms, 250u);
  EXPECT_LT(retry.delay_ms, 500u);
  const auto call = sink.all<E::ModelCall>()[0];
  EXPECT_EQ(call.retries, 1u);
  EXPECT_EQ(call.model, provider->model_id());
  EXPECT_EQ(call.usage.prompt_tokens, 5u);
  EXPECT_GE(call.elapsed_ms, retry.delay_ms);  // the wait counts
  EXPECT_EQ(metrics.provider_retries, 1u);
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_FALSE(sink.off_thread);
}

// The same rule as the "local refused" case above, but with a real refused connection: the adapter
// has to report it so that the call stops after the counted retries and does not wait out the
// offline window.
TEST(ModelCallVendor, ALocalServerThatRefusesIsRetriedFourTimesOnly) {
  auto provider = openai_on("http://127.0.0.1:" + std::to_string(fake::refused_port()) + "/v1");
  const Harness harness{ModelRouter(provider), {.retry = {.base_delay = 1ms, .max_delay = 2ms}}};
  auto metrics = events::Metrics::start();
  Sink sink;
  auto out = call_model(harness, request(), metrics, sink.sink());
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message().starts_with("provider: ")) << out.error().message();
  EXPECT_EQ(sink.all<E::Retry>().size(), 4u);
}

TEST(ModelCallVendor, AStopDuringAStreamedAnswerDropsTheTransfer) {
  fake::Server server;
  // The test never opens this gate, so the server sends one piece and leaves the answer
  // unfinished. The call can return only by giving up the transfer.
  auto never = server.gate();
  server.reply(
      fake::Script{fake::Send{fake::chunked_head(200, "text/event-stream") +
                              fake::sse_chunk(R"({"choices":[{"delta":{"content":"Thinking"}}]})")},
                   fake::Wait{never}});
  TurnToken own;
  const Harness harness(ModelRouter(openai_on(server.base("/v1"))), {.cancel = own});
  auto metrics = events::Metrics::start();
  Sink sink;
  sink.also = [&](const HarnessEvent& e) {
    // Cancels from within the sink callback, in the middle of the call's own event delivery, so
    // the call must cope with its token changing while it hands out an event.
    if (std::holds_alternative<E::TextDelta>(e.kind)) own.cancel();
  };
  auto out = call_model(harness, request(true), metrics, sink.sink());
  ASSERT_TRUE(out);
  EXPECT_FALSE(*out);
  EXPECT_EQ(sink.tags(), (std::vector<std::string>{"text_delta"}));
}

}  // namespace
}  // namespace vok_runtime::harness
