// Mangling action names into tool names vendors accept ("." as "__") and back.
#include "vok_model/tool_names.hpp"

namespace vok_model {

std::string mangle_tool_name(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 4);
  for (char c : name) {
    if (c == '.')
      out += "__";
    else
      out.push_back(c);
  }
  return out;
}

std::string unmangle_tool_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    if (name[i] == '_' && i + 1 < name.size() && name[i + 1] == '_') {
      out.push_back('.');
      i += 2;
    } else {
      out.push_back(name[i++]);
    }
  }
  return out;
}

}  // namespace vok_model
