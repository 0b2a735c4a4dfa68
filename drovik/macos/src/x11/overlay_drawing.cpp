// The agent cursor's X11 windows and their drawing.
#include "drovik_macos/x11/overlay_drawing.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "drovik_core/wait/clock.hpp"
#include "drovik_macos/x11/x_connection.hpp"
#include "drovik_macos/x11/x_lost.hpp"
#include "vok_core/text/utf8.hpp"

namespace drovik_macos::x11 {

using drovik_core::AdapterError;
using drovik_core::ErrorCode;
using drovik_core::Point;
using drovik_core::Rect;
using drovik_core::Result;
using drovik_core::Rgb;
using system::cursor_overlay::OverlayScreen;
// The engine's clock: the delays below (the pointer picture's release, the highlight's and the
// trail's ends, the drag's deadlines) fall due on it, so a test can move it on.
using Instant = drovik_core::clock::Instant;
using drovik_core::clock::now;
using namespace std::chrono_literals;

namespace {

// The window keeps this fixed size whatever is drawn in it; a mask cuts the visible shape out of
// it, so changing the picture needs no resize.
constexpr int kCursorSize = 240;
// The window pixel that lies on the agent's point: place_cursor subtracts it from the position,
// and the dart's tip and a picture's hotspot are drawn at it. These three places must agree or the
// cursor points beside its target.
constexpr int kTipX = 88;
constexpr int kTipY = 68;  // 172 points above the window's bottom edge
constexpr int kBubbleW = 232;
constexpr int kBubbleH = 38;
constexpr int kRippleSize = 108;
// Bounds on a picture: the file's bytes before it is read, then the width and height before pixels
// are allocated, so a decoded picture takes at most 1024 x 1024 words of 4 bytes, 4 MiB.
constexpr std::size_t kPictureBytes = 2 * 1024 * 1024;
constexpr std::uint32_t kPictureSide = 1024;

// Reads four bytes with the highest first, as PNG stores its numbers: 00 00 01 00 gives 256. The
// bytes are widened before the shift so that a top byte of 0x80 or more does not shift into the
// sign of an int.
std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// One picture file read whole: a regular file of 1 byte to 2 MiB, or none.
std::optional<std::string> read_picture_file(const std::filesystem::path& path, struct stat& st) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path names a FIFO; the
  // regular-file test below then turns it away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  // Type and size are asked of the open descriptor, so they describe the file that is read even if
  // the path is replaced meanwhile. `st` is filled for a refused file too, and Slot::current
  // remembers it from there.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 1 &&
      static_cast<std::uint64_t>(st.st_size) <= kPictureBytes) {
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    // A read may return less than was asked or be interrupted by a signal, so the loop goes on
    // until the buffer is full; end of file or an error leaves `got` short.
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    // A file that shrank after fstat gives no picture rather than one padded with zeros.
    if (got == bytes.size()) out = std::move(bytes);
  }
  ::close(fd);
  return out;
}

// Checks the header alone, before libpng sees the data: 8 bytes of signature, a 4-byte chunk
// length, "IHDR" at offset 12, then width at 16 and height at 20, hence the minimum of 24 bytes.
bool pixels_fit(const std::string& data) {
  static constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (data.size() < 24 || std::memcmp(data.data(), kSignature, 8) != 0 ||
      data.compare(12, 4, "IHDR") != 0)
    return false;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::uint32_t w = be32(p + 16);
  const std::uint32_t h = be32(p + 20);
  return w >= 1 && w <= kPictureSide && h >= 1 && h <= kPictureSide;
}

// Decodes through libpng's simplified interface: begin reads the header, the format is set to
// BGRA, and finish converts the pixels into `raw`. A failure at either step gives no picture.
std::optional<CursorPicture> decode_png(const std::string& data) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) return std::nullopt;
  image.format = PNG_FORMAT_BGRA;
  // The limits are applied again to the size libpng itself reports, since the allocation below is
  // made from these values.
  if (image.width < 1 || image.height < 1 || image.width > kPictureSide ||
      image.height > kPictureSide) {
    png_image_free(&image);
    return std::nullopt;
  }
  std::vector<std::uint32_t> raw(static_cast<std::size_t>(image.width) * image.height);
  // A row stride of 0 means rows packed without gaps, which is how `raw` is sized. No background
  // colour is needed because the format keeps the alpha channel.
  if (!png_image_finish_read(&image, nullptr, raw.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  CursorPicture out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.pixels.resize(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // BGRA bytes in memory read as 0xAARRGGBB on a little-endian machine; premultiplied.
    const std::uint32_t v = raw[i];
    const std::uint32_t a = v >> 24;
    // Scales a channel by alpha with rounding: c = 200 and a = 128 give (25600 + 127) / 255 = 100.
    // An alpha of 255 leaves the channel as it was and an alpha of 0 makes it 0.
    const auto mul = [a](std::uint32_t c) { return (c * a + 127) / 255; };
    out.pixels[i] =
        (a << 24) | (mul((v >> 16) & 0xff) << 16) | (mul((v >> 8) & 0xff) << 8) | mul(v & 0xff);
  }
  return out;
}

// Packs a colour as a premultiplied 0xAARRGGBB pixel for the 32-bit visual. Inputs are clamped to
// 0..1; white at alpha 0.5 gives a = 128 and channels 255 * 128 / 255 = 128, so 0x80808080.
unsigned long argb(const Rgb& c, double alpha = 1.0) {
  const auto a = static_cast<unsigned long>(std::lround(std::clamp(alpha, 0.0, 1.0) * 255));
  const auto ch = [&](double v) {
    return static_cast<unsigned long>(std::lround(std::clamp(v, 0.0, 1.0) * 255)) * a / 255;
  };
  return (a << 24) | (ch(c.r) << 16) | (ch(c.g) << 8) | ch(c.b);
}

// One picture slot: its file and what was last read of it.
struct Slot {
  // Unset when the slot has no picture; current() then returns null without touching the file
  // system.
  std::optional<std::string> path;
  Point hotspot;
  // True once a load has been tried, whether or not it gave a picture, so a file that does not
  // decode is not read again at each draw until it changes.
  bool known = false;
  // These four fields identify the file last read; current() reloads when one of them differs from
  // what stat reports.
  dev_t device = 0;
  ino_t inode = 0;
  off_t bytes = 0;
  timespec modified{};
  std::optional<CursorPicture> loaded;
  // The picture scaled to the pixel size it was last drawn at, kept while that size and the
  // picture stay.
  std::vector<std::uint32_t> raster;
  int raster_width = 0;
  int raster_height = 0;

  // Clearing `known` makes a file that disappeared and came back load afresh, even if its identity
  // is unchanged.
  void forget() {
    known = false;
    loaded.reset();
    forget_raster();
  }
  void forget_raster() {
    raster.clear();
    raster_width = raster_height = 0;
  }

  // Returns the slot's picture, reloading it when the file on disk has changed, so an edited
  // picture shows at the next draw. The pointer is into `loaded` and holds until the slot is
  // reloaded, forgotten or replaced.
  const CursorPicture* current() {
    if (!path) return nullptr;
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) {
      forget();
      return nullptr;
    }
    // A file replaced by a rename usually shows in its inode, one rewritten in place in its size
    // or modification time, which is compared down to the nanosecond.
    if (known && st.st_dev == device && st.st_ino == inode && st.st_size == bytes &&
        st.st_mtim.tv_sec == modified.tv_sec && st.st_mtim.tv_nsec == modified.tv_nsec)
      return loaded ? &*loaded : nullptr;
    // The identity recorded comes from the descriptor that was read, not from the stat above, so
    // it belongs to the bytes loaded even if the file was swapped between the two calls. If the
    // open fails it stays zero and the next call tries again.
    struct stat opened {};
    loaded = load_cursor_picture(*path, &opened);
    // The raster is checked by its pixel size alone, so a new picture that scales to the same size
    // would otherwise show the old pixels.
    forget_raster();
    known = true;
    device = opened.st_dev;
    inode = opened.st_ino;
    bytes = opened.st_size;
    modified = opened.st_mtim;
    return loaded ? &*loaded : nullptr;
  }
};

