// The event feed. Two locks: `mutex` guards the numbering and the turn logs and is held for a
// whole `send`; `ring` guards the backlog and is taken inside it, briefly, to add the event.
// Receivers take only `ring`, so readers that wake never wait behind a turn log's work, and
// since every event enters the backlog under `mutex`, the order of `seq` is the order every
// receiver sees.
//
// The backlog is numbered without gaps: its front is `last - size + 1`, so a receiver finds its
// next event by subtraction. It leaves at the front when it holds more than kFeedSlots events
// or more than kFeedBytes of written JSON (the newest event always stays); an event's size is
// its JSON text as it entered, counted once, before the lock.
//
// The backlog keeps each event as its written text. It holds the values of its newest
// kHeldValues events too, so receivers that keep up share the value sent; an older event's value
// lives only while a receiver or a turn log holds it, and a reader that comes later (after a
// lag, a replay) builds an equal value from the text, outside the lock. The text is written before
// the lock without "seq" and gets its "seq" appended under it (an event whose sender set "seq" is
// written under the lock, so its member stays in place). Receivers wait on one condition variable;
// `send` notifies it only when one waits, and a receiver that wakes takes the events after its
// position in one go (at most kTakeAtOnce, so the lock stays short).
//
// A turn log keeps the turn's start, then its events with each run of consecutive "text"
// events folded into one (its texts joined, the last piece's `seq`): a long answer is one
// event, not one per piece. Past kTurnLogLimit events the oldest after the start leave, so a
// page that attaches late sees the start and the newest events, and `hello` stays bounded.
// The open run grows in place (amortised constant per piece); `position` copies the event
// pointers and the open run under the lock.
#include "vok_host/feed.hpp"
#include "vok_server/feed_subscription.hpp"

#include "vok_host/events.hpp"

#include <algorithm>
#include <condition_variable>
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

// The most events a receiver copies out under the backlog's lock at one wake.
constexpr std::size_t kTakeAtOnce = 64;

// The newest events whose values the backlog holds.
constexpr std::size_t kHeldValues = kTakeAtOnce;

struct Kept {
  std::string text;                   // the event as written, "seq" included
  FeedEvent value;                    // its value, among the newest kHeldValues only
  std::weak_ptr<const Value> shared;  // its value while some reader holds it
  std::size_t bytes = 0;
};

// The value of a kept event: the one readers share, or null when it must be built from the text.
FeedEvent value_of(const Kept& kept) {
  return kept.value ? kept.value : kept.shared.lock();
}

// Builds the value of a kept event from its text.
FeedEvent built(const std::string& text) {
  Value value = Value::parse(text, nullptr, false);
  if (!value.is_object()) value = Value::object();
  return std::make_shared<const Value>(std::move(value));
}

// Fills the events `missing` names (their places in `out`, their texts) from their texts.
void build_missing(std::vector<FeedEvent>& out,
                   std::vector<std::pair<std::size_t, std::string>>& missing) {
  for (auto& [at, text] : missing) out[at] = built(text);
  missing.clear();
}

// An unnumbered event: it follows the numbered event `after` (0: before the first).
struct Passing {
  FeedEvent event;
  std::uint64_t after = 0;
  std::uint64_t number = 0;  // counts the unnumbered events from 1
};

// The feed's subscription for the served transports.
class FeedReceiverSubscription final : public vok_server::FeedSubscription {
 public:
  explicit FeedReceiverSubscription(Feed::Receiver receiver) : receiver_(std::move(receiver)) {}

  vok_server::FeedNext next(const vok_os::sync::CancelToken& cancel,
                            vok_os::sync::Deadline deadline) override {
    using Kind = vok_server::FeedNext::Kind;
    auto got = receiver_.recv_until(cancel, deadline);
    if (got) return {Kind::event, std::move(*got), 0};
    switch (got.error().reason) {
      case vok_os::sync::WaitError::lagged:
        return {Kind::lagged, nullptr, got.error().skipped};
      case vok_os::sync::WaitError::timed_out:
        return {Kind::timed_out, nullptr, 0};
      case vok_os::sync::WaitError::cancelled:
        return {Kind::cancelled, nullptr, 0};
      default:
        return {Kind::closed, nullptr, 0};
    }
  }

 private:
  Feed::Receiver receiver_;
};

}  // namespace feed_detail

using feed_detail::build_missing;
using feed_detail::built;
using feed_detail::Kept;
using feed_detail::kHeldValues;
using feed_detail::kTakeAtOnce;
using feed_detail::Passing;
using feed_detail::StringHash;
using feed_detail::TurnLog;
using feed_detail::value_of;

struct Feed::State {
  mutable std::mutex mutex;  // first
  std::unordered_map<std::string, TurnLog, StringHash, std::equal_to<>> logs;
  std::uint64_t seq = 0;  // the last `seq` given

