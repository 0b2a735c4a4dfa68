// The held chats' desk (desk.hpp): the shown slot, the relay table and the two JSON helpers
// every held-chat step shares.
#include "desk.hpp"

#include <utility>

#include "vok_os/sync/thread_name.hpp"

namespace vok_host::held {

namespace {

// Stops a relay and waits for it, unless it is the thread that runs this (it ended the host
// itself): that one is let go and finds the host gone at its next step.
void end_relay(RelayEntry& entry) {
  entry.stop.cancel();
  if (!entry.task.joinable()) return;
  if (entry.task.get_id() == std::this_thread::get_id()) {
    entry.task.detach();
  } else {
    entry.task.join();
  }
}

}  // namespace

Desk::~Desk() {
  std::map<std::string, RelayEntry, std::less<>> relays;
  {
    std::lock_guard lock(relays_mutex_);
    relays.swap(relays_);
  }
  for (auto& [place, entry] : relays) end_relay(entry);
}

std::vector<Value> Desk::questions() const {
  std::lock_guard lock(live_mutex_);
  std::vector<Value> out;
  for (const auto& [session, entry] : live_)
    for (const auto& q : entry.questions) out.push_back(q.card);
  return out;
}

std::optional<std::string> Desk::shown() const {
  std::lock_guard lock(shown_mutex_);
  return shown_;
}

void Desk::show(std::string session) {
  std::lock_guard lock(shown_mutex_);
  shown_ = std::move(session);
}

std::optional<std::string> Desk::take_shown() {
  std::lock_guard lock(shown_mutex_);
  return std::exchange(shown_, std::nullopt);
}

RelayWatch Desk::spawn(std::string_view place, const RelayBody& body) {
  std::optional<RelayEntry> finished;  // its thread has ended; joined once the lock is let go
  std::lock_guard lock(relays_mutex_);
  if (auto it = relays_.find(place); it != relays_.end()) {
    if (!it->second.finished->load()) {
      auto watch = it->second.watch;  // new receivers start at the current values
      return watch;
    }
    finished.emplace(std::move(it->second));
    relays_.erase(it);
  }
  auto [ready_tx, ready_rx] = vok_os::sync::Watch<bool>::channel(false);
  auto [step_tx, step_rx] = vok_os::sync::Watch<RelayStep>::channel(RelayStep::trying);
  auto done = std::make_shared<std::atomic<bool>>(false);
  vok_os::sync::CancelToken stop;
  std::jthread task = vok_os::sync::spawn_named(
      "vok-held-relay",
      [body, stop, done,
       senders = RelaySenders{std::move(ready_tx), std::move(step_tx)}]() mutable {
        body(stop, std::move(senders));
        done->store(true);
      });
  RelayWatch watch{.ready = ready_rx, .step = step_rx};
  relays_.emplace(std::string(place), RelayEntry{.task = std::move(task),
                                                 .finished = std::move(done),
                                                 .watch = watch,
                                                 .stop = std::move(stop)});
  return watch;
}

void Desk::forget(std::string_view place) {
  std::optional<RelayEntry> entry;
  {
    std::lock_guard lock(relays_mutex_);
    auto it = relays_.find(place);
    if (it == relays_.end()) return;
    entry.emplace(std::move(it->second));
    relays_.erase(it);
  }
  end_relay(*entry);
}

std::vector<std::string> Desk::relay_places() const {
  std::lock_guard lock(relays_mutex_);
  std::vector<std::string> out;
  for (const auto& [place, entry] : relays_) out.push_back(place);
  return out;
}

Value only(const Value& value, std::span<const std::string_view> keys) {
  Value out = Value::object();
  if (!value.is_object()) return out;
  for (const std::string_view key : keys)
    if (auto it = value.find(key); it != value.end()) out[std::string(key)] = *it;
  return out;
}

std::string id_text(const Value& id) {
  if (id.is_string()) return id.get<std::string>();
  return id.dump();
}

}  // namespace vok_host::held
