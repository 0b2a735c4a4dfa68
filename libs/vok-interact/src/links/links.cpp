// The set of followed runtimes and their followers (links.hpp).
//
// Locks: the set's mutex guards the maps and is never held across a wait on another
// computer; a follower's own mutex guards its fields, one at a time. A follower never takes the
// set's mutex, so the set may stop (and join) followers; it does so after letting go of its
// mutex.
#include "vok_interact/links/links.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "vok_client/client.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/json/value.hpp"
#include "vok_os/log.hpp"
#include "vok_os/sync/thread_name.hpp"

namespace vok_interact::links {

namespace {

constexpr std::string_view kTarget = "vok_interact::links";
constexpr std::chrono::milliseconds kCallLimit{8000};
using json = vok_core::json::Value;
using vok_os::sync::CancelToken;

// The methods chat() lets through to another computer. A name absent from this list is refused
// there before the link is even looked up, so a new remote method needs an entry here.
// Link::call() and call_within() do not consult it.
constexpr std::string_view kCrossing[] = {
    "chat_new",           "chat_send",         "chat_cancel",      "chat_steer",
    "chat_read",          "chat_approve",      "chat_model",       "chat_context",
    "chat_trace",         "chat_rename",       "chat_resource",    "project_resource_open",
    "project_resource",   "chat_models",       "chat_setup",       "chat_key",
    "chat_worker_offers", "chat_worker_setup", "dictation_status", "dictation_begin",
    "dictation_chunk",    "dictation_preview", "dictation_finish", "dictation_cancel",
    "copy_state",         "copy_put",          "copy_pack",        "copy_part",
    "copy_settle",
};

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  // An empty search text matches at every position, so without this return the loop below would
  // never end.
  if (what.empty()) return;
  std::size_t at = 0;
  while ((at = text.find(what, at)) != std::string::npos) {
    text.replace(at, what.size(), with);
    // The search goes on after the inserted text. Replacing "a" with "aa" would otherwise find its
    // own result again and again.
    at += with.size();
  }
}

InteractError not_linked(std::string_view id) {
  return InteractError(fmt::format("{} is not linked here", id));
}

// The items of a reply: the elements of an array that read as items; anything else, none.
std::vector<attention::Item> items_of(const json& reply) {
  std::vector<attention::Item> out;
  if (!reply.is_array()) return out;
  for (const auto& element : reply)
    if (auto item = vok_core::json::from_value<attention::Item>(element)) out.push_back(*item);
  return out;
}

}  // namespace

// The default for links that have no use for a time limit: it is dropped and the plain call made.
// Follower overrides this with a call that keeps the limit.
Result<json> Link::call_within(std::string_view method, json params,
                               std::chrono::milliseconds) const {
  return call(method, std::move(params));
}

std::string_view state_text(State state) {
  switch (state) {
    case State::Starting:
      return "starting";
    case State::Ok:
      return "ok";
    case State::Down:
      return "down";
    case State::Refused:
      return "refused";
    case State::TooOld:
      return "too_old";
  }
  // Reached only by a value outside the enumeration, which then reads as a link that is down.
  return "down";
}

// Judges a failure by the wording of its message, so these texts must match what the client and
// the runtime write, letter for letter. "the VOK runtime at X answered HTTP 502" gives Down, and
// the same opening with " refused the access token" at the end gives Refused. Ok means that the
// message says nothing about the link itself, as with an error of the called method; a reworded
// link error would land there too.
State classify(std::string_view m) {
  if (m.starts_with("the VOK runtime at ") && m.ends_with(" refused the access token"))
    return State::Refused;
  if (m.starts_with("unknown method `")) return State::TooOld;
  if (m.starts_with("cannot reach the VOK runtime at ")) return State::Down;
  if (m.starts_with("the VOK runtime at ") &&
      (m.find(" answered HTTP ") != std::string_view::npos ||
       m.ends_with(" closed the event stream")))
    return State::Down;
  if (m == "timed out") return State::Down;
  return State::Ok;
}

// Replaces the token with an ellipsis and the address with the link's id. The token goes first,
// while its text is still whole: a replacement made inside it earlier would keep it from being
// found.
std::string strip(std::string_view text, const Endpoint& endpoint) {
  std::string out(text);
  replace_all(out, endpoint.token, "\u2026");
  replace_all(out, endpoint.address, endpoint.id);
  // Messages may name the address without its closing slashes, so that form is replaced as well.
  // An address that is empty or only slashes leaves nothing here, and replace_all() then does
  // nothing.
  std::string_view bare = endpoint.address;
  while (!bare.empty() && bare.back() == '/') bare.remove_suffix(1);
  replace_all(out, bare, endpoint.id);
  return out;
}

