// Writer liveness. The kernel's process table is read through /proc on Linux (standing in
// for the process-information query of macOS): a process's start in clock ticks after boot,
// field 22 of /proc/<pid>/stat, plus the boot time. The kernel's boot time ("btime" of
// /proc/stat) is the wall clock less the time since boot, so it moves when the wall clock is
// stepped or slewed; the one used is the one the user's processes agreed on for this boot
// (agreed_boot_time), so that every process gives a writer the same start.
#include "vok_runtime/process/writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "vok_os/dirs.hpp"
#include "vok_os/fs/bounded.hpp"
#include "vok_os/fs/file.hpp"
#include "vok_os/process/alive.hpp"

namespace vok_runtime::process {

namespace {

// Both files are a few hundred bytes; a larger answer is not what we expect.
constexpr std::uint64_t kProcLimit = 64 * 1024;

std::optional<std::string> read_proc(const char* path) {
  auto file = vok_os::fs::File::open(path, O_RDONLY);
  if (!file) return std::nullopt;
  auto text = vok_os::fs::read_bounded(std::move(*file), kProcLimit);
  if (!text) return std::nullopt;
  return std::move(*text);
}

template <class T>
std::optional<T> parse_number(std::string_view s) {
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return value;
}

bool plain_boot_id(std::string_view id) {
  return id.size() == 36 && std::ranges::all_of(id, [](char c) {
           return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The kernel's boot time in seconds since the epoch, as it reads now.
std::optional<std::int64_t> kernel_boot_time() {
  auto text = read_proc("/proc/stat");
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    if (line.starts_with("btime ")) return parse_number<std::int64_t>(line.substr(6));
  }
  return std::nullopt;
}

// This boot's id: 36 characters of hexadecimal digits and "-", else none.
std::optional<std::string> boot_id() {
  auto text = read_proc("/proc/sys/kernel/random/boot_id");
  if (!text) return std::nullopt;
  std::string_view id = *text;
  if (id.ends_with('\n')) id.remove_suffix(1);
  if (!plain_boot_id(id)) return std::nullopt;
  return std::string(id);
}

// The boot time kept in `path`, when it holds one.
std::optional<std::int64_t> kept_boot_time(const std::filesystem::path& path) {
  auto file = vok_os::fs::File::open(path, O_RDONLY | O_NOFOLLOW);
  if (!file) return std::nullopt;
  auto text = vok_os::fs::read_bounded(std::move(*file), 64);
  if (!text) return std::nullopt;
  std::string_view value = *text;
  if (value.ends_with('\n')) value.remove_suffix(1);
  return parse_number<std::int64_t>(value);
}

// The boot time of this process's start times: the one agreed for this boot in the user's
// runtime folder, else the kernel's; read once, it does not change while we run.
std::optional<std::int64_t> boot_time() {
  static const std::optional<std::int64_t> cached = []() -> std::optional<std::int64_t> {
    const auto kernel = kernel_boot_time();
    if (!kernel) return std::nullopt;
    const auto folder = vok_os::dirs::runtime();
    const auto id = boot_id();
    if (!folder || !id) return kernel;
    return agreed_boot_time(*folder, *id, *kernel);
  }();
  return cached;
}

// Clock ticks after boot at which `pid` started (field 22 of its stat line).
std::optional<std::uint64_t> start_ticks(std::uint32_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  auto text = read_proc(path.c_str());
  if (!text) return std::nullopt;
  // The command name (field 2) is in parentheses and may hold blanks and ")": the fields
  // after it follow the last ")".
  std::size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  // Field 3 (state) is the first after the name; field 22 is the 20th.
  for (int field = 3;; ++field) {
    std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    std::size_t end = rest.find_first_of(" \n");
    std::string_view token = rest.substr(0, end);
    if (field == 22) return parse_number<std::uint64_t>(token);
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end);
  }
}

}  // namespace

std::int64_t agreed_boot_time(const std::filesystem::path& folder, std::string_view boot,
                              std::int64_t kernel) {
  if (!plain_boot_id(boot)) return kernel;
  const std::filesystem::path kept = folder / ("vok-boot-" + std::string(boot));
  if (auto agreed = kept_boot_time(kept)) return *agreed;
  // The first to come keeps its reading: written whole under a name of its own, then linked
  // to the kept name, which never replaces one another process linked first.
  const std::filesystem::path own =
      folder / ::fmt::format("vok-boot-{}.{}.tmp", boot, static_cast<long>(::getpid()));
  ::unlink(own.c_str());  // what a process of this id left when it stopped midway
  {
    auto file = vok_os::fs::File::open(own, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!file) return kernel;
    const bool written = file->write_all(::fmt::format("{}\n", kernel)).has_value();
    if (!written || !file->close()) {
      ::unlink(own.c_str());
      return kernel;
    }
  }
  (void)::link(own.c_str(), kept.c_str());
  ::unlink(own.c_str());
  return kept_boot_time(kept).value_or(kernel);
}

std::optional<std::uint64_t> start_time(std::uint32_t pid) {
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (ticks_per_second <= 0) return std::nullopt;
  auto boot = boot_time();
  auto ticks = start_ticks(pid);
  if (!boot || !ticks) return std::nullopt;
  const auto hz = static_cast<std::uint64_t>(ticks_per_second);
  const std::int64_t seconds = *boot + static_cast<std::int64_t>(*ticks / hz);
  if (seconds <= 0) return std::nullopt;
  const std::uint64_t micros = (*ticks % hz) * 1'000'000 / hz;
  return static_cast<std::uint64_t>(seconds) * 1'000'000 + micros;
}

std::optional<std::uint64_t> own_start() {
  static const std::optional<std::uint64_t> cached =
      start_time(static_cast<std::uint32_t>(::getpid()));
  return cached;
}

bool writer_alive(std::uint32_t pid, std::optional<std::uint64_t> start) {
  if (!start) return vok_os::process::alive(static_cast<pid_t>(pid));
  if (pid == static_cast<std::uint32_t>(::getpid())) return own_start() == start;
  if (!vok_os::process::alive(static_cast<pid_t>(pid))) return false;
  auto actual = start_time(pid);
  if (!actual) return true;  // the kernel cannot say: keep the record
  return *actual == *start;
}

}  // namespace vok_runtime::process
