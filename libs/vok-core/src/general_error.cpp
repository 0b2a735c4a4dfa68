// The chain of a general error and the error it becomes under an outer message.
#include "vok_core/general_error.hpp"

#include <ostream>

namespace vok_core {

std::string GeneralError::chain() const {
  std::string out = message_;
  for (const auto& cause : causes_) {
    out += ": ";
    out += cause;
  }
  return out;
}

GeneralError GeneralError::context(std::string outer) const& {
  return GeneralError(*this).context(std::move(outer));
}

GeneralError GeneralError::context(std::string outer) && {
  std::vector<std::string> causes;
  causes.reserve(causes_.size() + 1);
  causes.push_back(std::move(message_));
  for (auto& cause : causes_) causes.push_back(std::move(cause));
  return GeneralError(std::move(outer), std::move(causes));
}

std::ostream& operator<<(std::ostream& out, const GeneralError& error) {
  return out << error.chain();
}

}  // namespace vok_core
