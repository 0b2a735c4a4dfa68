// The relay of a place (held.hpp `spawn_relay`): one thread per place carries the events of
// that runtime's stream into this host (`held_event`), one at a time in stream order.
//
// One attempt (its step "trying"): subscribe to the links' notices first (so no change after it
// is missed), read the place's link state; when it is "ok", open the runtime's event stream
// within 8 seconds.
// With a stream the ready flag is true, the catch-up runs (`held_resync`; values arriving
// meanwhile wait in the stream's queue) and then every value is handled until the stream ends
// or stays silent for 40 seconds (the keep-alive values count). Then the flag is false, the step
// "waiting", and the relay waits for its back-off (1, 2, 4 ... 30 seconds, 1 again after a stream
// that opened) or the next notice of the links, whichever comes first.
//
// The relay holds the host only for one step at a time, so the host's end ends it at its next
// step; forgetting the place stops it at once. Nothing here ever reports an error.
#include <algorithm>
#include <chrono>

#include "../conversations.hpp"
#include "desk.hpp"
#include "held.hpp"
#include "vok_client/client.hpp"
#include "vok_host/feed.hpp"
#include "vok_interact/links/links.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"

namespace vok_host::held {

namespace {

using namespace std::chrono_literals;
namespace links = vok_interact::links;

constexpr auto kFirstPause = 1s;
constexpr auto kLongestPause = 30s;
constexpr auto kOpenWithin = 8s;
constexpr auto kSilence = 40s;

void relay_run(const std::weak_ptr<Conversations>& weak, const std::string& place,
               const vok_os::sync::CancelToken& stop, RelaySenders senders) {
  auto& ready = senders.ready;
  std::chrono::milliseconds pause = kFirstPause;
  for (bool first = true; !stop.cancelled(); first = false) {
    if (!first) senders.step.send(RelayStep::trying);
    std::optional<vok_os::sync::Broadcast<links::Notice>::Receiver> notices;
    std::optional<links::Endpoint> endpoint;
    {
      auto host = weak.lock();
      if (!host) return;
      const Context x(*host);
      const auto followed = x.links();
      if (followed) {
        notices.emplace(followed->subscribe());
        if (followed->state(place) == links::State::Ok)
          if (auto link = followed->get(place)) endpoint = (*link)->endpoint();
      }
    }
    // The host is let go before the opening, which may take its whole 8 seconds: a host
    // dropped meanwhile ends at once, on its owner's thread, and stops this relay.
    std::optional<vok_client::EventStream> stream;
    if (endpoint) {
      const vok_client::Client client(endpoint->address, endpoint->token);
      auto opened = client.events_alive({.cancel = stop, .limit = kOpenWithin});
      if (opened) stream.emplace(std::move(*opened));
    }
    if (stream) {
      senders.step.send(RelayStep::streaming);
      ready.send(true);
      pause = kFirstPause;
      if (auto host = weak.lock()) held_resync(Context(*host), place);
      while (true) {
        auto next = stream->next(stop, kSilence);
        if (!next) break;
        auto host = weak.lock();
        if (!host) return;
        held_event(Context(*host), place, *next);
      }
      ready.send(false);
      stream.reset();
      if (stop.cancelled()) return;
    }
    senders.step.send(RelayStep::waiting);
    const auto until = vok_os::sync::Clock::now() + pause;
    if (notices) {
      (void)notices->recv_until(stop, until);
    } else {
      (void)stop.sleep_until(until);
    }
    pause = std::min<std::chrono::milliseconds>(pause * 2, kLongestPause);
  }
}

}  // namespace

RelayWatch watch_relay(const Context& x, std::string_view place) {
  std::weak_ptr<Conversations> weak = x.conversations.weak_from_this();
  return x.held().spawn(place, [weak, place = std::string(place)](
                                   const vok_os::sync::CancelToken& stop, RelaySenders senders) {
    relay_run(weak, place, stop, std::move(senders));
  });
}

vok_os::sync::Watch<bool>::Receiver spawn_relay(const Context& x, std::string_view place) {
  return watch_relay(x, place).ready;
}

void start_relays(const Context& x) {
  std::vector<std::string> places;
  for (const auto& chat : vok_interact::held::list(*x.engine, std::nullopt))
    places.push_back(chat.place);
  std::ranges::sort(places);
  const auto [first, last] = std::ranges::unique(places);
  places.erase(first, last);
  for (const auto& place : places) (void)spawn_relay(x, place);
}

void held_resync(const Context& x, std::string_view place) {
  const auto shown = x.held().shown();
  for (const auto& chat : vok_interact::held::list(*x.engine, std::nullopt)) {
    if (chat.place != place) continue;
    std::optional<std::optional<std::string>> before;  // none: no live entry
    x.held().with_live([&](auto& live) {
      if (auto it = live.find(chat.session); it != live.end()) before = it->second.running;
    });
    const bool is_shown = shown && *shown == chat.session;
    if (!before && !is_shown) continue;
    if (!held_read(x, chat)) continue;
    bool running_after = false;
    x.held().with_live([&](auto& live) {
      if (auto it = live.find(chat.session); it != live.end())
        running_after = it->second.running.has_value();
    });
    const auto fresh = held_chat(x, chat.session).value_or(chat);
    if (before && *before && !running_after)
      x.feed->send(Value{{"kind", "turn_finished"},
                         {"session", chat.session},
                         {"ok", true},
                         {"resync", true},
                         {"summary", is_shown ? held_summary(x, fresh) : Value()}});
    emit_held_summary(x, fresh);
  }
  emit_working_all(x);
}

}  // namespace vok_host::held
