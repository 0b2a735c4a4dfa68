/*
 * Hands out up to two numbered render slots under a storage root, each with its own lock file,
 * cache folder, work folder and marker. RenderSlot::acquire locks a slot, lets
 * marker_allows_recovery judge the marker left by an earlier holder, brings the cache into line
 * with the current boot and rebuilds the work folder. mark_active then installs a marker that
 * outlives a crash, and the destructor empties the work folder, removes the marker and only then
 * lets go of the lock. Work goes through held directory descriptors, and verify_named checks again
 * and again that a name still leads to the file that is held.
 */
#include "vok_design_render/slots/slot.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vok_core/text/utf8.hpp"

namespace vok_design_render {

using vok_design::Error;
using vok_design::fail;

namespace {

// The default for err is read from errno at the call itself, so a caller that runs another system
// call first has to save errno and pass it in.
std::unexpected<Error> fail_errno(std::string_view what, int err = errno) {
  return std::unexpected(Error(fmt::format("{}: {}", what, std::strerror(err))));
}

bool hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The mask 077 covers every group and other bit: modes 0600 and 0700 pass, while 0640 fails
// because 0640 & 077 is 040.
bool owner_only(const struct stat& st) {
  return st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// A name as a C string: refused when it holds a NUL.
bool c_name(std::string_view name) {
  return name.find('\0') == std::string_view::npos;
}

// A marker file opened in `dir`: read with a limit of 74 bytes (a read that fails, or text
// that is not UTF-8, is an error), then judged: regular, one link, ours, closed to others and
// exactly the 73 bytes of a boot identity. Not valid when any of that fails.
struct MarkerRead {
  bool valid = false;
  std::string text;
  struct stat st {};
};

Result<MarkerRead> read_marker(int fd, std::string_view inspect_error,
                               std::string_view read_error) {
  MarkerRead out;
  if (fstat(fd, &out.st) != 0) return fail_errno(inspect_error);
  // The one byte beyond the identity exposes a longer file: held then reaches 74 and the length
  // test fails, instead of a valid-looking first 73 bytes being accepted.
  char buffer[kBootIdentityLength + 1];
  std::size_t held = 0;
  while (held < sizeof buffer) {
    ssize_t n = read(fd, buffer + held, sizeof buffer - held);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(read_error);
    }
    if (n == 0) break;
    held += static_cast<std::size_t>(n);
  }
  out.text.assign(buffer, held);
  // An error here differs from valid being false: callers pass the error on, while an invalid
  // marker gets their own answer. A long text whose last character is cut at the 74-byte limit
  // also ends here.
  if (!vok_core::text::valid_utf8(out.text)) {
    return std::unexpected(
        Error(fmt::format("{}: stream did not contain valid UTF-8", read_error)));
  }
  out.valid = S_ISREG(out.st.st_mode) && out.st.st_nlink == 1 && owner_only(out.st) &&
              held == kBootIdentityLength && marker_text(out.text);
  return out;
}

Status sync_fd(int fd, std::string_view what) {
  if (fsync(fd) != 0) return fail_errno(what);
  return {};
}

}  // namespace

// Setting fd_ to -1 makes a second reset harmless; otherwise it could close an unrelated
// descriptor that had since been given the same number.
void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Checks the shape of two dashed 36-character identifiers joined by a colon, 36 + 1 + 36 = 73. The
// dashes of the second half are those of the first moved by 37: 8, 13, 18, 23 become 45, 50, 55,
// 60. Both letter cases pass here, but callers compare the text exactly.
bool marker_text(std::string_view text) {
  if (text.size() != kBootIdentityLength) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 36) {
      if (c != ':') return false;
    } else if (i == 8 || i == 13 || i == 18 || i == 23 || i == 45 || i == 50 || i == 55 ||
               i == 60) {
      if (c != '-') return false;
    } else if (!hex(c)) {
      return false;
    }
  }
  return true;
}