// The three link states get a fixed sentence that carries nothing of the original message. Only
// the default case shows the error's own text, the whole chain, and therefore passes it through
// strip().
std::string plain(const InteractError& error, const Endpoint& endpoint) {
  switch (classify(error.message())) {
    case State::Down:
      return fmt::format("{} is not answering", endpoint.id);
    case State::Refused:
      return fmt::format("{} signed this computer out: pair again", endpoint.id);
    case State::TooOld:
      return fmt::format("{} runs an older version that cannot do this", endpoint.id);
    default:
      return strip(error.chain(), endpoint);
  }
}

bool crosses(std::string_view method) {
  return std::ranges::find(kCrossing, method) != std::end(kCrossing);
}

// Waits of 900 seconds for the two dictation calls named here, 180 for the methods starting with
// "copy_" and 8 for the rest. The other dictation methods, such as "dictation_chunk", stay at 8
// seconds.
std::chrono::milliseconds limit_for(std::string_view method) {
  if (method == "dictation_finish" || method == "dictation_preview")
    return std::chrono::seconds(900);
  if (method.starts_with("copy_")) return std::chrono::seconds(180);
  return kCallLimit;
}

// ---------------------------------------------------------------------------------------------
// One follower: the runtime client, what it learned, and its thread.

struct Links::Follower final : Link {
  // client_ is built from endpoint_ and not from e, which has been moved from by then. This relies
  // on endpoint_ being declared before client_, since members are initialised in the order of
  // their declaration.
  Follower(Endpoint e, vok_os::sync::Broadcast<Notice>::Sender tx, Timing t)
      : endpoint_(std::move(e)),
        client_(endpoint_.address, endpoint_.token),
        changed_(std::move(tx)),
        timing_(t) {}

  std::string id() const override { return endpoint_.id; }
  State state() const override {
    std::lock_guard lock(mutex_);
    return state_;
  }
  Result<std::vector<attention::Item>> items() const override {
    std::lock_guard lock(mutex_);
    return items_;
  }
  std::optional<std::string> runtime() const override {
    std::lock_guard lock(mutex_);
    return runtime_;
  }
  bool project_terminal() const override {
    std::lock_guard lock(mutex_);
    return project_terminal_;
  }
  std::optional<Endpoint> endpoint() const override { return endpoint_; }

  Result<json> call(std::string_view method, json params) const override {
    return call_within(method, std::move(params), kCallLimit);
  }
  // Runs on the caller's thread and leaves state_ alone, whether the call succeeds or fails;
  // Links::chat() reports success through mark_ok(). Errors come back already worded for the user,
  // with the link's id in place of its address.
  Result<json> call_within(std::string_view method, json params,
                           std::chrono::milliseconds limit) const override {
    auto reply = client_.call(method, params, vok_client::Wait{.limit = limit});
    if (reply) return std::move(*reply);
    if (reply.error().kind() == vok_client::ClientError::Kind::timed_out)
      return std::unexpected(InteractError(fmt::format("{} is not answering", endpoint_.id)));
    const InteractError e(reply.error().message());
    // Ok here means that the link works and the method itself failed, so the runtime's own words
    // are kept behind the id. Any other class gets the fixed sentence from plain().
    if (classify(e.message()) == State::Ok)
      return std::unexpected(
          InteractError(fmt::format("{}: {}", endpoint_.id, strip(e.chain(), endpoint_))));
    return std::unexpected(InteractError(plain(e, endpoint_)));
  }
  bool mark_ok() const override {
    if (!set_state(State::Ok)) return false;
    return true;
  }

