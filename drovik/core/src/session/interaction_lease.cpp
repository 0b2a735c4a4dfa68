// The interaction lease: process guard, lease folder, lease file and adoption.
#include "drovik_core/session/interaction_lease.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "drovik_core/storage/private_file.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/saturating.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_os/dirs.hpp"

namespace drovik_core {

namespace {

std::atomic<bool> g_process_lease_held{false};

AdapterError guard_timeout(const Deadline& deadline, std::uint64_t contention) {
  AdapterError e = deadline.timeout_error();
  e = std::move(e).with_details(
      json::Value{{"kind", "interaction_process_lock_timeout"}, {"contention_count", contention}});
  return e;
}

AdapterError not_private() {
  return AdapterError(ErrorCode::internal,
                      "Interaction runtime directory is not a private user-owned directory")
      .with_retry(RetryDisposition::unsafe);
}

// A decimal signed 32-bit integer: an optional sign, then digits only.
std::optional<std::int32_t> parse_i32(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > (std::int64_t{1} << 31)) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

}  // namespace

bool process_lease_held() {
  return g_process_lease_held.load(std::memory_order_acquire);
}

Result<ProcessLeaseGuard> ProcessLeaseGuard::acquire(const Deadline& deadline) {
  std::uint64_t contention = 0;
  for (;;) {
    bool expected = false;
    if (g_process_lease_held.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
      break;
    contention = vok_core::saturating_add(contention, 1);
    if (deadline.is_expired()) return std::unexpected(guard_timeout(deadline, contention));
    clock::sleep_for(std::min<clock::Duration>(deadline.remaining(), std::chrono::milliseconds(1)));
  }
  if (deadline.is_expired()) {
    g_process_lease_held.store(false, std::memory_order_release);
    return std::unexpected(guard_timeout(deadline, contention));
  }
  return ProcessLeaseGuard(contention);
}

ProcessLeaseGuard::ProcessLeaseGuard(ProcessLeaseGuard&& other) noexcept
    : contention_(other.contention_), held_(std::exchange(other.held_, false)) {}

ProcessLeaseGuard::~ProcessLeaseGuard() {
  if (held_) g_process_lease_held.store(false, std::memory_order_release);
}

InteractionLease::InteractionLease(const Deadline& deadline, storage::FileLock lock,
                                   ProcessLeaseGuard guard)
    : deadline_(deadline),
      contention_(vok_core::saturating_add(lock.contention(), guard.contention())) {
  lock_ = std::make_shared<storage::FileLock>(std::move(lock));
  guard_ = std::make_shared<ProcessLeaseGuard>(std::move(guard));
}

int InteractionLease::descriptor() const {
  return lock_->fd();
}

std::filesystem::path LeaseLocation::folder() const {
  return runtime_base / ("drovik-" + std::to_string(::geteuid()));
}

LeaseLocation LeaseLocation::for_user(std::optional<std::string_view> runtime_dir,
                                      std::filesystem::path fallback) {
  if (auto runtime = vok_os::dirs::private_runtime_dir(runtime_dir)) return LeaseLocation{*runtime};
  return LeaseLocation{std::move(fallback)};
}

Result<void> validate_unix_runtime_directory(const std::filesystem::path& folder, uid_t euid) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0)
    return std::unexpected(storage::io_error(vok_os::IoError::last_os_error()));
  if (st.st_uid != euid || !S_ISDIR(st.st_mode)) return std::unexpected(not_private());
  if ((st.st_mode & 077) && ::chmod(folder.c_str(), 0700) != 0)
    return std::unexpected(storage::io_error(vok_os::IoError::last_os_error()));
  return {};
}

