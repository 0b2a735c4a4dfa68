// The window picture's checks and its scaling (picture.hpp), over libpng's simplified API.
#include "picture.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "drovik_core/system/records.hpp"

namespace vok_computer::desktop {

namespace {

// Turns a PNG held in memory into another PNG that fits a square. The cheap checks come first, the
// byte count and then the dimensions in the header, so a refused input never reaches the decoder
// or the pixel buffer. Accepted pixels then pass through two packed RGBA buffers, the decoded one
// and the scaled one, before being encoded. Nothing is kept between calls.
constexpr std::size_t kInputLimit = 67'108'864;

// Each output pixel the average of the source pixels its area covers (partly covered ones by
// their share), four 8-bit channels.
std::vector<unsigned char> area_scale(const std::vector<unsigned char>& from, std::uint32_t w,
                                      std::uint32_t h, std::uint32_t to_w, std::uint32_t to_h) {
  std::vector<unsigned char> out(std::size_t{to_w} * to_h * 4);
  // Source pixels per output pixel, above 1 when shrinking and below 1 when enlarging. Scaling 3
  // columns to 2 gives 1.5: output column 0 takes source column 0 whole and half of column 1, and
  // output column 1 takes the other half and column 2.
  const double sx = static_cast<double>(w) / to_w;
  const double sy = static_cast<double>(h) / to_h;
  for (std::uint32_t y = 0; y < to_h; ++y) {
    const double y0 = y * sy, y1 = std::min<double>(h, (y + 1) * sy);
    for (std::uint32_t x = 0; x < to_w; ++x) {
      const double x0 = x * sx, x1 = std::min<double>(w, (x + 1) * sx);
      double sum[4] = {0, 0, 0, 0};
      double area = 0;
      // Truncating y0 starts at the row that contains it, and the test against h keeps the index
      // inside the source buffer.
      for (auto yy = static_cast<std::uint32_t>(y0); yy < h && yy < y1; ++yy) {
        const double cover_y = std::min<double>(yy + 1, y1) - std::max<double>(yy, y0);
        for (auto xx = static_cast<std::uint32_t>(x0); xx < w && xx < x1; ++xx) {
          const double cover = cover_y * (std::min<double>(xx + 1, x1) - std::max<double>(xx, x0));
          const unsigned char* p = &from[(std::size_t{yy} * w + xx) * 4];
          for (int c = 0; c < 4; ++c) sum[c] += p[c] * cover;
          area += cover;
        }
      }
      unsigned char* q = &out[(std::size_t{y} * to_w + x) * 4];
      for (int c = 0; c < 4; ++c)
        q[c] = static_cast<unsigned char>(std::clamp(std::lround(sum[c] / area), 0L, 255L));
    }
  }
  return out;
}

}  // namespace

Picture fitted_size(std::uint32_t width, std::uint32_t height, std::uint32_t limit) {
  // The smaller ratio makes both sides fit: 2000 by 1000 within 500 gives 0.25, so 500 by 250.
  const double ratio =
      std::min(static_cast<double>(limit) / width, static_cast<double>(limit) / height);
  const auto side = [&](std::uint32_t n) {
    // A 4000 by 1 picture within 1000 would round its height to 0; the floor of 1 keeps area_scale
    // from dividing by zero.
    return static_cast<std::uint32_t>(std::max(1.0, std::round(n * ratio)));
  };
  return Picture{{}, side(width), side(height)};
}

Text<Picture> fit_picture(std::string_view png, std::uint32_t limit) {
  if (png.size() > kInputLimit)
    return std::unexpected(std::string("Native picture exceeds input limit"));
  const auto size = drovik_core::parse_png_dimensions(png);
  if (!size)
    return std::unexpected(std::string("Native picture has invalid or excessive PNG geometry"));
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
    return std::unexpected(std::string("Native picture decode failed: ") + image.message);
  // Set after the header read, which fills in the file's own format, and before PNG_IMAGE_SIZE,
  // which depends on it.
  image.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return std::unexpected("Native picture decode failed: " + why);
  }
  Picture out = fitted_size(image.width, image.height, limit);
  std::vector<unsigned char> scaled =
      area_scale(pixels, image.width, image.height, out.width, out.height);
  png_image encoded{};
  encoded.version = PNG_IMAGE_VERSION;
  encoded.width = out.width;
  encoded.height = out.height;
  encoded.format = PNG_FORMAT_RGBA;
  png_alloc_size_t bytes = 0;
  // With no output buffer this call only reports the size needed.
  if (!png_image_write_to_memory(&encoded, nullptr, &bytes, 0, scaled.data(), 0, nullptr))
    return std::unexpected(std::string("Native picture encode failed: ") + encoded.message);
  out.png.resize(bytes);
  if (!png_image_write_to_memory(&encoded, out.png.data(), &bytes, 0, scaled.data(), 0, nullptr))
    return std::unexpected(std::string("Native picture encode failed: ") + encoded.message);
  out.png.resize(bytes);
  return out;
}

}  // namespace vok_computer::desktop
