// The pinned CAD program and its check (pins.hpp).
#include "vok_cad/pins.hpp"

#include <sys/stat.h>

#include "vok_cad/storage/directory.hpp"
#include "vok_core/hash.hpp"
#include "vok_os/dirs.hpp"
#include "vok_os/fs/contained.hpp"

namespace vok_cad {

namespace {

// Resolves the configured program path, reads the file behind it and compares its SHA-256 with the
// pinned one, so a caller gets the canonical path only when the bytes match. The read is capped by
// the 32 MiB limit here.
constexpr std::uint64_t kProgramLimit = 32ull << 20;

}  // namespace

std::string digest(std::string_view bytes) {
  return vok_core::hash::sha256_hex(bytes);
}

Result<std::filesystem::path> pinned_program(const Pins& pins) {
  constexpr std::string_view kMismatch = "The installed FreeCAD does not match VOK's pinned build";
  auto canonical = vok_os::dirs::canonicalize(pins.program);
  if (!canonical)
    return std::unexpected(Error("CAD setup needs FreeCAD " + pins.version +
                                 " (freecadcmd) from the system packages"));
  // A path that did not resolve was answered with the package to install; a refused open and a
  // wrong digest share the mismatch message.
  auto file = vok_os::fs::open_within(canonical->parent_path(), *canonical);
  if (!file) return std::unexpected(Error(std::string(kMismatch)));
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0) return std::unexpected(Error::last_os_error());
  const std::string bytes = VOK_TRY(
      storage::read_open_file(file->fd(), static_cast<std::uint64_t>(st.st_size), kProgramLimit));
  // Size is tested first, so an oversized read is refused without being hashed.
  if (bytes.size() > kProgramLimit || digest(bytes) != pins.sha256)
    return std::unexpected(Error(std::string(kMismatch)));
  return *canonical;
}

}  // namespace vok_cad
