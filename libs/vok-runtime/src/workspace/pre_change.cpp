// Pre-change copies and undo: project files kept as artifacts in pieces, produced artifacts
// stored and listed on their invocation, and restores written aside and renamed into place
// within the target's folder descriptor.
#include "vok_runtime/workspace/pre_change.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "descriptor_walk.hpp"
#include "fd_io.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_os/dirs.hpp"
#include "vok_os/fs/dir.hpp"
#include "vok_runtime/workspace/artifacts.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_store/blobs.hpp"
#include "vok_store/store.hpp"

namespace vok_runtime::workspace {

namespace {

namespace fs = std::filesystem;
using vok_core::Artifact;
using vok_core::ArtifactKind;
using vok_os::IoError;
using vok_os::IoErrorKind;
using vok_os::fs::File;

constexpr auto kRestored = vok_core::json::record<Restored>(
    "struct Restored", vok_core::json::field("path", &Restored::path),
    vok_core::json::field("undo", &Restored::undo));

// Content up to this size is held whole: its kind is decided from all of it.
constexpr std::size_t kWholeBytes = 8u << 20;
// The size of one read. It divides kWholeBytes evenly, into 128 pieces.
constexpr std::size_t kPiece = 64u << 10;

// UTF-8 validity of bytes that arrive in pieces: a sequence cut at a piece's end waits for
// the next piece.
class Utf8Pieces {
 public:
  // Once a bad sequence is found the answer is final and later pieces are ignored.
  void feed(std::string_view piece) {
    if (!valid_) return;
    // Declared outside the block because `piece` may view it for the rest of the call.
    std::string joined;
    if (!carry_.empty()) {
      joined = std::move(carry_);
      carry_.clear();
      joined.append(piece);
      piece = joined;
    }
    std::size_t at = 0;
    while (at < piece.size()) {
      if (static_cast<unsigned char>(piece[at]) < 0x80) {
        ++at;
        continue;
      }
      const auto d = vok_core::text::decode_at(piece, at);
      if (!d.valid) {
        // An invalid sequence that reaches the end may only be cut short. For bytes C3 | A9, C3 is
        // carried over and the next piece is decoded as C3 A9. A byte that is truly wrong is
        // carried too, and fails on the next piece or at the end.
        if (at + d.length >= piece.size()) {
          carry_ = std::string(piece.substr(at));  // cut at the piece's end
          return;
        }
        valid_ = false;
        return;
      }
      at += d.length;
    }
  }
  // Bytes still carried at the end are a sequence that was never completed, so the content is not
  // valid.
  bool valid_at_end() const { return valid_ && carry_.empty(); }