// Draws the agent cursor, its label, the click ripple, the target highlight and the drag trail in
// click-through windows. run() creates the windows and plays a movement while it blocks; idle()
// must then be called repeatedly, because the highlight, the trail, the return of the arrow and
// drag tracking advance there. Once lost_ is set, requests on the display are skipped and run()
// reports success without drawing.
class XOverlay final : public system::cursor_overlay::OverlayDrawing {
 public:
  // Takes ownership of `d`, which the destructor closes. `geometry` is a separate connection used
  // for the display layout and the work area.
  XOverlay(Display* d, XVisualInfo visual, std::unique_ptr<XConnection> geometry)
      : d_(d), visual_(visual), geometry_(std::move(geometry)) {
    root_ = DefaultRootWindow(d_);
    // Windows of a 32-bit visual cannot use the root's colormap when the root has another visual,
    // so they share this one.
    colormap_ = XCreateColormap(d_, root_, visual_.visual, AllocNone);
    watch_lost(d_, &lost_);
    // Labels are UTF-8: a font set draws them where the locale's character type allows it.
    if (XSupportsLocale()) {
      char** missing = nullptr;
      int count = 0;
      char* fallback = nullptr;
      fonts_ = XCreateFontSet(d_, "-*-*-medium-r-normal--13-*-*-*-*-*-*-*,fixed", &missing, &count,
                              &fallback);
      // The list of missing character sets belongs to the caller and is freed here; the fallback
      // string belongs to Xlib and is not.
      if (missing) XFreeStringList(missing);
    }
  }

  // Server resources are released while the display is still open; on a lost connection they are
  // left, since the server drops them with the client. The registration of lost_ is removed after
  // XCloseDisplay, which can itself still talk to the server.
  ~XOverlay() override {
    if (!lost_) {
      destroy_all();
      if (fonts_) XFreeFontSet(d_, fonts_);
      XFreeColormap(d_, colormap_);
    }
    XCloseDisplay(d_);
    forget_lost(d_);
  }

  // Plays the poses in order at `frame_rate`, then the ripple, the highlight and the label at its
  // final place. The call blocks for the whole movement. Empty poses or a rate of 0 or less are an
  // error, checked before the division by the rate.
  Result<void> run(const std::vector<drovik_core::CursorPose>& poses, int frame_rate,
                   const drovik_core::CursorOverlayInstruction& instruction, bool reduce_motion,
                   const Rect& label) override {
    if (poses.empty() || frame_rate <= 0)
      return std::unexpected(
          AdapterError(ErrorCode::action_failed, "macOS cursor overlay renderer failed"));
    if (lost_) return {};
    const auto frame = std::chrono::duration<double>(1.0 / frame_rate);
    const auto phase = instruction.phase;
    const bool moving =
        phase == drovik_core::CursorPhase::travel || phase == drovik_core::CursorPhase::drag;
    ensure_windows();
    // A movement starts with the arrow. The call also counts as a choice, so a release still
    // pending from an earlier effect no longer applies.
    if (moving) select_pointer(false);
    draw_cursor();
    XMapRaised(d_, cursor_);
    // The label as it is shown, NUL characters as spaces: an unchanged label compares equal.
    std::string text = instruction.label.value_or("");
    for (char& c : text)
      if (c == '\0') c = ' ';
    const bool changed = text != bubble_text_;
    bubble_text_ = text;
    const Point last{poses.back().x, poses.back().y};
    // The label moves with the cursor when it was already on screen with the same text; a new text
    // waits and appears at its final place after the movement.
    const bool follow = !text.empty() && !changed && bubble_shown_;
    // The movement ends at the first pose with a ripple: with 10 poses and ripple progress
    // starting at index 7, poses 0 to 6 are placed and the rest are replaced by play_ripple.
    // Without a ripple every pose is placed.
    std::size_t played = poses.size();
    for (std::size_t i = 0; i < poses.size(); ++i)
      if (poses[i].ripple_progress > 0) {
        played = i;
        break;
      }
    bool arrived = false;
    for (std::size_t i = 0; i < played && !lost_; ++i) {
      const auto& p = poses[i];
      place_cursor(p.x, p.y);
      // Exact comparison works because `last` is copied from the final pose. `arrived` keeps the
      // choice to the first pose there, as several poses may rest on the same point.
      if (phase == drovik_core::CursorPhase::travel && instruction.pointer && !arrived &&
          p.x == last.x && p.y == last.y) {
        arrived = true;
        select_pointer(true);
      }
      // `label` is the place for the final pose, so it is shifted by the distance still to go:
      // label.x 500 with the cursor at 300 on its way to 480 gives 320.
      if (follow) move_bubble(label.x + (p.x - last.x), label.y + (p.y - last.y));
      pump();
      // No wait after the last pose, so the ripple or the highlight begins at once.
      if (i + 1 < played) std::this_thread::sleep_for(frame);
    }
    const bool clicked = played < poses.size();
    if (clicked) play_ripple(last);
    if (instruction.target && !reduce_motion) show_highlight(*instruction.target);
    if (!bubble_text_.empty()) {
      move_bubble(label.x, label.y);
      // The window is mapped before it is drawn, because drawing into an unmapped window is lost.
      XMapRaised(d_, bubble_);
      bubble_shown_ = true;
      draw_bubble();
    } else {
      XUnmapWindow(d_, bubble_);
      bubble_shown_ = false;
    }
    // The arrow comes back 0.35 s after an effect, unless the picture was chosen again by then.
    if (phase == drovik_core::CursorPhase::effect && pointer_selected_) {
      release_at_ = now() + 350ms;
      release_for_ = selections_;
    }
    pump();
    return {};
  }

