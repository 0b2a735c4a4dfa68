// What went wrong on another computer, worded for the person: `Failure` carries the step of
// the work it happened in, its kind, its message, the log lines that go with it and, when the
// person can repair the cause in a terminal of this computer, the command line to run there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/result.hpp"

namespace vok_reach {

// One phase of the work on another computer, written to JSON as its bare name.
enum class Step : std::uint8_t { connect, look, install, start, pair, tunnel, remove };

// "connect", "look", "install", "start", "pair", "tunnel" or "remove".
std::string_view step_name(Step step);

enum class FailureKind : std::uint8_t {
  new_host,        // this computer has not accepted the other's host key yet
  host_changed,    // the other's host key differs from the one known here
  refused,         // authentication was refused
  unreachable,     // not reached, lost, or no answer in time
  unsupported,     // a system the program does not run on
  no_forwarding,   // its ssh server forbids forwarding
  build_mismatch,  // the copy of the program did not match its digest
  not_started,     // the service did not come up
  other,
};

struct Failure {
  std::string message;
  std::vector<std::string> lines{};  // log lines; the last one is shown after the message
  std::optional<std::vector<std::string>> terminal{};  // a command the person can run
  Step step = Step::connect;
  FailureKind kind = FailureKind::other;

  static Failure make(Step step, FailureKind kind, std::string message) {
    return Failure{.message = std::move(message), .step = step, .kind = kind};
  }
  // The message, then ": " and the last of the lines when there are lines.
  std::string display() const;
};

template <class T>
using Reached = vok_core::Expected<T, Failure>;

}  // namespace vok_reach
