// Images staged in saved edits: the check of a staged image's base64, which measures it and
// gives its digest under an image inspection's admission (vok_design_images).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vok_design/error.hpp"

namespace vok_design_drafts {

using vok_design::Result;

inline constexpr std::uint64_t kMostStagedImageBytes = 20'971'520;

// The SHA-256 (lower-case hex) of a staged image given as canonical standard base64:
// "Invalid staged image encoding", "Invalid staged image size" (0 bytes or above 20 MiB).
Result<std::string> verify_staged_image(std::string_view text);

}  // namespace vok_design_drafts
