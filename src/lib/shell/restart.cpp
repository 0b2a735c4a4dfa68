// The self-update's restart (restart.hpp).
#include "vok_desktop/shell/restart.hpp"

#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "vok_desktop/error.hpp"

namespace vok_desktop::shell {

namespace {

// The arguments this process was started with: the NUL-ended fields of /proc/self/cmdline.
std::vector<std::string> own_arguments() {
  // Binary mode keeps the bytes as they are. If the file cannot be opened, the text is empty and
  // so is the result.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  // Eight bytes "vok", NUL, "--x", NUL give "vok" at 0 and "--x" at 4, and the loop ends at 8. Two
  // NULs in a row yield an empty argument, which is kept.
  for (std::size_t at = 0; at < all.size();) {
    const auto end = all.find('\0', at);
    args.push_back(all.substr(at, end == std::string::npos ? std::string::npos : end - at));
    // A last field without its NUL is still taken whole.
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return args;
}

}  // namespace

// On success this never returns, since the new program replaces the process; a return means
// failure.
DesktopResult<void> restart_as(const std::filesystem::path& program) {
  std::vector<std::string> args = own_arguments();
  // Without readable arguments the program's path serves as argv[0].
  if (args.empty()) args.push_back(program.string());
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // argv points into the strings of args, so args must not change from here on.
  for (auto& a : args) argv.push_back(a.data());
  // execv needs the closing null pointer, hence the extra place reserved.
  argv.push_back(nullptr);
  // Close-on-exec for every descriptor above standard error: a failed exec leaves them open.
  const bool marked = ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0;
  // Without the marks the new program would inherit the open descriptors, so it is not started.
  if (!marked)
    return std::unexpected(
        DesktopError(fmt::format("{} could not be started again: {}", program.string(),
                                 std::generic_category().message(errno))));
  ::execv(program.c_str(), argv.data());
  // Reached only when execv failed. The descriptors are still open but keep their close-on-exec
  // mark.
  return std::unexpected(
      DesktopError(fmt::format("{} could not be started again: {}", program.string(),
                               std::generic_category().message(errno))));
}

}  // namespace vok_desktop::shell
