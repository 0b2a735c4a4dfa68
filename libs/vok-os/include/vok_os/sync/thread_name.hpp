// Names of threads as the operating system shows them (ps, top, debuggers, crash reports).
// Every long-lived thread of the system carries its given name; Linux keeps at most 15
// bytes, so longer names are cut at 15 bytes.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace vok_os::sync {

// Names the calling thread (pthread_setname_np), cut to 15 bytes.
void set_current_thread_name(std::string_view name);
// The calling thread's name as the system reports it.
std::string current_thread_name();

// The calling thread, and every process it starts from now on, yields the processor to the
// program's other work: its nice value 10 higher, at most 19 (Linux keeps a nice value per
// thread, and a child takes its parent thread's). For work done ahead of need, such as probes
// run beside the start, so that on a machine with few free cores they do not lengthen it.
// Whether the level was taken.
bool yield_to_foreground();

// Starts a std::jthread that names itself before running `f` (which may take the
// thread's std::stop_token as its only argument, as with std::jthread).
template <class F>
std::jthread spawn_named(std::string name, F&& f) {
  return std::jthread(
      [name = std::move(name), f = std::forward<F>(f)](std::stop_token stop) mutable {
        set_current_thread_name(name);
        if constexpr (std::is_invocable_v<F&, std::stop_token>)
          f(std::move(stop));
        else
          f();
      });
}

}  // namespace vok_os::sync
