#include "vok_files/images.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "vok_os/fs/contained.hpp"

namespace vok_files::images {

std::string media_type_of(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (b.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "image/gif";
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  return "";
}

namespace {

// Reads at most `most` bytes from the start of the file.
vok_core::Expected<std::string, Error> read_at_most(const vok_os::fs::File& file,
                                                    std::uint64_t most) {
  std::string out;
  char buffer[64 * 1024];
  while (out.size() < most) {
    const auto want = std::min<std::uint64_t>(sizeof buffer, most - out.size());
    const ssize_t n = ::read(file.fd(), buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error(vok_os::IoError::last_os_error()));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

vok_core::Expected<std::vector<AttachedImage>, Error> images(
    const std::filesystem::path& folder, const std::vector<std::string>& paths) {
  if (paths.size() > kMostImages)
    return std::unexpected(
        Error::input(fmt::format("at most {} images go with one message", kMostImages)));
  std::vector<AttachedImage> out;
  std::uint64_t total = 0;
  for (const auto& path : paths) {
    const std::filesystem::path target =
        std::filesystem::path(path).is_absolute() ? std::filesystem::path(path) : folder / path;
    auto file = vok_os::fs::open_within(folder, target);
    if (!file) {
      switch (file.error().kind()) {
        case vok_os::IoErrorKind::not_found:
          return std::unexpected(Error::input(fmt::format("there is no file {}", path)));
        case vok_os::IoErrorKind::invalid_input: {
          std::error_code ec;
          if (std::filesystem::is_directory(std::filesystem::symlink_status(target, ec)))
            return std::unexpected(Error::input(fmt::format("`{}` is a folder", path)));
          return std::unexpected(Error::input(fmt::format("`{}` is not a file", path)));
        }
        default:
          return std::unexpected(Error(file.error()));
      }
    }
    auto bytes = read_at_most(*file, kMostImageBytes + 1);
    if (!bytes) return std::unexpected(bytes.error());
    if (bytes->size() > kMostImageBytes)
      return std::unexpected(
          Error::input(fmt::format("{} is larger than 3.5 MB; make it smaller", path)));
    total += bytes->size();
    if (total > kMostTotalBytes)
      return std::unexpected(Error::input("the images are larger than 20 MB together; send fewer"));
    std::string media = media_type_of(*bytes);
    if (media.empty())
      return std::unexpected(
          Error::input(fmt::format("{} is not a PNG, JPEG, GIF or WebP image", path)));
    const auto size = bytes->size();
    out.push_back(AttachedImage{path, std::move(media), std::move(*bytes), size});
  }
  return out;
}

}  // namespace vok_files::images
