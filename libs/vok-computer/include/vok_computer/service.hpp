// The one shared state behind computer use, per process: the person's on/off switch (and its
// file {"on": bool}), the agent that holds the computer, the epoch every take-back advances
// (operations made before it are refused at dispatch), the activity the window shows, the
// remembered front app, and each agent's last look and picture.
//
// Locks: `state_` is held only for short updates, never across native work (except `context`,
// which asks the quick permission query); `recovery_` and the safety key's lock are taken
// before `state_`, never while holding it. The epoch, the switch and the sequence numbers are
// atomics.
//
// Made with its options (`create`), nothing of them changes later.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_computer/safety.hpp"
#include "vok_computer/screen.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_os/sync/watch.hpp"

namespace vok_computer {

enum class ActivityPhase : std::uint8_t {
  waiting_permission,
  waiting_person,
  acting,
  verifying,
  hazardous,
  stopped,
  refused,
  failed,
  submitted_unconfirmed,
  confirmed,
  idle,
};
std::string_view phase_name(ActivityPhase phase);

// JSON {"sequence", "app", "action", "phase", "target"?}.
struct ComputerActivity {
  std::uint64_t sequence = 0;
  std::string app;
  std::string action;
  ActivityPhase phase = ActivityPhase::idle;
  std::optional<Frame> target;
};
vok_core::json::Value to_json(const ComputerActivity& activity);

// JSON {"on", "app"?, "permission", "permission_help"?, "sample_failed"}.
struct ComputerContext {
  bool on = false;
  std::optional<std::string> app;
  std::string permission = "not_yet";  // or "allowed"
  std::optional<std::string> permission_help;
  bool sample_failed = false;
};
vok_core::json::Value to_json(const ComputerContext& context);

using Clock = std::chrono::steady_clock;

class ComputerService;

// The service's message safety (service/message_safety.cpp), reached through
// ComputerService::safety(): the
// hazard file (computer-hazard.json in the store folder), the key the recipient is sealed
// with, the app's evidence provider (none: drafting is refused), the person's review,
// acknowledgement and "Check again".
class MessageSafety {
 public:
  explicit MessageSafety(ComputerService& service);
  MessageSafety(const MessageSafety&) = delete;
  MessageSafety& operator=(const MessageSafety&) = delete;

  // Loads the key and the hazard file once (a missing file is made holding no hazard).
  Text<void> initialize();
  // Makes `hazard` (or none) durable, then current; a failed write poisons safety.
  Text<void> keep_hazard(std::optional<Hazard> hazard);
  Text<std::optional<Hazard>> hazard();
  std::optional<HazardStatus> message_hazard();
  // The window's hazard query: loads safety first while the switch is on.
  Text<std::optional<HazardStatus>> message_status();
  vok_os::sync::Watch<std::optional<HazardStatus>>::Receiver watch_message_status() const {
    return hazard_tx_.subscribe();
  }
  // Standard base64 of HMAC-SHA-256 of the trimmed recipient under the loaded key.
  Text<std::string> recipient_mac(std::string_view recipient);
  // The last check before a staged draft is sent or erased.
  Text<void> staged_draft_for_dispatch(const ActiveDraft& staged);
  Text<MessageRecoveryReview> review_message_block();
  Text<HazardStatus> acknowledge_message_block(const std::string& token);
  // The person's "Check again": proves from the app that the draft is gone.
  Text<HazardStatus> check_message_again();
  MessageEvidence* evidence() const { return evidence_.get(); }
  bool has_evidence() const { return evidence_ != nullptr; }
  std::uint64_t next_draft_number() { return draft_sequence_.fetch_add(1); }
  std::uint64_t next_effect_number() { return effect_sequence_.fetch_add(1) + 1; }

 private:
  friend class ComputerService;  // ComputerService::create configures it

  // With the switch off the person's review needs the key already loaded.
  Text<void> usable_while_off();