Result<InteractionLease> acquire_unix_interaction_lease(const Deadline& deadline,
                                                        const LeaseLocation& where) {
  ProcessLeaseGuard guard = VOK_TRY(ProcessLeaseGuard::acquire(deadline));
  const std::filesystem::path folder = where.folder();
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0) {
    VOK_TRY(validate_unix_runtime_directory(folder, ::geteuid()));
  } else if (errno == ENOENT) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(storage::io_error(vok_os::IoError::last_os_error()));
    VOK_TRY(validate_unix_runtime_directory(folder, ::geteuid()));
  } else {
    return std::unexpected(storage::io_error(vok_os::IoError::last_os_error()));
  }
  const std::filesystem::path file = folder / "interaction.lock";
  auto opened = storage::open_private_lock(file, true);
  if (!opened) return std::unexpected(storage::io_error(opened.error()));
  storage::FileLock lock =
      VOK_TRY(storage::lock_file(std::move(*opened), deadline, "reduzuv interaction lease", file));
  return InteractionLease(deadline, std::move(lock), std::move(guard));
}

Result<InteractionLease> adopt_inherited_unix_interaction_lease(int fd, const Deadline& deadline,
                                                                const LeaseLocation& where) {
  ProcessLeaseGuard guard = VOK_TRY(ProcessLeaseGuard::acquire(deadline));
  const std::filesystem::path folder = where.folder();
  VOK_TRY(validate_unix_runtime_directory(folder, ::geteuid()));
  // The adoption takes the inherited descriptor over: it is marked close-on-exec, so that it
  // does not pass on to further children, and the lease closes it when released.
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0)
    return std::unexpected(storage::io_error(vok_os::IoError::last_os_error()));
  vok_os::fs::File inherited(fd);
  auto checked = storage::validate_private_regular(inherited);
  if (!checked) {
    (void)inherited.release();  // a descriptor that is not the lease file stays the caller's
    return std::unexpected(storage::io_error(checked.error()));
  }
  const std::filesystem::path file = folder / "interaction.lock";
  auto canonical = storage::open_private_lock(file, false);
  if (!canonical) {
    (void)inherited.release();
    return std::unexpected(storage::io_error(canonical.error()));
  }
  auto canonical_status = canonical->status();
  if (!canonical_status) {
    (void)inherited.release();
    return std::unexpected(storage::io_error(canonical_status.error()));
  }
  if (canonical_status->st_dev != checked->st_dev || canonical_status->st_ino != checked->st_ino) {
    (void)inherited.release();
    return std::unexpected(AdapterError(ErrorCode::policy_denied,
                                        "Inherited interaction lease does not identify the "
                                        "canonical lock file")
                               .with_retry(RetryDisposition::unsafe));
  }
  storage::FileLock lock = VOK_TRY(storage::lock_file(std::move(inherited), deadline,
                                                      "inherited desktop interaction lease", file));
  return InteractionLease(deadline, std::move(lock), std::move(guard));
}

Result<InteractionLease> acquire_or_adopt_interaction_lease(
    std::optional<std::string_view> inherited_fd, const Deadline& deadline,
    const LeaseLocation& where) {
  if (!inherited_fd) return acquire_unix_interaction_lease(deadline, where);
  if (!vok_core::text::valid_utf8(*inherited_fd))
    return std::unexpected(AdapterError(ErrorCode::invalid_args,
                                        "Inherited interaction lease FD must be valid UTF-8"));
  const auto fd = parse_i32(*inherited_fd);
  if (!fd || *fd < 0)
    return std::unexpected(AdapterError(ErrorCode::invalid_args,
                                        "Inherited interaction lease FD must be a nonnegative "
                                        "integer"));
  return adopt_inherited_unix_interaction_lease(*fd, deadline, where);
}

Result<InteractionLease> acquire_interaction_lease_from_environment(const Deadline& deadline,
                                                                    const LeaseLocation& where) {
  const char* value = std::getenv(kLeaseFdVariable);
  return acquire_or_adopt_interaction_lease(
      value ? std::optional<std::string_view>(value) : std::nullopt, deadline, where);
}

}  // namespace drovik_core
