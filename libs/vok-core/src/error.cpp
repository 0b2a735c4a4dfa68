// The display text of CoreError.
#include "vok_core/error.hpp"

namespace vok_core {

// The nested Visitor has one overload for each kind of error, and std::visit picks the one for the
// kind held, so a new kind without an overload here does not compile.
std::string CoreError::message() const {
  struct Visitor {
    std::string operator()(const NotFound& e) const { return "not found: " + e.what; }
    std::string operator()(const InvalidInput& e) const { return "invalid input: " + e.what; }
    std::string operator()(const Denied& e) const {
      return fmt::format("action `{}` denied by policy: {}", e.action, e.reason);
    }
    std::string operator()(const Serialization& e) const {
      return "serialization error: " + e.error.message();
    }
  };
  return std::visit(Visitor{}, kind_);
}

}  // namespace vok_core