  ComputerService& service_;
  std::optional<std::filesystem::path> hazard_path_;
  std::shared_ptr<SafetyKey> key_source_;
  std::shared_ptr<MessageEvidence> evidence_;
  std::mutex key_mutex_;
  std::optional<std::array<std::uint8_t, 32>> key_;
  vok_os::sync::Watch<std::optional<HazardStatus>>::Sender hazard_tx_;
  std::atomic<std::uint64_t> draft_sequence_{0};
  std::atomic<std::uint64_t> effect_sequence_{0};
};

// How a computer service is made (ComputerService::create); every field has its default.
struct ComputerOptions {
  // The switch's file {"on": bool}: the switch loads on only when it holds JSON whose "on"
  // is true. None: no file, and the switch starts on.
  std::optional<std::filesystem::path> switch_file{};
  // The waits' lengths (tests shorten them).
  std::chrono::milliseconds holder_idle{30'000};
  std::chrono::milliseconds quiet_needed{1500};
  // Message safety: the hazard file (computer-hazard.json in the store folder), the key the
  // recipient is sealed with, and the app's evidence provider (none: drafting is refused).
  std::optional<std::filesystem::path> hazard_file{};
  std::shared_ptr<SafetyKey> safety_key{};
  std::shared_ptr<MessageEvidence> evidence{};
};

// Who holds the computer (service.cpp), reached through ComputerService::hold(): the holder
// and its channel, its touches and the input it sent, take-back and release, and the run
// gates of the tool.
class ComputerHold {
 public:
  explicit ComputerHold(ComputerService& service);
  ComputerHold(const ComputerHold&) = delete;
  ComputerHold& operator=(const ComputerHold&) = delete;

  vok_os::sync::Watch<std::optional<std::string>>::Receiver watch() const {
    return holder_tx_.subscribe();
  }
  std::optional<std::string> holder() const { return holder_tx_.borrow(); }
  bool holds(const std::string& agent);
  void touch(const std::string& agent);
  void sent_input();
  // Ends the hold: the epoch moves at once, then again under the recovery lock; "stopped" is
  // published; the previous holder's look and picture are dropped and it is marked taken back.
  std::optional<std::string> take_back();
  std::optional<std::string> take_back_locked();
  // The release of an agent's tool: its memories go; a holder's hold ends with "idle".
  void release(const std::string& agent);
  // The run gates of the tool: take or wait for the hold (600 s; another agent takes over
  // after the holder's idle time), then wait until the person's own input is quiet (60 s).
  Text<void> lease(const std::string& agent, const vok_os::sync::CancelToken& cancel);
  Text<void> person_quiet(const std::string& agent, const std::string& app,
                          const std::string& action, const vok_os::sync::CancelToken& cancel);

 private:
  friend class ComputerService;  // ComputerService::create sets the waits

  ComputerService& service_;
  vok_os::sync::Watch<std::optional<std::string>>::Sender holder_tx_;
  std::chrono::milliseconds holder_idle_{30'000};
  std::chrono::milliseconds quiet_needed_{1500};
};

class ComputerService {
 public:
  struct LookedElements {
    std::string app;
    std::vector<std::pair<Element, std::shared_ptr<Control>>> elements;
  };
  struct Picture {
    std::string app;
    std::uint64_t sequence = 0;
    Shot shot;
  };
  // What changes together, under the state lock.
  struct State {
    std::optional<std::string> holder;
    Clock::time_point holder_touched{};
    std::optional<std::string> front_app;
    std::optional<Clock::time_point> input_sent;
    std::map<std::string, LookedElements> looks;
    std::set<std::string> taken_back;
    std::map<std::string, Picture> pictures;
    std::uint64_t picture_sequence = 0;
    std::map<std::string, std::pair<std::uint64_t, Shot>> app_pictures;  // at most 8
    bool sample_failed = false;
    // Message safety: the current hazard, the review in flight, the write failure that
    // poisons safety for the rest of the process, the staged draft.
    std::optional<Hazard> hazard;
    std::optional<MessageReview> review;
    std::optional<std::string> safety_error;
    std::optional<ActiveDraft> draft;
  };