// Reads one identifier and returns it as 36 upper-case characters with dashes. With dashed set the
// file must already have that form; otherwise it holds 32 digits and the dashes are put in.
Result<std::string> system_uuid(const std::filesystem::path& file, bool dashed) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return fail_errno("Cannot identify renderer host");
  char buffer[128];
  std::size_t held = 0;
  for (;;) {
    ssize_t n = read(fd.get(), buffer + held, sizeof buffer - held);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno("Cannot identify renderer host");
    }
    if (n == 0) break;
    held += static_cast<std::size_t>(n);
    // A full buffer is refused at once, so the next read never asks for zero bytes and a result of
    // 0 can only mean the end of the file.
    if (held == sizeof buffer) return fail("Invalid renderer host identity");
  }
  std::string text(buffer, held);
  // Only one trailing newline is dropped; any further white space fails the length or digit checks
  // below.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  std::string uuid;
  if (dashed) {
    uuid = text;
  } else {
    // /etc/machine-id: 32 hexadecimal digits.
    if (text.size() != 32) return fail("Invalid renderer host identity");
    // For example, 0123456789abcdef0123456789abcdef becomes 01234567-89ab-cdef-0123-456789abcdef.
    uuid = text.substr(0, 8) + "-" + text.substr(8, 4) + "-" + text.substr(12, 4) + "-" +
           text.substr(16, 4) + "-" + text.substr(20, 12);
  }
  if (uuid.size() != 36) return fail("Invalid renderer host identity");
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? uuid[i] != '-' : !hex(uuid[i])) return fail("Invalid renderer host identity");
    // One letter case is needed because identities are later compared byte for byte.
    if (uuid[i] >= 'a' && uuid[i] <= 'f') uuid[i] = static_cast<char>(uuid[i] - 'a' + 'A');
  }
  return uuid;
}

// The host half must come first: marker checks take the first 36 characters to tell another
// computer from an earlier boot of this one.
Result<std::string> boot_identity(const IdentitySources& sources) {
  auto host = VOK_TRY(system_uuid(sources.machine_id, false));
  auto boot = VOK_TRY(system_uuid(sources.boot_id, true));
  return host + ":" + boot;
}

// Judges the open descriptor and not a path, so the answer holds for the very directory that later
// calls use.
Status private_directory(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return fail_errno("Cannot inspect renderer directory");
  if (!S_ISDIR(st.st_mode) || !owner_only(st)) return fail("Renderer directory is not private");
  return {};
}

// A symbolic link or a non-directory fails in openat itself, and ownership and mode are checked on
// the opened descriptor. The NUL check comes first because c_str would otherwise silently end the
// name early.
Result<Fd> open_child_directory(int dir, std::string_view name) {
  if (!c_name(name)) return fail("Invalid slot");
  Fd fd(::openat(dir, std::string(name).c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW));
  if (!fd) return fail_errno("Cannot open renderer directory");
  VOK_TRY(private_directory(fd.get()));
  return fd;
}

