// The agent cursor drawn on X11: override-redirect 32-bit (ARGB) windows above every other
// window, each with an empty SHAPE input region so it never takes a click, and a bounding
// region that holds only what is drawn, so the desktop shows through the rest with or
// without a compositor.
//
//   cursor window   240 x 240, the pointer's tip at (88, 68): the drawn dart (fill and rim
//                   colours, scaled by the style's size) or a custom PNG picture
//   bubble window   232 x 38, the label in a white rounded box
//   ripple window   108 x 108, the click ripple in the accent colour, 0.3 s
//   highlight       the action's target grown by 5 points, an accent border, 0.9 s
//
// Pictures: a regular PNG file of 1 byte to 2 MiB whose header gives 1 to 1024 pixels on
// each axis; anything else shows the dart (or the arrow picture when only the pointing hand
// fails). A slot re-reads its file only when its device, inode, size or modification time
// changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "drovik_macos/system/cursor_overlay.hpp"

namespace drovik_macos::x11 {

// A decoded picture, 0xAARRGGBB premultiplied, row by row.
struct CursorPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
};

// The picture of a PNG file under the rules above; none when it breaks one.
std::optional<CursorPicture> load_cursor_picture(const std::filesystem::path& path);

// The drawing over a connection of its own to $DISPLAY: PERM_DENIED "X display is
// unavailable" without one, NOT_SUPPORTED without a 32-bit visual or the SHAPE extension. A
// lost X server ends nothing but the drawing: every later call does nothing.
drovik_core::Result<std::unique_ptr<system::cursor_overlay::OverlayDrawing>> open_overlay_drawing();

}  // namespace drovik_macos::x11
