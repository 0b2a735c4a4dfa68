// Snapshots: a file copied through one buffer into an anonymous temporary file, read a
// second time to verify it, and taken again while its stamps or digests disagree.
#include "vok_files/snapshot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "vok_core/hash.hpp"
#include "vok_files/access.hpp"
#include "vok_os/dirs.hpp"
#include "vok_os/fs/contained.hpp"
#include "vok_os/fs/file_stamp.hpp"

namespace vok_files::snapshot {

namespace {

namespace fs = std::filesystem;

Error io(vok_os::IoError e) {
  return Error(std::move(e));
}

// Reads errno, so call it directly after the failed call, before anything else can overwrite the
// value.
Error last_error() {
  return Error(vok_os::IoError::last_os_error());
}

// An anonymous file in the system's temporary folder, gone when it is closed.
Result<vok_os::fs::File> temporary() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  // O_TMPFILE creates the file without a name, so nothing is left behind if the process dies. Mode
  // 0600 and O_CLOEXEC keep it from other users and from programs this one starts.
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return vok_os::fs::File(fd);
  // These codes can mean that anonymous files are unsupported here. Others, such as a full disk or
  // a denied folder, are reported at once.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
    return std::unexpected(last_error());
  // A file system without anonymous files: a named one, unlinked at once.
  std::string name = (dir / "vok-snapshot-XXXXXX").string();
  // mkostemp writes the chosen name over the X's in place, and the unlink below needs that changed
  // string.
  const int named = ::mkostemp(name.data(), O_CLOEXEC);
  if (named < 0) return std::unexpected(last_error());
  ::unlink(name.c_str());
  return vok_os::fs::File(named);
}

Status rewind(const vok_os::fs::File& f) {
  // lseek returns the new offset, so a value other than 0 covers the -1 of a failure too.
  if (::lseek(f.fd(), 0, SEEK_SET) != 0) return std::unexpected(last_error());
  return {};
}

// May return fewer bytes than asked for; 0 means the end of the file. A read interrupted by a
// signal is repeated.
Result<std::size_t> read_some(const vok_os::fs::File& f, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(f.fd(), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

Error cancelled_error() {
  return Error::input("Opening cancelled");
}

struct Pass {
  std::uint64_t bytes = 0;
  std::string digest;
};

// Reads `from` to its end within `cap`, hashing it and writing it to `to` when given.
Result<Pass> pass(const vok_os::fs::File& from, const vok_os::fs::File* to, std::uint64_t cap,
                  std::uint64_t total, std::string_view phase,
                  const std::function<bool()>& cancelled, const OnProgress& progress) {
  Pass out;
  vok_core::hash::Blake3 hasher;
  std::string buffer(kCopyBuffer, '\0');
  for (;;) {
    // Asked before each read, so a cancel waits for at most one buffer's work.
    if (cancelled && cancelled()) return std::unexpected(cancelled_error());
    const std::size_t n = VOK_TRY(read_some(from, buffer.data(), buffer.size()));
    if (n == 0) break;
    out.bytes += n;
    // Counts the bytes really read, since the file can grow after its size was checked. Testing
    // before the write keeps the copy within `cap`; exactly `cap` bytes still pass.
    if (out.bytes > cap) return std::unexpected(Error::format("file exceeds the view limit"));
    const std::string_view got(buffer.data(), n);
    hasher.update(got);
    if (to) VOK_TRY(to->write_all(got));
    if (progress) progress(Progress{phase, out.bytes, total});
  }
  // Keeps 16 hex digits, 64 bits of the hash. This short form is what the two passes compare and
  // what the snapshot carries.
  out.digest = hasher.finalize_hex().substr(0, 16);
  return out;
}

struct Source {
  fs::path root;
  fs::path target;
};

Result<Source> source(const fs::path& folder, std::string_view path) {
  auto root = vok_os::dirs::canonicalize(folder);
  if (!root) return std::unexpected(io(root.error()));
  // `inside` needs the resolved root, so the root is moved into the result only afterwards.
  fs::path target = VOK_TRY(inside(*root, path));
  return Source{std::move(*root), std::move(target)};
}

}  // namespace

// The string is a hash of the file's stamp, not of its content. The content is never read, so the
// result can't be compared with a snapshot's digest.
Result<std::pair<std::uint64_t, std::string>> probe(const fs::path& folder, std::string_view path) {
  const Source s = VOK_TRY(source(folder, path));
  auto file = vok_os::fs::open_within(s.root, s.target);
  if (!file) return std::unexpected(io(file.error()));
  auto stamp = vok_os::fs::FileStamp::read(*file);
  if (!stamp) return std::unexpected(io(stamp.error()));
  return std::pair{stamp->size, vok_core::hash::blake3_hex(stamp->to_string())};
}

Result<Snapshot> Snapshot::copy_with_progress(const fs::path& folder, std::string_view path,
                                              std::uint64_t limit,
                                              const std::function<bool()>& cancelled,
                                              const OnProgress& progress) {
  auto root = vok_os::dirs::canonicalize(folder);
  if (!root) return std::unexpected(io(root.error()));
  const std::uint64_t cap = std::min(limit, kMostBytes);
  // Each attempt resolves and opens the path again, so a file replaced by a rename is picked up.
  // Only disagreement leads to another attempt; I/O errors, the size limit and a cancel return at
  // once.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0 && progress) progress(Progress{"retrying", 0, 0});
    const fs::path target = VOK_TRY(inside(*root, path));
    auto file = vok_os::fs::open_within(*root, target);
    if (!file) return std::unexpected(io(file.error()));
    auto first = vok_os::fs::FileStamp::read(*file);
    if (!first) return std::unexpected(io(first.error()));
    if (first->size > cap)
      return std::unexpected(
          Error::format(fmt::format("file exceeds the {} MiB view limit", cap / 1048576)));
    // A fresh file for each attempt, so no bytes of a rejected copy can remain in the next one.
    vok_os::fs::File copy = VOK_TRY(temporary());
    const Pass copied =
        VOK_TRY(pass(*file, &copy, cap, first->size, "copying", cancelled, progress));
    auto second = vok_os::fs::FileStamp::read(*file);
    if (!second) return std::unexpected(io(second.error()));
    // The first pass left the offset at the end. Without this the second would read 0 bytes and no
    // non-empty file would verify.
    VOK_TRY(rewind(*file));
    const Pass verified =
        VOK_TRY(pass(*file, nullptr, cap, first->size, "verifying", cancelled, progress));
    auto third = vok_os::fs::FileStamp::read(*file);
    if (!third) return std::unexpected(io(third.error()));
    // The stamps show changes around either pass, and the digests catch a change between the reads
    // that left the stamps alone. A file stamped at 5000 bytes of which 4096 were copied fails the
    // byte test and is taken again.
    if (*first == *second && *second == *third && copied.bytes == first->size &&
        verified.bytes == copied.bytes && verified.digest == copied.digest) {
      if (cancelled && cancelled()) return std::unexpected(cancelled_error());
      VOK_TRY(rewind(copy));
      return Snapshot(copied.digest, copied.bytes, std::move(copy));
    }
  }
  return std::unexpected(Error::input("The file is changing; try again when it is saved"));
}

Result<Snapshot> Snapshot::open_progress(const fs::path& folder, std::string_view path,
                                         std::uint64_t limit,
                                         std::shared_ptr<const std::atomic<bool>> cancel,
                                         const OnProgress& progress) {
  // A null flag means the copy can't be cancelled. The lambda shares ownership of the flag, and
  // relaxed order is enough because no other data is published through it.
  const std::function<bool()> cancelled = [cancel = std::move(cancel)] {
    return cancel && cancel->load(std::memory_order_relaxed);
  };
  return copy_with_progress(folder, path, limit, cancelled, progress);
}

Result<std::string> Snapshot::chunk(std::uint64_t offset) const {
  // An offset equal to the size is allowed and gives an empty string. With a size of two and a
  // half chunks, offsets of 0, 1 and 2 chunks are valid, the last returns half a chunk, and 3 is
  // refused.
  if (offset % kChunk != 0 || offset > size_)
    return std::unexpected(Error::input("invalid file chunk offset"));
  const std::uint64_t want = std::min(size_ - offset, kChunk);
  std::string out(want, '\0');
  std::size_t have = 0;
  while (have < want) {
    // pread takes its own position and leaves the shared offset alone, so chunks can be read in
    // any order.
    const ssize_t n =
        ::pread(file_.fd(), out.data() + have, want - have, static_cast<off_t>(offset + have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    // An early end is an error; otherwise the rest of `out` would be returned as zero bytes.
    if (n == 0)
      return std::unexpected(
          Error(vok_os::IoError(vok_os::IoErrorKind::unexpected_eof, "the snapshot ended early")));
    have += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace vok_files::snapshot
