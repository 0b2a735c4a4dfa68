// Stopping the loopback HTTP servers the tests run on a thread of their own (httplib's
// `Server`, or anything with its `is_running` and `stop`). This httplib has no readiness event,
// and a `stop` that comes before the serving thread has entered its accept loop is lost: the
// thread then listens for ever and its join never returns, which a loaded computer makes
// likely. So a stop waits for the loop first.
#pragma once

#include <thread>

namespace vok_test {

// Returns once `server`'s accept loop runs.
template <class Server>
void wait_until_serving(Server& server) {
  while (!server.is_running()) std::this_thread::yield();
}

// Stops `server` once its accept loop runs.
template <class Server>
void stop_serving(Server& server) {
  wait_until_serving(server);
  server.stop();
}

}  // namespace vok_test
