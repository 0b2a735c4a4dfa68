// The single-writer lock on `<root>/runtime.lock` and the process-wide table of held locks
// (see writer_lock.hpp).
#include "vok_store/writer_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "store_paths.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_os/dirs.hpp"

namespace vok_store::writer {

namespace {

struct HeldLocks {
  std::mutex mutex;
  // Weak pointers: the table lets a later caller share a lock but does not keep it alive, so it
  // ends with its last outside owner.
  std::map<std::filesystem::path, std::weak_ptr<WriterLock>> table;
};

HeldLocks& held_locks() {
  static HeldLocks* held = new HeldLocks();  // lives for the whole process
  return *held;
}

// The holder's pid from the lock file's text: trimmed, an optional "+", decimal digits.
std::optional<std::uint32_t> read_pid(const vok_os::fs::File& file) {
  std::string text;
  char buf[256];
  off_t offset = 0;
  for (;;) {
    // Reads at an explicit offset, which leaves the file position alone.
    ssize_t n = ::pread(file.fd(), buf, sizeof buf, offset);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    offset += n;
    // A pid is short, so a longer text is given up on instead of being read to its end.
    if (text.size() > 4096) return std::nullopt;
  }
  std::string_view digits = vok_core::text::trim_ascii(text);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // The digits must fill the whole text: "12x" or a number beyond 32 bits gives no pid.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return pid;
}

vok_os::IoResult<void> write_pid(const vok_os::fs::File& file) {
  // Emptied first, since writing 678 over 12345 would otherwise leave 67845.
  if (::ftruncate(file.fd(), 0) != 0) return std::unexpected(vok_os::IoError::last_os_error());
  if (::lseek(file.fd(), 0, SEEK_SET) < 0) return std::unexpected(vok_os::IoError::last_os_error());
  const std::string pid = std::to_string(::getpid());
  std::size_t done = 0;
  while (done < pid.size()) {
    ssize_t n = ::write(file.fd(), pid.data() + done, pid.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(vok_os::IoError::last_os_error());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

StoreResult<std::shared_ptr<WriterLock>> acquire(const std::filesystem::path& root) {
  VOK_TRY(refuse_nul(root));
  // The canonical path is the table's key, so different spellings of one folder share one lock.
  auto canonical = VOK_TRY(vok_os::dirs::canonicalize(root));

  HeldLocks& held = held_locks();
  // Held to the end, so two threads cannot both miss the table and open the file.
  std::lock_guard guard(held.mutex);
  if (auto it = held.table.find(canonical); it != held.table.end()) {
    // An expired entry falls through and the lock is taken afresh.
    if (auto lock = it->second.lock()) return lock;
  }

  // Opened without truncation, because another process may hold the lock and its pid is read below
  // for the Busy error.
  auto file = VOK_TRY(vok_os::fs::File::open(canonical / "runtime.lock", O_RDWR | O_CREAT, 0600));
  auto taken = VOK_TRY(file.try_lock_exclusive());
  if (!taken) {
    return std::unexpected(StoreError(StoreError::Busy{canonical.string(), read_pid(file)}));
  }
  // Written only once the lock is held, so a losing caller never overwrites the holder's pid.
  VOK_TRY(write_pid(file));

  auto lock = std::make_shared<WriterLock>(canonical, std::move(file));
  // Clears out dead entries, which would otherwise pile up as folders come and go.
  std::erase_if(held.table, [](const auto& entry) { return entry.second.expired(); });
  held.table[canonical] = lock;
  return lock;
}

}  // namespace vok_store::writer
