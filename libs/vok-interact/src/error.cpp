// The chain of an interaction error, as the command framework shows a failed command.
#include "vok_interact/error.hpp"

#include <ostream>

namespace vok_interact {

std::string InteractError::chain() const {
  std::string out = message_;
  for (const auto& cause : causes_) {
    if (out.ends_with(cause)) continue;
    out += ": ";
    out += cause;
  }
  return out;
}

InteractError InteractError::context(std::string context) const {
  std::vector<std::string> causes{message_};
  causes.insert(causes.end(), causes_.begin(), causes_.end());
  return InteractError(std::move(context), std::move(causes));
}

std::ostream& operator<<(std::ostream& out, const InteractError& error) {
  return out << error.chain();
}

}  // namespace vok_interact
