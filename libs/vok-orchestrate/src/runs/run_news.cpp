// The pause of a waiter on a run (see run_news.hpp).
#include "vok_orchestrate/runs/run_news.hpp"

namespace vok_orchestrate::runs {

bool wait_run_poll(const vok_os::sync::CancelToken& stop, std::chrono::milliseconds interval) {
  return !stop.sleep_for(interval);
}

}  // namespace vok_orchestrate::runs
