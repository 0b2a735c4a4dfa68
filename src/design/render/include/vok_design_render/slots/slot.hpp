// Render slots: the owner-only folders under the renderer root in which one PNG render's
// helpers run. Two slots (0 and 1), each with a lock file (held exclusively while in use, also
// across processes), a marker that is present while helpers may be alive, a slot folder made
// anew for every render and a cache folder kept within one boot session of the computer.
// Every folder and file is checked again by descriptor against its name before it is
// trusted; a replaced or redirected path is refused, never followed.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vok_design/error.hpp"

namespace vok_design_render {

using vok_design::Result;
using vok_design::Status;

inline constexpr std::size_t kBootIdentityLength = 73;
inline constexpr std::size_t kClearBudget = 20500;
inline constexpr int kClearDepth = 32;
inline constexpr std::string_view kSlotsDirectory = "design-render-slots";
inline constexpr std::string_view kCacheMarker = ".vok-cache-boot";
inline constexpr std::string_view kCacheMarkerNext = ".vok-cache-boot.next";

// An open descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// Where the machine and boot identity come from (replaced in tests).
struct IdentitySources {
  std::filesystem::path machine_id = "/etc/machine-id";
  std::filesystem::path boot_id = "/proc/sys/kernel/random/boot_id";
};

// The computer's identity, a colon and this boot session's identity, both as upper-case UUIDs
// (73 characters). /etc/machine-id holds 32 hexadecimal digits, written here in UUID form.
Result<std::string> boot_identity(const IdentitySources& sources = {});
// One UUID from a file of the identity sources, upper-cased.
Result<std::string> system_uuid(const std::filesystem::path& file, bool dashed);
// Whether `text` has the marker form: 73 bytes, ":" at 36, "-" at 8, 13, 18, 23, 45, 50, 55,
// 60, a hexadecimal digit of either case everywhere else.
bool marker_text(std::string_view text);

// The object of `fd` is a directory owned by the effective user, closed to group and others.
Status private_directory(int fd);
Result<Fd> open_child_directory(int dir, std::string_view name);
// `name` in `dir`, not followed, is the object of `fd`, owned by us and closed to others.
Status verify_named(int dir, std::string_view name, int fd);
// Writes a new file exclusively, in pieces of 64 KiB, stopping when `cancel` is set.
Status create_file(int dir, std::string_view name, std::string_view bytes, unsigned mode,
                   const std::atomic<bool>* cancel);
// A close-on-exec duplicate numbered 10 or higher, for handing to the supervisor.
Result<Fd> inheritable_copy(int fd);
// Empties `dir` (and every folder below it, at most 32 deep) within `budget` entries,
// keeping `kept` at the top level.
Status clear_directory_except(int dir, std::size_t& budget, int depth,
                              std::optional<std::string_view> kept);
// Whether the marker allows the slot to be taken: absent, or written in an earlier boot
// session of this computer (then removed).
Result<bool> marker_allows_recovery(int slots, std::string_view name, std::string_view boot);
Status remove_marker(int dir, std::string_view name);
// Keeps a cache folder to one boot session: a marker of an earlier session empties it.
Status reconcile_cache_boot(int cache, std::string_view boot, bool created);
// Whether the renderer root's filesystem is local (network and FUSE filesystems refused).
Status local_filesystem(int fd);

// One acquired slot, owned by the render that took it. Dropping it with `cleanup` set
// removes the slot folder and any marker left; with `cleanup` clear nothing on disk is
// touched. The lock is released when the last descriptor of it (ours or a helper's) closes.
class RenderSlot {
 public:
  // Takes slot 0 or 1 under the opened renderer root.
  static Result<RenderSlot> acquire(int root, const std::filesystem::path& root_path,
                                    const std::string& boot);
  RenderSlot(RenderSlot&&) noexcept = default;
  RenderSlot& operator=(RenderSlot&&) noexcept = delete;
  ~RenderSlot();

  Status verify() const;
  // Creates the slot marker right before the helpers start.
  Status mark_active(const IdentitySources& sources = {});

  int number() const { return number_; }
  const std::filesystem::path& slot_path() const { return slot_path_; }
  const std::filesystem::path& cache_path() const { return cache_path_; }
  const std::string& boot() const { return boot_; }
  const std::string& marker_name() const { return marker_name_; }
  int slot_fd() const { return slot_.get(); }
  int lock_fd() const { return lock_.get(); }
  int slots_fd() const { return slots_.get(); }
  bool cleanup = true;

 private:
  RenderSlot() = default;
  void release_files();

  int number_ = 0;
  std::filesystem::path root_path_, slot_path_, cache_path_;
  std::string boot_;
  std::string slot_name_, cache_name_, lock_name_, marker_name_;
  Fd root_, slots_, lock_, slot_, cache_;
};

}  // namespace vok_design_render
