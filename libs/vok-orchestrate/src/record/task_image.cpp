// Admitting a message's pictures and reading them again for each attempt.
#include "vok_orchestrate/record/task_image.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "vok_core/hash.hpp"
#include "vok_core/json/record.hpp"
#include "vok_files/access.hpp"
#include "vok_files/images.hpp"

namespace vok_orchestrate::record {

namespace json = vok_core::json;

namespace {

// Turns picture paths into records of path, SHA-256 and size, and later turns those records back
// into pictures for a model. admit_images takes the digest and size from the bytes as they are at
// that moment; read_admitted reads the files again and compares both. The records hold no bytes,
// so the files must stay unchanged in the folder between the two calls.
constexpr auto kTaskImage = json::record<TaskImage>(
    "struct TaskImage", json::field("path", &TaskImage::path),
    json::field("sha256", &TaskImage::sha256), json::field("size", &TaskImage::size));

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // SHA-256 over memory cannot fail short of a broken library build.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
  return vok_core::hash::to_hex(digest, size);
}

// Whether `path` (from `inside`, so within the canonical folder) names a regular file, links
// followed.
bool names_regular_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

VOK_JSON_CODEC_FROM(TaskImage, kTaskImage)

vok_core::Expected<std::vector<TaskImage>, ImageError> admit_images(
    const std::filesystem::path& folder, const std::vector<std::string>& paths) {
  auto read = vok_files::images::images(folder, paths);
  if (!read) return std::unexpected(ImageError(ImageError::Kind::refused, read.error().message()));
  std::vector<TaskImage> out;
  out.reserve(read->size());
  for (const auto& image : *read)
    out.push_back(TaskImage{image.path, sha256_hex(image.bytes), image.size});
  return out;
}

// All or nothing: the first picture that fails ends the call, and those already read are dropped.
// The result keeps the order of `images`.
vok_core::Expected<std::vector<vok_model::Picture>, ImageError> read_admitted(
    const std::filesystem::path& folder, const std::vector<TaskImage>& images,
    std::string_view place) {
  std::vector<vok_model::Picture> out;
  out.reserve(images.size());
  for (const TaskImage& image : images) {
    // Tested before the read, so a path that is missing, a directory or outside the folder gives
    // `outside`, and `changed` is left for what fails later.
    const auto resolved = vok_files::inside(folder, image.path);
    if (!resolved || !names_regular_file(*resolved))
      return std::unexpected(
          ImageError(ImageError::Kind::outside,
                     fmt::format("The picture {} is not in {}.", image.path, place)));
    auto read = vok_files::images::images(folder, {image.path});
    // The count is tested before [0] is touched. Size goes before the digest, so a picture
    // admitted at 100 bytes and now 101 is refused without hashing.
    if (!read || read->size() != 1 || (*read)[0].size != image.size ||
        sha256_hex((*read)[0].bytes) != image.sha256)
      return std::unexpected(ImageError(
          ImageError::Kind::changed,
          fmt::format("The picture {} changed or was removed after it was sent.", image.path)));
    // The bytes are moved out only here, after the digest was taken from them.
    out.push_back(vok_model::Picture::from_bytes(std::move((*read)[0].media_type),
                                                 std::move((*read)[0].bytes)));
  }
  return out;
}

}  // namespace vok_orchestrate::record
