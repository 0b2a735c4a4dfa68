/*
 * Gives each step a fixed word, and joins a failure's message with its last collected line.
 */
#include "vok_reach/failure.hpp"

namespace vok_reach {

std::string_view step_name(Step step) {
  switch (step) {
    case Step::connect:
      return "connect";
    case Step::look:
      return "look";
    case Step::install:
      return "install";
    case Step::start:
      return "start";
    case Step::pair:
      return "pair";
    case Step::tunnel:
      return "tunnel";
    case Step::remove:
      return "remove";
  }
  // Reached only by a value outside the cases above.
  return "connect";
}

std::string Failure::display() const {
  if (lines.empty()) return message;
  return message + ": " + lines.back();
}

}  // namespace vok_reach