  // The thread works on this object through a bare pointer, so stop() has to run before the
  // follower is destroyed. The jthread would join by itself, but it does not cancel stop_, which
  // is what ends follow().
  void start() {
    thread_ = vok_os::sync::spawn_named("vok-link", [this] { follow(); });
  }
  void stop() {
    // Cancelled before the join, because the thread may be deep in a wait for events that only
    // this token cuts short. The joinable() test allows for a follower that was never started or
    // is already stopped.
    stop_.cancel();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void notify() const { changed_.send(Notice{}); }

  // True when the state changed (a notice went out).
  bool set_state(State next) const {
    // The old state is swapped out under the mutex and the notice is sent after it is released, so
    // a receiver that asks for the state at once is not held up. Setting the same state again
    // sends nothing: Ok, Ok, Down gives one notice for the last step.
    State old;
    {
      std::lock_guard lock(mutex_);
      old = std::exchange(state_, next);
    }
    if (old == next) return false;
    notify();
    return true;
  }
  // Called only after something failed, so a message that classify() does not recognise, and
  // answers with Ok, is recorded as Down.
  void set_failed(const std::string& message) const {
    State s = classify(message);
    set_state(s == State::Ok ? State::Down : s);
  }

  // The runtime's "attention" items, kept; a notice when they changed. The client's error
  // text on failure.
  std::optional<std::string> fetch_items() {
    // The call is made without the mutex, so readers of the state and the items do not wait for
    // the network.
    auto reply = client_.call("attention", json::object(),
                              vok_client::Wait{.cancel = stop_, .limit = kCallLimit});
    if (!reply) return reply.error().message();
    // A successful reply that is not an array gives an empty list, which replaces the kept items
    // like any other reply.
    auto fresh = items_of(*reply);
    bool differs;
    {
      std::lock_guard lock(mutex_);
      // The two lists are compared by their JSON text, so a change in order counts as a difference
      // too.
      differs = vok_core::json::dump(*vok_core::json::to_value(items_)) !=
                vok_core::json::dump(*vok_core::json::to_value(fresh));
      items_ = std::move(fresh);
    }
    if (differs) notify();
    return std::nullopt;
  }

  // Asks who the runtime is until it has once named itself. A failed call, or a reply without a
  // text under "runtime", leaves runtime_ unset, so the next round of follow() asks again. Failure
  // here is silent and does not touch the state.
  void hello() {
    {
      std::lock_guard lock(mutex_);
      if (runtime_) return;
    }
    auto reply = client_.hello(vok_client::Wait{.cancel = stop_, .limit = kCallLimit});
    if (!reply) return;
    std::lock_guard lock(mutex_);
    // Every reply says whether the runtime offers project terminals: one that is no object
    // offers none.
    project_terminal_ = false;
    if (!reply->is_object()) return;
    if (auto r = reply->find("runtime"); r != reply->end() && r->is_string())
      runtime_ = r->get<std::string>();
    auto pt = reply->find("project_terminal");
    project_terminal_ = pt != reply->end() && pt->is_boolean() && pt->get<bool>();
  }

  // Each round fetches the items, says hello, marks the link Ok and reads events until the stream
  // falls silent or ends; then the link is marked failed and the next round begins. Apart from
  // calls made through chat(), this loop is what moves the state.
  void follow() {
    auto pause = timing_.first_pause;
    // Sleeps first and doubles afterwards. With a first pause of 1 second and a longest of 5, the
    // waits are 1, 2, 4, 5, 5. The result is false when the stop arrived during the sleep, and the
    // callers then leave the thread.
    const auto back_off = [&] {
      const bool stopped = stop_.sleep_for(pause);
      pause = std::min(pause * 2, timing_.longest_pause);
      return !stopped;
    };
    while (!stop_.cancelled()) {
      if (auto failed = fetch_items()) {
        // A stop also makes the call fail. Without this test a follower being removed would be
        // reported as a link that went down.
        if (stop_.cancelled()) return;
        set_failed(*failed);
        if (!back_off()) return;
        continue;
      }
      hello();
      set_state(State::Ok);
      auto stream =
          client_.events_alive(vok_client::Wait{.cancel = stop_, .limit = timing_.event_wait});
      if (!stream) {
        if (stop_.cancelled()) return;
        set_failed(stream.error().message());
        if (!back_off()) return;
        continue;
      }
      // Whether this stream delivered any event, of whatever kind. It decides below between
      // reconnecting at once and backing off.
      bool carried = false;
      std::optional<std::string> gave_up;
      while (!stop_.cancelled()) {
        auto event = stream->next(stop_, timing_.event_wait);
        if (!event) break;  // silence, the end of the stream or the stop
        carried = true;
        const json& e = *event;
        if (!e.is_object()) continue;
        const auto kind = e.find("kind");
        const auto linked = e.find("linked");
        // A missing "linked", or one that is not a boolean, counts as false. An attention event
        // with "linked" set to true causes no new fetch, but it still counts as a sign of life.
        const bool is_linked = linked != e.end() && linked->is_boolean() && linked->get<bool>();
        if (kind != e.end() && kind->is_string() && kind->get<std::string>() == "attention" &&
            !is_linked) {
          if (auto failed = fetch_items()) {
            gave_up = std::move(failed);
            break;
          }
        }
      }
      if (stop_.cancelled()) return;
      // A failed fetch gives a message that can be classified, for instance as Refused. A stream
      // that merely ended or fell silent has none and is simply Down.
      if (gave_up)
        set_failed(*gave_up);
      else
        set_state(State::Down);
      // A stream that carried events proved the link good, so the next attempt follows immediately
      // and the pause starts over. One that opened but stayed silent waits longer each time, which
      // prevents a tight loop of reconnecting.
      if (carried)
        pause = timing_.first_pause;
      else if (!back_off())
        return;
    }
  }

  Endpoint endpoint_;
  vok_client::Client client_;
  mutable vok_os::sync::Broadcast<Notice>::Sender changed_;
  Timing timing_;
  // Guards state_, runtime_, project_terminal_ and items_. The endpoint and the timing are set at
  // construction and not changed after, so they are read without it.
  mutable std::mutex mutex_;
  mutable State state_ = State::Starting;
  std::optional<std::string> runtime_;
  bool project_terminal_ = false;
  std::vector<attention::Item> items_;
  CancelToken stop_;
  // Declared last and so destroyed first: its destructor joins before the members the thread uses
  // are gone.
  std::jthread thread_;
};

// ---------------------------------------------------------------------------------------------
// The set.

Links::Links() : changed_(vok_os::sync::Broadcast<Notice>::channel(16)) {}

// A set made of ready links: they go into followed_ only, followers_ stays empty and no thread is
// started. Null links are skipped, and of two with the same id the first is kept.
Links::Links(std::vector<std::shared_ptr<const Link>> links)
    : changed_(vok_os::sync::Broadcast<Notice>::channel(16)), fixed_(true) {
  for (auto& link : links)
    if (link) followed_.emplace(link->id(), std::move(link));
}

// Each follower's thread is ended and joined here, before the maps let go of the followers.
Links::~Links() {
  for (auto& [id, follower] : followers_) follower->stop();
}

// The caller must hold mutex_. It reads followers_ and not followed_, so links handed to the
// constructor do not appear.
std::vector<Endpoint> Links::endpoints_locked() const {
  std::vector<Endpoint> out;
  for (const auto& [id, f] : followers_)
    if (auto e = f->endpoint()) out.push_back(std::move(*e));
  return out;
}

// Makes the set match the list. A follower stays only when its whole endpoint is equal. If "lab"
// comes with a new token, the old follower is taken out of both maps by the first loop, and the
// second loop, no longer finding the id, starts a new one.
void Links::set(std::vector<Endpoint> endpoints) {
  std::vector<std::shared_ptr<Follower>> stopped;
  {
    std::lock_guard lock(mutex_);
    // An endpoint without a token cannot be followed, and dropping it from the list also ends a
    // follower that runs under its id.
    std::erase_if(endpoints, [](const Endpoint& e) { return e.token.empty(); });
    for (auto it = followers_.begin(); it != followers_.end();) {
      const auto kept = it->second->endpoint();
      const bool wanted =
          std::ranges::any_of(endpoints, [&](const Endpoint& e) { return e == kept; });
      if (wanted) {
        ++it;
        continue;
      }
      // This copy of the pointer keeps the follower alive after both maps have dropped it, until
      // it is stopped below.
      stopped.push_back(it->second);
      followed_.erase(it->first);
      it = followers_.erase(it);
    }
    for (auto& e : endpoints) {
      // Skips the followers kept above as well as an id repeated in the list, whose first entry
      // wins.
      if (followed_.contains(e.id)) continue;
      auto follower = std::make_shared<Follower>(e, changed_, timing_);
      follower->start();
      followed_.emplace(e.id, follower);
      followers_.emplace(e.id, std::move(follower));
    }
  }
  // stop() joins the thread and may take a while, so it runs after the mutex is released and
  // readers of the set are not blocked meanwhile.
  for (auto& f : stopped) f->stop();
  changed_.send(Notice{});
}

void Links::add(Endpoint endpoint) {
  std::vector<Endpoint> next;
  {
    std::lock_guard lock(mutex_);
    for (auto& e : endpoints_locked())
      if (e.id != endpoint.id) next.push_back(std::move(e));
  }
  // The block above has ended by now, and with it the lock, because set() locks the same mutex. An
  // endpoint with a known id was left out of the copy, so the new one replaces it.
  next.push_back(std::move(endpoint));
  set(std::move(next));
}

// An unknown id leaves the list as it was, but set() still sends its notice.
void Links::remove(std::string_view id) {
  std::vector<Endpoint> next;
  {
    std::lock_guard lock(mutex_);
    for (auto& e : endpoints_locked())
      if (e.id != id) next.push_back(std::move(e));
  }
  set(std::move(next));
}

vok_os::sync::Broadcast<Notice>::Receiver Links::subscribe() const {
  return changed_.subscribe();
}

// A follower copies the timing when it is created, so the new values apply to those started later
// and not to the ones already running.
void Links::set_timing(Timing timing) {
  std::lock_guard lock(mutex_);
  timing_ = timing;
}

std::vector<Shown> Links::shown() const {
  std::lock_guard lock(mutex_);
  std::vector<Shown> out;
  out.reserve(followed_.size());
  for (const auto& [id, link] : followed_) {
    // Items, terminal and state are read under separate locks of the follower, so a row may mix
    // two moments. Items that cannot be read count as none.
    const auto items = link->items();
    out.push_back(Shown{.id = id,
                        .has_items = items && !items->empty(),
                        .project_terminal = link->project_terminal(),
                        .state = link->state()});
  }
  return out;  // the map keeps names ascending
}

std::vector<attention::Item> Links::items() const {
  std::lock_guard lock(mutex_);
  std::vector<attention::Item> out;
  for (const auto& [name, link] : followed_) {
    auto items = link->items();
    // One unreadable link is logged and skipped, so the items of the others still appear.
    if (!items) {
      vok_os::log::warn(kTarget, "a linked runtime's items cannot be read; they are left out",
                        {{"runtime", name}, {"error", items.error().chain()}});
      continue;
    }
    for (auto& item : *items) {
      // Changes the copies only, not what the follower keeps. A place "Chat 3" from "lab" becomes
      // "lab · Chat 3", and doing this on the kept items would add the name again on each call.
      item.runtime = name;
      item.place = fmt::format("{} \u00b7 {}", name, item.place);
      out.push_back(std::move(item));
    }
  }
  return out;
}

// Hands out shared ownership, so a caller can go on using the link after the mutex is released,
// even when set() removes it in the meantime.
Result<std::shared_ptr<const Link>> Links::get(std::string_view id) const {
  std::lock_guard lock(mutex_);
  if (auto it = followed_.find(id); it != followed_.end()) return it->second;
  return std::unexpected(not_linked(id));
}

std::optional<State> Links::state(std::string_view id) const {
  auto link = get(id);
  if (!link) return std::nullopt;
  return (*link)->state();
}

std::optional<std::string> Links::runtime_id(std::string_view id) const {
  auto link = get(id);
  if (!link) return std::nullopt;
  return (*link)->runtime();
}

std::optional<Endpoint> Links::page(std::string_view id) const {
  auto link = get(id);
  if (!link) return std::nullopt;
  return (*link)->endpoint();
}

bool Links::empty() const {
  std::lock_guard lock(mutex_);
  return followed_.empty();
}

// page() gives nothing both for an unknown id and for a link without an endpoint, so get() is
// asked to tell them apart. Without an endpoint there is nothing to strip, and the error's chain
// is returned as it is.
std::string Links::words(std::string_view id, const InteractError& error) const {
  auto endpoint = page(id);
  if (!get(id)) return not_linked(id).message();
  if (!endpoint) return error.chain();
  return plain(error, *endpoint);
}

// The method is checked first, then the link is looked up, and the call itself runs without the
// set's mutex. A reply marks the link Ok at once, without waiting for the follower's next round.
// An error returns before that and leaves the state as it was.
Result<json> Links::chat(std::string_view id, std::string_view method, json params) const {
  if (!crosses(method))
    return std::unexpected(
        InteractError(fmt::format("`{}` does not cross to another computer", method)));
  const auto link = VOK_TRY(get(id));
  auto reply = VOK_TRY(link->call_within(method, std::move(params), limit_for(method)));
  link->mark_ok();
  return reply;
}

}  // namespace vok_interact::links
