// The login driver of a sign-in attempt: the vendor's login command run on a thread of its
// own until it ends, is cancelled or runs out of time (login_driver.cpp).
#pragma once

#include <string>
#include <thread>

#include "vok_model/authorization/tracker.hpp"
#include "vok_model/cli/cli.hpp"
#include "vok_os/sync/oneshot.hpp"

namespace vok_model::authorization {

// Starts the driver of attempt `id` and returns its thread at once. It reaches the attempt
// only through the tracker, by id, and ends it with finish or finish_after_cleanup; a
// cancelled attempt (or a dropped cancel sender) ends it within one tick.
std::jthread start_login(const ClaudeAuthorization& tracker, std::string id, cli::Cli cli,
                         vok_os::sync::OneShot<std::string>::Receiver code,
                         vok_os::sync::OneShot<Unit>::Receiver cancel);

}  // namespace vok_model::authorization