  // Slot 0 holds the arrow and slot 1 the pointing hand, as picture() reads them. No image empties
  // the slot. The return value tells whether the request was accepted, not whether the file could
  // be decoded.
  bool apply_image(int slot, const std::optional<drovik_core::CursorImage>& image) override {
    if (slot < 0 || slot > 1) return false;
    if (image && !vok_core::text::valid_utf8(image->path)) return false;
    Slot& s = slots_[static_cast<std::size_t>(slot)];
    // A whole new slot drops the file identity, the picture and the raster of the former image
    // together.
    s = Slot{};
    if (image) {
      // File calls would stop at the NUL and open another path, so such an image leaves the slot
      // without a path and the cursor falls back to the next choice.
      if (image->path.find('\0') == std::string::npos) s.path = image->path;
      s.hotspot = image->hotspot;
    }
    if (cursor_) draw_cursor();
    return true;
  }

  // The centre of the visible part, so the cursor does not start under a panel that the work area
  // leaves out.
  Result<Point> initial_point() override {
    const auto screens = monitors();
    if (!screens.empty()) {
      // The primary display, else the first.
      const auto primary =
          std::find_if(screens.begin(), screens.end(), [](const Screen& m) { return m.primary; });
      const Screen& m = primary != screens.end() ? *primary : screens.front();
      return Point{m.visible.x + m.visible.width / 2, m.visible.y + m.visible.height / 2};
    }
    return std::unexpected(AdapterError(
        ErrorCode::action_failed, "macOS cursor overlay could not select an initial position"));
  }

  // The right and bottom edges are excluded, so a point on a shared edge belongs to one display: a
  // display from 0 with width 1920 holds 1919.5 but not 1920. The test uses the full bounds while
  // the result carries the visible part. Where displays overlap, the first one listed is taken.
  Result<OverlayScreen> screen_at(Point p) override {
    for (const auto& m : monitors())
      if (p.x >= m.bounds.x && p.y >= m.bounds.y && p.x < m.bounds.x + m.bounds.width &&
          p.y < m.bounds.y + m.bounds.height)
        return OverlayScreen{m.visible, m.rate, false};
    return std::unexpected(AdapterError(
        ErrorCode::action_failed, "No macOS display contains the cursor overlay destination"));
  }

  // Colours and size are kept for later drawing as well; the ripple, the highlight and the trail
  // take the new accent the next time they are drawn.
  void style(const Rgb& fill, const Rgb& rim, const Rgb& accent, double size) override {
    fill_ = fill;
    rim_ = rim;
    accent_ = accent;
    size_ = size;
    if (cursor_) draw_cursor();
  }

  // Brings back windows that run() created earlier; before that there is nothing to show. Mapping
  // causes Expose events, and pump() redraws the contents on them.
  void show() override {
    if (lost_ || !cursor_) return;
    XMapRaised(d_, cursor_);
    if (!bubble_text_.empty()) {
      XMapRaised(d_, bubble_);
      bubble_shown_ = true;
    }
    pump();
  }

  // Unmaps the windows but keeps them and the label's text, so show() can restore both. A drag in
  // progress is cancelled and its trail goes with it.
  void hide() override {
    if (lost_) return;
    drag_cancel();
    for (Window w : {cursor_, bubble_, ripple_})
      if (w) XUnmapWindow(d_, w);
    bubble_shown_ = false;
    stop_highlight();
    XFlush(d_);
  }

