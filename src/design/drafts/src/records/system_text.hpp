// The system's words for an errno value, as the saved edits' messages end with them.
#pragma once

#include <cstring>
#include <string>

namespace vok_design_drafts::detail {

inline std::string system_text(int error) {
  return std::strerror(error);
}

}  // namespace vok_design_drafts::detail
