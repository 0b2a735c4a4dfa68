// The user-interface host as the program holds it.
//
// Every surface reaches the host through its ports, vok_server::ServedHost (the window's
// command bridge its methods and feed, the client server every port). Beside it the program needs
// two things of the host: its stop sequence (ask running turns to stop soon, wait for a safe point
// within the grace period, stop the project processes) and whether it has a computer service (a
// served runtime with tokens must not expose the computer). The concrete host is made in one place,
// behind `open` (open.hpp).
//
// `OpenedHost` is a handle: this header names the host's types only, so that what holds or
// passes one does not preprocess the standard library's smart pointers, functions and clocks.
// What it holds (the shared host, the stop as a function) is host_record.hpp's, for the few
// sources that make one, wrap its stop or hand the shared host on.
#pragma once

namespace vok_server {
struct ServedHost;
}  // namespace vok_server
namespace vok_os::sync {
class CancelToken;
}  // namespace vok_os::sync

namespace vok_desktop::ui {

class OpenedHost {
 public:
  struct Record;  // what the handle holds (host_record.hpp)

  explicit OpenedHost(Record record);
  OpenedHost(const OpenedHost& other);
  OpenedHost(OpenedHost&& other) noexcept;
  OpenedHost& operator=(const OpenedHost& other);
  OpenedHost& operator=(OpenedHost&& other) noexcept;
  ~OpenedHost();

  // The host's ports; alive as long as a handle (or a holder of the shared host) is.
  const vok_server::ServedHost& served() const;

  // The host's stop: true when the running work reached a safe point before `grace` passed,
  // false when the wait ended at the grace period; returns soon after `cancel` fires (a second
  // stop signal abandons the wait). `grace` is a std::chrono duration, taken in whole
  // milliseconds (toward zero; below zero is zero).
  template <class Duration>
  bool stop(Duration grace, const vok_os::sync::CancelToken& cancel) const {
    using Period = typename Duration::period;
    return stop_ms(static_cast<long long>(grace.count()) * 1000 * Period::num / Period::den,
                   cancel);
  }
  bool stop_ms(long long grace_ms, const vok_os::sync::CancelToken& cancel) const;

  bool has_computer() const;  // the host has a computer service

  const Record& record() const;

 private:
  Record* record_;  // null only once moved from
};

}  // namespace vok_desktop::ui
