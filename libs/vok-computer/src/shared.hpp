// What the computer tool and the service say and key alike.
#pragma once

#include <string>

#include <string_view>
#include "vok_computer/screen.hpp"

namespace vok_computer::detail {

inline constexpr const char* kTakenBack =
    "the person took the computer back; stop using it and tell them what is left to do";

// The key of an app's pictures: its name trimmed of Unicode white space, lower-cased.
std::string picture_key(std::string_view app);

// Trimmed of Unicode white space at both ends.
std::string trimmed(std::string_view s);

// Brings the app forward and waits (10 checks, 150 ms apart) for it to be in front.
Answer<void> in_front(Screen& screen, const std::string& app);

}  // namespace vok_computer::detail
