// Conv: one conversation the host has open. The chat's Interaction sits behind an
// asynchronous (cancellable, first come first served) lock that a running turn holds for its
// whole run; the running slot, the pending focus and the about record sit behind short plain
// locks that are never held across a wait, and never two at once.
//
// A conversation is busy exactly while its running slot is set: from the turn start until
// the turn task empties it. Two handles are the same conversation when they point at the same
// record.
//
// A turn is open from its start, told on the feed, until its end is noted in the about record
// (the turn is stored by then), or, for a turn that ends without that note, until its end is
// told. Opening and closing happen under the moment lock, each together with the event or the
// note that goes with it, and a reader that answers for one moment reads under that lock
// (`at_one_moment`): while the turn is open it runs and is not among the stored turns the about
// record counts; once closed it is among them (when it was stored) and no longer runs, though
// the feed's log of it holds it until its "turn_finished". Without that, a page attaching
// between a turn's storing and its "turn_finished" showed the stored turn and its running copy.
// The moment lock is taken before the short locks and the feed's lock, never with the
// interaction lock awaited under it.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "vok_core/surface.hpp"
#include "vok_host/error.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_interact/interaction/orchestrator.hpp"
#include "vok_interact/interaction/turn.hpp"
#include "vok_os/sync/mutex.hpp"

namespace vok_host {

using vok_interact::interaction::Interaction;
using vok_interact::interaction::SharedOrchestrator;
using vok_interact::interaction::TurnControl;

// What a conversation remembers of its Interaction, read by lists and summaries without
// locking the interaction; replaced whole after every change.
struct About {
  std::string session;
  std::string title;
  std::string project;
  // The interaction's summary (shared: the record is copied whenever it is read).
  std::shared_ptr<const vok_interact::interaction::Summary> summary;
  SharedOrchestrator orchestrator;

  static About of(const Interaction& interaction);
};

// What the host's steering methods ("steer", "chat_steer") let wait for one running turn,
// counted over everything its queue holds: at most this many messages, of at most this many
// bytes together. A paired device sends them; unbounded, they would fill the runtime's memory
// and keep the turn busy long after the owner's cancel. What is left undelivered goes out with
// the turn's "turn_finished", which must fit the feed's backlog (`kFeedBytes`, 512 KiB) to reach
// every page.
inline constexpr std::size_t kMostSteering = 64;
inline constexpr std::size_t kMostSteeringBytes = std::size_t{256} << 10;

// The running turn of a conversation.
struct Running {
  TurnControl control;  // shares the cancel token, steering queue and recorder with the turn
  bool ask = true;
  std::string input;
  // Set by whichever path finishes the turn first; also the turn's identity in the slot.
  std::shared_ptr<std::atomic<bool>> finished;

  // Queues `text` for the turn when, with it, what waits stays within `kMostSteering` messages
  // and `kMostSteeringBytes` bytes; otherwise queues nothing and says which bound it would pass
  // ("the turn has 64 messages waiting already; send this once it has read them"). A blank text
  // is dropped, as the queue drops it.
  Status steer(std::string text) const;
};

// A focus waiting for the next turn: unset, "no focus", or a focus.
using PendingFocus = std::optional<std::optional<vok_core::Focus>>;

class Conv {
 public:
  explicit Conv(Interaction interaction);
  static std::shared_ptr<Conv> create(Interaction interaction) {
    return std::make_shared<Conv>(std::move(interaction));
  }

  using Lock = vok_os::sync::Mutex<Interaction>::Guard;
  // The interaction, locked for the caller; fails only when `cancel` fires first.
  vok_core::Expected<Lock, vok_os::sync::WaitError> lock(const vok_os::sync::CancelToken& cancel) {
    return interaction_.lock(cancel);
  }
  // The interaction, locked for the caller when no one holds it; fails at once otherwise.
  vok_core::Expected<Lock, vok_os::sync::WaitError> try_lock() { return interaction_.try_lock(); }

  // Rebuilds the about record from the interaction (the caller holds its lock).
  void note(const Interaction& interaction);

  // Opens a turn, telling its start with `tell` (the turn's "turn_started").
  void open_turn(const std::function<void()>& tell);
  // Notes the turn's end (`note`; the turn is stored) and closes it.
  void note_turn(const Interaction& interaction);
  // Closes a turn whose end was not noted, telling its end with `tell`.
  void close_turn(const std::function<void()>& tell);
  // Runs `read` under the moment lock, with whether a turn is open.
  void at_one_moment(const std::function<void(bool turn_open)>& read) const;
  About about() const;
  std::string session() const;
  std::string title() const;

  bool is_running() const;
  std::optional<Running> running() const;
  // Stores `running` unless a turn is recorded; false when one is.
  bool try_start(Running running);
  // Empties the slot when it holds the turn of `finished` (any turn when null); whether it did.
  bool clear_running(const std::shared_ptr<std::atomic<bool>>& finished = nullptr);
  // {"session","title","project","input"} of a running turn; none when no turn runs.
  std::optional<nlohmann::ordered_json> working() const;

  void set_focus(PendingFocus focus);
  PendingFocus take_focus();

 private:
  // The about record is made from the interaction before the interaction moves into its lock.
  mutable std::mutex about_mutex_;
  About about_;
  vok_os::sync::Mutex<Interaction> interaction_;
  mutable std::mutex running_mutex_;
  std::optional<Running> running_;
  mutable std::mutex focus_mutex_;
  PendingFocus focus_;
  mutable std::mutex moment_mutex_;
  bool turn_open_ = false;
};

using SharedConv = std::shared_ptr<Conv>;

}  // namespace vok_host