  using Options = ComputerOptions;
  static std::shared_ptr<ComputerService> create(std::shared_ptr<Screen> screen,
                                                 ComputerOptions options = {});

  Screen& screen() { return *screen_; }
  bool is_on() const { return on_.load(); }
  // Writes the switch file (when there is one) before the switch changes; off takes back.
  Text<void> set_on(bool on);
  bool has_switch_file() const { return switch_path_.has_value(); }

  // Who holds the computer, and the run gates (service.cpp).
  ComputerHold& hold() { return hold_; }

  void activity(std::string app, std::string action, ActivityPhase phase,
                std::optional<Frame> target = std::nullopt);
  vok_os::sync::Watch<std::optional<ComputerActivity>>::Receiver watch_activity() const {
    return activity_tx_.subscribe();
  }

  ComputerContext context();
  void ask_permission();
  // Waits (up to 120 s, every 500 ms) for the desktop permission after asking for it once.
  Text<void> allowed(const vok_os::sync::CancelToken& cancel);
  // The front app before this program's own window came forward.
  Text<std::optional<std::string>> remember_front_app();
  std::optional<Shot> picture(std::string_view app);

  std::uint64_t epoch() const { return epoch_->load(); }
  void advance_epoch() { epoch_->fetch_add(1); }
  // A permit at the epoch now, with a fresh alive flag, for a caller cancelled by `cancel`.
  OperationPermit permit(const vok_os::sync::CancelToken& cancel);
  // Runs `op` with the screen bound to a fresh permit, refused when the permit no longer
  // holds; the flag drops when the call returns or when `cancel` fires (the caller gave up: an
  // operation still queued for the native side is then refused there, and the bound screen
  // stops waiting for it). An operation that fails outright (throws) is the computer not
  // answering: "the computer did not answer: " and its failure.
  template <class R, class F>
  Answer<R> blocking(F op, const vok_os::sync::CancelToken& cancel) {
    OperationPermit p = permit(cancel);
    struct Lifetime {
      std::shared_ptr<std::atomic<bool>> alive;
      ~Lifetime() { alive->store(false); }
    } lifetime{p.alive};
    const vok_os::sync::Waker gave_up =
        cancel.on_cancel([alive = p.alive] { alive->store(false); });
    try {
      std::shared_ptr<Screen> bound = screen_->scoped(p.epoch, p.expected, p.alive, p.cancel);
      Screen& use = bound ? *bound : *screen_;
      if (auto held = p.check(); !held) return std::unexpected(tool_error(held.error()));
      return op(use);
    } catch (const std::exception& e) {
      return std::unexpected(tool_error(std::string("the computer did not answer: ") + e.what()));
    } catch (...) {
      return std::unexpected(tool_error("the computer did not answer: unknown failure"));
    }
  }

  // Message safety (service/message_safety.cpp).
  MessageSafety& safety() { return safety_; }

  // The state under its lock.
  template <class F>
  auto with_state(F f) {
    std::lock_guard lock(state_mutex_);
    return f(state_);
  }
  std::mutex& recovery_lock() { return recovery_mutex_; }

 private:
  explicit ComputerService(std::shared_ptr<Screen> screen);

  std::optional<std::filesystem::path> switch_path_;
  std::shared_ptr<Screen> screen_;
  std::shared_ptr<std::atomic<std::uint64_t>> epoch_;
  vok_os::sync::Watch<std::optional<ComputerActivity>>::Sender activity_tx_;
  std::mutex state_mutex_;
  State state_;
  std::mutex recovery_mutex_;
  std::atomic<std::uint64_t> activity_sequence_{0};
  std::atomic<bool> on_{true};

  ComputerHold hold_{*this};
  MessageSafety safety_{*this};
};

}  // namespace vok_computer
