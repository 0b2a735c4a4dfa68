#include "drovik_macos/process/process_identity.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "util/decimal.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/utf8.hpp"

namespace drovik_macos::process {
namespace {

using drovik_core::ErrorCode;
namespace json = vok_core::json;

AdapterError malformed_token() {
  return AdapterError(ErrorCode::invalid_args, "Malformed Linux process instance token");
}

bool valid_boot_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// An unsigned decimal that fits 64 bits: digits, one optional leading '+'.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  return util::parse_digits<std::uint64_t>(s);
}

// The whole content of a small /proc file, or the errno of the failure.
struct ProcRead {
  std::string text;
  int error = 0;
};
ProcRead read_proc(const std::string& path) {
  ProcRead r;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.error = errno;
    return r;
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.error = errno;
      break;
    }
    if (n == 0) break;
    r.text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return r;
}

struct StatFields {
  char state = 0;
  std::uint64_t start_ticks = 0;
};
// Fields after the command name (which may hold blanks and parentheses: the last ')' ends
// it): field 3 is the state, field 22 the start time.
std::optional<StatFields> parse_stat(std::string_view line) {
  const auto close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  StatFields f;
  int field = 2;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < rest.size() && rest[i] != ' ' && rest[i] != '\n') ++i;
    if (start == i) break;
    ++field;
    const std::string_view word = rest.substr(start, i - start);
    if (field == 3) {
      if (word.size() != 1) return std::nullopt;
      f.state = word[0];
    } else if (field == 22) {
      const auto v = parse_u64(word);
      if (!v) return std::nullopt;
      f.start_ticks = *v;
      return f;
    }
    if (i < rest.size() && rest[i] == '\n') break;
  }
  return std::nullopt;
}

}  // namespace

Result<drovik_core::ProcessId> from_pid_t(pid_t pid) {
  if (pid < 0) {
    return std::unexpected(
        AdapterError(ErrorCode::app_unresponsive,
                     "Linux returned invalid process id " + std::to_string(pid))
            .with_details(json::Value{{"pid", pid}, {"complete", false}, {"retryable", false}}));
  }
  return static_cast<drovik_core::ProcessId>(pid);
}

Result<pid_t> to_pid_t(drovik_core::ProcessId pid) {
  if (pid > static_cast<drovik_core::ProcessId>(INT_MAX)) {
    return std::unexpected(
        AdapterError(ErrorCode::invalid_args,
                     "Process id " + std::to_string(pid) + " exceeds the Linux pid_t range")
            .with_details(json::Value{
                {"pid", pid}, {"max_pid", INT_MAX}, {"complete", false}, {"retryable", false}}));
  }
  return static_cast<pid_t>(pid);
}

Result<std::string> boot_id() {
  static std::once_flag once;
  static std::optional<std::string> id;
  static int error = 0;
  std::call_once(once, [] {
    auto r = read_proc("/proc/sys/kernel/random/boot_id");
    if (r.error != 0) {
      error = r.error;
      return;
    }
    while (!r.text.empty() && (r.text.back() == '\n' || r.text.back() == ' ')) r.text.pop_back();
    if (valid_boot_id(r.text)) id = r.text;
  });
  if (!id) {
    return std::unexpected(
        AdapterError(ErrorCode::internal, "Linux boot id is unavailable")
            .with_platform_detail(error != 0 ? std::string(std::strerror(error))
                                             : "malformed /proc/sys/kernel/random/boot_id"));
  }
  return *id;
}

AdapterError permission_error(pid_t pid, int os_error) {
  return AdapterError(ErrorCode::perm_denied,
                      "Permission denied reading process identity for pid " + std::to_string(pid))
      .with_details(json::Value{{"kind", "process_identity_permission"},
                                {"source", "procfs"},
                                {"operation", "stat"},
                                {"pid", pid},
                                {"complete", false},
                                {"retryable", false}})
      .with_platform_detail(std::string(std::strerror(os_error)) + " (os error " +
                            std::to_string(os_error) + ")");
}

Result<std::optional<LiveIdentity>> capture_failure(pid_t pid, int read_error) {
  if (read_error == ENOENT || read_error == ESRCH) return std::optional<LiveIdentity>();
  if (read_error == EACCES || read_error == EPERM)
    return std::unexpected(permission_error(pid, read_error));
  // Any other failure says nothing of the process: whether it is there is asked of the kernel.
  if (::kill(pid, 0) == 0) {
    return std::unexpected(AdapterError(ErrorCode::app_unresponsive,
                                        "Linux could not read the live process identity for pid " +
                                            std::to_string(pid))
                               .with_platform_detail(std::strerror(read_error)));
  }
  const int probe = errno;
  if (probe == ESRCH) return std::optional<LiveIdentity>();
  if (probe == EPERM) return std::unexpected(permission_error(pid, probe));
  return std::unexpected(
      AdapterError(ErrorCode::app_unresponsive,
                   "Could not determine whether pid " + std::to_string(pid) + " is still live")
          .with_platform_detail(std::strerror(probe)));
}

Result<std::optional<LiveIdentity>> capture(pid_t pid) {
  if (pid < 1) {
    return std::unexpected(
        AdapterError(ErrorCode::invalid_args, "Process identity requires a positive PID"));
  }
  auto boot = boot_id();
  if (!boot) return std::unexpected(boot.error());
  const auto r = read_proc("/proc/" + std::to_string(pid) + "/stat");
  if (r.error != 0) return capture_failure(pid, r.error);
  const auto fields = parse_stat(r.text);
  if (!fields) {
    return std::unexpected(AdapterError(
        ErrorCode::app_unresponsive,
        "Linux returned an unreadable process identity for pid " + std::to_string(pid)));
  }
  return std::optional<LiveIdentity>(LiveIdentity{pid, *boot, fields->start_ticks});
}

