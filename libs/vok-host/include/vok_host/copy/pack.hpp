// The project copy's pack stream: one TAR archive (GNU headers, long names and link targets
// through the GNU extensions) whose first entry is the head record ".vok-copy.json", then the
// planned files and links in plan order, then, with the first copy only, the project's `.git`
// folder depth first with each folder's children in byte order of their names; the archive
// ends with its two zero blocks.
//
// `pack` writes a stream from a folder and a plan; `take` applies a stream from another
// computer to a folder here. A stream is hostile input: every entry passes the path rules of
// manifest.hpp (nothing leaves the folder, nothing is written through a link, a `.git` folder
// only with the first copy), links must point inside the folder, hard links, devices and pipes
// are refused, and only the head is read whole (at most 64 MiB). A file whose bytes and
// permission bits are the same is left alone. Before a regular file here is replaced by
// different bytes or by a link, or deleted, the caller's keeper is asked to keep its version.
//
// Taking a stream is two steps, so that a folder is never left half one version and half the
// other: `stage` reads the whole stream and writes every new file into a staging folder of its
// own (flushed to disk), touching nothing in the project folder, and answers the list of moves;
// `land` then makes those moves (a rename of each staged file over its path, or where the
// staging folder lies on another file system a copy to a temporary file beside it,
// ".vok-copy-<pid>-<n>.tmp", renamed in one step). `land` can run again after a stop at any
// point and finishes what is left, so a caller that keeps the moves until they are landed can
// always finish the new version. `take` is the two in one go.
//
// Refusals are per entry (the rest of the stream is still taken); only a stream that is not a
// copy, of another version, or that cannot be read further fails `take` as a whole.
//
// Synchronous file work for the blocking pool; the callers hold the copy's lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_host/copy/plan.hpp"
#include "vok_host/error.hpp"

namespace vok_host::copy {

// The head record: the paths the receiving side deletes after it took every entry, and the
// stream's format version (1).
struct Head {
  std::vector<std::string> deleted;
  std::uint32_t version = 0;
  friend bool operator==(const Head&, const Head&) = default;
};
VOK_JSON_CODEC(Head);

inline constexpr std::string_view kHeadName = ".vok-copy.json";
inline constexpr std::uint32_t kStreamVersion = 1;
inline constexpr std::size_t kHeadLimit = 64u * 1024 * 1024;

// Writes the stream of `paths` (relative, in this order) and the head with `deleted` into the
// file `out` (created or truncated). A path under a `.git` folder, or one the path check
// refuses, fails the whole pack; a path gone, a folder or another kind of thing, and a path
// whose parent folder is a link or a file here, are left out. With `first`, the folder's
// `.git` folder follows.
Status pack(const std::filesystem::path& folder, const std::vector<std::string>& paths,
            const std::vector<std::string>& deleted, bool first, const std::filesystem::path& out);

// The head of the stream in the file `stream`; the refusals of `take` for a stream that is
// no copy.
Result<Head> read_head(const std::filesystem::path& stream);

// One step of landing a staged stream: a folder made, a staged file moved in, a link made, the
// permission bits of an unchanged file set, or a path deleted.
struct Move {
  std::string kind;        // "folder", "file", "link", "mode", "delete"
  std::string path;        // relative to the project folder
  std::string staged;      // "file": its name in the staging folder
  std::uint32_t mode = 0;  // "file", "mode"
  std::string target;      // "link"
  friend bool operator==(const Move&, const Move&) = default;
};
VOK_JSON_CODEC(Move);

// A stream taken apart: the moves in stream order (the deletions last), and what they do once
// landed.
struct Staged {
  std::vector<Move> moves;
  Applied applied;
  friend bool operator==(const Staged&, const Staged&) = default;
};
VOK_JSON_CODEC(Staged);

// Reads the stream in the file `stream` for `folder` (made when missing) into the folder
// `staging` (made when missing; the caller removes it): every entry checked and, for a
// changed file, its version here kept, with nothing written in `folder`. `first` while the
// project's first copy is received.
Result<Staged> stage(const std::filesystem::path& folder, const std::filesystem::path& stream,
                     bool first, const Keeper& keep, const std::filesystem::path& staging);

// Makes the staged moves in `folder`, each path checked again; a staged file no longer in
// `staging` was moved by an earlier landing. What `staged` says was done, less the moves that
// failed now, which join the refusals.
Applied land(const std::filesystem::path& folder, const std::filesystem::path& staging,
             const Staged& staged, bool first);

// Stages the stream in the file `stream` beside it ("<stream>.staged") and lands it in
// `folder`: what changed here, the deletions done and the refusals with their reasons.
Result<Applied> take(const std::filesystem::path& folder, const std::filesystem::path& stream,
                     bool first, const Keeper& keep);

}  // namespace vok_host::copy
