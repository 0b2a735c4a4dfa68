// DesktopError: the failure of the program's own parts (the command line, the remembered
// choice, start-up). Its text is what the person reads after "vok-desktop: "; the causes,
// outermost first, follow it joined by ": ".
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "vok_core/result.hpp"

namespace vok_desktop {

class DesktopError {
 public:
  explicit DesktopError(std::string message, std::vector<std::string> causes = {})
      : message_(std::move(message)), causes_(std::move(causes)) {}

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }
  // The message and each cause joined by ": ".
  std::string chain() const {
    std::string out = message_;
    for (const auto& cause : causes_) (out += ": ") += cause;
    return out;
  }
  // This error as the cause of a new, outer message.
  DesktopError context(std::string outer) && {
    std::vector<std::string> causes;
    causes.reserve(causes_.size() + 1);
    causes.push_back(std::move(message_));
    for (auto& cause : causes_) causes.push_back(std::move(cause));
    return DesktopError(std::move(outer), std::move(causes));
  }

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

template <class T>
using DesktopResult = vok_core::Expected<T, DesktopError>;

}  // namespace vok_desktop
