// One model call of a turn: the provider of the role's tier, the request run on a worker
// thread while the turn's thread hands the reply's text pieces to the sink in order, retries
// of transient failures with waits that end when the turn is stopped, and the call's metrics,
// events and log lines.
#include "vok_runtime/harness/model_call.hpp"

#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "vok_core/saturating.hpp"
#include "vok_model/provider.hpp"
#include "vok_os/log.hpp"
#include "vok_os/sync/mpsc.hpp"
#include "vok_os/sync/spare_threads.hpp"
#include "vok_runtime/harness/harness.hpp"

namespace vok_runtime::harness {

namespace {

constexpr std::string_view kCallLogTarget = "vok_runtime::harness";
constexpr std::string_view kUnguardedModel =
    "the selected model cannot enforce this execution's permissions";

using Clock = std::chrono::steady_clock;
using vok_model::Completion;
using vok_model::ProviderError;
using vok_model::SharedProvider;

// What the worker hands the turn's thread: a piece of reply text, or the provider's answer.
using CallItem = std::variant<std::string, vok_model::Result<Completion>>;

// The request as the worker keeps it: a worker whose call was dropped on a stop may still run
// after `call_model` returned, so it must not point into the caller's request.
struct CallRequest {
  std::string system;
  SharedMessages messages;
  SharedTools tools;
};

std::uint64_t whole_ms_of(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// One attempt's provider call on a spare thread. Pieces of text and, last, the answer go into
// one queue, so the turn's thread sees them in the order they came. Once the turn's thread
// closes the queue, later pieces are dropped. The call owns all it uses, so an attempt
// dropped unfinished is told to stop and is not waited for.
class ProviderAttempt {
 public:
  ProviderAttempt(SharedProvider provider, std::shared_ptr<const CallRequest> request,
                  const vok_os::sync::CancelToken& stop)
      : cancel_(stop.child()) {
    auto [tx, rx] = vok_os::sync::Mpsc<CallItem>::unbounded();
    rx_ = std::move(rx);
    static vok_os::sync::SpareThreads& threads = vok_os::sync::SpareThreads::kept("model-call");
    threads.start([provider = std::move(provider), request = std::move(request), tx = std::move(tx),
                   cancel = cancel_]() mutable {
      const vok_model::OnText on_text = [&tx](std::string_view piece) {
        (void)tx.try_send(CallItem{std::string(piece)});  // closed: the call has ended
      };
      vok_model::Result<Completion> answer = [&]() -> vok_model::Result<Completion> {
        try {
          return provider->complete_streaming(request->system, *request->messages, *request->tools,
                                              on_text, cancel);
        } catch (const std::exception& e) {
          return std::unexpected(ProviderError::api(provider->describe(), e.what()));
        } catch (...) {
          return std::unexpected(ProviderError::api(provider->describe(), "unknown failure"));
        }
      }();
      (void)tx.try_send(CallItem{std::move(answer)});  // closed: the call has ended
    });
  }
  ProviderAttempt(const ProviderAttempt&) = delete;
  ProviderAttempt& operator=(const ProviderAttempt&) = delete;

  ~ProviderAttempt() {
    rx_.close();
    // Dropped unfinished: the provider is told to stop, and the turn does not wait for it.
    if (!finished_) cancel_.cancel();
  }

  vok_core::Expected<CallItem, vok_os::sync::WaitError> next(
      const vok_os::sync::CancelToken& stop) {
    return rx_.recv(stop);
  }
  vok_core::Expected<CallItem, vok_os::sync::WaitError> next_queued() { return rx_.try_recv(); }
  void finished() {
    finished_ = true;
    rx_.close();
  }

 private:
  vok_os::sync::CancelToken cancel_;
  vok_os::sync::Mpsc<CallItem>::Receiver rx_;
  bool finished_ = false;
};

}  // namespace

ModelOutcome call_model(const Harness& harness, const ModelCallInput& input,
                        events::Metrics& metrics, const events::EventSink& sink) {
  using events::HarnessEvent;
  namespace log = vok_os::log;

  // Every attempt uses this provider, even when the router changes meanwhile.
  SharedProvider provider = harness.router().tier(input.role);
  if (harness.settings().guard && !provider->host_controls_tools())
    return std::unexpected(AgentError::not_allowed(std::string(kUnguardedModel)));

  const std::string role(events::role_name(input.role));
  const auto request = std::make_shared<const CallRequest>(
      CallRequest{std::string(input.system),
                  input.messages ? input.messages : share(std::vector<vok_model::Message>()),
                  input.tools ? input.tools : share(std::vector<vok_model::ToolDef>())});
  const vok_os::sync::CancelToken stop = harness.stop_token();
  const auto stopped = [&] { return stop.cancelled() || harness.is_cancelled(); };

  const Clock::time_point call_start = Clock::now();
  std::optional<Clock::time_point> first_failure;
  std::uint32_t retries = 0;

  for (;;) {
    if (input.memory_check) VOK_TRY(input.memory_check());

    std::string collected;
    std::optional<std::uint64_t> first_token_ms;
    const Clock::time_point attempt_start = Clock::now();
    const auto take_piece = [&](std::string piece) {
      if (!first_token_ms) first_token_ms = whole_ms_of(Clock::now() - attempt_start);
      if (!input.stream) return;
      collected += piece;
      sink(HarnessEvent{HarnessEvent::TextDelta{std::move(piece)}});
    };

    std::optional<vok_model::Result<Completion>> answer;
    {
      ProviderAttempt attempt(provider, request, stop);
      while (!answer) {
        auto item = attempt.next(stop);
        // The stop is looked at first on every wake, before any piece or the answer.
        if (stopped()) return std::optional<Completion>();
        if (!item) {
          // Only a worker that vanished without its answer closes the queue early.
          answer = std::unexpected(ProviderError::api(provider->describe(), "no answer"));
          break;
        }
        if (auto* piece = std::get_if<std::string>(&*item)) {
          take_piece(std::move(*piece));
        } else {
          answer = std::move(std::get<vok_model::Result<Completion>>(*item));
        }
      }
      // Pieces the provider handed over from other threads just before it returned.
      for (auto item = attempt.next_queued(); item; item = attempt.next_queued()) {
        if (auto* piece = std::get_if<std::string>(&*item)) take_piece(std::move(*piece));
      }
      attempt.finished();
    }

    if (*answer) {
      Completion completion = std::move(**answer);
      const std::string model = provider->model_id();
      metrics.record_call(input.role, model, completion.usage);
      const std::uint64_t elapsed = whole_ms_of(Clock::now() - call_start);
      const auto& usage = completion.usage;
      // The time to the first text is logged only when text came.
      const auto log_call = [&](auto... first_token) {
        log::debug(kCallLogTarget, "model call",
                   {{"role", role},
                    {"model", model},
                    {"prompt", std::to_string(usage.prompt_tokens)},
                    {"cached", std::to_string(usage.cached_tokens)},
                    {"completion", std::to_string(usage.completion_tokens)},
                    {"ms", std::to_string(elapsed)},
                    first_token...,
                    {"retries", std::to_string(retries)}});
      };
      if (first_token_ms) {
        log_call(log::Field{"ttft_ms", std::to_string(*first_token_ms)});
      } else {
        log_call();
      }
      sink(HarnessEvent{HarnessEvent::ModelCall{.role = role,
                                                .model = model,
                                                .usage = usage,
                                                .elapsed_ms = elapsed,
                                                .first_token_ms = first_token_ms,
                                                .retries = retries}});
      return std::optional<Completion>(std::move(completion));
    }

    const ProviderError error = std::move(*answer).error();
    const std::string text = error.message();
    if (error.get<ProviderError::Malformed>() && input.raw_reply) {
      // Unusable reply: the caller repairs it with the text the model had produced.
      if (!collected.empty()) sink(HarnessEvent{HarnessEvent::TextWithdrawn{collected}});
      *input.raw_reply = std::move(collected);
      log::warn(kCallLogTarget, "the model's reply could not be used",
                {{"role", role}, {"error", text}});
      return std::unexpected(AgentError::model(error));
    }

    const Clock::time_point now = Clock::now();
    if (!first_failure) first_failure = now;
    if (!harness.settings().retry.should_retry_for(error, retries, now - *first_failure)) {
      // The text this last attempt streamed stays: the failure is what follows it.
      log::warn(kCallLogTarget, "model call failed",
                {{"role", role}, {"retries", std::to_string(retries)}, {"error", text}});
      return std::unexpected(AgentError::model(error));
    }
    // The next attempt replies anew: what this one streamed is taken back.
    if (!collected.empty()) sink(HarnessEvent{HarnessEvent::TextWithdrawn{collected}});
    const auto wait = harness.settings().retry.delay(retries, error);
    const std::uint64_t delay_ms = whole_ms_of(std::chrono::duration_cast<Clock::duration>(wait));
    retries = vok_core::saturating_add(retries, 1);
    metrics.provider_retries = vok_core::saturating_add(metrics.provider_retries, 1);
    log::warn(kCallLogTarget, "model call failed; retrying",
              {{"role", role},
               {"attempt", std::to_string(retries)},
               {"delay_ms", std::to_string(delay_ms)},
               {"error", text}});
    sink(HarnessEvent{HarnessEvent::Retry{
        .role = role, .attempt = retries, .delay_ms = delay_ms, .error = text, .repair = false}});
    const auto waited = harness.cancellable(
        [&](const vok_os::sync::CancelToken& token) { return token.sleep_for(wait); });
    if (!waited) return std::optional<Completion>();
  }
}

}  // namespace vok_runtime::harness
