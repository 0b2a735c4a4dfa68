// Chromium Embedded Framework and Electron applications, by the files beside their program.
#include "drovik_macos/system/renderer_kind.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "drovik_macos/process/process_identity.hpp"
#include "vok_core/text/utf8.hpp"

namespace drovik_macos::renderer_kind {

namespace {

// Whether the folder lists an entry named exactly one of the markers; false when it cannot be
// listed.
template <std::size_t N>
bool holds_one_of(const std::filesystem::path& folder, const std::string_view (&markers)[N]) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return false;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    const std::string name = vok_core::text::lossy_utf8(it->path().filename().native());
    for (const std::string_view marker : markers)
      if (name == marker) return true;
  }
  return false;
}

}  // namespace

bool detect_chromium(pid_t pid) {
  const auto executable = process::executable_path(pid);
  if (!executable) return false;
  const std::filesystem::path folder = std::filesystem::path(*executable).parent_path();
  if (folder.empty()) return false;
  static constexpr std::string_view kFramework[] = {"libcef.so"};
  static constexpr std::string_view kElectron[] = {"app.asar", "default_app.asar"};
  return holds_one_of(folder, kFramework) || holds_one_of(folder / "resources", kElectron);
}

}  // namespace drovik_macos::renderer_kind
