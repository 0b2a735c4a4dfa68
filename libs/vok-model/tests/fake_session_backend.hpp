// A scripted session-keeping back end for the tests of managed sessions, the one-shot
// provider and the subscription runtime, and two helpers those tests share. It logs every request
// ("open v1", "resume v1", "open_from v2", "discard v1"), hands out vendor ids v1, v2, ... (or a
// scripted one), answers "reply N" unless a failure is queued, and can hold a request until the
// test lets it go or the call's token fires.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "vok_core/json/codec.hpp"
#include "vok_model/session/managed_session.hpp"
#include "vok_model/session/session_backend.hpp"

namespace vok_test {

using vok_model::Completion;
using vok_model::Message;
using vok_model::OnText;
using vok_model::ProviderError;
using vok_model::Result;
using vok_model::ToolDef;
using vok_model::WebHit;
using vok_model::session::Base;
using vok_model::session::Delta;
using vok_model::session::OpenedSession;
using vok_os::sync::CancelToken;

class FakeSessionBackend final : public vok_model::session::SessionBackend {
 public:
  struct Config {
    std::string model = "claude:sonnet";
    std::string account = "claude";
    std::uint64_t revision = 0;
    std::optional<std::uint32_t> window = 200000;
    std::string label = "Claude Code (sonnet)";
  };

  // A request that waits: `entered` fires when it starts waiting, and it goes on when the
  // test cancels `proceed` (or returns cancelled when the call's own token fires).
  struct Hold {
    CancelToken entered;
    CancelToken proceed;
  };

  FakeSessionBackend() : FakeSessionBackend(Config{}) {}
  explicit FakeSessionBackend(Config config) : config_(std::move(config)) {}

