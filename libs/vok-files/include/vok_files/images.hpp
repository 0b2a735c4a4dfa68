// The images attached to a chat message: checked and read inside the project's folder before
// the turn starts, so that a bad image is refused while the person still waits for the send.
//
// Limits: at most 8 images; each at most 3,500,000 bytes (at most one byte more is ever
// read); at most 20,000,000 bytes together; PNG, JPEG, GIF or WebP by their extension (checked
// before the file is opened) and by what the image format reads in their first bytes (an SVG
// is shown by the viewer but is no picture for a model). Paths resolve below the folder by
// the one rule of file access (`inside`) and are opened through contained descriptors.
// Errors: the Path errors of `inside`, "there is no file {}", "`{}` is a folder", "`{}` is
// not a file" (Path); the limits and "{} is not a PNG, JPEG, GIF or WebP image" (Input); the
// image format's own; the system's (Io). Nothing is returned when any image fails.
// Blocking: callers run it on a blocking thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "vok_files/error.hpp"

namespace vok_files::images {

inline constexpr std::size_t kMostImages = 8;
inline constexpr std::uint64_t kMostImageBytes = 3'500'000;
inline constexpr std::uint64_t kMostTotalBytes = 20'000'000;

struct AttachedImage {
  std::string path;  // as given
  std::string media_type;
  std::string bytes;   // the whole file, unchanged
  std::string sha256;  // of the bytes, 64 lower-case hex digits
  std::uint64_t size = 0;
};

// One image per path, in order; the first refusal otherwise (its text is for the person).
vok_core::Expected<std::vector<AttachedImage>, Error> images(const std::filesystem::path& folder,
                                                             const std::vector<std::string>& paths);

// "image/png", "image/jpeg", "image/gif" or "image/webp" by the first bytes (the image
// format's reading); "" otherwise.
std::string media_type_of(std::string_view bytes);

}  // namespace vok_files::images