std::string token(const LiveIdentity& identity) {
  std::string t(kTokenTag);
  t += ':';
  t += identity.boot_id;
  t += ':';
  t += std::to_string(identity.start_ticks);
  return t;
}

Result<LiveIdentity> parse_token(pid_t pid, std::string_view text) {
  const auto first = text.find(':');
  if (first == std::string_view::npos || text.substr(0, first) != kTokenTag)
    return std::unexpected(malformed_token());
  const auto second = text.find(':', first + 1);
  if (second == std::string_view::npos) return std::unexpected(malformed_token());
  const std::string_view boot = text.substr(first + 1, second - first - 1);
  const std::string_view ticks = text.substr(second + 1);
  if (!valid_boot_id(boot) || ticks.find(':') != std::string_view::npos)
    return std::unexpected(malformed_token());
  const auto value = parse_u64(ticks);
  if (!value) return std::unexpected(malformed_token());
  return LiveIdentity{pid, std::string(boot), *value};
}

Result<std::optional<std::string>> token_for_pid(pid_t pid) {
  auto live = capture(pid);
  if (!live) return std::unexpected(live.error());
  if (!*live) return std::optional<std::string>();
  return std::optional<std::string>(token(**live));
}

Result<bool> matches_instance(pid_t pid, std::string_view text) {
  auto parsed = parse_token(pid, text);
  if (!parsed) return std::unexpected(parsed.error());
  auto live = capture(pid);
  if (!live) return std::unexpected(live.error());
  return live->has_value() && **live == *parsed;
}

Result<LiveIdentity> require_core(const drovik_core::ProcessIdentity& target) {
  auto pid = to_pid_t(target.pid);
  if (!pid) return std::unexpected(pid.error());
  auto parsed = parse_token(*pid, target.instance);
  if (!parsed) return std::unexpected(parsed.error());
  auto live = capture(*pid);
  if (!live) return std::unexpected(live.error());
  if (!*live || **live != *parsed) {
    return std::unexpected(
        AdapterError(ErrorCode::app_unresponsive, "Target process instance is no longer running")
            .with_details(json::Value{
                {"pid", target.pid}, {"process_instance", target.instance}, {"complete", false}}));
  }
  return **live;
}

Result<drovik_core::ProcessIdentity> core_identity(const LiveIdentity& identity) {
  auto pid = from_pid_t(identity.pid);
  if (!pid) return std::unexpected(pid.error());
  return drovik_core::ProcessIdentity{*pid, token(identity)};
}

std::optional<std::string> executable_path(pid_t pid) {
  char buf[PATH_MAX];
  const ssize_t n =
      ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  std::string path(buf, static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() &&
      path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    path.resize(path.size() - kDeleted.size());
  return path;
}

std::optional<std::string> executable_name(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  if (const auto path = executable_path(pid)) {
    const auto slash = path->rfind('/');
    // A file name is any bytes but '/' and NUL, chosen by whoever installed the program:
    // only valid text without control characters names an application.
    std::string name =
        clean_name(slash == std::string::npos ? std::string_view(*path)
                                              : std::string_view(*path).substr(slash + 1));
    if (!name.empty()) return name;
  }
  auto comm = read_proc(base + "/comm");
  if (comm.error != 0) return std::nullopt;
  while (!comm.text.empty() && comm.text.back() == '\n') comm.text.pop_back();
  if (comm.text.empty()) return std::nullopt;
  return clean_name(comm.text);
}

Result<std::optional<ProcessHandle>> ProcessHandle::open(const LiveIdentity& identity) {
  const long fd = ::syscall(SYS_pidfd_open, identity.pid, 0);
  if (fd < 0) {
    if (errno == ESRCH) return std::optional<ProcessHandle>();
    return std::unexpected(AdapterError(ErrorCode::app_unresponsive,
                                        "Could not determine whether pid " +
                                            std::to_string(identity.pid) + " is still live")
                               .with_platform_detail(std::strerror(errno)));
  }
  ProcessHandle handle(static_cast<int>(fd), identity);
  // The pidfd names whatever process held the pid when it was opened: only an identity read
  // after the open proves it is the instance asked for.
  auto live = capture(identity.pid);
  if (!live) return std::unexpected(live.error());
  if (!*live || **live != identity) return std::optional<ProcessHandle>();
  return std::optional<ProcessHandle>(std::move(handle));
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), identity_(std::move(other.identity_)) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    identity_ = std::move(other.identity_);
  }
  return *this;
}

ProcessHandle::~ProcessHandle() {
  if (fd_ >= 0) ::close(fd_);
}

bool ProcessHandle::exited() const {
  pollfd p{fd_, POLLIN, 0};
  const int n = ::poll(&p, 1, 0);
  return n > 0 && (p.revents & (POLLIN | POLLHUP)) != 0;
}

Result<void> ProcessHandle::signal(int signo) const {
  if (::syscall(SYS_pidfd_send_signal, fd_, signo, nullptr, 0) == 0) return {};
  if (errno == ESRCH) return {};  // already ended
  return std::unexpected(
      AdapterError(ErrorCode::action_failed, "The process could not be signalled")
          .with_platform_detail(std::strerror(errno))
          .with_delivery(drovik_core::DeliveryDisposition::not_delivered));
}

std::string clean_name(std::string_view text) {
  const std::string valid = vok_core::text::lossy_utf8(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) continue;
    // U+0080 to U+009F: 0xC2 0x80 to 0xC2 0x9F.
    if (c == 0xc2 && i + 1 < valid.size()) {
      const auto next = static_cast<unsigned char>(valid[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace drovik_macos::process