  // Fades the cursor and its label out, then unmaps them; the call blocks while it fades. The
  // steps run 1, 0.92, down to 0.04, which is 13 steps of 12 ms, about 156 ms.
  void rest() override {
    if (lost_ || !cursor_) return;
    const Atom opacity = XInternAtom(d_, "_NET_WM_WINDOW_OPACITY", False);
    for (double o = 1; o > 0; o -= 0.08) {
      // Opacity is a 32-bit cardinal with 0xffffffff as opaque. Xlib takes format-32 data as an
      // array of longs, so the value must be an unsigned long whatever its width.
      const unsigned long value = static_cast<unsigned long>(o * 0xffffffffUL);
      for (Window w : {cursor_, bubble_})
        XChangeProperty(d_, w, opacity, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&value), 1);
      pump();
      std::this_thread::sleep_for(12ms);
    }
    // The windows are unmapped before the property is deleted: the other way round they would
    // flash at full opacity. Deleting it makes them opaque when shown again.
    for (Window w : {cursor_, bubble_}) {
      XUnmapWindow(d_, w);
      XDeleteProperty(d_, w, opacity);
    }
    bubble_shown_ = false;
    trail_stop();
    XFlush(d_);
  }

  // hide() goes first, as it ends the drag and removes the trail, which destroy_all() leaves
  // alone. The next run() creates the windows again.
  void stop() override {
    hide();
    if (!lost_) destroy_all();
    // The release was for the cursor window just destroyed.
    release_at_.reset();
  }

  // Carries out whatever has fallen due since the last call. Nothing here runs on a timer, so the
  // delays are as exact as the calls are frequent.
  void idle() override {
    if (lost_) return;
    drag_poll();
    const Instant at = now();
    if (highlight_ && at >= highlight_until_) stop_highlight();
    if (trail_until_ && at >= *trail_until_) trail_stop();
    if (release_at_ && at >= *release_at_) {
      release_at_.reset();
      // A choice made after the effect (a travel that arrived on the pointer picture) stands.
      if (cursor_ && selections_ == release_for_) select_pointer(false);
    }
    pump();
  }

  // The start point is not used: the drag follows the live pointer from its first press.
  void drag_begin(bool trail, Point) override {
    drag_cancel();
    drag_armed_ = true;
    drag_trail_ = trail;
    // The first press must be seen within 1 s, and the whole drag ends after 95 s even if the
    // button still reads as held; drag_poll checks both.
    drag_arm_until_ = now() + 1s;
    drag_until_ = now() + 95s;
  }

  // Does nothing when drag_poll has already seen the release or a deadline. A commit places the
  // cursor at `end` and closes the trail there; if no press was seen the trail is empty and the
  // two trail calls return at once.
  void drag_end(bool commit, Point end) override {
    if (!drag_armed_) return;
    if (!commit) {
      drag_cancel();
      return;
    }
    if (!lost_) place_cursor(end.x, end.y);
    if (drag_trail_) {
      trail_append(end);
      trail_finish();
    }
    drag_armed_ = drag_started_ = false;
  }

  bool drag_active() override { return drag_armed_; }

 private:
  // `bounds` is the full frame of a display and `visible` the part of it inside the work area.
  struct Screen {
    Rect bounds;
    Rect visible;
    bool primary = false;
    int rate = 60;
  };

  // The mode list is fetched once and shared by the displays. If it is null, refresh_rate gives 0
  // and overlay_frame_rate turns that into 60.
  std::vector<Screen> monitors() {
    std::vector<Screen> out;
    if (lost_) return out;
    const auto work = geometry_->work_area();
    XRRScreenResources* modes = XRRGetScreenResourcesCurrent(d_, root_);
    for (const auto& m : geometry_->monitors()) {
      Screen s{m.bounds, m.bounds, m.primary, overlay_frame_rate(refresh_rate(modes, m.id))};
      // The work area is one rectangle for the whole desktop, so it is cut to each display: bounds
      // 0,0 1920x1080 and work area 0,30 3840x1050 give 0,30 1920x1050. A display it does not
      // touch keeps its full bounds as visible.
      if (work) {
        const double x0 = std::max(m.bounds.x, work->x);
        const double y0 = std::max(m.bounds.y, work->y);
        const double x1 = std::min(m.bounds.x + m.bounds.width, work->x + work->width);
        const double y1 = std::min(m.bounds.y + m.bounds.height, work->y + work->height);
        if (x1 > x0 && y1 > y0) s.visible = {x0, y0, x1 - x0, y1 - y0};
      }
      out.push_back(s);
    }
    if (modes) XRRFreeScreenResources(modes);
    return out;
  }

  // The refresh rate of the mode the display's output shows now, in Hz; 0 when the output,
  // its CRTC or its mode is unknown, or the mode gives no rate.
  double refresh_rate(XRRScreenResources* modes, std::uint64_t output) {
    if (!modes || output == 0) return 0;
    double rate = 0;
    if (XRROutputInfo* info = XRRGetOutputInfo(d_, modes, static_cast<RROutput>(output))) {
      if (info->crtc != 0) {
        if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(d_, modes, info->crtc)) {
          for (int i = 0; i < modes->nmode; ++i) {
            const XRRModeInfo& mode = modes->modes[i];
            // Modes with a zero total are skipped because the rate divides by both totals.
            if (mode.id != crtc->mode || mode.hTotal == 0 || mode.vTotal == 0) continue;
            // Pixels per second over pixels per frame, blanking included: 148,500,000 / (2200 *
            // 1125) = 60 Hz.
            rate = static_cast<double>(mode.dotClock) /
                   (static_cast<double>(mode.hTotal) * static_cast<double>(mode.vTotal));
            // Double scan sends each line twice, which halves the rate; interlace sends half the
            // lines per pass, which doubles it.
            if (mode.modeFlags & RR_DoubleScan) rate /= 2;
            if (mode.modeFlags & RR_Interlace) rate *= 2;
          }
          XRRFreeCrtcInfo(crtc);
        }
      }
      XRRFreeOutputInfo(info);
    }
    return rate;
  }

  // The windows drawn under the cursor (the ripple, the highlight, the trail) stay under the
  // cursor and its bubble: X has no window levels, so these two are raised again after them.
  void raise_cursor_and_bubble() {
    if (cursor_) XRaiseWindow(d_, cursor_);
    if (bubble_ && bubble_shown_) XRaiseWindow(d_, bubble_);
  }

  // Creates an unmapped window at 0,0; the caller places, shapes and maps it.
  Window make_window(int w, int h, const char* name) {
    XSetWindowAttributes a{};
    // The window manager neither decorates nor places an override-redirect window, so the overlay
    // stays at exactly the position it is given.
    a.override_redirect = True;
    a.colormap = colormap_;
    // The border pixel and the colormap must be given because the window's depth can differ from
    // the root's; inheriting them would fail with BadMatch. A background of 0 is fully
    // transparent.
    a.border_pixel = 0;
    a.background_pixel = 0;
    a.event_mask = ExposureMask;
    Window win = XCreateWindow(
        d_, root_, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), 0, visual_.depth,
        InputOutput, visual_.visual,
        CWOverrideRedirect | CWColormap | CWBorderPixel | CWBackPixel | CWEventMask, &a);
    // No input region: every click goes through to the window below.
    XShapeCombineRectangles(d_, win, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    XStoreName(d_, win, name);
    // Held in a long because Xlib reads format-32 property data as longs.
    const long pid = ::getpid();
    XChangeProperty(d_, win, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    return win;
  }

  // The three windows and the GC are created and destroyed together, so cursor_ alone tells
  // whether they exist.
  void ensure_windows() {
    if (cursor_) return;
    cursor_ = make_window(kCursorSize, kCursorSize, "Vok Reduzuv agent cursor");
    bubble_ = make_window(kBubbleW, kBubbleH, "Vok Reduzuv agent cursor label");
    ripple_ = make_window(kRippleSize, kRippleSize, "Vok Reduzuv agent cursor ripple");
    // This GC fits the 32-bit windows, including the highlight and the trail. The 1-bit mask
    // pixmaps have another depth and need a GC of their own.
    gc_ = XCreateGC(d_, cursor_, 0, nullptr);
  }

  void destroy_all() {
    stop_highlight();
    for (Window* w : {&cursor_, &bubble_, &ripple_})
      if (*w) {
        XDestroyWindow(d_, *w);
        *w = 0;
      }
    if (gc_) XFreeGC(d_, gc_);
    gc_ = nullptr;
    // With the text cleared, the label of the next run counts as new and is shown at its final
    // place rather than moved along.
    bubble_text_.clear();
    bubble_shown_ = false;
    XFlush(d_);
  }

  // Handles the waiting events without blocking, then flushes, so drawing requests leave even when
  // no event came. The cursor and the label are redrawn on exposure.
  void pump() {
    if (lost_) return;
    while (!lost_ && XPending(d_) > 0) {
      XEvent e;
      XNextEvent(d_, &e);
      // A nonzero count means more Expose events for the same window follow, so the redraw is done
      // once, on the last of them.
      if (e.type != Expose || e.xexpose.count != 0) continue;
      if (e.xexpose.window == cursor_) draw_cursor();
      if (e.xexpose.window == bubble_) draw_bubble();
    }
    if (!lost_) XFlush(d_);
  }

  // Puts the tip on the point: x = 500.4 rounds to 500 and the window's left edge goes to 412.
  // Mapping and raising at each step keeps the cursor above windows opened during the movement.
  void place_cursor(double x, double y) {
    XMoveWindow(d_, cursor_, static_cast<int>(std::lround(x)) - kTipX,
                static_cast<int>(std::lround(y)) - kTipY);
    XMapRaised(d_, cursor_);
  }

  // Every choice counts, made or not: a release scheduled before it then leaves it alone.
  void select_pointer(bool on) {
    ++selections_;
    if (pointer_selected_ == on) return;
    pointer_selected_ = on;
    if (cursor_) draw_cursor();
  }

  // A mask pixmap and a GC on it, to shape a window by what is drawn.
  struct Mask {
    Pixmap pixmap;
    GC gc;
  };
  // A new pixmap has undefined contents, so it is cleared to 0 first. The GC is returned with
  // foreground 1, ready to mark what shall be visible. The pair must go to apply_mask, which frees
  // it.
  Mask mask_for(Window w, int width, int height) {
    Pixmap m = XCreatePixmap(d_, w, static_cast<unsigned>(width), static_cast<unsigned>(height), 1);
    GC g = XCreateGC(d_, m, 0, nullptr);
    XSetForeground(d_, g, 0);
    XFillRectangle(d_, m, g, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSetForeground(d_, g, 1);
    return {m, g};
  }
  // Gives the window the mask's shape and frees the mask, which must not be used afterwards. The
  // server keeps its own copy of the shape, so the pixmap can go at once.
  void apply_mask(Window w, Mask m) {
    XShapeCombineMask(d_, w, ShapeBounding, 0, 0, m.pixmap, ShapeSet);
    XFreeGC(d_, m.gc);
    XFreePixmap(d_, m.pixmap);
  }

  // The slot whose picture is drawn (the pointing hand, else the arrow, when the pointer picture
  // is chosen), with its hotspot within the picture; none shows the dart.
  Slot* picture(double& hx, double& hy) {
    // A negative entry ends the search: with the pointer chosen the hand is tried and then the
    // arrow, otherwise the arrow alone.
    const std::array<int, 2> order = pointer_selected_ ? std::array{1, 0} : std::array{0, -1};
    for (const int slot : order) {
      if (slot < 0) break;
      Slot& s = slots_[static_cast<std::size_t>(slot)];
      if (const CursorPicture* p = s.current()) {
        // Holding the hotspot inside the picture keeps the distances that draw_picture fits to the
        // window from being negative.
        hx = std::clamp(s.hotspot.x, 0.0, static_cast<double>(p->width));
        hy = std::clamp(s.hotspot.y, 0.0, static_cast<double>(p->height));
        return &s;
      }
    }
    return nullptr;
  }

  // Rebuilds the whole window: clears it, draws the picture or the dart into the window and a
  // fresh mask, then applies the mask. picture() looks at the file again here, so each redraw can
  // pick up a changed image.
  void draw_cursor() {
    if (lost_ || !cursor_) return;
    XSetForeground(d_, gc_, 0);
    XFillRectangle(d_, cursor_, gc_, 0, 0, kCursorSize, kCursorSize);
    Mask mask = mask_for(cursor_, kCursorSize, kCursorSize);
    double hx = 0, hy = 0;
    if (Slot* s = picture(hx, hy)) {
      draw_picture(*s, hx, hy, mask);
    } else {
      draw_dart(mask);
    }
    apply_mask(cursor_, mask);
    XFlush(d_);
  }

  void draw_dart(Mask mask) {
    // The dart in its own 32 x 40 box, tip at (1, 5), scaled about the tip.
    static constexpr std::array<std::array<double, 2>, 4> kDart = {
        {{1, 5}, {29.6, 22.5}, {12.7, 23.7}, {4.2, 38.4}}};
    std::array<XPoint, 5> pts{};
    // The tip maps to (88, 68) at any size. The second corner (29.6, 22.5) lands at (117, 86) at
    // size 1 and at (145, 103) at size 2.
    for (std::size_t i = 0; i < 4; ++i)
      pts[i] = {static_cast<short>(std::lround(kTipX + (kDart[i][0] - 1) * size_)),
                static_cast<short>(std::lround(kTipY + (kDart[i][1] - 5) * size_))};
    // The repeated first point closes the outline for XDrawLines; the fill uses the first four
    // points.
    pts[4] = pts[0];
    const auto stroke = [&](Drawable target, GC g, unsigned long pixel, double width) {
      XSetForeground(d_, g, pixel);
      XSetLineAttributes(d_, g, static_cast<unsigned>(std::lround(width * size_)), LineSolid,
                         CapRound, JoinRound);
      XFillPolygon(d_, target, g, pts.data(), 4, Nonconvex, CoordModeOrigin);
      XDrawLines(d_, target, g, pts.data(), 5, CoordModeOrigin);
    };
    // The rim is drawn first and wider, and the fill covers its middle. At size 1 the widths round
    // to 7 and 3, which leaves 2 pixels of rim outside the fill. The mask takes the rim's width,
    // or the shape would cut the rim off.
    stroke(cursor_, gc_, argb(rim_), 6.5);
    stroke(cursor_, gc_, argb(fill_), 3);
    stroke(mask.pixmap, mask.gc, 1, 6.5);
  }

  // `s` must come from picture(), which returns a slot only with its picture loaded.
  void draw_picture(Slot& s, double hx, double hy, Mask mask) {
    const CursorPicture& p = *s.loaded;
    // The largest scale not above the style's size that keeps the picture in the window.
    const auto fit = [](double need, double room) {
      return need > 0 && need > room ? room / need : 1.0;
    };
    // Each side of the hotspot is fitted to the room on that side of the tip. A 256 x 256 picture
    // with its hotspot at 0,0 and size 1 has 152 pixels to the right and 172 below, so the factor
    // is 152 / 256 = 0.59375 and it is drawn 152 x 152.
    double factor =
        std::min({1.0, fit(hx * size_, kTipX), fit((p.width - hx) * size_, kCursorSize - kTipX),
                  fit(hy * size_, kTipY), fit((p.height - hy) * size_, kCursorSize - kTipY)});
    const double scale = size_ * factor;
    const int w = std::max(1, static_cast<int>(std::ceil(p.width * scale)));
    const int h = std::max(1, static_cast<int>(std::ceil(p.height * scale)));
    const int left = static_cast<int>(std::lround(kTipX - hx * scale));
    const int top = static_cast<int>(std::lround(kTipY - hy * scale));
    // Created without data because bytes_per_line, which the allocation below needs, is worked out
    // by XCreateImage. The buffer comes from calloc since XDestroyImage releases it with free.
    XImage* image = XCreateImage(d_, visual_.visual, 32, ZPixmap, 0, nullptr,
                                 static_cast<unsigned>(w), static_cast<unsigned>(h), 32, 0);
    if (!image) return;
    image->data =
        static_cast<char*>(std::calloc(static_cast<std::size_t>(image->bytes_per_line) * h, 1));
    // Samples the nearest source pixel, and only when the target size changed: at scale 0.59375, x
    // = 151 reads column 254. The size was rounded up, so the index is held to the last column and
    // row.
    if (s.raster_width != w || s.raster_height != h) {
      s.raster.resize(static_cast<std::size_t>(w) * h);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const int sx = std::min(p.width - 1, static_cast<int>(x / scale));
          const int sy = std::min(p.height - 1, static_cast<int>(y / scale));
          s.raster[static_cast<std::size_t>(y) * w + x] =
              p.pixels[static_cast<std::size_t>(sy) * p.width + sx];
        }
      s.raster_width = w;
      s.raster_height = h;
    }
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const std::uint32_t v = s.raster[static_cast<std::size_t>(y) * w + x];
        XPutPixel(image, x, y, v);
        // Fully transparent pixels stay outside the window's shape; partly transparent ones are
        // inside it and show with their alpha.
        if ((v >> 24) != 0) XDrawPoint(d_, mask.pixmap, mask.gc, left + x, top + y);
      }
    XPutImage(d_, cursor_, gc_, image, 0, 0, left, top, static_cast<unsigned>(w),
              static_cast<unsigned>(h));
    XDestroyImage(image);
  }

  void draw_bubble() {
    if (lost_ || !bubble_ || bubble_text_.empty()) return;
    XSetForeground(d_, gc_, 0);
    XFillRectangle(d_, bubble_, gc_, 0, 0, kBubbleW, kBubbleH);
    Mask mask = mask_for(bubble_, kBubbleW, kBubbleH);
    // Fills a rounded box from two crossing rectangles and a circle at each corner. The radius
    // shrinks with the inset, 10 at inset 0 and 8 at inset 2, so nested boxes keep an even edge.
    const auto rounded = [&](Drawable target, GC g, unsigned long pixel, int inset) {
      XSetForeground(d_, g, pixel);
      const int r = 10 - inset;
      const int x0 = inset, y0 = inset, x1 = kBubbleW - inset, y1 = kBubbleH - inset;
      XFillRectangle(d_, target, g, x0 + r, y0, static_cast<unsigned>(x1 - x0 - 2 * r),
                     static_cast<unsigned>(y1 - y0));
      XFillRectangle(d_, target, g, x0, y0 + r, static_cast<unsigned>(x1 - x0),
                     static_cast<unsigned>(y1 - y0 - 2 * r));
      for (const auto& [cx, cy] :
           {std::pair{x0, y0}, {x1 - 2 * r, y0}, {x0, y1 - 2 * r}, {x1 - 2 * r, y1 - 2 * r}})
        XFillArc(d_, target, g, cx, cy, static_cast<unsigned>(2 * r), static_cast<unsigned>(2 * r),
                 0, 360 * 64);
    };
    // The light box drawn 2 pixels inside the dark one leaves a 2-pixel rim. The mask uses inset 0
    // to keep that rim.
    rounded(bubble_, gc_, argb({0.08, 0.08, 0.09}), 0);
    rounded(bubble_, gc_, argb({1, 1, 1}), 2);
    rounded(mask.pixmap, mask.gc, 1, 0);
    XSetForeground(d_, gc_, argb({0.16, 0.12, 0.06}));
    // The text field is 206 points wide: a longer label is cut at a character, with "…".
    std::string shown = bubble_text_;
    if (fonts_) {
      const auto width = [&](const std::string& t) {
        return Xutf8TextEscapement(fonts_, t.data(), static_cast<int>(t.size()));
      };
      std::string_view rest = shown;
      while (width(shown) > 206 && !rest.empty()) {
        rest = vok_core::text::prefix_at_boundary(rest, rest.size() - 1);
        shown = std::string(rest) + "\u2026";
      }
      // The left margin of 13 is half of what the 206-wide text field leaves of the 232-wide
      // bubble; 24 is the text's baseline.
      Xutf8DrawString(d_, bubble_, fonts_, gc_, 13, 24, shown.data(),
                      static_cast<int>(shown.size()));
    } else {
      // Without a font set the GC's own font is used and nothing is measured, so the label is held
      // to its first 34 bytes.
      XDrawString(d_, bubble_, gc_, 13, 24, shown.data(),
                  static_cast<int>(std::min<std::size_t>(shown.size(), 34)));
    }
    apply_mask(bubble_, mask);
    XFlush(d_);
  }

  // Plays the click effect centred on `at` and blocks until it ends: 19 frames with a 16 ms wait
  // (300 / 18 in whole numbers), about 304 ms plus drawing time.
  void play_ripple(Point at) {
    XMoveWindow(d_, ripple_, static_cast<int>(std::lround(at.x)) - kRippleSize / 2,
                static_cast<int>(std::lround(at.y)) - kRippleSize / 2);
    XMapRaised(d_, ripple_);
    raise_cursor_and_bubble();
    constexpr int kFrames = 18;
    for (int i = 0; i <= kFrames && !lost_; ++i) {
      const double t = static_cast<double>(i) / kFrames;
      // Growth is fast at first and slows down: at t = 0.5 it has reached 0.75.
      const double eased = 1 - (1 - t) * (1 - t);
      // Opacity climbs to 1 at t = 0.18 and falls to 0 at t = 1; at t = 0.59 it is 0.41 / 0.82 =
      // 0.5.
      const double opacity = t < 0.18 ? t / 0.18 : (1 - t) / 0.82;
      XSetForeground(d_, gc_, 0);
      XFillRectangle(d_, ripple_, gc_, 0, 0, kRippleSize, kRippleSize);
      Mask mask = mask_for(ripple_, kRippleSize, kRippleSize);
      // Draws the same circle into the window with its alpha and into the mask as 1, so the
      // window's shape grows with the ripple.
      const auto circle = [&](double radius, bool filled, double alpha) {
        const int r = std::max(1, static_cast<int>(std::lround(radius)));
        const int o = kRippleSize / 2 - r;
        for (const auto& [target, g, pixel] :
             {std::tuple{static_cast<Drawable>(ripple_), gc_, argb(accent_, alpha)},
              std::tuple{static_cast<Drawable>(mask.pixmap), mask.gc, 1UL}}) {
          XSetForeground(d_, g, pixel);
          XSetLineAttributes(d_, g, 2, LineSolid, CapRound, JoinRound);
          if (filled)
            XFillArc(d_, target, g, o, o, static_cast<unsigned>(2 * r),
                     static_cast<unsigned>(2 * r), 0, 360 * 64);
          XDrawArc(d_, target, g, o, o, static_cast<unsigned>(2 * r), static_cast<unsigned>(2 * r),
                   0, 360 * 64);
        }
      };
      // A filled disc growing from radius 4 to 21 under a ring growing from 2 to 50. With its
      // 2-pixel line the ring stays within the window's half size of 54.
      circle(19 * (0.22 + 0.9 * eased), true, 0.42 * opacity);
      circle(50 * (0.04 + 0.96 * eased), false, 0.9 * opacity);
      apply_mask(ripple_, mask);
      pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(300 / kFrames));
    }
    XUnmapWindow(d_, ripple_);
  }

  // Frames the target for 0.9 s, replacing an earlier highlight; idle() takes it down. The frame
  // stands 5 points outside the target: x = 100 and width 50 give a window at 95 that is 60 wide.
  // It uses gc_, so ensure_windows must have run.
  void show_highlight(const Rect& target) {
    stop_highlight();
    const int x = static_cast<int>(std::lround(target.x - 5));
    const int y = static_cast<int>(std::lround(target.y - 5));
    const int w = std::max(1, static_cast<int>(std::lround(target.width + 10)));
    const int h = std::max(1, static_cast<int>(std::lround(target.height + 10)));
    highlight_ = make_window(w, h, "Vok Reduzuv agent cursor highlight");
    XMoveWindow(d_, highlight_, x, y);
    Mask mask = mask_for(highlight_, w, h);
    for (const auto& [target_drawable, g, pixel] :
         {std::tuple{static_cast<Drawable>(highlight_), gc_, argb(accent_)},
          std::tuple{static_cast<Drawable>(mask.pixmap), mask.gc, 1UL}}) {
      XSetForeground(d_, g, pixel);
      XSetLineAttributes(d_, g, 3, LineSolid, CapRound, JoinRound);
      // The box is inset by 1 so that the 3-pixel line, centred on it, is not cut at the window's
      // edge.
      rounded_outline(target_drawable, g, 1, 1, w - 2, h - 2, 8);
    }
    apply_mask(highlight_, mask);
    XMapRaised(d_, highlight_);
    raise_cursor_and_bubble();
    highlight_until_ = now() + 900ms;
    XFlush(d_);
  }

  // The outline of the box from (x0, y0) to (x1, y1) with corners of radius `r` (less where the
  // box is smaller), in the GC's line.
  void rounded_outline(Drawable target, GC g, int x0, int y0, int x1, int y1, int r) {
    // A radius above half the shorter side would make opposite corners overlap: a box 10 wide gets
    // at most 5. A box too small for corners gets 0 and is drawn with its sides alone.
    r = std::max(0, std::min({r, (x1 - x0) / 2, (y1 - y0) / 2}));
    std::array<XSegment, 4> sides = {{
        {static_cast<short>(x0 + r), static_cast<short>(y0), static_cast<short>(x1 - r),
         static_cast<short>(y0)},
        {static_cast<short>(x0 + r), static_cast<short>(y1), static_cast<short>(x1 - r),
         static_cast<short>(y1)},
        {static_cast<short>(x0), static_cast<short>(y0 + r), static_cast<short>(x0),
         static_cast<short>(y1 - r)},
        {static_cast<short>(x1), static_cast<short>(y0 + r), static_cast<short>(x1),
         static_cast<short>(y1 - r)},
    }};
    XDrawSegments(d_, target, g, sides.data(), 4);
    if (r == 0) return;
    const auto d = static_cast<unsigned short>(2 * r);
    // X counts arc angles in 1/64 degree, anticlockwise from three o'clock, so the top left corner
    // starts at 90 * 64 and runs another quarter turn.
    std::array<XArc, 4> corners = {{
        {static_cast<short>(x0), static_cast<short>(y0), d, d, 90 * 64, 90 * 64},
        {static_cast<short>(x1 - 2 * r), static_cast<short>(y0), d, d, 0, 90 * 64},
        {static_cast<short>(x0), static_cast<short>(y1 - 2 * r), d, d, 180 * 64, 90 * 64},
        {static_cast<short>(x1 - 2 * r), static_cast<short>(y1 - 2 * r), d, d, 270 * 64, 90 * 64},
    }};
    XDrawArcs(d_, target, g, corners.data(), 4);
  }

  void stop_highlight() {
    if (!highlight_ || lost_) return;
    XDestroyWindow(d_, highlight_);
    highlight_ = 0;
  }

  void drag_cancel() {
    drag_armed_ = drag_started_ = false;
    trail_stop();
  }

  // One step of following a drag: it waits for button 1 to go down, moves the cursor, label and
  // trail while it is held, and finishes on release.
  void drag_poll() {
    if (!drag_armed_) return;
    const Instant at_poll = now();
    if (at_poll >= drag_until_ || (!drag_started_ && at_poll >= drag_arm_until_)) {
      drag_cancel();
      return;
    }
    Window r, c;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    // False means the pointer is on another X screen; the drag stays armed and a later poll or a
    // deadline settles it.
    if (!XQueryPointer(d_, root_, &r, &c, &rx, &ry, &wx, &wy, &mask)) return;
    if (mask & Button1Mask) {
      const Point at{static_cast<double>(rx), static_cast<double>(ry)};
      if (drag_started_ && at == drag_last_) return;
      // The first press sets the starting point. The label moves by the difference from
      // drag_last_, which belongs to this drag only from the second position on.
      if (!drag_started_) {
        drag_started_ = true;
        if (drag_trail_) trail_begin(at);
      } else if (bubble_shown_) {
        // The label travels with the cursor.
        move_bubble(bubble_at_.x + (at.x - drag_last_.x), bubble_at_.y + (at.y - drag_last_.y));
      }
      place_cursor(at.x, at.y);
      // On the first press this repeats the point trail_begin just stored; trail_append drops it
      // because the distance is below 2.
      if (drag_trail_) trail_append(at);
      drag_last_ = at;
    } else if (drag_started_) {
      trail_finish();
      drag_armed_ = drag_started_ = false;
    }
  }

  // The position is remembered unrounded, so the small steps of a drag do not add up rounding
  // errors.
  void move_bubble(double x, double y) {
    bubble_at_ = {x, y};
    XMoveWindow(d_, bubble_, static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
  }

  // The drag trail: a polyline of at most 4096 points in a window over its bounds.
  // The trail lives within the desktop, the union of the displays' frames: with no display
  // there is no trail, and its window covers at most the desktop grown by 10 points.
  void trail_begin(Point at) {
    trail_stop();
    // The desktop is read once per trail and kept, so trail_render does not query the displays for
    // each new point.
    const std::optional<Rect> desktop = desktop_frame();
    if (!desktop) return;
    trail_desktop_ = *desktop;
    trail_.push_back(at);
    trail_render();
  }

  // The smallest rectangle around the displays: 1920x1080 at 0,0 and 1280x1024 at 1920,0 give
  // 3200x1080. Displays without an area are ignored, and with none left there is no desktop.
  std::optional<Rect> desktop_frame() {
    std::optional<Rect> out;
    for (const auto& m : monitors()) {
      const Rect& b = m.bounds;
      if (!(b.width > 0 && b.height > 0)) continue;
      if (!out) {
        out = b;
        continue;
      }
      const double x0 = std::min(out->x, b.x), y0 = std::min(out->y, b.y);
      const double x1 = std::max(out->x + out->width, b.x + b.width);
      const double y1 = std::max(out->y + out->height, b.y + b.height);
      out = Rect{x0, y0, x1 - x0, y1 - y0};
    }
    return out;
  }

  void trail_append(Point at) {
    if (trail_.empty()) return;
    // Steps shorter than 2 points are left out, which keeps the trail short and saves a full
    // redraw.
    if (std::hypot(at.x - trail_.back().x, at.y - trail_.back().y) < 2) return;
    // Once the trail is full its last point is moved instead, so the line still reaches the
    // pointer.
    if (trail_.size() < 4096)
      trail_.push_back(at);
    else
      trail_.back() = at;
    trail_render();
  }

  // Redraws the whole trail, because its window is moved and resized as the path's bounds grow and
  // the points are relative to the window's corner.
  void trail_render() {
    if (lost_ || trail_.empty()) return;
    double x0 = trail_[0].x, y0 = trail_[0].y, x1 = x0, y1 = y0;
    for (const auto& p : trail_) {
      x0 = std::min(x0, p.x), y0 = std::min(y0, p.y);
      x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
    }
    // The path's bounds grown by 10, within the desktop grown by 10; nothing when they miss.
    const Rect& desk = trail_desktop_;
    // On a 1920-wide desktop a path from x = 5 to 300 gives left = max(-5, -10) = -5 and right =
    // 310, a window 315 wide. The 10-point margin leaves room for the 4-pixel line and the end
    // dots.
    const int left = static_cast<int>(std::floor(std::max(x0 - 10, desk.x - 10)));
    const int top = static_cast<int>(std::floor(std::max(y0 - 10, desk.y - 10)));
    const int right = static_cast<int>(std::ceil(std::min(x1 + 10, desk.x + desk.width + 10)));
    const int bottom = static_cast<int>(std::ceil(std::min(y1 + 10, desk.y + desk.height + 10)));
    if (right <= left || bottom <= top) return;
    const int w = right - left;
    const int h = bottom - top;
    if (!trail_window_) trail_window_ = make_window(w, h, "Vok Reduzuv agent cursor trail");
    XMoveResizeWindow(d_, trail_window_, left, top, static_cast<unsigned>(w),
                      static_cast<unsigned>(h));
    XSetForeground(d_, gc_, 0);
    XFillRectangle(d_, trail_window_, gc_, 0, 0, static_cast<unsigned>(w),
                   static_cast<unsigned>(h));
    std::vector<XPoint> pts;
    // X points are 16-bit: a point further off than that is drawn at the limit.
    const auto coordinate = [](long v) {
      return static_cast<short>(std::clamp<long>(v, std::numeric_limits<short>::min(),
                                                 std::numeric_limits<short>::max()));
    };
    for (const auto& p : trail_)
      pts.push_back({coordinate(std::lround(p.x) - left), coordinate(std::lround(p.y) - top)});
    Mask mask = mask_for(trail_window_, w, h);
    for (const auto& [target, g, pixel] :
         {std::tuple{static_cast<Drawable>(trail_window_), gc_, argb(accent_, 0.9)},
          std::tuple{static_cast<Drawable>(mask.pixmap), mask.gc, 1UL}}) {
      XSetForeground(d_, g, pixel);
      XSetLineAttributes(d_, g, 4, LineSolid, CapRound, JoinRound);
      // The dot of diameter 8 marks the start, and it is what shows while the trail has a single
      // point and no line.
      XFillArc(d_, target, g, pts[0].x - 4, pts[0].y - 4, 8, 8, 0, 360 * 64);
      if (trail_closed_)
        XFillArc(d_, target, g, pts.back().x - 4, pts.back().y - 4, 8, 8, 0, 360 * 64);
      if (pts.size() > 1)
        XDrawLines(d_, target, g, pts.data(), static_cast<int>(pts.size()), CoordModeOrigin);
    }
    apply_mask(trail_window_, mask);
    XMapRaised(d_, trail_window_);
    raise_cursor_and_bubble();
  }

  // The trail, closed by a dot at its last point, stays 0.9 s after the drag, then goes.
  void trail_finish() {
    if (trail_.empty()) return;
    trail_closed_ = true;
    trail_render();
    trail_until_ = now() + 900ms;
  }

  // Returns the trail to its empty state and can be called when there is none. The window id is
  // cleared even on a lost connection, where the window itself is not destroyed.
  void trail_stop() {
    trail_.clear();
    trail_desktop_ = Rect{};
    trail_closed_ = false;
    trail_until_.reset();
    if (trail_window_ && !lost_) XDestroyWindow(d_, trail_window_);
    trail_window_ = 0;
  }

  // Owned by this object and closed in the destructor.
  Display* d_;
  XVisualInfo visual_;
  std::unique_ptr<XConnection> geometry_;
  Window root_ = 0;
  Colormap colormap_ = 0;
  Window cursor_ = 0;
  Window bubble_ = 0;
  Window ripple_ = 0;
  Window highlight_ = 0;
  // Exists as long as cursor_ does, and is shared by the drawing of the windows; the drawing code
  // sets the colour before it uses it.
  GC gc_ = nullptr;
  XFontSet fonts_ = nullptr;
  // Handed to watch_lost in the constructor, and checked before requests on d_ and inside the
  // longer loops.
  std::atomic<bool> lost_{false};
  Rgb fill_{1, 1, 1};
  Rgb rim_{0.07, 0.07, 0.09};
  Rgb accent_{0.26, 0.6, 1.0};
  double size_ = 1.0;
  // Empty means no label: show() and draw_bubble() then leave the bubble alone.
  std::string bubble_text_;
  bool bubble_shown_ = false;
  bool pointer_selected_ = false;
  // Bumped by every choice of picture; the scheduled release holds the count it was made at.
  std::uint64_t selections_ = 0;
  std::uint64_t release_for_ = 0;
  std::optional<Instant> release_at_;
  Instant highlight_until_{};
  // Index 0 is the arrow, index 1 the pointing hand.
  std::array<Slot, 2> slots_;
  // Armed from drag_begin until the drag ends; started only once a press has been seen. Started
  // without armed does not occur.
  bool drag_armed_ = false;
  bool drag_started_ = false;
  Instant drag_arm_until_{};
  Instant drag_until_{};
  Point drag_last_;
  bool drag_trail_ = false;
  Point bubble_at_;
  // Empty means there is no trail, and the other trail methods then return without drawing.
  std::vector<Point> trail_;
  Rect trail_desktop_{};  // the desktop the trail began in
  bool trail_closed_ = false;
  Window trail_window_ = 0;
  std::optional<Instant> trail_until_;
};

}  // namespace