// Succeeds only if the name in dir and the held descriptor are the same inode on the same device;
// inode numbers alone repeat across devices. A link put in the place of the name is compared as
// itself and so does not match. The held file must also still be ours and closed to others.
Status verify_named(int dir, std::string_view name, int fd) {
  if (!c_name(name)) return fail("Invalid slot");
  struct stat named {};
  if (fstatat(dir, std::string(name).c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail_errno("Renderer path changed");
  }
  struct stat held {};
  if (fstat(fd, &held) != 0) return fail_errno("Cannot inspect renderer path");
  if (named.st_dev != held.st_dev || named.st_ino != held.st_ino || !owner_only(held)) {
    return fail("Renderer path changed");
  }
  return {};
}

// Creates a new file and never overwrites: an existing name fails through O_EXCL. A null cancel
// means the call cannot be cancelled. After a failure or a cancel past the open, the file stays in
// dir with whatever was written so far.
Status create_file(int dir, std::string_view name, std::string_view bytes, unsigned mode,
                   const std::atomic<bool>* cancel) {
  auto cancelled = [&] { return cancel != nullptr && cancel->load(std::memory_order_acquire); };
  if (cancelled()) return fail("PNG staging was cancelled");
  if (!c_name(name)) return fail("Invalid renderer file name");
  Fd fd(::openat(dir, std::string(name).c_str(),
                 O_CLOEXEC | O_EXCL | O_CREAT | O_NOFOLLOW | O_WRONLY, static_cast<mode_t>(mode)));
  if (!fd) return fail_errno("Cannot create renderer input");
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (cancelled()) return fail("PNG staging was cancelled");
    // The cancel flag is looked at between pieces of 64 KiB, so 150000 bytes go out as 65536,
    // 65536 and 18928 with a check before each.
    const std::size_t piece = std::min<std::size_t>(65536, bytes.size() - at);
    std::size_t done = 0;
    // write may take fewer bytes than asked, so the piece is repeated from done until it is
    // complete.
    while (done < piece) {
      ssize_t n = ::write(fd.get(), bytes.data() + at + done, piece - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail_errno("Cannot stage renderer input");
      }
      done += static_cast<std::size_t>(n);
    }
    at += piece;
  }
  // Catches a cancel during the last piece, and one after the open when bytes is empty and the
  // loop never runs.
  if (cancelled()) return fail("PNG staging was cancelled");
  return {};
}

// The copy gets the lowest free number from 10 upwards, clear of the standard streams, and has
// close-on-exec set, so an exec closes it unless that flag is cleared first.
Result<Fd> inheritable_copy(int fd) {
  Fd copy(fcntl(fd, F_DUPFD_CLOEXEC, 10));
  if (!copy) return fail_errno("Cannot prepare renderer descriptor");
  return copy;
}

