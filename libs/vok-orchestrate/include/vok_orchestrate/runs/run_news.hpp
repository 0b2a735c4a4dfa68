// Waiting for news of one run without polling the store: the core's event feed carries an
// `automation` event after every change of a run and every answer stored in this process, so
// a waiter sleeps on the feed and reads the run again when an event of its run arrives, when
// the feed lagged or resynced (something may have been missed), or after `longest` at the
// latest (kRunReread by default: an answer or cancellation stored by another process on the same
// store).
#pragma once

#include <chrono>
#include <string_view>

#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/runs/driver.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_orchestrate::runs {

// Waits for news of run `id` on `feed` (subscribed before the waiter's last read), at most
// `longest`; false when `stop` fired.
bool wait_run_news(core::Feed::Receiver& feed, std::string_view id,
                   const vok_os::sync::CancelToken& stop,
                   std::chrono::milliseconds longest = kRunReread);

}  // namespace vok_orchestrate::runs
