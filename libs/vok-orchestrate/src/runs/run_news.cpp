// Waiting for news of a run (see run_news.hpp).
#include "vok_orchestrate/runs/run_news.hpp"

#include <variant>

#include "vok_orchestrate/event/event_kind.hpp"
#include "vok_orchestrate/event/orch_event.hpp"

namespace vok_orchestrate::runs {

bool wait_run_news(core::Feed::Receiver& feed, std::string_view id,
                   const vok_os::sync::CancelToken& stop, std::chrono::milliseconds longest) {
  const auto deadline = vok_os::sync::Clock::now() + longest;
  for (;;) {
    auto got = feed.recv_until(stop, deadline);
    if (!got) {
      switch (got.error().reason) {
        case vok_os::sync::WaitError::cancelled:
          return false;
        case vok_os::sync::WaitError::closed:
          return !stop.sleep_for(deadline - vok_os::sync::Clock::now());
        default:  // timed out or lagged behind: read the run again
          return true;
      }
    }
    const auto* sent = std::get_if<event::OrchEvent>(&*got);
    if (sent == nullptr) return true;  // a resync: something may have been missed
    const auto* changed = std::get_if<event::kind::Automation>(&sent->kind);
    if (changed != nullptr && changed->run == id) return true;
  }
}

}  // namespace vok_orchestrate::runs
