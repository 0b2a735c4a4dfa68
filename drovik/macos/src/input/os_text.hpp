// The system's words for an errno value, as the clipboard's failures quote them.
#pragma once

#include <string>
#include <system_error>

namespace drovik_macos::input::clipboard {

inline std::string os_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

}  // namespace drovik_macos::input::clipboard
