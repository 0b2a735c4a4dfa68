// Bounded reads, durable staging and the proven atomic swap of project files.
#include "vok_design/atomic/project_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "file_calls.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_os/fs/dir.hpp"

namespace vok_design::atomic {

namespace {

// A full asset name is this prefix of 17 bytes and a digest of 64, 81 bytes in all.
constexpr std::string_view kAssetPrefix = ".vokdesign-asset-";
constexpr std::size_t kMostNameBytes = 240;

std::string os_text(const vok_os::IoError& e) {
  return e.message();
}

// What `name` holds now: its digest or the read's message.
Observed observe(const vok_os::fs::File& dir, std::string_view name) {
  // A file that is missing, has a second hard link or is too large yields a message instead of a
  // digest. Callers treat that as something seen and can report it, not as a failure of their own.
  auto bytes = read_at(dir, name);
  if (!bytes) return std::unexpected(bytes.error());
  return hash(*bytes);
}

// Exactly 64 lowercase hexadecimal digits: the only digest text accepted from a caller.
bool lower_hex_digest(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A failed read matches no digest, so an unreadable file never counts as proof of either state.
bool holds(const Observed& seen, std::string_view digest) {
  return seen && *seen == digest;
}

// The name and digest checks shared by the swap and its observation.
Status transaction_checks(std::string_view published, std::string_view staged,
                          std::string_view old_digest, std::string_view new_digest) {
  VOK_TRY(component(published));
  VOK_TRY(component(staged));
  // Equal digests are refused because the states before and after a swap would look the same, and
  // observe_pending could not tell Ready from Exchanged.
  if (published == staged || old_digest == new_digest || !lower_hex_digest(old_digest) ||
      !lower_hex_digest(new_digest))
    return fail("Invalid file transaction");
  return {};
}

bool same_instant(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

// Accepts a single path component, so a name cannot lead out of the folder. A NUL is refused
// because the system call would stop there: "a", NUL, "b" would open "a". The explicit length 3
// keeps the leading NUL in the search set, which would otherwise be empty.
Status component(std::string_view name) {
  if (name.empty() || name.size() > kMostNameBytes || name == "." || name == ".." ||
      !vok_core::text::valid_utf8(name) ||
      name.find_first_of(std::string_view("\0/\\", 3)) != std::string_view::npos)
    return fail("Invalid project file name");
  return {};
}

Result<vok_os::fs::File> open_at(const vok_os::fs::File& dir, std::string_view name, int flags) {
  VOK_TRY(component(name));
  const std::string c_name(name);
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, so callers get to their
  // regular-file check. The mode 0600 matters only when the flags create the file.
  auto file = vok_os::fs::open_at(dir, c_name.c_str(), flags | O_NONBLOCK, 0600);
  if (!file) return fail("Cannot open project file: " + os_text(file.error()));
  return std::move(*file);
}

std::string hash(std::string_view bytes) {
  return encoding::hash(bytes);
}

// The checks are made on the open descriptor, so a rename in the meantime cannot put another file
// behind them. A link count other than 1 is refused: with a second hard link the contents could be
// changed through another name.
Result<std::string> read_at(const vok_os::fs::File& dir, std::string_view name) {
  auto file = VOK_TRY(open_at(dir, name, O_RDONLY));
  auto st = file.status();
  if (!st) return fail("Cannot inspect project file: " + os_text(st.error()));
  if (!S_ISREG(st->st_mode) || st->st_nlink != 1 ||
      static_cast<std::uint64_t>(st->st_size) > kFileLimit)
    return fail("Invalid project file");
  // One byte past the limit is asked for, so that a file which grew after the size check is
  // noticed: exactly kFileLimit bytes pass, one more is refused.
  auto bytes = calls::read_most(file, kFileLimit + 1);
  if (!bytes) return fail("Cannot read project file: " + os_text(bytes.error()));
  if (bytes->size() > kFileLimit) return fail("Project file is too large");
  return std::move(*bytes);
}

// Takes three looks at the file: a before the read, b after it through the held descriptor, and c
// through the name opened afresh. The bytes are returned only if all three show one inode and
// their hash is the digest in the name.
Result<std::string> read_project_asset(const vok_os::fs::File& dir, std::string_view name,
                                       std::uint64_t limit, std::string_view digest) {
  if (!lower_hex_digest(digest) || name.size() != kAssetPrefix.size() + digest.size() ||
      !name.starts_with(kAssetPrefix) || name.substr(kAssetPrefix.size()) != digest)
    return fail("Asset is not in the project-owned content-addressed store");
  auto file = VOK_TRY(open_at(dir, name, O_RDONLY));
  auto a = file.status();
  if (!a) return fail("Cannot inspect asset: " + os_text(a.error()));
  if (!S_ISREG(a->st_mode) || a->st_nlink != 1 || static_cast<std::uint64_t>(a->st_size) > limit)
    return fail("Invalid or oversized asset");
  auto held = file.duplicate();
  if (!held) return fail("Cannot hold asset: " + os_text(held.error()));
  // At the largest value, adding one would wrap to 0 and nothing would be read. Otherwise the
  // extra byte reveals growth: a limit of 100 reads up to 101.
  const std::uint64_t most = limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
  auto bytes = calls::read_most(file, most);
  if (!bytes) return fail("Cannot read asset: " + os_text(bytes.error()));
  if (bytes->size() > limit || hash(*bytes) != digest)
    return fail("Asset content changed or exceeds limits");
  auto b = held->status();
  if (!b) return fail("Cannot inspect asset: " + os_text(b.error()));
  // If the name was replaced during the read, it now leads to another inode, and if the asset was
  // unlinked, b's link count has dropped to 0.
  auto again = VOK_TRY(open_at(dir, name, O_RDONLY));
  auto c = again.status();
  if (!c) return fail("Cannot inspect asset: " + os_text(c.error()));
  if (b->st_nlink != 1 || c->st_nlink != 1 || b->st_dev != a->st_dev || b->st_ino != a->st_ino ||
      c->st_dev != a->st_dev || c->st_ino != a->st_ino)
    return fail("Asset changed during read");
  return std::move(*bytes);
}

// The digest returned is the one to pass to exchange_staged as new_digest.
Result<std::string> stage_candidate(const vok_os::fs::File& dir, std::string_view staged_name,
                                    std::string_view content) {
  VOK_TRY(stage_held_candidate(dir, staged_name, content));
  return hash(content);
}

// The contents are flushed before the folder, which makes the new name itself durable; without the
// second flush a crash could lose the file. A failure after the open leaves the candidate in
// place, and another attempt under that name fails at the open.
Status stage_held_candidate(const vok_os::fs::File& dir, std::string_view staged_name,
                            std::string_view content) {
  VOK_TRY(component(staged_name));
  if (content.size() > kFileLimit) return fail("Candidate is too large");
  // O_EXCL refuses a name that is already taken, so an existing file is never overwritten.
  auto file = VOK_TRY(open_at(dir, staged_name, O_WRONLY | O_CREAT | O_EXCL));
  if (auto w = calls::write_all(file, content); !w)
    return fail("Cannot write candidate: " + os_text(w.error()));
  if (auto s = calls::flush(file, calls::Call::flush_file); !s)
    return fail("Cannot sync candidate: " + os_text(s.error()));
  if (auto s = calls::flush(dir, calls::Call::flush_folder); !s)
    return fail("Cannot sync directory: " + os_text(s.error()));
  return {};
}

// Makes a candidate that already exists durable, after proving that its contents match the digest.
// Hashing comes first, so a changed file is refused before anything is flushed.
Status sync_existing_candidate(const vok_os::fs::File& dir, std::string_view staged_name,
                               std::string_view digest) {
  auto file = VOK_TRY(open_at(dir, staged_name, O_RDONLY));
  auto a = file.status();
  if (!a) return fail("Cannot inspect candidate: " + os_text(a.error()));
  if (!S_ISREG(a->st_mode) || a->st_nlink != 1 ||
      static_cast<std::uint64_t>(a->st_size) > kFileLimit)
    return fail("Invalid candidate");
  auto bytes = calls::read_most(file, kFileLimit + 1);
  if (!bytes) return fail("Cannot read candidate: " + os_text(bytes.error()));
  if (bytes->size() > kFileLimit || hash(*bytes) != digest) return fail("Staged candidate changed");
  if (auto s = calls::flush(file, calls::Call::flush_file); !s)
    return fail("Cannot sync candidate: " + os_text(s.error()));
  if (auto s = calls::flush(dir, calls::Call::flush_folder); !s)
    return fail("Cannot sync directory: " + os_text(s.error()));
  // The same descriptor is inspected again: an unchanged size, mtime and ctime show that nobody
  // wrote to the file between the first look and the flush. The name is then reopened to show that
  // it still leads to this inode.
  auto b = file.status();
  if (!b) return fail("Cannot inspect candidate: " + os_text(b.error()));
  auto named = VOK_TRY(open_at(dir, staged_name, O_RDONLY));
  auto c = named.status();
  if (!c) return fail("Cannot inspect named candidate: " + os_text(c.error()));
  if (a->st_dev != b->st_dev || a->st_ino != b->st_ino || a->st_size != b->st_size ||
      !same_instant(a->st_mtim, b->st_mtim) || !same_instant(a->st_ctim, b->st_ctim) ||
      c->st_dev != a->st_dev || c->st_ino != a->st_ino || c->st_nlink != 1)
    return fail("Staged candidate changed during sync");
  return {};
}

// The error kind tells the caller what to assume: before_exchange means that no swap was
// attempted, indeterminate that it may have happened and observe_pending should be asked. The
// published file is not read beforehand; its old contents are checked after the swap, when they
// lie under the staged name.
vok_core::Expected<ExchangeResult, ExchangeError> exchange_staged(const vok_os::fs::File& dir,
                                                                  std::string_view published,
                                                                  std::string_view staged,
                                                                  std::string_view old_digest,
                                                                  std::string_view new_digest) {
  auto before = [](std::string message) {
    return std::unexpected(ExchangeError{ExchangeError::Kind::before_exchange, std::move(message)});
  };
  auto unsure = [](std::string message) {
    return std::unexpected(ExchangeError{ExchangeError::Kind::indeterminate, std::move(message)});
  };
  if (auto checked = transaction_checks(published, staged, old_digest, new_digest); !checked)
    return before(checked.error().message());
  auto candidate = read_at(dir, staged);
  if (!candidate) return before(candidate.error().message());
  if (hash(*candidate) != new_digest) return before("Staged candidate changed before publication");
  candidate->clear();
  // Clearing alone keeps the buffer's capacity. Releasing it avoids holding one file's bytes while
  // the two reads after the swap load others.
  candidate->shrink_to_fit();
  if (auto swapped = calls::exchange(dir, std::string(published), std::string(staged)); !swapped)
    return unsure("Cannot exchange project files: " + os_text(swapped.error()));
  // Until the folder is flushed, a crash could undo the swap, so a failure here cannot be reported
  // as either outcome.
  if (auto s = calls::flush(dir, calls::Call::flush_folder); !s)
    return unsure("Exchange outcome needs recovery: " + os_text(s.error()));
  // Both names are read back instead of relying on the call's success. Completed needs the old
  // contents under staged and the new ones under published; anything else is returned as
  // Unconfirmed, a value and not an error, with what was seen.
  Observed at_staged = observe(dir, staged);
  Observed at_published = observe(dir, published);
  if (holds(at_staged, old_digest) && holds(at_published, new_digest))
    return Completed{std::string(staged), std::string(old_digest)};
  return Unconfirmed{std::move(at_staged), std::move(at_published), std::string(staged)};
}

// Changes nothing, so it can be asked repeatedly. With old digest A and new digest B, published A
// and staged B is Ready, and published B and staged A is Exchanged. Any other pair is Unknown,
// including published B with the staged file already gone.
Result<PendingObservation> observe_pending(const vok_os::fs::File& dir, std::string_view published,
                                           std::string_view staged, std::string_view old_digest,
                                           std::string_view new_digest) {
  VOK_TRY(transaction_checks(published, staged, old_digest, new_digest));
  Observed at_published = observe(dir, published);
  Observed at_staged = observe(dir, staged);
  if (holds(at_published, old_digest) && holds(at_staged, new_digest)) return Ready{};
  if (holds(at_published, new_digest) && holds(at_staged, old_digest)) return Exchanged{};
  return Unknown{std::move(at_published), std::move(at_staged)};
}

}  // namespace vok_design::atomic

namespace vok_design::atomic {

Status sync_folder(const vok_os::fs::File& dir) {
  if (auto s = calls::flush(dir, calls::Call::flush_folder); !s) return fail(os_text(s.error()));
  return {};
}

// With a digest, the file is removed only if its contents still match; a different, unreadable or
// missing file gives false. Without one it is removed unread.
Result<bool> remove_leftover(const vok_os::fs::File& dir, std::string_view name,
                             std::optional<std::string_view> digest) {
  VOK_TRY(component(name));
  if (digest && !holds(observe(dir, name), *digest)) return false;
  const std::string n(name);
  if (::unlinkat(dir.fd(), n.c_str(), 0) != 0) {
    const int e = errno;
    // A file that is already gone is no error, so the removal can be repeated after an
    // interruption.
    if (e == ENOENT) return false;
    return fail("Cannot remove project file: " + os_text(vok_os::IoError::from_errno(e)));
  }
  // The removal is durable only once the folder is flushed. If that fails, an error is returned
  // although the name is already gone.
  VOK_TRY(sync_folder(dir));
  return true;
}

}  // namespace vok_design::atomic
