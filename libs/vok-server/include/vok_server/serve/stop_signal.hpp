// The stop signal of the headless server mode: the server runs until the process receives
// SIGTERM or an interrupt (Ctrl-C).
#pragma once

#include "vok_os/sync/cancel.hpp"

namespace vok_server::serve {

enum class StopWait { signalled, cancelled };

// Installs the handlers of SIGTERM and SIGINT for the rest of the process (the signals then
// no longer end it by themselves); from then on a signal is kept until it is waited for.
// Called once before the server starts; later calls do nothing.
void watch_stop_signals();

// Blocks until SIGTERM or SIGINT has arrived (since watch_stop_signals, which it calls
// first), or `cancel` fires. When the SIGTERM handler could not be installed only the
// interrupt is waited for; when the interrupt's could not, the wait ends at once as if
// signalled.
StopWait wait_for_stop_signal(const vok_os::sync::CancelToken& cancel);

}  // namespace vok_server::serve
