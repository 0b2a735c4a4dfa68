// The blob folder `<root>/objects/`: bytes stored crash-safely under their content address
// and read back proved against it.
//
// Writing: an existing file with exactly the bytes is only synced; anything else is
// replaced by one rename of a complete, synced temporary file, followed by a sync of the
// folder, so a crash leaves at most a temporary file (swept by a later primary open).
// Reading: the file must be a regular file within the limit whose bytes hash to the name.
// No id that is not a content address is ever used as a file name. Blobs written or read
// in pieces follow the same rules, hashed as the pieces pass.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "store_access.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/result.hpp"
#include "vok_os/fs/replace.hpp"
#include "vok_store/blobs.hpp"

namespace vok_store {

namespace {

namespace fs = std::filesystem;
using vok_os::IoError;
using vok_os::IoErrorKind;
using vok_os::fs::File;

constexpr std::size_t kChunk = 8192;
constexpr int kTemporaryAttempts = 128;

std::atomic<std::uint64_t> temporary_counter{0};

StoreError io(IoErrorKind kind, std::string message) {
  return StoreError::io(kind, std::move(message));
}

// Reads up to `size` bytes at the file's position, retrying on EINTR; 0 at the end.
vok_os::IoResult<std::size_t> read_some(const File& f, char* buf, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(f.fd(), buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
}

// Reads exactly `size` bytes or fails with unexpected_eof when the file ends first.
vok_os::IoResult<void> read_exact(const File& f, char* buf, std::size_t size) {
  while (size > 0) {
    auto n = VOK_TRY(read_some(f, buf, size));
    if (n == 0)
      return std::unexpected(IoError(IoErrorKind::unexpected_eof, "failed to fill whole buffer"));
    buf += n;
    size -= n;
  }
  return {};
}

vok_os::IoResult<void> write_all(const File& f, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(f.fd(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

vok_os::IoResult<void> sync_folder(const fs::path& folder) {
  auto dir = VOK_TRY(File::open(folder, O_RDONLY | O_DIRECTORY));
  return dir.sync_data();
}

// A new temporary file "<stem>.tmp<pid>-<n>" in `objects` (the sweep of stale temporaries
// knows the form), opened for writing; its path goes to `temporary`.
StoreResult<File> create_temporary(const fs::path& objects, std::string_view stem,
                                   fs::path& temporary) {
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    const std::uint64_t n = temporary_counter.fetch_add(1);
    temporary = objects / fmt::format("{}.tmp{}-{}", stem, ::getpid(), n);
    auto created = File::open(temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (created) return std::move(*created);
    if (created.error().kind() != IoErrorKind::already_exists)
      return std::unexpected(StoreError(std::move(created).error()));
  }
  return std::unexpected(io(IoErrorKind::other, "cannot allocate blob temporary file"));
}

enum class Existing { Missing, Equal, Replace };

// What to do about the file already at `dest` (step 2 of the write).
StoreResult<Existing> examine_existing(const fs::path& dest, std::string_view bytes) {
  auto file = File::open(dest, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!file) {
    if (file.error().kind() == IoErrorKind::not_found) return Existing::Missing;
    return std::unexpected(StoreError(std::move(file).error()));
  }
  auto st = VOK_TRY(file->status());
  if (!S_ISREG(st.st_mode))
    return std::unexpected(io(IoErrorKind::invalid_data, "blob is not a regular file"));
  if (static_cast<std::uint64_t>(st.st_size) != bytes.size()) return Existing::Replace;
  char buf[kChunk];
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t n = std::min(kChunk, bytes.size() - at);
    if (auto r = read_exact(*file, buf, n); !r) {
      if (r.error().kind() == IoErrorKind::unexpected_eof) return Existing::Replace;
      return std::unexpected(StoreError(std::move(r).error()));
    }
    if (std::memcmp(buf, bytes.data() + at, n) != 0) return Existing::Replace;
    at += n;
  }
  auto extra = VOK_TRY(read_some(*file, buf, 1));
  if (extra != 0) return Existing::Replace;
  VOK_TRY(file->sync_data());
  return Existing::Equal;
}

}  // namespace

bool is_content_address(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

StoreResult<vok_core::ArtifactId> Blobs::put(std::string_view bytes) const {
  const auto id = vok_core::ArtifactId::of_bytes(bytes);
  const fs::path objects = StoreAccess::root(*store_) / "objects";
  const fs::path dest = objects / id.str();

  const Existing existing = VOK_TRY(examine_existing(dest, bytes));
  if (existing == Existing::Equal) {
    VOK_TRY(sync_folder(objects));
    return id;
  }

  fs::path temporary;
  File file = VOK_TRY(create_temporary(objects, id.str(), temporary));

  auto write = [&]() -> vok_os::IoResult<void> {
    VOK_TRY(write_all(file, bytes));
    VOK_TRY(file.sync_data());
    VOK_TRY(file.close());
    return vok_os::fs::replace(temporary, dest);
  };
  if (auto w = write(); !w) {
    // The write's own failure is the one to report; the file is removed next anyway.
    if (file.is_open()) (void)file.close();
    const IoError first = std::move(w).error();
    if (::unlink(temporary.c_str()) != 0) {
      const IoError removal = IoError::last_os_error();
      return std::unexpected(
          io(first.kind(), fmt::format("blob write failed: {}; temporary file cleanup failed: {}",
                                       first.message(), removal.message())));
    }
    return std::unexpected(StoreError(first));
  }
  VOK_TRY(sync_folder(objects));
  return id;
}

std::optional<fs::path> Blobs::path(std::string_view id) const {
  if (!is_content_address(id)) return std::nullopt;
  return StoreAccess::root(*store_) / "objects" / std::string(id);
}

StoreResult<std::string> Blobs::read_bounded(std::string_view id, std::uint64_t limit) const {
  if (!is_content_address(id)) return std::unexpected(io(IoErrorKind::not_found, "blob not found"));
  auto file = VOK_TRY(File::open(StoreAccess::root(*store_) / "objects" / std::string(id),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  auto st = VOK_TRY(file.status());
  if (!S_ISREG(st.st_mode))
    return std::unexpected(io(IoErrorKind::invalid_data, "blob is not a regular file"));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > limit)
    return std::unexpected(io(IoErrorKind::invalid_data, "blob exceeds the size limit"));
  const std::uint64_t most = limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  char buf[65536];
  while (bytes.size() < most) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, most - bytes.size()));
    auto n = VOK_TRY(read_some(file, buf, want));
    if (n == 0) break;
    bytes.append(buf, n);
  }
  if (bytes.size() > limit)
    return std::unexpected(io(IoErrorKind::invalid_data, "blob exceeds the size limit"));
  if (vok_core::ArtifactId::of_bytes(bytes).str() != id)
    return std::unexpected(
        io(IoErrorKind::invalid_data, "blob does not match its content address"));
  return bytes;
}

StoreResult<std::string> Blobs::read(std::string_view id) const {
  return read_bounded(id, std::numeric_limits<std::uint64_t>::max());
}

BlobStamp BlobStamp::of(const struct ::stat& st) {
  return BlobStamp{static_cast<std::uint64_t>(st.st_dev),
                   static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size),
                   st.st_mtim.tv_sec,
                   st.st_mtim.tv_nsec,
                   st.st_ctim.tv_sec,
                   st.st_ctim.tv_nsec};
}

StoreResult<void> PreparedBlob::verify() const {
  auto held = VOK_TRY(file.status());
  if (!S_ISREG(held.st_mode) || held.st_nlink != 1 || !(BlobStamp::of(held) == stamp))
    return std::unexpected(StoreError(StoreError::ImmutableConflict{}));
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0)
    return std::unexpected(StoreError(IoError::last_os_error()));
  if (!S_ISREG(named.st_mode) || named.st_nlink != 1 || !(BlobStamp::of(named) == stamp))
    return std::unexpected(StoreError(StoreError::ImmutableConflict{}));
  return {};
}

// ---- blobs in pieces ----

namespace {

// Whether the files behind `a` and `b` (both at their start) hold the same bytes.
vok_os::IoResult<bool> same_content(const File& a, const File& b) {
  char left[kChunk];
  char right[kChunk];
  for (;;) {
    const std::size_t n = VOK_TRY(read_some(a, left, kChunk));
    if (n == 0) return VOK_TRY(read_some(b, right, 1)) == 0;
    if (auto r = read_exact(b, right, n); !r) {
      if (r.error().kind() == IoErrorKind::unexpected_eof) return false;
      return std::unexpected(std::move(r).error());
    }
    if (std::memcmp(left, right, n) != 0) return false;
  }
}

// Whether `dest` already is a regular file holding the bytes of the finished temporary file.
StoreResult<bool> already_stored(const fs::path& dest, const fs::path& temporary,
                                 std::uint64_t size) {
  auto existing = File::open(dest, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!existing) {
    if (existing.error().kind() == IoErrorKind::not_found) return false;
    return std::unexpected(StoreError(std::move(existing).error()));
  }
  auto st = VOK_TRY(existing->status());
  if (!S_ISREG(st.st_mode))
    return std::unexpected(io(IoErrorKind::invalid_data, "blob is not a regular file"));
  if (static_cast<std::uint64_t>(st.st_size) != size) return false;
  auto written = VOK_TRY(File::open(temporary, O_RDONLY | O_NOFOLLOW));
  if (!VOK_TRY(same_content(*existing, written))) return false;
  VOK_TRY(existing->sync_data());
  return true;
}

}  // namespace

StoreResult<BlobWriter> BlobWriter::begin(const Store& store) {
  BlobWriter writer;
  writer.objects_ = StoreAccess::root(store) / "objects";
  writer.file_ = VOK_TRY(create_temporary(writer.objects_, "pieces", writer.temporary_));
  writer.hasher_ = std::make_unique<vok_core::hash::Blake3>();
  return writer;
}

BlobWriter::BlobWriter(BlobWriter&& other) noexcept
    : objects_(std::move(other.objects_)),
      temporary_(std::exchange(other.temporary_, fs::path())),
      file_(std::move(other.file_)),
      hasher_(std::move(other.hasher_)),
      size_(other.size_) {}

BlobWriter::~BlobWriter() {
  if (temporary_.empty()) return;
  if (file_.is_open()) (void)file_.close();  // the file goes next; its close error says nothing
  ::unlink(temporary_.c_str());              // a leftover is swept by a later open
}

StoreResult<void> BlobWriter::write(std::string_view bytes) {
  if (!file_.is_open())
    return std::unexpected(io(IoErrorKind::other, "blob writer is already finished"));
  VOK_TRY(write_all(file_, bytes));
  hasher_->update(bytes);
  size_ += bytes.size();
  return {};
}

StoreResult<vok_core::ArtifactId> BlobWriter::finish() {
  if (!file_.is_open())
    return std::unexpected(io(IoErrorKind::other, "blob writer is already finished"));
  const vok_core::ArtifactId id(hasher_->finalize_hex());
  VOK_TRY(file_.sync_data());
  VOK_TRY(file_.close());
  const fs::path dest = objects_ / id.str();
  if (!VOK_TRY(already_stored(dest, temporary_, size_)))
    VOK_TRY(vok_os::fs::replace(temporary_, dest));
  else if (::unlink(temporary_.c_str()) != 0)
    return std::unexpected(StoreError(IoError::last_os_error()));
  temporary_.clear();
  VOK_TRY(sync_folder(objects_));
  return id;
}

StoreResult<std::uint64_t> read_blob_pieces(
    const Store& store, std::string_view id,
    const std::function<StoreResult<void>(std::string_view)>& sink) {
  if (!is_content_address(id)) return std::unexpected(io(IoErrorKind::not_found, "blob not found"));
  auto file = VOK_TRY(File::open(StoreAccess::root(store) / "objects" / std::string(id),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  auto st = VOK_TRY(file.status());
  if (!S_ISREG(st.st_mode))
    return std::unexpected(io(IoErrorKind::invalid_data, "blob is not a regular file"));
  vok_core::hash::Blake3 hasher;
  std::uint64_t size = 0;
  std::string buf(65536, '\0');
  for (;;) {
    auto n = VOK_TRY(read_some(file, buf.data(), buf.size()));
    if (n == 0) break;
    const std::string_view piece(buf.data(), n);
    hasher.update(piece);
    size += n;
    VOK_TRY(sink(piece));
  }
  if (hasher.finalize_hex() != id)
    return std::unexpected(
        io(IoErrorKind::invalid_data, "blob does not match its content address"));
  return size;
}

}  // namespace vok_store
