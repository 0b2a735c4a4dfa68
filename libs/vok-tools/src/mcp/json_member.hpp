// Looking up a member of a JSON value that may be anything: what the MCP code does with
// every reply and tool description a server sends.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace vok_tools::mcp::detail {

// The member `key` of `v` when `v` is an object that has it; null otherwise.
inline const nlohmann::ordered_json* object_member(const nlohmann::ordered_json& v,
                                                   std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

}  // namespace vok_tools::mcp::detail
