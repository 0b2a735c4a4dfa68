// A window picture as the model sees it: the screenshot's PNG checked (its size, its header),
// decoded and scaled to fit a square of the asked limit, keeping its aspect ratio (a smaller
// picture is enlarged), then encoded again.
//
//   fit_picture   "Native picture exceeds input limit" (more than 64 MiB), "Native picture has
//                 invalid or excessive PNG geometry", "Native picture decode failed: <why>",
//                 "Native picture encode failed: <why>"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vok_computer/screen.hpp"

namespace vok_computer::desktop {

struct Picture {
  std::string png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The size a picture of `width` by `height` pixels takes within `limit` by `limit`: each side
// times the smaller of limit / width and limit / height, rounded half away from zero, at least 1.
Picture fitted_size(std::uint32_t width, std::uint32_t height, std::uint32_t limit);

Text<Picture> fit_picture(std::string_view png, std::uint32_t limit);

}  // namespace vok_computer::desktop