  mutable std::mutex ring;  // second, never held across a wait's end
  std::condition_variable_any wake;
  std::size_t waiting = 0;  // receivers blocked on `wake`
  bool closed = false;      // the feed is gone
  std::deque<Kept> backlog;
  std::size_t backlog_bytes = 0;
  std::uint64_t last = 0;       // the `seq` of the newest event in the backlog
  std::deque<Passing> passing;  // the newest unnumbered events, oldest first
  std::uint64_t passed = 0;     // the number of the newest unnumbered event

  // The `seq` of the oldest kept event (last + 1 when none is kept).
  std::uint64_t oldest() const { return last + 1 - backlog.size(); }
};

Feed::Feed() : state_(std::make_shared<State>()) {}

Feed::~Feed() {
  {
    std::lock_guard lock(state_->ring);
    state_->closed = true;
  }
  state_->wake.notify_all();
}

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

  // Its text without "seq" and its written size, with room for the "seq" member written below.
  const bool own_seq = event.contains("seq");
  std::string text = own_seq ? std::string() : event.dump();
  const std::size_t bytes = (own_seq ? event.dump().size() : text.size()) + 32;
  text.reserve(text.size() + 32);

  // Events leaving the backlog, released outside the locks (one in the steady state).
  Kept dropped;
  std::vector<Kept> dropped_more;
  FeedEvent let_go;  // the value the backlog stops holding
  std::unique_lock lock(state_->mutex);
  auto& st = *state_;
  const std::uint64_t seq = ++st.seq;
  event["seq"] = seq;
  if (own_seq) {
    text = event.dump();
  } else {
    // "seq" is the last member: the written object closes after it.
    text.pop_back();
    if (text.size() > 1) text += ',';
    text += "\"seq\":";
    text += std::to_string(seq);
    text += '}';
  }
  FeedEvent shared = std::make_shared<const Value>(std::move(event));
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
  {
    std::lock_guard ring(st.ring);
    st.backlog.push_back(Kept{std::move(text), shared, shared, bytes});
    if (st.backlog.size() > kHeldValues)
      let_go = std::move(st.backlog[st.backlog.size() - 1 - kHeldValues].value);
    st.backlog_bytes += bytes;
    st.last = seq;
    while (st.backlog.size() > 1 &&
           (st.backlog.size() > kFeedSlots || st.backlog_bytes > kFeedBytes)) {
      st.backlog_bytes -= st.backlog.front().bytes;
      (dropped.text.empty() ? dropped : dropped_more.emplace_back()) =
          std::move(st.backlog.front());
      st.backlog.pop_front();
    }
    // Notified under the lock: woken receivers then queue on it instead of preempting the
    // sender on its own core (notifying after the unlock made a fast turn about 4x slower).
    if (st.waiting > 0) st.wake.notify_all();
  }
  lock.unlock();
  return seq;
}

