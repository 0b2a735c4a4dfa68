// The held chats' desk, internal to the component: what the host keeps in memory about chats
// that run on another runtime (a place) and are shown here as its own. Per held chat a live
// entry (`HeldLive`: what that runtime last reported), the one chat the window shows, and one
// relay per place (a thread that carries the place's events into this host's feed, with its
// ready flag and the step of its attempt).
//
// The stored side of a held chat is vok_interact::held's record; this desk never reads the
// store. Three plain mutexes, each held only to copy values in or out and never across a wait
// or a feed send; `shown` and the live table are never held together (code that needs both
// copies `shown` first). The relay table's lock is held only to find, add or remove an entry.
//
// Threads: any thread. The desk's end stops every relay and waits for it, except a relay that
// ends the desk itself (it held the host last), which is let go and ends at its next step.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "vok_os/sync/cancel.hpp"
#include "vok_os/sync/watch.hpp"

namespace vok_host::held {

using Value = nlohmann::ordered_json;

// One pending question of a held chat in the local form (read.cpp), with the bytes of its
// compact text, which the bound over every held chat's questions counts.
struct HeldQuestion {
  Value card;
  std::size_t bytes = 0;
};

// What the other runtime last reported of one held chat. A missing entry reads as this
// default: not running, no events, no questions, a null summary and no changes.
struct HeldLive {
  std::vector<Value> events;            // the running turn's events so far
  std::vector<HeldQuestion> questions;  // pending questions, in arrival order
  std::optional<std::string> running;   // the running turn's input; none when idle
  bool followed = false;      // this runtime relayed the running turn's start (not only read it)
  Value summary;              // the last summary the other runtime sent
  std::uint64_t changes = 0;  // the chat's project changes last counted
};

// Where a relay's attempt stands: opening the place's stream (from each attempt's start until
// the open answers), carrying an open stream, or waiting for its back-off or the links' next
// notice after an attempt that opened none or a stream that ended.
enum class RelayStep : std::uint8_t { trying, streaming, waiting };

// What a relay's body tells: its ready flag (a stream is open) and its step.
struct RelaySenders {
  vok_os::sync::Watch<bool>::Sender ready;
  vok_os::sync::Watch<RelayStep>::Sender step;
};
struct RelayWatch {
  vok_os::sync::Watch<bool>::Receiver ready;
  vok_os::sync::Watch<RelayStep>::Receiver step;
};

// One place's relay as the table keeps it.
struct RelayEntry {
  std::jthread task;
  std::shared_ptr<std::atomic<bool>> finished;
  RelayWatch watch;
  vok_os::sync::CancelToken stop;
};

class Desk {
 public:
  Desk() = default;
  ~Desk();
  Desk(const Desk&) = delete;
  Desk& operator=(const Desk&) = delete;

  // Runs `f` on the live table under its lock; `f` must not wait, send or take `shown`.
  template <class F>
  decltype(auto) with_live(F&& f) {
    std::lock_guard lock(live_mutex_);
    return std::forward<F>(f)(live_);
  }

  // Copies of every held chat's questions: chats in the table's order, each in arrival order.
  std::vector<Value> questions() const;

  std::optional<std::string> shown() const;
  void show(std::string session);
  // Takes the shown session out; the one that was shown.
  std::optional<std::string> take_shown();

  // The relay's body: it runs with the relay's stop token and the senders of its ready flag
  // and step (a new relay starts not ready and trying).
  using RelayBody = std::function<void(const vok_os::sync::CancelToken&, RelaySenders)>;
  // Receivers of `place`'s ready flag and step: the running relay's, else those of a relay
  // started now with `body` (replacing an entry whose relay finished).
  RelayWatch spawn(std::string_view place, const RelayBody& body);
  // Stops `place`'s relay and drops its entry: waiters see the flag's channel closed.
  void forget(std::string_view place);
  // The places that have a relay entry, ascending.
  std::vector<std::string> relay_places() const;

 private:
  mutable std::mutex live_mutex_;
  std::map<std::string, HeldLive, std::less<>> live_;
  mutable std::mutex shown_mutex_;
  std::optional<std::string> shown_;
  mutable std::mutex relays_mutex_;
  std::map<std::string, RelayEntry, std::less<>> relays_;
};

// A new object with, for each of `keys` in order, that member of `value` when `value` is an
// object that has it; an empty object for any other value.
Value only(const Value& value, std::span<const std::string_view> keys);
// A question id's text: a string as it is, any other value (a missing id is null) as its
// compact JSON text.
std::string id_text(const Value& id);

}  // namespace vok_host::held
