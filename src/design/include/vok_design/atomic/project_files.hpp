// The files of a project folder that design publication rests on: bounded reads of project
// files and content-addressed assets, a new design file staged durably beside the published
// one, and the atomic swap of the two names, whose outcome is proven by reading both back.
//
// Every file is reached relative to an open folder handle, never by path and never through a
// symbolic link; a file's identity is its (device, inode), and where it matters the name is
// looked up again after the work and compared. Nothing here makes or removes a folder; the
// only file removed is a swap's leftover, once its publication is final. Files move through
// three states told apart only by content digests: staged (the candidate under the staged
// name, the published file unchanged), exchanged (the contents swapped), anything else
// (unknown); `observe_pending` tells which holds after a crash.
//
// The swap is Linux's `renameat2` with RENAME_EXCHANGE. A file system that cannot exchange
// two names atomically refuses the call, and so does the swap: there is no emulation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "vok_design/error.hpp"
#include "vok_os/fs/file.hpp"

namespace vok_design::atomic {

// The largest staged candidate and project file, 64 MiB; reads ask for one byte more.
inline constexpr std::uint64_t kFileLimit = 67'108'864;

// Why a swap did not run to its end: `before_exchange` (nothing on disk was changed) or
// `indeterminate` (the swap may have happened: observe before acting).
struct ExchangeError {
  enum class Kind : std::uint8_t { before_exchange, indeterminate };
  Kind kind = Kind::before_exchange;
  std::string message;
  friend bool operator==(const ExchangeError&, const ExchangeError&) = default;
};

// What a name holds when read back: its digest, or the read's message.
using Observed = Result<std::string>;

// Both names read back with the swapped contents; the staged name now holds the previous
// published file, whose digest was `previous_digest`.
struct Completed {
  std::string staged_name;
  std::string previous_digest;
};
// The swap call succeeded and was flushed, but the names did not read back as expected.
struct Unconfirmed {
  Observed staged;
  Observed published;
  std::string staged_name;
};
using ExchangeResult = std::variant<Completed, Unconfirmed>;

// The state of a prepared swap as seen on disk.
struct Ready {};      // published = old digest, staged = new digest: not swapped
struct Exchanged {};  // published = new digest, staged = old digest: swapped
struct Unknown {
  Observed published;
  Observed staged;
};
using PendingObservation = std::variant<Ready, Exchanged, Unknown>;

// Nothing when `name` is one path component (1 to 240 bytes of UTF-8, not "." or "..", no
// NUL, '/' or '\'); "Invalid project file name" otherwise.
Status component(std::string_view name);
// openat of `name` in `dir` with `flags` and O_NONBLOCK, O_NOFOLLOW, O_CLOEXEC (mode 0600
// for a file it makes): "Cannot open project file: <error>".
Result<vok_os::fs::File> open_at(const vok_os::fs::File& dir, std::string_view name, int flags);

// SHA-256 of `bytes` as 64 lowercase hexadecimal digits.
std::string hash(std::string_view bytes);

// The content of the single-linked regular file `name`, at most kFileLimit bytes.
Result<std::string> read_at(const vok_os::fs::File& dir, std::string_view name);
// The content of the asset ".vokdesign-asset-<digest>" (at most `limit` bytes), proven to
// hash to `digest` and to be the file the name still names after the read.
Result<std::string> read_project_asset(const vok_os::fs::File& dir, std::string_view name,
                                       std::uint64_t limit, std::string_view digest);

// Writes `content` as the new file `staged_name` (never over an existing one), flushes it
// and the folder to stable storage, and returns its digest. A partly written file is left.
Result<std::string> stage_candidate(const vok_os::fs::File& dir, std::string_view staged_name,
                                    std::string_view content);
// The same steps for a content whose digest its writer holds already: nothing is hashed.
Status stage_held_candidate(const vok_os::fs::File& dir, std::string_view staged_name,
                            std::string_view content);
// Adopts a candidate an earlier attempt may have left: proves it holds `digest`, flushes it
// and the folder, and proves it was neither changed nor replaced meanwhile.
Status sync_existing_candidate(const vok_os::fs::File& dir, std::string_view staged_name,
                               std::string_view digest);

// Swaps `published` (holding `old_digest`) and `staged` (holding `new_digest`) in one
// atomic step, after proving the staged content, and reads both names back.
vok_core::Expected<ExchangeResult, ExchangeError> exchange_staged(const vok_os::fs::File& dir,
                                                                  std::string_view published,
                                                                  std::string_view staged,
                                                                  std::string_view old_digest,
                                                                  std::string_view new_digest);
// Flushes the folder's entries to stable storage; the system's text on failure.
Status sync_folder(const vok_os::fs::File& dir);
// Removes `name` when it still holds `digest` (a swap's leftover: the previous published
// content under a staged name), or whatever it holds when no digest is given, and flushes the
// folder: true when removed, false when the name is gone or holds something else, which is
// left alone.
Result<bool> remove_leftover(const vok_os::fs::File& dir, std::string_view name,
                             std::optional<std::string_view> digest);
// Which state a prepared swap is in; changes nothing.
Result<PendingObservation> observe_pending(const vok_os::fs::File& dir, std::string_view published,
                                           std::string_view staged, std::string_view old_digest,
                                           std::string_view new_digest);

}  // namespace vok_design::atomic
