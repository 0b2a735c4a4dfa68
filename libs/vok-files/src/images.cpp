// The images attached to a chat message or a task: resolved inside the project folder,
// checked by extension, read at most one byte past the limit, recognised by the image format
// and digested.
#include "vok_files/images.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "vok_core/hash.hpp"
#include "vok_files/access.hpp"
#include "vok_files/format/image.hpp"
#include "vok_os/dirs.hpp"
#include "vok_os/fs/contained.hpp"

namespace vok_files::images {

namespace {

// The only list of the types that may be attached; both `media_type_of` and `images` ask it, so
// the two agree.
bool accepted(std::string_view media_type) {
  return media_type == "image/png" || media_type == "image/jpeg" || media_type == "image/gif" ||
         media_type == "image/webp";
}

Error not_an_image(std::string_view path) {
  return Error::input(fmt::format("{} is not a PNG, JPEG, GIF or WebP image", path));
}

// Reads at most `most` bytes from the start of the file.
vok_core::Expected<std::string, Error> read_at_most(const vok_os::fs::File& file,
                                                    std::uint64_t most) {
  std::string out;
  char buffer[64 * 1024];
  // One `read` may return fewer bytes than asked for, so the loop goes on until `most` is reached
  // or the file ends. `want` never exceeds what is left, which keeps the result from growing past
  // `most`.
  while (out.size() < most) {
    const auto want = std::min<std::uint64_t>(sizeof buffer, most - out.size());
    const ssize_t n = ::read(file.fd(), buffer, want);
    if (n < 0) {
      // A signal interrupted the call before anything was read; the same read is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(Error(vok_os::IoError::last_os_error()));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // A failed digest gives an empty string, which cannot be mistaken for a result: a SHA-256 digest
  // is 32 bytes, written as 64 hex digits.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
  return vok_core::hash::to_hex(digest, size);
}

}  // namespace

// Judges by the bytes alone, with no file name. An empty string stands both for bytes that are not
// recognised and for an image type that is not accepted.
std::string media_type_of(std::string_view bytes) {
  const auto image = format::image::sniff(bytes);
  return image && accepted(image->media_type) ? image->media_type : std::string();
}

// The result keeps the order of `paths`, and the first path that fails ends the call with its
// error, so there is never a partial list. A path given twice is read twice and counts twice
// towards the total.
vok_core::Expected<std::vector<AttachedImage>, Error> images(
    const std::filesystem::path& folder, const std::vector<std::string>& paths) {
  if (paths.size() > kMostImages)
    return std::unexpected(
        Error::input(fmt::format("at most {} images go with one message", kMostImages)));
  std::vector<AttachedImage> out;
  // Returns before the folder is resolved, so a message without images does not depend on the
  // folder being there.
  if (paths.empty()) return out;
  const auto root = VOK_TRY(vok_os::dirs::canonicalize(folder));
  std::uint64_t total = 0;
  for (const auto& path : paths) {
    const std::filesystem::path target = VOK_TRY(inside(root, path));
    const ViewOnly* shown = view_only(path);
    const Format* format = format_for(path);
    // An entry from `view_only` goes before the format's own kind, and a path known to neither
    // counts as text. Deciding by name first means that a file which is no image by its name is
    // refused without being opened.
    const model::Kind kind = shown ? shown->kind : format ? format->kind() : model::Kind::Text;
    if (kind != model::Kind::Image) return std::unexpected(not_an_image(path));
    auto file = vok_os::fs::open_within(root, target);
    if (!file) {
      switch (file.error().kind()) {
        case vok_os::IoErrorKind::not_found:
          return std::unexpected(Error::path(fmt::format("there is no file {}", path)));
        case vok_os::IoErrorKind::invalid_input: {
          std::error_code ec;
          // Looks again only to word the error. `symlink_status` does not follow a final link, so
          // a link to a folder is reported as not a file.
          if (std::filesystem::is_directory(std::filesystem::symlink_status(target, ec)))
            return std::unexpected(Error::path(fmt::format("`{}` is a folder", path)));
          return std::unexpected(Error::path(fmt::format("`{}` is not a file", path)));
        }
        default:
          return std::unexpected(Error(file.error()));
      }
    }
    // The extra byte tells a file of exactly the limit, which passes, from a larger one, without
    // reading the rest of the larger one.
    auto bytes = VOK_TRY(read_at_most(*file, kMostImageBytes + 1));
    if (bytes.size() > kMostImageBytes)
      return std::unexpected(
          Error::input(fmt::format("{} is larger than 3.5 MB; make it smaller", path)));
    total += bytes.size();
    // Checked as each image is added, so reading stops at the image that goes over the total and
    // the later ones are not opened.
    if (total > kMostTotalBytes)
      return std::unexpected(Error::input("the images are larger than 20 MB together; send fewer"));
    const auto content = VOK_TRY(format->read(bytes));
    const auto* image = std::get_if<model::Image>(&content);
    // The name has only promised an image; here the content has to bear it out, with one of the
    // accepted types.
    if (!image || !accepted(image->media_type)) return std::unexpected(not_an_image(path));
    // The size and the digest are taken before `bytes` is moved. The braces below are evaluated
    // from left to right, so calling `bytes.size()` in the last place would read a string already
    // moved from.
    const auto size = bytes.size();
    std::string digest = sha256_hex(bytes);
    out.push_back(
        AttachedImage{path, image->media_type, std::move(bytes), std::move(digest), size});
  }
  return out;
}

}  // namespace vok_files::images
