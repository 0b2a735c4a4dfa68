// The links forwarder: on every notice of the followed runtimes (a change of the set, of a
// link's state or of a runtime's items) the page hears {"kind":"attention","linked":true} (to
// read "Waiting for you" and the places again), then, for every chat held on another computer
// in the held list's order, whether its place is online ({"kind":"resource_connection", ...});
// then the project Terminal routes whose place is no longer followed or was refused are
// forgotten (their watches let go, nothing told), and every route kept is announced the same
// way, a route without a place as offline with the empty place. A lag is one notice. It keeps
// nothing between notices and ends with the host's stop or the set's end.
#include "conversations.hpp"
#include "resource/family.hpp"
#include "vok_interact/held/held.hpp"
#include "vok_interact/links/links.hpp"
#include "vok_os/sync/thread_name.hpp"

namespace vok_host {

namespace {

using vok_interact::links::State;

Value connection_event(std::string_view runtime, std::string_view project, std::string_view session,
                       bool online, std::string_view place) {
  return Value{{"kind", "resource_connection"},
               {"location", {{"runtime", runtime}, {"project", project}, {"session", session}}},
               {"online", online},
               {"place", place}};
}

}  // namespace

void links_notice(Feed& feed, const Links& links, const vok_runtime::engine::Engine& engine,
                  ResourceFamily& resources) {
  namespace held = vok_interact::held;
  feed.send(Value{{"kind", "attention"}, {"linked", true}});
  for (const auto& chat : held::list(engine, std::nullopt))
    feed.send(connection_event(chat.runtime, chat.remote_project, chat.session,
                               links.state(chat.place) == State::Ok, chat.place));
  auto pruned = resources.routes().prune([&](const resource::ProjectRoute& route) {
    if (!route.place) return false;
    const auto state = links.state(*route.place);
    return !state || *state == State::Refused;
  });
  for (const auto& ref : pruned.removed) resources.subscribers().unsubscribe(ref);
  for (const auto& route : pruned.kept)
    feed.send(connection_event(route.runtime, route.project, "",
                               route.place && links.state(*route.place) == State::Ok,
                               route.place.value_or("")));
}

void Conversations::start_links_forwarder() {
  auto notices = links_->subscribe();
  std::weak_ptr<Feed> feed = feed_;
  std::weak_ptr<const Links> links = followed_links_;
  std::weak_ptr<ResourceFamily> resources = resources_;
  links_forwarder_ =
      vok_os::sync::spawn_named("vok-links", [notices = std::move(notices), feed, links, resources,
                                              engine = engine_, stop = stop_]() mutable {
        while (true) {
          auto got = notices.recv(stop);
          if (!got && got.error().reason != vok_os::sync::WaitError::lagged) return;
          auto f = feed.lock();
          auto l = links.lock();
          auto r = resources.lock();
          if (!f || !l || !r) return;
          links_notice(*f, *l, *engine, *r);
        }
      });
}

}  // namespace vok_host
