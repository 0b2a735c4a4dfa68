// The event feed. One mutex guards the numbering, the backlog, the turn logs and the
// broadcast send, so the order of `seq` is the order every receiver sees.
//
// A turn log keeps the turn's start, then its events with each run of consecutive "text"
// events folded into one (its texts joined, the last piece's `seq`): a long answer is one
// event, not one per piece. Past kTurnLogLimit events the oldest after the start leave, so a
// page that attaches late sees the start and the newest events, and `hello` stays bounded.
// The open run grows in place (amortised constant per piece); `position` copies the event
// pointers and the open run under the lock.
#include "vok_host/feed.hpp"

#include "vok_host/events.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace vok_host {

// Named (not anonymous) because Feed::State, a member of a public class, holds them.
namespace feed_detail {

struct TurnLog {
  std::deque<FeedEvent> events;  // the first is the turn's start
  std::optional<Value> run;      // the text run still growing, folded into one event

  std::size_t count() const { return events.size() + (run ? 1 : 0); }

  // `text` is the event's own "text" when it is a text event.
  void append(const FeedEvent& event, const std::string* text) {
    if (text) {
      if (!run) {
        run = *event;
      } else {
        if (auto t = run->find("text"); t != run->end() && t->is_string())
          t->get_ref<std::string&>() += *text;
        (*run)["seq"] = (*event)["seq"];
      }
    } else {
      close_run();
      events.push_back(event);
    }
    while (count() > kTurnLogLimit && events.size() > 1) events.erase(events.begin() + 1);
  }

  void close_run() {
    if (!run) return;
    events.push_back(std::make_shared<const Value>(std::move(*run)));
    run.reset();
  }
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace feed_detail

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
      const Value* text = nullptr;
      if (kind == "text")
        if (auto t = shared->find("text"); t != shared->end() && t->is_string()) text = &*t;
      it->second.append(shared, text ? &text->get_ref<const std::string&>() : nullptr);
      if (kind == "turn_finished") st.logs.erase(it);
    }
  }
  st.sender.send(std::move(shared));
  return seq;
}

FeedPosition Feed::position(std::string_view session) const {
  FeedPosition out;
  std::lock_guard lock(state_->mutex);
  out.seq = state_->seq;
  if (auto it = state_->logs.find(session); it != state_->logs.end()) {
    const TurnLog& log = it->second;
    out.log.reserve(log.count());
    out.log.assign(log.events.begin(), log.events.end());
    if (log.run) out.log.push_back(std::make_shared<const Value>(*log.run));
  }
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
  for (const auto& [_, log] : state_->logs) n += log.count();
  return n;
}

void Emitter::emit(std::string_view name, Value payload) const {
  feed_->send(
      events::event_of(events::Ext{.name = std::string(name), .payload = std::move(payload)}));
}

}  // namespace vok_host
