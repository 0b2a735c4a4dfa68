// Vendors refuse dots in tool names: action names go out with every "." written as "__"
// and come back with every "__" (left to right, no overlap) turned into ".".
#pragma once

#include <string>
#include <string_view>

namespace vok_model {

std::string mangle_tool_name(std::string_view name);
std::string unmangle_tool_name(std::string_view name);

}  // namespace vok_model
