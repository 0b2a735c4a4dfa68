// The agent cursor drawn on X11: override-redirect 32-bit (ARGB) windows above every other
// window, each with an empty SHAPE input region so it never takes a click, and a bounding
// region that holds only what is drawn, so the desktop shows through the rest with or
// without a compositor.
//
//   cursor window   240 x 240, the pointer's tip at (88, 68): the drawn dart (fill and rim
//                   colours, scaled by the style's size) or a custom PNG picture
//   bubble window   232 x 38, the label in a white rounded box
//   ripple window   108 x 108, the click ripple in the accent colour, 0.3 s
//   highlight       the action's target grown by 5 points, an accent border with corners of
//                   radius 8, 0.9 s
//   trail           a drag's path from its first press, a dot at each end, 0.9 s after it
//
// Pictures: a regular PNG file of 1 byte to 2 MiB whose header gives 1 to 1024 pixels on
// each axis; anything else shows the dart (or the arrow picture when only the pointing hand
// fails). A slot re-reads its file only when its device, inode, size or modification time
// changed.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "drovik_core/cursor_overlay/motion.hpp"
#include "drovik_core/cursor_overlay/overlay.hpp"
#include "drovik_core/response/adapter_error.hpp"
#include "drovik_core/tree/geometry.hpp"

// The drawing the cursor overlay's process draws with (cursor_overlay.hpp plays its controls
// on it); X11 draws it here.
namespace drovik_macos::system::cursor_overlay {

// The visible frame (top-left origin) of a display, its frame rate (60 to 120) and whether
// the person asked for reduced motion.
struct OverlayScreen {
  drovik_core::Rect visible;
  int frame_rate = 60;
  bool reduce_motion = false;
};

// What the overlay process draws with; every call on the overlay's one thread.
class OverlayDrawing {
 public:
  virtual ~OverlayDrawing() = default;
  // Plays the poses (one a frame) with the instruction's label, target and picture choice.
  // ACTION_FAILED "macOS cursor overlay renderer failed" when there is nothing to play.
  virtual drovik_core::Result<void> run(const std::vector<drovik_core::CursorPose>& poses,
                                        int frame_rate,
                                        const drovik_core::CursorOverlayInstruction& instruction,
                                        bool reduce_motion, const drovik_core::Rect& label) = 0;
  // Slot 0 is the arrow picture, slot 1 the pointing hand; none clears the slot.
  virtual bool apply_image(int slot, const std::optional<drovik_core::CursorImage>& image) = 0;
  // The centre of the main display's visible frame.
  virtual drovik_core::Result<drovik_core::Point> initial_point() = 0;
  // ACTION_FAILED "No macOS display contains the cursor overlay destination".
  virtual drovik_core::Result<OverlayScreen> screen_at(drovik_core::Point p) = 0;
  virtual void style(const drovik_core::Rgb& fill, const drovik_core::Rgb& rim,
                     const drovik_core::Rgb& accent, double size) = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void rest() = 0;
  virtual void stop() = 0;
  virtual void idle() = 0;
  virtual void drag_begin(bool trail, drovik_core::Point start) = 0;
  virtual void drag_end(bool commit, drovik_core::Point end) = 0;
  virtual bool drag_active() = 0;
};

}  // namespace drovik_macos::system::cursor_overlay

namespace drovik_macos::x11 {

// A decoded picture, 0xAARRGGBB premultiplied, row by row.
struct CursorPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
};

// The picture of a PNG file under the rules above; none when it breaks one. `opened`, when
// given, receives the status of the file read (what the overlay's picture slot compares its
// next look at the path with).
std::optional<CursorPicture> load_cursor_picture(const std::filesystem::path& path,
                                                 struct stat* opened = nullptr);

// The frame rate the overlay draws at on a display whose mode shows `mode_rate` Hz (0 when
// the output, its CRTC or its mode is unknown): 60 for a rate not above 0 (or not a number),
// else the rate rounded to whole Hz and held to 60..120.
int overlay_frame_rate(double mode_rate);

// The drawing over a connection of its own to $DISPLAY: PERM_DENIED "X display is
// unavailable" without one, NOT_SUPPORTED without a 32-bit visual or the SHAPE extension. A
// lost X server ends nothing but the drawing: every later call does nothing.
drovik_core::Result<std::unique_ptr<system::cursor_overlay::OverlayDrawing>> open_overlay_drawing();

}  // namespace drovik_macos::x11