// Reads, checks and decodes a picture, with the header checked before libpng is called. `opened`
// may be null; otherwise it receives the identity of the file opened, also when its contents are
// refused.
std::optional<CursorPicture> load_cursor_picture(const std::filesystem::path& path,
                                                 struct stat* opened) {
  struct stat st {};
  auto data = read_picture_file(path, opened ? *opened : st);
  if (!data || !pixels_fit(*data)) return std::nullopt;
  return decode_png(*data);
}

// Written as a negated comparison so that NaN gets 60 along with 0 and negative rates. Others are
// held to 60..120: 59.94 gives 60, 75.03 gives 75 and 144 gives 120.
int overlay_frame_rate(double mode_rate) {
  if (!(mode_rate > 0)) return 60;
  // Held before rounding, so a rate past what an int holds rounds nothing.
  return static_cast<int>(std::lround(std::clamp(mode_rate, 60.0, 120.0)));
}

Result<std::unique_ptr<system::cursor_overlay::OverlayDrawing>> open_overlay_drawing() {
  auto geometry = VOK_TRY(XConnection::open());
  Display* d = XOpenDisplay(nullptr);
  if (!d) return std::unexpected(AdapterError(ErrorCode::perm_denied, "X display is unavailable"));
  XVisualInfo visual{};
  int event = 0, error = 0;
  // The overlay needs a 32-bit TrueColor visual for its alpha channel and the SHAPE extension for
  // its masks and for letting clicks through.
  if (!XMatchVisualInfo(d, DefaultScreen(d), 32, TrueColor, &visual) ||
      !XShapeQueryExtension(d, &event, &error)) {
    // No XOverlay owns the display yet, so it is closed here; after the construction below the
    // destructor does it.
    XCloseDisplay(d);
    return std::unexpected(
        drovik_core::errors::not_supported("agent cursor overlay (32-bit visual, SHAPE)"));
  }
  return std::unique_ptr<system::cursor_overlay::OverlayDrawing>(
      new XOverlay(d, visual, std::move(geometry)));
}

}  // namespace drovik_macos::x11
