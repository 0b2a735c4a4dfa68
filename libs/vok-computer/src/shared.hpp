// What the computer tool and the service say and key alike.
#pragma once

#include <string>
#include <string_view>

namespace vok_computer::detail {

inline constexpr const char* kTakenBack =
    "the person took the computer back; stop using it and tell them what is left to do";

// The key of an app's pictures: its name trimmed of Unicode white space, lower-cased.
std::string picture_key(std::string_view app);

}  // namespace vok_computer::detail
