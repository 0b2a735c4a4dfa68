// The staged image's publication, in the order of its steps; every failure ends it with its
// message, and records already saved stay as they are (the next call resumes from them).
#include "vok_design_drafts/image_publish.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vok_design/atomic/project_files.hpp"
#include "vok_design/atomic/project_lock.hpp"
#include "vok_design/control/authority.hpp"
#include "vok_design/core_source/core_source.hpp"
#include "vok_design/project/guarded_project.hpp"
#include "vok_design_drafts/asset_files.hpp"
#include "vok_design_drafts/image_inspector.hpp"
#include "vok_design_drafts/staged_image.hpp"
#include "vok_net/base64.hpp"
#include "vok_os/fs/file.hpp"

namespace vok_design_drafts {

using vok_design::Error;
using vok_design::fail;
using vok_design::Result;
using vok_design::Status;

namespace {

std::string system_text(int error) {
  return std::strerror(error);
}

// A signal can interrupt the sync, so EINTR tries again and any other error ends the loop. The
// prefix goes in front of the system's text; an empty one leaves that text standing alone.
Status flush_fd(int fd, std::string_view prefix) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(Error(std::string(prefix) + system_text(errno)));
  }
  return {};
}

}  // namespace

// The draft is parsed from the JSON of the validated result, and the reservation read along with
// it is kept so that verify_snapshot can later tell whether the saved edit has moved on.
Result<ImageDraftSnapshot> load_image_snapshot(const DraftStore& drafts,
                                               std::string_view identity) {
  const auto [validated, reservation] = VOK_TRY(
      drafts.load_validated(identity, payload_validator(drafts.runtime(), drafts.project())));
  Draft draft = VOK_TRY(parse_bounded(validated.json));
  // A saved edit holding only a command or a conflict is valid too, so the image must be tested
  // for here; publish_image dereferences it without asking again.
  if (!draft.pending_image) return fail("Saved image is missing");
  return ImageDraftSnapshot{std::string(identity), std::move(draft), reservation};
}

// Reads the reservation afresh and compares it with the one in the snapshot. The caller must hold
// the project lock. publish_image calls this after locking, again just before a staged file gets
// its public name, and once more at the end.
Status verify_snapshot(const DraftStore& drafts, const ImageDraftSnapshot& snapshot,
                       const vok_design::atomic::ProjectLock& lock) {
  VOK_TRY(drafts.source().verify_guard(drafts.project(), lock));
  auto current = VOK_TRY(drafts.reservation(snapshot.identity));
  if (!current) return fail("Saved image is unavailable");
  // Equality alone is not enough: a snapshot loaded while the edit was not ready would still equal
  // itself, so the status is tested as well.
  if (current->value != snapshot.reservation || current->value.status != DraftStatus::ready)
    return fail("Saved image changed; reopen it before importing");
  (void)VOK_TRY(drafts.verify_active_quota(lock, current->value.quota_bytes));
  return {};
}

// Opens the staging directory again by name and compares it with the descriptor already held and
// with the identity in the registry. A directory renamed or replaced between two steps is noticed
// this way. The registry must already hold an identity, since an absent one fails.
Status verify_directory(const vok_design::core_source::CoreSource& source,
                        const vok_design::atomic::ProjectLock& lock,
                        const vok_os::fs::File& workspace, const Registry& r,
                        const vok_os::fs::File& staging) {
  VOK_TRY(source.verify_guard(source.owner(), lock));
  VOK_TRY(source.verify_workspace(source.owner(), workspace));
  // The lookup starts from the workspace descriptor, not from a path. O_NOFOLLOW refuses a
  // symbolic link in the last place of the name, and O_DIRECTORY refuses anything that is not a
  // directory.
  const int fd = ::openat(workspace.fd(), r.directory.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error(system_text(errno)));
  vok_os::fs::File again(fd);
  auto st = again.status();
  if (!st) return std::unexpected(Error(st.error().message()));
  const FileIdentity now = VOK_TRY(identity_of(again));
  const FileIdentity held = VOK_TRY(identity_of(staging));
  // The mask 077 picks out the group and other permissions: mode 0700 gives 0 and passes, while
  // 0750 gives 050 and fails.
  if (st->st_uid != ::geteuid() || (st->st_mode & 077) != 0 || now != held || !r.identity ||
      *r.identity != now)
    return fail("Image staging directory changed");
  return {};
}

