// The links forwarder: on every notice of the followed runtimes (a change of the set, of a
// link's state or of a runtime's items) the page hears {"kind":"attention","linked":true} (to
// read "Waiting for you" and the places again) and, for every chat held on another computer,
// whether its place is online ({"kind":"resource_connection", ...}). A lag is one notice. It
// keeps nothing between notices and ends with the host's stop or the set's end.
#include "conversations.hpp"
#include "vok_interact/held/held.hpp"
#include "vok_interact/links/links.hpp"
#include "vok_os/sync/thread_name.hpp"

namespace vok_host {

void Conversations::start_links_forwarder() {
  auto notices = links_->subscribe();
  std::weak_ptr<Feed> feed = feed_;
  std::weak_ptr<const Links> links = followed_links_;
  links_forwarder_ = vok_os::sync::spawn_named(
      "vok-links",
      [notices = std::move(notices), feed, links, engine = engine_, stop = stop_]() mutable {
        namespace held = vok_interact::held;
        while (true) {
          auto got = notices.recv(stop);
          if (!got && got.error().reason != vok_os::sync::WaitError::lagged) return;
          auto f = feed.lock();
          auto l = links.lock();
          if (!f || !l) return;
          f->send(Value{{"kind", "attention"}, {"linked", true}});
          for (const auto& chat : held::list(*engine, std::nullopt)) {
            const bool online = l->state(chat.place) == vok_interact::links::State::Ok;
            f->send(Value{{"kind", "resource_connection"},
                          {"location",
                           {{"runtime", chat.runtime},
                            {"project", chat.remote_project},
                            {"session", chat.session}}},
                          {"online", online},
                          {"place", chat.place}});
          }
        }
      });
}

}  // namespace vok_host