 private:
  bool valid_ = true;
  std::string carry_;
};

struct StoredFile {
  vok_core::ArtifactId id;
  std::uint64_t size = 0;
  ArtifactKind kind;
};

// Stores the open file's content as a blob and decides its kind (see the header).
Result<StoredFile> store_file(const vok_store::Store& store, Sniffers sniffers, const File& file,
                              std::string_view name) {
  std::string head;
  std::string piece(kPiece, '\0');
  // A read may return less than was asked for, so this repeats until the end of the file or
  // exactly kWholeBytes. With 8388600 bytes held, the next read asks for only 8.
  while (head.size() < kWholeBytes) {
    const std::size_t want = std::min(kPiece, kWholeBytes - head.size());
    const std::size_t n = VOK_TRY(vok_runtime::detail::read_some(file, piece.data(), want));
    if (n == 0) break;
    head.append(piece.data(), n);
  }
  // One more read tells a file of exactly kWholeBytes, which still counts as whole, from a longer
  // one. For a shorter file n stays 0 and no read is made.
  std::size_t n = 0;
  if (head.size() == kWholeBytes)
    n = VOK_TRY(vok_runtime::detail::read_some(file, piece.data(), kPiece));
  if (n == 0) {
    auto id = VOK_TRY(store.blobs().put(head));
    return StoredFile{std::move(id), head.size(),
                      vok_core::artifact::classify(sniffers, name, head)};
  }

  auto writer = VOK_TRY(vok_store::BlobWriter::begin(store));
  Utf8Pieces utf8;
  VOK_TRY(writer.write(head));
  utf8.feed(head);
  // `piece` already holds the n bytes of that extra read, so each round writes first and reads
  // afterwards; the other order would lose them.
  while (n > 0) {
    const std::string_view more(piece.data(), n);
    VOK_TRY(writer.write(more));
    utf8.feed(more);
    n = VOK_TRY(vok_runtime::detail::read_some(file, piece.data(), kPiece));
  }
  // The size is taken before finish() ends the writing. Binary stands unless a sniffer or the
  // UTF-8 check below decides otherwise.
  StoredFile stored{vok_core::ArtifactId{}, writer.size(), ArtifactKind::Fixed::Binary};
  stored.id = VOK_TRY(writer.finish());
  std::optional<ArtifactKind> sniffed;
  // Sniffers see only the first 8 MiB here, and the first one to name a kind wins. The UTF-8 check
  // covers the whole content, so one bad byte far into the file rules out Text.
  for (const auto& sniffer : sniffers)
    if ((sniffed = sniffer->sniff(name, head))) break;
  if (sniffed)
    stored.kind = std::move(*sniffed);
  else if (utf8.valid_at_end())
    stored.kind = ArtifactKind::Fixed::Text;
  return stored;
}

// The project file at `path` below the canonical workspace `root`, opened for reading
// through descriptors; none when it does not exist.
vok_os::IoResult<std::optional<File>> open_project_file(const fs::path& root,
                                                        const std::vector<std::string>& names) {
  // Nothing is created on the way: a missing folder means a missing file, and both give an empty
  // result. `names` must not be empty, because its last element is opened below.
  auto parent = detail::open_parent(root, names, false);
  if (!parent) {
    if (parent.error().os_error() == ENOENT) return std::nullopt;
    return std::unexpected(std::move(parent).error());
  }
  // O_NONBLOCK keeps the open from waiting on a named pipe, which the regular file test then
  // refuses.
  auto file = vok_os::fs::open_at(*parent, names.back().c_str(), O_RDONLY | O_NONBLOCK);
  if (!file) {
    if (file.error().os_error() == ENOENT) return std::nullopt;
    return std::unexpected(std::move(file).error());
  }
  // Asked of the open descriptor, so the answer is about the very file that will be read.
  const struct stat st = VOK_TRY(file->status());
  if (!S_ISREG(st.st_mode))
    return std::unexpected(IoError(IoErrorKind::invalid_input, "not a regular file"));
  return std::optional<File>(std::move(*file));
}

// restore_file finds its target through "path". The "before" key is present only on pre-change
// copies.
vok_core::json::Value path_meta(std::string_view path, bool before) {
  vok_core::json::Value meta = vok_core::json::Value::object();
  meta["path"] = std::string(path);
  if (before) meta["before"] = true;
  return meta;
}

// Produced by project_target, which guarantees at least one name, so callers may use names.back().
struct Target {
  fs::path root;  // canonical workspace folder
  std::vector<std::string> names;
};

// The workspace folder of the project and the checked names of `path` below it.
Result<Target> project_target(const vok_store::Store& store, std::string_view project_id,
                              std::string_view path) {
  const fs::path workspace = VOK_TRY(workspace_dir(store, project_id));
  // Called only for its error; the value it returns is not used.
  VOK_TRY(project_file(workspace, path));
  // The root is made canonical because open_parent refuses a root whose last component is a link.
  Target target{VOK_TRY(vok_os::dirs::canonicalize(workspace)), detail::path_names(path)};
  if (target.names.empty()) return std::unexpected(outside_project(path));
  return target;
}

// Streams the blob into a new temporary file in `parent` and renames it over `name`. On any
// failure the temporary file is removed and the target is left as it was.
Status write_restored(const vok_store::Store& store, std::string_view id, const File& parent,
                      const std::string& name) {
  // The temporary file lies in the target's own folder, so the rename stays within one directory
  // and never has to copy between file systems.
  const std::string temporary =
      fmt::format(".vok-restore-{}-{}", vok_core::text::prefix_at_boundary(id, 12), ::getpid());
  // A leftover of an earlier attempt (or anything planted there) is removed, so the new
  // file is created exclusively and nothing is followed.
  (void)::unlinkat(parent.fd(), temporary.c_str(), 0);  // a missing name is the usual case
  File out =
      VOK_TRY(vok_os::fs::open_at(parent, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666));
  const auto remove_temporary = [&] { (void)::unlinkat(parent.fd(), temporary.c_str(), 0); };

  // The callback can only report a StoreError, so the system's error is kept here as well and
  // returned in preference to the wrapped one.
  std::optional<IoError> write_error;
  auto copied = vok_store::read_blob_pieces(
      store, id, [&](std::string_view piece) -> vok_store::StoreResult<void> {
        if (auto w = vok_runtime::detail::write_whole(out, piece); !w) {
          write_error = std::move(w).error();
          return std::unexpected(vok_store::StoreError(*write_error));
        }
        return {};
      });
  // Each step runs only if those before it succeeded: copy, sync, close. Syncing before the rename
  // keeps a crash from leaving the target's name on content that never reached the disk.
  Status written = {};
  if (write_error)
    written = std::unexpected(AgentError(*write_error));
  else if (!copied)
    written = std::unexpected(AgentError(std::move(copied).error()));
  else if (auto s = out.sync_data(); !s)
    written = std::unexpected(AgentError(std::move(s).error()));
  else if (auto c = out.close(); !c)
    written = std::unexpected(AgentError(std::move(c).error()));
  if (!written) {
    remove_temporary();
    return written;
  }
  // The rename replaces the name in one step, so a reader opens either the old content or the new.
  // A link at that name is itself replaced, not followed.
  if (::renameat(parent.fd(), temporary.c_str(), parent.fd(), name.c_str()) != 0) {
    // Read before the cleanup, whose unlinkat could overwrite errno.
    const IoError renamed = IoError::last_os_error();
    remove_temporary();
    return std::unexpected(AgentError(renamed));
  }
  return {};
}

}  // namespace

VOK_JSON_CODEC_FROM(Restored, kRestored)

Result<std::optional<Artifact>> keep_before(const vok_store::Store& store, Sniffers sniffers,
                                            std::string_view project_id, std::string_view path) {
  // A path with no file yet has nothing to keep and gives an empty result, not an error. The copy
  // is recorded through put_artifact directly and is not added to the text index.
  const Target target = VOK_TRY(project_target(store, project_id, path));
  auto file = VOK_TRY(open_project_file(target.root, target.names));
  if (!file) return std::nullopt;
  const std::string_view name = vok_core::artifact::file_name_of(path);
  StoredFile stored = VOK_TRY(store_file(store, sniffers, *file, name));
  auto artifact = Artifact::create(std::move(stored.id), std::move(stored.kind), std::string(name),
                                   stored.size, vok_core::artifact::Ingested{std::string(path)});
  artifact.meta = path_meta(path, true);
  VOK_TRY(store.projects().put_artifact(project_id, artifact));
  return artifact;
}

// Stops at the first failure; ids of items stored before it remain on the invocation.
Status keep_produced(const vok_store::Store& store, Sniffers sniffers, std::string_view project_id,
                     vok_core::Invocation& invocation,
                     const std::vector<vok_tools::ProducedArtifact>& produced) {
  for (const auto& item : produced) {
    const vok_core::Provenance provenance =
        item.provenance ? *item.provenance
                        : vok_core::Provenance(vok_core::artifact::Produced{invocation.id});
    // Blob is treated as a kind not yet decided and is classified from name and content. Other
    // kinds are taken as given.
    const ArtifactKind kind = item.kind.fixed() == ArtifactKind::Fixed::Blob
                                  ? vok_core::artifact::classify(sniffers, item.name, item.content)
                                  : item.kind;
    // Pre-change content takes the path without indexing, so searches do not turn up superseded
    // text.
    Artifact artifact =
        item.pre_change
            ? VOK_TRY(keep_bytes(store, project_id, item.name, kind, item.content, provenance))
            : VOK_TRY(ingest_bytes(store, project_id, item.name, kind, item.content, provenance));
    if (item.path) {
      artifact.meta = path_meta(*item.path, item.pre_change);
      // The record was first stored without its path, so it is put again with the metadata.
      VOK_TRY(store.projects().put_artifact(project_id, artifact));
    }
    invocation.produced.push_back(artifact.id);
  }
  return {};
}

// Undo is itself an artifact: restoring the returned `undo` id brings back what this call
// replaced.
Result<Restored> restore_file(const vok_store::Store& store, Sniffers sniffers,
                              std::string_view project_id, std::string_view artifact_id) {
  auto artifact = VOK_TRY(store.projects().get_artifact(project_id, artifact_id));
  if (!artifact)
    return std::unexpected(AgentError(AgentError::ArtifactNotFound{std::string(artifact_id)}));
  // The key is tested before it is indexed, and a value that is not a string gives a null pointer,
  // so both end in the error below. The pointer leads into the artifact's metadata, so `artifact`
  // must stay alive and unchanged until the result is built.
  const auto* path = artifact->meta->is_object() && artifact->meta->contains("path")
                         ? (*artifact->meta)["path"].get_ptr<const std::string*>()
                         : nullptr;
  if (!path)
    return std::unexpected(
        AgentError(IoError(IoErrorKind::invalid_input,
                           fmt::format("{} is not a file of the project", artifact->name))));

  // The recorded path goes through the same checks as one given by a caller.
  const Target target = VOK_TRY(project_target(store, project_id, *path));
  // The current file is kept before anything is written, and a failure here ends the restore with
  // the target untouched.
  auto undo = VOK_TRY(keep_before(store, sniffers, project_id, *path));
  // Missing folders are made, since they may have been deleted after the copy was taken. If src is
  // gone, restoring src/a.txt makes src again, and `undo` stays empty because there was no file to
  // keep.
  const File parent = VOK_TRY(detail::open_parent(target.root, target.names, true));
  VOK_TRY(write_restored(store, artifact->id.str(), parent, target.names.back()));
  Restored restored{*path, std::nullopt};
  if (undo) restored.undo = undo->id;
  return restored;
}

}  // namespace vok_runtime::workspace