// Decoding and inspection come before the project lock, so the lock is not held during them. Under
// the lock, the registry is saved ahead of the disk step it describes, which lets a later call
// recognise what an interrupted one left.
Result<PublishedImage> publish_image(const DraftStore& drafts, std::string_view identity,
                                     PublishOptions options) {
  namespace cs = vok_design::core_source;
  const cs::CoreSource& source = drafts.source();
  const std::string& owner = source.owner();
  const ImageDraftSnapshot snapshot = VOK_TRY(load_image_snapshot(drafts, identity));
  const PendingImage& image = *snapshot.draft.pending_image;
  auto bytes = vok_net::base64_decode(image.data);
  if (!bytes) return fail("Invalid saved image encoding");
  ImageInspection inspected;
  {
    // The block ends the permit's life before the project lock is requested, so the two are not
    // held together.
    const InspectionPermit permit = VOK_TRY(acquire_image_inspection());
    inspected = VOK_TRY(inspect_image_with_limit(*bytes));
  }
  // The digest found from the decoded bytes must match the saved one. From here on it serves as
  // registry key, staged file name and part of the asset name.
  if (inspected.digest != image.digest) return fail("Saved image content changed");

  auto locked = source.lock_project(owner);
  if (!locked) {
    if (locked.error().is_busy()) return fail("Project is busy");
    return std::unexpected(Error(locked.error().message));
  }
  const vok_design::atomic::ProjectLock& lock = *locked;
  VOK_TRY(verify_snapshot(drafts, snapshot, lock));
  VOK_TRY(source.verify_v2_format(owner, lock));
  auto authority = VOK_TRY(source.read_optional(owner, cs::kAuthorityKind, {owner}));
  if (!authority) return fail("Design authority is missing");
  if (!VOK_TRY(vok_design::control_v2::Authority::from_bytes(*authority, owner)).active())
    return fail("Design Studio is disabled");
  const std::string index = VOK_TRY(source.read(owner, cs::kIndexKind, {owner}));
  if (VOK_TRY(vok_design::project::GuardedProject::v2_index_terminal(index, owner)))
    return fail("Design Studio is disabled");
  vok_os::fs::File workspace = VOK_TRY(source.open_workspace(owner));
  VOK_TRY(source.verify_workspace(owner, workspace));

  auto [registry, expected] = VOK_TRY(load_registry(source));
  const std::string& digest_key = inspected.digest;
  auto slot = registry.slots.find(digest_key);
  if (slot == registry.slots.end()) {
    // The limit applies to new digests only; an image that already has a slot can go on when the
    // registry is full.
    if (registry.slots.size() >= kMostSlots) return fail("Project image storage is full");
    registry.slots[digest_key] =
        Slot{bytes->size(), source.project(), std::string(identity), std::nullopt, false};
    VOK_TRY(save_registry(source, lock, registry, expected));
    // The iterator still holds end() from the failed lookup, so it must be found again before the
    // code below uses it.
    slot = registry.slots.find(digest_key);
  } else if (slot->second.byte_count != bytes->size()) {
    return fail("Saved image size changed");
  }
  vok_os::fs::File staging = VOK_TRY(private_directory(workspace, registry));
  // This has to come before verify_directory, which refuses a registry without a recorded
  // identity.
  if (!registry.identity) {
    registry.identity = VOK_TRY(identity_of(staging));
    VOK_TRY(save_registry(source, lock, registry, expected));
  }
  VOK_TRY(verify_directory(source, lock, workspace, registry, staging));

  const std::string asset_name = ".vokdesign-asset-" + digest_key;
  const std::uint64_t size = slot->second.byte_count;
  // This open only asks whether the name exists; size and digest are checked by the read that
  // follows. O_NONBLOCK keeps a FIFO at that name from stalling the call, and a symbolic link ends
  // in the last branch because its error is not ENOENT.
  const int target =
      ::openat(workspace.fd(), asset_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (target >= 0) {
    ::close(target);
    (void)VOK_TRY(vok_design::atomic::read_project_asset(workspace, asset_name, size, digest_key));
  } else if (errno == ENOENT) {
    // A file the registry calls installed is not quietly made again; its absence is reported.
    if (slot->second.installed) return fail("Installed image is missing");
    // There is no O_EXCL, because a staged file from an interrupted call may be reused, and no
    // O_TRUNC, because verify_stage must run before its content is touched.
    const int fd = ::openat(staging.fd(), digest_key.c_str(),
                            O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
      return std::unexpected(Error("Cannot open image staging file: " + system_text(errno)));
    vok_os::fs::File staged(fd);
    VOK_TRY(verify_stage(staged, slot->second.identity));
    // Syncing the directory makes the staged file's name durable before the registry records which
    // file it is.
    VOK_TRY(flush_fd(staging.fd(), ""));
    if (!slot->second.identity) {
      const FileIdentity id = VOK_TRY(identity_of(staged));
      slot = registry.slots.find(digest_key);
      if (slot == registry.slots.end()) return fail("Image storage slot is missing");
      slot->second.identity = id;
      VOK_TRY(save_registry(source, lock, registry, expected));
    }
    // Drops what an earlier attempt wrote. If 900 bytes were left and the image has 600, the old
    // tail would otherwise stay behind the new content.
    if (::ftruncate(staged.fd(), 0) != 0 || ::lseek(staged.fd(), 0, SEEK_SET) != 0)
      return std::unexpected(Error(system_text(errno)));
    std::size_t written = 0;
    // A write may take fewer bytes than offered: of 1000 bytes, a first write of 600 leaves 400 to
    // be sent from offset 600.
    while (written < bytes->size()) {
      const ssize_t n = ::write(staged.fd(), bytes->data() + written, bytes->size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(Error("Cannot stage image: " + system_text(errno)));
      }
      written += static_cast<std::size_t>(n);
    }
    VOK_TRY(flush_fd(staged.fd(), "Cannot sync image: "));
    VOK_TRY(verify_directory(source, lock, workspace, registry, staging));
    VOK_TRY(verify_snapshot(drafts, snapshot, lock));
    // A name that already exists is not a failure here, as the read below decides by size and
    // digest whether that file is the right one.
    if (auto published = publish_file(staged, staging, workspace, asset_name, options);
        !published && published.error().kind != PublishError::Kind::already_exists)
      return std::unexpected(
          Error("Cannot publish image on this filesystem: " + published.error().message));
    (void)VOK_TRY(vok_design::atomic::read_project_asset(workspace, asset_name, size, digest_key));
  } else {
    return std::unexpected(Error("Cannot inspect image target: " + system_text(errno)));
  }
  // Both branches meet here, so a file found in place, perhaps from a call that stopped before
  // syncing, is synced too.
  if (auto ok = vok_design::atomic::sync_existing_candidate(workspace, asset_name, digest_key); !ok)
    return std::unexpected(Error("Cannot sync image publication: " + ok.error().message()));
  VOK_TRY(flush_fd(workspace.fd(), "Cannot sync image publication: "));
  VOK_TRY(verify_directory(source, lock, workspace, registry, staging));
  slot = registry.slots.find(digest_key);
  if (slot == registry.slots.end()) return fail("Image storage slot is missing");
  // Set only after the file and the workspace directory are synced, so the registry does not claim
  // an install that a crash could undo. The staged file is cleaned up after this is saved.
  slot->second.installed = true;
  VOK_TRY(save_registry(source, lock, registry, expected));
  VOK_TRY(clean_stage(staging, digest_key, slot->second.identity));
  VOK_TRY(verify_snapshot(drafts, snapshot, lock));
  return PublishedImage{std::string(identity),
                        snapshot.draft.document.document_id,
                        snapshot.draft.document.revision,
                        digest_key,
                        asset_name,
                        std::string(inspected.media_type),
                        inspected.width,
                        inspected.height};
}

}  // namespace vok_design_drafts