nlohmann::ordered_json FeedPosition::running() const {
  if (log.empty() || !log.front()) return nullptr;
  const Value& start = *log.front();
  const auto kind = start.find("kind");
  if (kind == start.end() || *kind != "turn_started") return nullptr;
  const auto input = start.find("input");
  return input != start.end() && input->is_string() ? *input : Value();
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

void Feed::pass(Value event) {
  if (!event.is_object()) event = Value::object();
  FeedEvent shared = std::make_shared<const Value>(std::move(event));
  FeedEvent dropped;  // released outside the lock
  std::lock_guard ring(state_->ring);
  auto& st = *state_;
  st.passing.push_back(Passing{std::move(shared), st.last, ++st.passed});
  if (st.passing.size() > kPassingSlots) {
    dropped = std::move(st.passing.front().event);
    st.passing.pop_front();
  }
  if (st.waiting > 0) st.wake.notify_all();
}

Feed::Receiver Feed::receiver() const {
  std::lock_guard lock(state_->ring);
  return Receiver(state_, state_->last + 1, state_->passed + 1);
}

std::unique_ptr<vok_server::FeedSubscription> Feed::subscribe() const {
  return std::make_unique<feed_detail::FeedReceiverSubscription>(receiver());
}

Feed::Receiver::Receiver(std::shared_ptr<State> state, std::uint64_t next,
                         std::uint64_t next_passing)
    : state_(std::move(state)), next_(next), next_passing_(next_passing) {}

Feed::Receiver::Got Feed::Receiver::recv(const vok_os::sync::CancelToken& token) {
  return take(token, std::nullopt, true);
}

Feed::Receiver::Got Feed::Receiver::recv_until(const vok_os::sync::CancelToken& token,
                                               vok_os::sync::Deadline deadline) {
  return take(token, deadline, true);
}

Feed::Receiver::Got Feed::Receiver::try_recv() {
  return take(vok_os::sync::CancelToken::never(), std::nullopt, false);
}

Feed::Receiver::Got Feed::Receiver::take(const vok_os::sync::CancelToken& token,
                                         std::optional<vok_os::sync::Deadline> until, bool wait) {
  using vok_os::sync::BroadcastError;
  using vok_os::sync::WaitError;
  if (given_ < taken_.size()) return std::move(taken_[given_++]);
  taken_.clear();
  given_ = 0;

  std::unique_lock lock(state_->ring);
  auto& st = *state_;
  const auto ready = [&] { return next_ <= st.last || next_passing_ <= st.passed || st.closed; };
  if (!ready()) {
    if (!wait) return std::unexpected(BroadcastError{WaitError::empty});
    ++st.waiting;
    auto stop = token.stop_token();
    const bool ok =
        until ? st.wake.wait_until(lock, stop, *until, ready) : st.wake.wait(lock, stop, ready);
    --st.waiting;
    if (!ok) {
      return std::unexpected(
          BroadcastError{stop.stop_requested() ? WaitError::cancelled : WaitError::timed_out});
    }
  }
  if (next_ < st.oldest()) {
    const std::uint64_t skipped = st.oldest() - next_;
    next_ = st.oldest();
    // The unnumbered events sent among the lost ones are lost with them.
    for (const Passing& p : st.passing)
      if (p.number >= next_passing_ && p.after + 1 < next_) next_passing_ = p.number + 1;
    return std::unexpected(BroadcastError{WaitError::lagged, skipped});
  }
  // The unnumbered events still kept that this receiver has not taken, in order.
  auto passing = st.passing.begin();
  if (!st.passing.empty() && next_passing_ > st.passing.front().number)
    passing += static_cast<std::ptrdiff_t>(
        std::min<std::uint64_t>(next_passing_ - st.passing.front().number, st.passing.size()));
  if (next_ > st.last && passing == st.passing.end())
    return std::unexpected(BroadcastError{WaitError::closed});
  // At most kTakeAtOnce, so a receiver far behind never holds the sender up for long; an
  // unnumbered event goes after the numbered events sent before it.
  // Events no reader holds any more are copied as text and built after the lock.
  std::vector<std::pair<std::size_t, std::string>> missing;
  auto numbered = st.backlog.begin() + static_cast<std::ptrdiff_t>(next_ - st.oldest());
  while (taken_.size() < kTakeAtOnce) {
    if (passing != st.passing.end() && passing->after < next_) {
      taken_.push_back(passing->event);
      next_passing_ = passing->number + 1;
      ++passing;
    } else if (next_ <= st.last) {
      taken_.push_back(value_of(*numbered));
      if (!taken_.back()) missing.emplace_back(taken_.size() - 1, numbered->text);
      ++numbered;
      ++next_;
    } else {
      break;
    }
  }
  lock.unlock();
  build_missing(taken_, missing);
  return std::move(taken_[given_++]);
}

std::optional<std::vector<FeedEvent>> Feed::replay_after(std::uint64_t after) const {
  std::vector<FeedEvent> out;
  std::vector<std::pair<std::size_t, std::string>> missing;
  std::unique_lock lock(state_->ring);
  const auto& st = *state_;
  if (st.last < after) return std::nullopt;
  if (!st.backlog.empty()) {
    const std::uint64_t next = after == UINT64_MAX ? after : after + 1;
    if (st.oldest() > next) return std::nullopt;
  }
  // The backlog is numbered without gaps, so the events after `after` are its tail.
  const std::uint64_t newer = st.last - after;
  const auto skip = st.backlog.size() - std::min<std::uint64_t>(newer, st.backlog.size());
  out.reserve(st.backlog.size() - skip);
  for (auto it = st.backlog.begin() + static_cast<std::ptrdiff_t>(skip); it != st.backlog.end();
       ++it) {
    out.push_back(value_of(*it));
    if (!out.back()) missing.emplace_back(out.size() - 1, it->text);
  }
  lock.unlock();
  build_missing(out, missing);
  return out;
}

std::uint64_t Feed::seq() const {
  std::lock_guard lock(state_->mutex);
  return state_->seq;
}

std::size_t Feed::kept() const {
  std::lock_guard lock(state_->mutex);
  std::size_t n = 0;
  for (const auto& [_, log] : state_->logs) n += log.count();
  std::lock_guard ring(state_->ring);
  return n + state_->backlog.size();
}

std::size_t Feed::kept_bytes() const {
  std::lock_guard lock(state_->ring);
  return state_->backlog_bytes;
}

void Emitter::emit(std::string_view name, Value payload) const {
  feed_->send(
      events::event_of(events::Ext{.name = std::string(name), .payload = std::move(payload)}));
}

}  // namespace vok_host
