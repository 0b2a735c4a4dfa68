// What an approval request for a capability asks for: the "need" its acquisition names (the
// acquire meta-tool's input), or empty when the request names none. The connector and the
// computer's turn-on both answer by it.
#pragma once

#include <string>

#include "vok_core/json/value.hpp"
#include "vok_runtime/approval/request.hpp"

namespace vok_interact::capabilities {

inline std::string need_of(const vok_runtime::approval::ApprovalRequest& request) {
  const auto& input = *request.input;
  if (!input.is_object()) return {};
  auto it = input.find("need");
  return it != input.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace vok_interact::capabilities
