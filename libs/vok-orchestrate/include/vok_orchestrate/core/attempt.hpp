// Attempt: how one attempt at a task's turn ended, for the driver to act on. Every failure of a
// task's turn is one of these with a text for the person, never an error value.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "vok_orchestrate/core/values.hpp"

namespace vok_orchestrate::core {

namespace attempt {

// The turn finished with this answer.
struct Answered {
  std::string answer;
  friend bool operator==(const Answered&, const Answered&) = default;
};
// The turn answered, but something the answer depends on failed.
struct FailedWithAnswer {
  std::string answer;
  std::string error;
  friend bool operator==(const FailedWithAnswer&, const FailedWithAnswer&) = default;
};
// The turn was told to stop.
struct Stopped {
  Stop stop;
};
// A failure that may pass: the driver tries again after a delay.
struct Retry {
  std::string error;
  friend bool operator==(const Retry&, const Retry&) = default;
};
// A failure that trying again will not cure.
struct Failed {
  std::string error;
  friend bool operator==(const Failed&, const Failed&) = default;
};

}  // namespace attempt

struct Attempt : std::variant<attempt::Answered, attempt::FailedWithAnswer, attempt::Stopped,
                              attempt::Retry, attempt::Failed> {
  using variant::variant;

  static Attempt retry(std::string error) { return attempt::Retry{std::move(error)}; }
  static Attempt failed(std::string error) { return attempt::Failed{std::move(error)}; }
};

}  // namespace vok_orchestrate::core
