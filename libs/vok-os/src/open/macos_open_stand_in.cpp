// Stand-in for the macOS `/usr/bin/open` command: on Linux desktops xdg-open asks the
// session's default application to open a file, folder or address.
#include "vok_os/open/open.hpp"

#include <fmt/format.h>

#include "vok_os/process/command.hpp"

namespace vok_os::open {

namespace {
constexpr const char* kOpener = "/usr/bin/xdg-open";
}

IoResult<void> detail::run_opener(const std::filesystem::path& opener, std::string_view target) {
  auto child = VOK_TRY(process::std_command(opener)
                           .env_public()
                           .arg(std::string(target))
                           .streams({.input = process::Stdio::null,
                                     .output = process::Stdio::null,
                                     .error = process::Stdio::null})
                           .spawn());
  // No Tree here: xdg-open may leave the application it started in its process group, and
  // that application must outlive the opener. The wait below always reaps the opener.
  const process::ExitStatus status = VOK_TRY(child.wait(sync::CancelToken::never()));
  if (status.success()) return {};
  return std::unexpected(IoError(
      IoErrorKind::other, fmt::format("{} exited with {}", opener.string(), status.to_string())));
}

IoResult<void> sys::open(std::string_view target) {
  return detail::run_opener(kOpener, target);
}

}  // namespace vok_os::open