// Empties a directory depth first and stops at the first error, leaving the rest in place. The
// budget is passed by reference through the recursion, so it limits the entries of the whole tree
// and not of each folder. The name in kept is spared at the top level only.
Status clear_directory_except(int dir, std::size_t& budget, int depth,
                              std::optional<std::string_view> kept) {
  if (depth > kClearDepth) return fail("Renderer directory is too deep");
  // Opening "." gives the listing its own read position and its own descriptor, which closedir
  // later closes; dir stays open for the calls below and for the caller.
  int listing = ::openat(dir, ".", O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW);
  if (listing < 0) return fail_errno("Cannot inspect renderer files");
  DIR* stream = fdopendir(listing);
  if (stream == nullptr) {
    const int err = errno;
    // A failed fdopendir does not take over the descriptor, so it is closed here, after errno was
    // saved from being overwritten by close.
    if (::close(listing) != 0) {
      return std::unexpected(
          Error(fmt::format("Cannot inspect renderer files: {}; cannot close descriptor: {}",
                            std::strerror(err), std::strerror(errno))));
    }
    return fail_errno("Cannot inspect renderer files", err);
  }
  auto walk = [&]() -> Status {
    for (;;) {
      // readdir returns null both at the end and on failure; only an errno cleared beforehand
      // tells the two apart.
      errno = 0;
      struct dirent* entry = readdir(stream);
      if (entry == nullptr) {
        if (errno != 0) return fail_errno("Cannot inspect renderer files");
        return {};
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (depth == 0 && kept && name == *kept) continue;
      // Tested before counting down, so a budget of 3 removes three entries and fails on the
      // fourth, and the unsigned counter cannot wrap below zero.
      if (budget == 0) return fail("Renderer directory has too many files");
      --budget;
      struct stat st {};
      if (fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return fail_errno("Cannot inspect renderer file");
      }
      // The stat did not follow links, so a link to a directory lands here and is itself removed;
      // its target is not touched.
      if (!S_ISDIR(st.st_mode)) {
        if (unlinkat(dir, entry->d_name, 0) != 0) return fail_errno("Cannot remove renderer file");
        continue;
      }
      Fd child(::openat(dir, entry->d_name, O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW));
      if (!child) return fail_errno("Cannot inspect renderer file");
      struct stat held {};
      if (fstat(child.get(), &held) != 0 || !S_ISDIR(held.st_mode) || held.st_uid != geteuid()) {
        return fail("Invalid renderer directory");
      }
      VOK_TRY(clear_directory_except(child.get(), budget, depth + 1, std::nullopt));
      // The removal below works by name, so the name must still lead to the directory that was
      // just emptied.
      VOK_TRY(verify_named(dir, name, child.get()));
      child.reset();
      if (unlinkat(dir, entry->d_name, AT_REMOVEDIR) != 0) {
        return fail_errno("Cannot remove renderer file");
      }
    }
  };
  // The walk is a lambda so that each of its early returns still passes through closedir.
  Status result = walk();
  if (closedir(stream) != 0) {
    const int err = errno;
    // When both the walk and the close fail, the walk's message comes first and neither is lost.
    if (!result) {
      return std::unexpected(Error(fmt::format("{}; cannot close renderer directory: {}",
                                               result.error().message(), std::strerror(err))));
    }
    return fail_errno("Cannot close renderer directory", err);
  }
  return result;
}

// A marker that is already gone counts as success, so a repeated call does no harm. The directory
// is synced in either case, so that the removal survives a power loss.
Status remove_marker(int dir, std::string_view name) {
  if (!c_name(name)) return fail("Invalid slot");
  if (unlinkat(dir, std::string(name).c_str(), 0) != 0 && errno != ENOENT) {
    return fail_errno("Cannot remove renderer marker");
  }
  if (fsync(dir) != 0) return fail_errno("Cannot sync renderer marker");
  return {};
}

// True means the slot may be reused: there is no marker, or it came from an earlier boot of this
// host and has now been removed. With the current identity H:2, a marker H:1 is removed and gives
// true, while H:2, K:1, a link or a malformed file give false and stay. Call it only with the slot
// lock held, since it deletes the marker.
Result<bool> marker_allows_recovery(int slots, std::string_view name, std::string_view boot) {
  if (!c_name(name)) return fail("Invalid slot");
  // O_NONBLOCK keeps the open from hanging if a FIFO sits under the marker's name; read_marker
  // then finds that it is not a regular file.
  Fd fd(::openat(slots, std::string(name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return true;
    if (errno == ELOOP) return false;  // a link in the marker's place is not a marker
    return fail_errno("Cannot inspect renderer marker");
  }
  auto marker = VOK_TRY(
      read_marker(fd.get(), "Cannot inspect renderer marker", "Cannot read renderer marker"));
  if (!marker.valid) return false;
  if (marker.text.substr(0, 36) != boot.substr(0, 36)) return false;  // another computer
  // Written in this boot session: helpers of that render may still run.
  if (marker.text == boot) return false;
  // An earlier boot session of this computer: none of its helpers is alive.
  VOK_TRY(verify_named(slots, name, fd.get()));
  fd.reset();
  VOK_TRY(remove_marker(slots, name));
  return true;
}

// Works by a list of refusals, so a filesystem type that is not named here passes. The type is
// taken from the open descriptor and thus from the filesystem that really holds it.
Status local_filesystem(int fd) {
  struct statfs st {};
  if (fstatfs(fd, &st) != 0) return fail_errno("Cannot inspect renderer filesystem");
  // Network and user-space filesystems: their locks and renames are not those of this kernel.
  constexpr long kRefused[] = {static_cast<long>(NFS_SUPER_MAGIC),
                               static_cast<long>(SMB_SUPER_MAGIC),
                               static_cast<long>(0xFF534D42) /* CIFS */,
                               static_cast<long>(0xFE534D42) /* SMB2 */,
                               static_cast<long>(0x65735546) /* FUSE */,
                               static_cast<long>(0x00C36400) /* Ceph */,
                               static_cast<long>(AFS_SUPER_MAGIC),
                               static_cast<long>(CODA_SUPER_MAGIC),
                               static_cast<long>(V9FS_MAGIC),
                               static_cast<long>(NCP_SUPER_MAGIC),
                               static_cast<long>(0x01161970) /* GFS2 */,
                               static_cast<long>(0x7461636f) /* OCFS2 */,
                               static_cast<long>(0x013111A8) /* IBRIX */,
                               static_cast<long>(0x47504653) /* GPFS */,
                               static_cast<long>(0x0BD00BD0) /* Lustre */};
  for (long refused : kRefused) {
    if (static_cast<long>(st.f_type) == refused) {
      return fail("Renderer storage must be a supported local filesystem");
    }
  }
  return {};
}

// Ties the cache to one boot. The same boot keeps the contents, an earlier boot of this host
// clears them and writes a new marker, and another host or a malformed marker is an error that
// leaves everything in place. Without a marker, the cache must be new or empty but for a staged
// marker. The caller holds the slot lock, so no other holder works in the same cache.
Status reconcile_cache_boot(int cache, std::string_view boot, bool created) {
  const std::string marker_name(kCacheMarker);
  const std::string next_name(kCacheMarkerNext);
  // Writes and syncs the whole text under the staging name, so the later rename can never expose a
  // half-written marker. O_EXCL requires that an old staged file was removed before; both paths
  // below see to that.
  auto write_next = [&]() -> Status {
    Fd next(::openat(cache, next_name.c_str(), O_CLOEXEC | O_EXCL | O_CREAT | O_NOFOLLOW | O_WRONLY,
                     0600));
    if (!next) return fail_errno("Cannot create renderer cache marker");
    std::size_t done = 0;
    while (done < boot.size()) {
      ssize_t n = ::write(next.get(), boot.data() + done, boot.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail_errno("Cannot write renderer cache marker");
      }
      done += static_cast<std::size_t>(n);
    }
    VOK_TRY(sync_fd(next.get(), "Cannot sync renderer cache marker"));
    VOK_TRY(verify_named(cache, next_name, next.get()));
    return {};
  };

  Fd fd(::openat(cache, marker_name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno == ELOOP) return fail("Renderer cache needs recovery");
    if (errno != ENOENT) return fail_errno("Cannot inspect renderer cache marker");
    // A folder made just now by the caller has nothing to inspect, so the listing is skipped.
    if (!created) {
      // Only a lone new marker left by a crash may be here.
      int listing = ::openat(cache, ".", O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW);
      if (listing < 0) return fail_errno("Cannot inspect renderer cache");
      DIR* stream = fdopendir(listing);
      if (stream == nullptr) {
        const int err = errno;
        if (::close(listing) != 0) {
          return std::unexpected(
              Error(fmt::format("Cannot inspect renderer cache: {}; cannot close descriptor: {}",
                                std::strerror(err), std::strerror(errno))));
        }
        return fail_errno("Cannot inspect renderer cache", err);
      }
      bool unknown = false;
      bool has_next = false;
      int read_error = 0;
      for (;;) {
        errno = 0;
        struct dirent* entry = readdir(stream);
        if (entry == nullptr) {
          // Saved at once because closedir may change errno.
          read_error = errno;
          break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (name == next_name) {
          has_next = true;
        } else {
          unknown = true;
        }
      }
      if (closedir(stream) != 0) return fail_errno("Cannot close renderer cache");
      if (read_error != 0) return fail_errno("Cannot inspect renderer cache", read_error);
      // Files without a marker cannot be assigned to a boot, so they are neither used nor deleted.
      if (unknown) return fail("Renderer cache needs recovery");
      if (has_next) {
        Fd next(::openat(cache, next_name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (!next) {
          if (errno == ELOOP) return fail("Renderer cache needs recovery");
          return fail_errno("Cannot inspect staged cache marker");
        }
        struct stat st {};
        if (fstat(next.get(), &st) != 0) return fail_errno("Cannot inspect staged cache marker");
        // A size below the full 73 bytes is accepted, as a crash may have cut the write short; the
        // file is thrown away without being read.
        if (!S_ISREG(st.st_mode) || st.st_nlink != 1 ||
            st.st_size > static_cast<off_t>(kBootIdentityLength) || !owner_only(st) ||
            !verify_named(cache, next_name, next.get())) {
          return fail("Renderer cache needs recovery");
        }
        next.reset();
        if (unlinkat(cache, next_name.c_str(), 0) != 0) {
          return fail_errno("Cannot remove staged cache marker");
        }
        VOK_TRY(sync_fd(cache, "Cannot sync renderer cache"));
      }
    }
    VOK_TRY(write_next());
    // RENAME_NOREPLACE makes this fail if a marker has turned up since the open above found none.
    if (renameat2(cache, next_name.c_str(), cache, marker_name.c_str(), RENAME_NOREPLACE) != 0) {
      return fail_errno("Cannot install renderer cache marker");
    }
    VOK_TRY(sync_fd(cache, "Cannot sync renderer cache"));
    return {};
  }
  auto marker = VOK_TRY(read_marker(fd.get(), "Cannot inspect renderer cache marker",
                                    "Cannot read renderer cache marker"));
  if (!marker.valid) return fail("Renderer cache needs recovery");
  VOK_TRY(verify_named(cache, marker_name, fd.get()));
  if (marker.text == boot) return {};
  if (marker.text.substr(0, 36) != boot.substr(0, 36)) {
    return fail("Renderer cache belongs to another host");
  }
  std::size_t budget = kClearBudget;
  // The old marker stays during the clearing. After a crash halfway, the next run still sees the
  // earlier boot and clears again; without the marker it would find unknown files and refuse the
  // cache.
  VOK_TRY(clear_directory_except(cache, budget, 0, std::string_view(marker_name)));
  // The removals must reach the disk before the new marker does, or a power loss could leave old
  // files under a marker of the current boot.
  VOK_TRY(sync_fd(cache, "Cannot sync renderer cache"));
  VOK_TRY(write_next());
  VOK_TRY(verify_named(cache, marker_name, fd.get()));
  // This rename replaces the old marker in one step, so the cache is at no moment without one.
  if (renameat(cache, next_name.c_str(), cache, marker_name.c_str()) != 0) {
    return fail_errno("Cannot replace renderer cache marker");
  }
  VOK_TRY(sync_fd(cache, "Cannot sync renderer cache"));
  return {};
}

// Tries slot 0, then slot 1, moving on only when a lock is taken or a marker forbids reuse; any
// other failure ends the call at once. The caller keeps ownership of root, which is duplicated for
// the slot.
Result<RenderSlot> RenderSlot::acquire(int root, const std::filesystem::path& root_path,
                                       const std::string& boot) {
  const std::string slots_name(kSlotsDirectory);
  if (mkdirat(root, slots_name.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail_errno("Cannot create renderer storage");
  }
  Fd slots = VOK_TRY(open_child_directory(root, slots_name));
  VOK_TRY(sync_fd(root, "Cannot sync renderer storage"));

  // Chooses the final message. If slot 0 is locked and slot 1 has a marker of this boot, the
  // answer is that recovery is needed; busy is reported only when both locks were taken.
  bool needs_recovery = false;
  for (int n = 0; n < 2; ++n) {
    const std::string lock_name = fmt::format("slot-{}.lock", n);
    const std::string marker_name = fmt::format("slot-{}.uncertain", n);
    // The lock file is opened or created but not deleted on release, so that all contenders lock
    // the same inode.
    Fd lock(
        ::openat(slots.get(), lock_name.c_str(), O_CLOEXEC | O_CREAT | O_NOFOLLOW | O_RDWR, 0600));
    if (!lock) {
      if (errno == ELOOP) return fail("Renderer slot is not private");
      return fail_errno("Cannot open renderer slot");
    }
    struct stat st {};
    if (fstat(lock.get(), &st) != 0) return fail_errno("Cannot inspect renderer slot");
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || !owner_only(st)) {
      return fail("Renderer slot is not private");
    }
    // Does not wait: a lock held elsewhere sends the loop to the next slot.
    if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK || errno == EINTR) continue;
      return fail_errno("Cannot lock renderer slot");
    }
    // Rechecked after locking, because a lock on a file that has lost its name would not keep out
    // a process that opens the new one.
    VOK_TRY(verify_named(root, slots_name, slots.get()));
    VOK_TRY(verify_named(slots.get(), lock_name, lock.get()));
    if (!VOK_TRY(marker_allows_recovery(slots.get(), marker_name, boot))) {
      needs_recovery = true;
      // Leaving this pass destroys lock, which closes the descriptor and frees the slot again.
      continue;
    }

    RenderSlot slot;
    slot.number_ = n;
    slot.root_path_ = root_path;
    slot.boot_ = boot;
    slot.slot_name_ = fmt::format("slot-{}", n);
    slot.cache_name_ = fmt::format("slot-{}.cache", n);
    slot.lock_name_ = lock_name;
    slot.marker_name_ = marker_name;
    slot.slot_path_ = root_path / slots_name / slot.slot_name_;
    slot.cache_path_ = root_path / slots_name / slot.cache_name_;
    // Until the slot folder exists the release must not touch the disk.
    slot.cleanup = false;
    slot.root_ = Fd(fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!slot.root_) return fail_errno("Cannot open renderer directory");
    // slots can be moved out inside the loop because every path from here on returns.
    slot.slots_ = std::move(slots);
    slot.lock_ = std::move(lock);

    bool created = true;
    if (mkdirat(slot.slots_.get(), slot.cache_name_.c_str(), 0700) != 0) {
      if (errno != EEXIST) return fail_errno("Cannot create renderer cache");
      created = false;
    }
    slot.cache_ = VOK_TRY(open_child_directory(slot.slots_.get(), slot.cache_name_));
    VOK_TRY(verify_named(slot.slots_.get(), slot.cache_name_, slot.cache_.get()));
    VOK_TRY(reconcile_cache_boot(slot.cache_.get(), boot, created));
    VOK_TRY(verify_named(slot.slots_.get(), slot.cache_name_, slot.cache_.get()));

    struct stat old {};
    // A work folder may remain from a holder that ended without cleaning up. It can be cleared
    // here because the lock is held and the marker check has passed.
    if (fstatat(slot.slots_.get(), slot.slot_name_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
      Fd stale = VOK_TRY(open_child_directory(slot.slots_.get(), slot.slot_name_));
      std::size_t budget = kClearBudget;
      VOK_TRY(clear_directory_except(stale.get(), budget, 0, std::nullopt));
      VOK_TRY(verify_named(slot.slots_.get(), slot.slot_name_, stale.get()));
      stale.reset();
      if (unlinkat(slot.slots_.get(), slot.slot_name_.c_str(), AT_REMOVEDIR) != 0) {
        return fail_errno("Cannot remove old renderer slot");
      }
    } else if (errno != ENOENT) {
      return fail_errno("Cannot inspect renderer slot");
    }
    if (mkdirat(slot.slots_.get(), slot.slot_name_.c_str(), 0700) != 0) {
      return fail_errno("Cannot create renderer slot");
    }
    slot.slot_ = VOK_TRY(open_child_directory(slot.slots_.get(), slot.slot_name_));
    VOK_TRY(sync_fd(slot.slots_.get(), "Cannot sync renderer slot"));
    // From here on, a failing return makes the destructor remove the folder just created.
    slot.cleanup = true;
    VOK_TRY(slot.verify());
    return slot;
  }
  return fail(needs_recovery ? "PNG renderer needs recovery" : "PNG renderer is busy");
}

// Walks the chain from the root path down through the slots folder to the cache, lock and work
// folder, comparing each name with its held descriptor. It needs all five descriptors open, so it
// cannot be used once slot_ has been reset.
Status RenderSlot::verify() const {
  VOK_TRY(private_directory(root_.get()));
  struct stat named {};
  if (lstat(root_path_.c_str(), &named) != 0) return fail_errno("Renderer storage changed");
  struct stat held {};
  if (fstat(root_.get(), &held) != 0) return fail_errno("Cannot inspect renderer storage");
  // lstat does not follow a link, so a link now standing at the root path fails the directory test
  // even if it leads to the same place.
  if (!S_ISDIR(named.st_mode) || named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
    return fail("Renderer storage changed");
  }
  VOK_TRY(verify_named(root_.get(), kSlotsDirectory, slots_.get()));
  VOK_TRY(verify_named(slots_.get(), cache_name_, cache_.get()));
  struct stat lock {};
  if (fstat(lock_.get(), &lock) != 0) return fail_errno("Cannot inspect renderer slot");
  // A count of 0 means the lock file was deleted, and 2 or more means that it has gained another
  // name.
  if (lock.st_nlink != 1) return fail("Renderer slot changed");
  VOK_TRY(verify_named(slots_.get(), lock_name_, lock_.get()));
  VOK_TRY(verify_named(slots_.get(), slot_name_, slot_.get()));
  return {};
}

// After this succeeds, a process that dies leaves the marker behind, and marker_allows_recovery
// then refuses the slot for the rest of this boot. The identity is read afresh, so the marker is
// written only if host and boot still match those given to acquire.
Status RenderSlot::mark_active(const IdentitySources& sources) {
  VOK_TRY(verify());
  auto now = VOK_TRY(boot_identity(sources));
  if (now != boot_) return fail("Renderer host changed");
  {
    // Staged inside the work folder, so a leftover from a crash goes when that folder is next
    // cleared. The block closes the file before the rename.
    Fd tmp(::openat(slot_.get(), "active-marker.tmp",
                    O_CLOEXEC | O_EXCL | O_CREAT | O_NOFOLLOW | O_WRONLY, 0600));
    if (!tmp) return fail_errno("Cannot create renderer marker");
    std::size_t done = 0;
    while (done < boot_.size()) {
      ssize_t n = ::write(tmp.get(), boot_.data() + done, boot_.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail_errno("Cannot write renderer marker");
      }
      done += static_cast<std::size_t>(n);
    }
    if (fsync(tmp.get()) != 0) return fail_errno("Cannot write renderer marker");
  }
  // The complete, synced text appears under the marker name in one step, replacing any marker
  // already there.
  if (renameat(slot_.get(), "active-marker.tmp", slots_.get(), marker_name_.c_str()) != 0) {
    return fail_errno("Cannot install renderer marker");
  }
  VOK_TRY(sync_fd(slots_.get(), "Cannot sync renderer marker"));
  return {};
}

// The order matters: the files go first, then the marker, then the lock. If clearing fails, the
// marker is not removed, so an active slot is not handed out again during this boot.
RenderSlot::~RenderSlot() {
  if (cleanup && slots_ && slot_) {
    auto clean = [&]() -> Status {
      VOK_TRY(verify());
      std::size_t budget = kClearBudget;
      VOK_TRY(clear_directory_except(slot_.get(), budget, 0, std::nullopt));
      VOK_TRY(verify());
      // Reset only after the last verify, which still needs this descriptor.
      slot_.reset();
      if (unlinkat(slots_.get(), slot_name_.c_str(), AT_REMOVEDIR) != 0) {
        return fail_errno("Cannot remove renderer file");
      }
      VOK_TRY(remove_marker(slots_.get(), marker_name_));
      return {};
    };
    // A destructor cannot return a Status, so the failure is printed and the descriptors are
    // released all the same.
    if (auto done = clean(); !done) {
      std::fprintf(stderr, "Renderer slot cleanup failed: %s\n", done.error().message().c_str());
    }
  }
  release_files();
}

// The lock is closed after the work and cache folders, so the next holder gets the slot only when
// this one has let go of both.
void RenderSlot::release_files() {
  slot_.reset();
  cache_.reset();
  lock_.reset();
  slots_.reset();
  root_.reset();
}

}  // namespace vok_design_render
