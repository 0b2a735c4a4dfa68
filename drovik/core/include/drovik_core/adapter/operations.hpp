// The table of the platform operations: every operation of the four operation sets by name,
// with the set it belongs to and who answers it.
//
//   platform     a pure virtual operation of its set: every platform states its answer, so a
//                platform that forgets one does not compile (an operation it cannot serve
//                answers not_offered with the row's name);
//   composed     built once in its set from other operations (get_tree, query_app_inventory,
//                observe_pointer, check_surface_support, press_key_for_window), or a rule
//                the set checks before it asks the platform (close_app refuses protected
//                processes, press_key_for_app blocked key combinations: safety/);
//   unoffered    a platform may leave it out: its set gives it a body with the answer of a
//                platform that does not offer it (not_offered with the row's name, or the
//                neutral answer recorded here), which a platform that offers it overrides.
//
// The rows keep the order of the sets' declarations (22 observation, 8 input, 35 system and
// 3 action operations).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "drovik_core/response/adapter_error.hpp"

namespace drovik_core {

enum class OperationSet : std::uint8_t { observation, input, system, action };
enum class OperationOffer : std::uint8_t { platform, composed, unoffered };

struct OperationRow {
  std::string_view name;
  OperationSet set;
  OperationOffer offer;
  // For an unoffered operation: the answer of a platform that does not offer it.
  std::string_view answer = {};
};

// All 68 rows in declaration order.
std::span<const OperationRow> platform_operations();
// The row of a name, or null.
const OperationRow* find_operation(std::string_view name);

// The answer of an operation a platform does not serve: PLATFORM_NOT_SUPPORTED "{name} is not
// supported on this platform", delivery "not_delivered". `name` must be a row's name (checked
// in debug builds); a capability narrower than an operation uses errors::not_supported.
AdapterError not_offered(std::string_view name);

}  // namespace drovik_core
