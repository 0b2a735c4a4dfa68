// The event feed. One mutex guards the numbering, the backlog, the turn logs and the
// broadcast send, so the order of `seq` is the order every receiver sees.
//
// Turn logs are append-only chunks of fixed size: an element below a log's count is written
// once, before the lock that published the count is released, and never again. `position`
// therefore copies only the chunk pointers and the count under the lock and reads the
// events afterwards, which keeps the lock's hold short however long the turn's log is.
#include "vok_host/feed.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace vok_host {

// Named (not anonymous) because Feed::State, a member of a public class, holds them.
namespace feed_detail {

struct LogChunk {
  std::unique_ptr<FeedEvent[]> events = std::make_unique<FeedEvent[]>(kTurnLogChunk);
};

struct TurnLog {
  std::vector<std::shared_ptr<LogChunk>> chunks;
  std::size_t count = 0;

  void append(const FeedEvent& event) {
    if (count == chunks.size() * kTurnLogChunk) chunks.push_back(std::make_shared<LogChunk>());
    chunks.back()->events[count % kTurnLogChunk] = event;
    ++count;
  }
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace feed_detail

using feed_detail::LogChunk;
using feed_detail::StringHash;
using feed_detail::TurnLog;

struct Feed::State {
  mutable std::mutex mutex;
  vok_os::sync::Broadcast<FeedEvent>::Sender sender =
      vok_os::sync::Broadcast<FeedEvent>::channel(kFeedSlots);
  std::deque<FeedEvent> backlog;
  std::unordered_map<std::string, TurnLog, StringHash, std::equal_to<>> logs;
  std::uint64_t seq = 0;
};

Feed::Feed() : state_(std::make_unique<State>()) {}
Feed::~Feed() = default;

std::shared_ptr<Feed> Feed::create() {
  return std::shared_ptr<Feed>(new Feed());
}

std::uint64_t Feed::send(Value event) {
  if (!event.is_object()) event = Value::object();
  // What the turn logs need is read before the lock; "seq" is the only member set under it.
  std::string kind;
  if (auto k = event.find("kind"); k != event.end() && k->is_string()) kind = k->get<std::string>();
  std::optional<std::string> session;
  if (auto s = event.find("session"); s != event.end() && s->is_string())
    session = s->get<std::string>();

  std::optional<FeedEvent> dropped;  // the event leaving the backlog, released outside the lock
  std::lock_guard lock(state_->mutex);
  auto& st = *state_;
  const std::uint64_t seq = ++st.seq;
  event["seq"] = seq;
  FeedEvent shared = std::make_shared<const Value>(std::move(event));
  st.backlog.push_back(shared);
  if (st.backlog.size() > kFeedSlots) {
    dropped = std::move(st.backlog.front());
    st.backlog.pop_front();
  }
  if (session) {
    if (kind == "turn_started") st.logs.insert_or_assign(*session, TurnLog{});
    if (auto it = st.logs.find(*session); it != st.logs.end()) {
      if (it->second.count < kTurnLogLimit) it->second.append(shared);
      if (kind == "turn_finished") st.logs.erase(it);
    }
  }
  st.sender.send(std::move(shared));
  return seq;
}

FeedPosition Feed::position(std::string_view session) const {
  std::vector<std::shared_ptr<LogChunk>> chunks;
  std::size_t count = 0;
  FeedPosition out;
  {
    std::lock_guard lock(state_->mutex);
    out.seq = state_->seq;
    if (auto it = state_->logs.find(session); it != state_->logs.end()) {
      chunks = it->second.chunks;
      count = it->second.count;
    }
  }
  out.log.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    out.log.push_back(chunks[i / kTurnLogChunk]->events[i % kTurnLogChunk]);
  return out;
}

vok_os::sync::Broadcast<FeedEvent>::Receiver Feed::receiver() const {
  return state_->sender.subscribe();
}

std::unique_ptr<vok_server::FeedSubscription> Feed::subscribe() const {
  return std::make_unique<vok_server::BroadcastFeedSubscription>(receiver());
}

std::optional<std::vector<FeedEvent>> Feed::replay_after(std::uint64_t after) const {
  std::lock_guard lock(state_->mutex);
  const auto& st = *state_;
  if (st.seq < after) return std::nullopt;
  if (!st.backlog.empty()) {
    const auto oldest = (*st.backlog.front())["seq"].get<std::uint64_t>();
    const std::uint64_t next = after == UINT64_MAX ? after : after + 1;
    if (oldest > next) return std::nullopt;
  }
  std::vector<FeedEvent> out;
  // The backlog is numbered without gaps, so the events after `after` are its tail.
  const std::uint64_t newer = st.seq - after;
  const auto skip = st.backlog.size() - std::min<std::uint64_t>(newer, st.backlog.size());
  out.assign(st.backlog.begin() + static_cast<std::ptrdiff_t>(skip), st.backlog.end());
  return out;
}

std::uint64_t Feed::seq() const {
  std::lock_guard lock(state_->mutex);
  return state_->seq;
}

std::size_t Feed::kept() const {
  std::lock_guard lock(state_->mutex);
  std::size_t n = state_->backlog.size();
  for (const auto& [_, log] : state_->logs) n += log.count;
  return n;
}

void Emitter::emit(std::string_view name, Value payload) const {
  Value event = Value::object();
  event["kind"] = "ext";
  event["name"] = std::string(name);
  event["payload"] = std::move(payload);
  feed_->send(std::move(event));
}

}  // namespace vok_host
