// The polled exclusive lock.
#include "drovik_core/storage/file_lock.hpp"

#include <fmt/format.h>

#include "drovik_core/storage/private_file.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/saturating.hpp"
#include "vok_core/text/utf8.hpp"

namespace drovik_core::storage {

AdapterError io_error(const vok_os::IoError& error) {
  return AdapterError(ErrorCode::internal, error.message()).with_retry(RetryDisposition::unsafe);
}

AdapterError lock_timeout(const Deadline& deadline, std::string_view purpose,
                          const std::filesystem::path& path, std::uint64_t contention) {
  AdapterError e = deadline.timeout_error();
  json::Value name = nullptr;
  if (path.has_filename()) name = vok_core::text::lossy_utf8(path.filename().string());
  e = std::move(e).with_details(json::Value{{"kind", "lock_timeout"},
                                            {"purpose", purpose},
                                            {"path", std::move(name)},
                                            {"contention_count", contention}});
  return e;
}

Result<FileLock> lock_file(vok_os::fs::File file, const Deadline& deadline,
                           std::string_view purpose, const std::filesystem::path& path) {
  std::uint64_t contention = 0;
  for (;;) {
    if (deadline.is_expired())
      return std::unexpected(lock_timeout(deadline, purpose, path, contention));
    auto taken = file.try_lock_exclusive();
    if (!taken) {
      return std::unexpected(
          AdapterError(ErrorCode::internal,
                       fmt::format("Failed to acquire {}: {}", purpose, taken.error().message()))
              .with_retry(RetryDisposition::unsafe));
    }
    if (*taken) {
      if (deadline.is_expired())
        return std::unexpected(lock_timeout(deadline, purpose, path, contention));
      return FileLock(std::move(file), contention);
    }
    contention = vok_core::saturating_add(contention, 1);
    if (deadline.is_expired())
      return std::unexpected(lock_timeout(deadline, purpose, path, contention));
    clock::sleep_for(
        std::min<clock::Duration>(deadline.remaining(), std::chrono::milliseconds(10)));
  }
}

Result<FileLock> FileLock::acquire(const std::filesystem::path& path, const Deadline& deadline,
                                   std::string_view purpose) {
  auto file = open_private_lock(path, true);
  if (!file) return std::unexpected(io_error(file.error()));
  return lock_file(std::move(*file), deadline, purpose, path);
}

}  // namespace drovik_core::storage