  // The next request fails with `error`.
  void fail_next(ProviderError error) {
    std::lock_guard lock(mutex_);
    failures_.push_back(std::move(error));
  }
  // The next opened vendor session gets this id.
  void next_vendor(std::string id) {
    std::lock_guard lock(mutex_);
    next_vendor_ = std::move(id);
  }
  // The next reply has this text instead of "reply N".
  void next_reply(std::string text) {
    std::lock_guard lock(mutex_);
    next_reply_ = std::move(text);
  }
  // The next request waits; see Hold.
  Hold hold_next() {
    std::lock_guard lock(mutex_);
    hold_ = Hold{};
    return *hold_;
  }

  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  // Waits until the log holds `entry` (bounded, so a fault fails the test instead of hanging).
  bool wait_logged(const std::string& entry) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::find(log_.begin(), log_.end(), entry) != log_.end();
    });
  }
  std::optional<Delta> last_delta() const {
    std::lock_guard lock(mutex_);
    return last_delta_;
  }
  std::optional<std::string> last_base_system() const {
    std::lock_guard lock(mutex_);
    return last_base_system_;
  }

  bool host_controls_tools() const override { return true; }
  std::string label() const override { return config_.label; }
  std::string model() const override { return config_.model; }
  bool reads_pictures() const override { return true; }
  std::optional<std::uint32_t> context_window() const override { return config_.window; }
  bool caches_system_prompt_whole() const override { return true; }
  std::string account() const override { return config_.account; }
  std::uint64_t account_revision() const override { return config_.revision; }

  Result<OpenedSession> open(std::string_view, std::span<const ToolDef>, std::span<const Message>,
                             const CancelToken& cancel) const override {
    return open_as("open", nullptr, cancel);
  }
  Result<Completion> resume(std::string_view vendor, const Base&, const Delta& delta,
                            const CancelToken& cancel) const override {
    return resume_as(vendor, delta, nullptr, cancel);
  }
  Result<OpenedSession> open_streaming(std::string_view, std::span<const ToolDef>,
                                       std::span<const Message>, const OnText& on_text,
                                       const CancelToken& cancel) const override {
    return open_as("open_streaming", &on_text, cancel);
  }
  Result<Completion> resume_streaming(std::string_view vendor, const Base&, const Delta& delta,
                                      const OnText& on_text,
                                      const CancelToken& cancel) const override {
    return resume_as(vendor, delta, &on_text, cancel);
  }
  Result<OpenedSession> open_from(const Base& base, const Delta& update, std::span<const Message>,
                                  const OnText* on_text, const CancelToken& cancel) const override {
    {
      std::lock_guard lock(mutex_);
      last_delta_ = update;
      last_base_system_ = std::string(base.system);
    }
    return open_as("open_from", on_text, cancel);
  }
  void discard(std::string_view vendor, const CancelToken&) const override {
    note(fmt::format("discard {}", vendor));
  }
  Result<std::optional<std::vector<WebHit>>> web_search(std::string_view, std::size_t,
                                                        const CancelToken&) const override {
    return std::optional<std::vector<WebHit>>{std::vector<WebHit>{}};
  }

 private:
  void note(std::string entry) const {
    {
      std::lock_guard lock(mutex_);
      log_.push_back(std::move(entry));
    }
    changed_.notify_all();
  }

  // Waits when a hold is set; then the queued failure, if any. Cancelled when the call's
  // token fired while holding.
  std::optional<ProviderError> start(const CancelToken& cancel) const {
    std::optional<Hold> hold;
    {
      std::lock_guard lock(mutex_);
      hold = std::exchange(hold_, std::nullopt);
    }
    if (hold) {
      hold->entered.cancel();
      (void)vok_os::sync::wait_any({hold->proceed, cancel});
      if (cancel.cancelled()) return ProviderError::cancelled();
    }
    std::lock_guard lock(mutex_);
    if (failures_.empty()) return std::nullopt;
    auto e = std::move(failures_.front());
    failures_.pop_front();
    return e;
  }

  Completion reply(const OnText* on_text) const {
    Completion c;
    {
      std::lock_guard lock(mutex_);
      ++replies_;
      c.text = next_reply_ ? *std::exchange(next_reply_, std::nullopt)
                           : fmt::format("reply {}", replies_);
    }
    if (on_text) (*on_text)(c.text);
    return c;
  }

  Result<OpenedSession> open_as(std::string_view how, const OnText* on_text,
                                const CancelToken& cancel) const {
    std::string vendor;
    {
      std::lock_guard lock(mutex_);
      vendor =
          next_vendor_ ? *std::exchange(next_vendor_, std::nullopt) : fmt::format("v{}", ++opened_);
    }
    if (auto e = start(cancel)) {
      note(fmt::format("{} failed", how));
      return std::unexpected(std::move(*e));
    }
    Completion done = reply(on_text);  // the text streams while the request runs
    note(fmt::format("{} {}", how, vendor));
    return OpenedSession{vendor, std::move(done)};
  }

  Result<Completion> resume_as(std::string_view vendor, const Delta& delta, const OnText* on_text,
                               const CancelToken& cancel) const {
    {
      std::lock_guard lock(mutex_);
      last_delta_ = delta;
    }
    if (auto e = start(cancel)) {
      note(fmt::format("resume {} failed", vendor));
      return std::unexpected(std::move(*e));
    }
    Completion done = reply(on_text);
    note(fmt::format("resume {}", vendor));
    return done;
  }

  Config config_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::vector<std::string> log_;
  mutable std::deque<ProviderError> failures_;
  mutable std::optional<std::string> next_vendor_;
  mutable std::optional<std::string> next_reply_;
  mutable std::optional<Hold> hold_;
  mutable std::optional<Delta> last_delta_;
  mutable std::optional<std::string> last_base_system_;
  mutable int opened_ = 0;
  mutable int replies_ = 0;
};

// A record's compact JSON text.
template <class T>
std::string text_of(const T& value) {
  return VOK_MUST(vok_core::json::to_text(value));
}

// The reason of the lane's latest event when it is a release, else "".
inline std::string last_release(const vok_model::session::ManagedSession& s) {
  const auto e = s.lane().snapshot().last_event;
  if (!e) return "";
  const auto* r = std::get_if<vok_model::session::SessionEvent::Released>(&e->kind);
  return r ? r->reason : "";
}

}  // namespace vok_test
