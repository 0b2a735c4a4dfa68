// The staged image's publication, in the order of its steps; every failure ends it with its
// message, and records already saved stay as they are (the next call resumes from them).
#include "vok_design_drafts/publish/image_publish.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "records/system_text.hpp"
#include "vok_core/json/value.hpp"
#include "vok_design/atomic/project_files.hpp"
#include "vok_design/atomic/project_lock.hpp"
#include "vok_design/control/authority.hpp"
#include "vok_design/core_source/core_source.hpp"
#include "vok_design/project/guarded_project.hpp"
#include "vok_design_drafts/files/asset_files.hpp"
#include "vok_design_export/fonts/font_catalog.hpp"
#include "vok_design_images/admission.hpp"
#include "vok_design_images/image_inspector.hpp"
#include "vok_net/base64.hpp"
#include "vok_os/fs/file.hpp"

namespace vok_design_drafts {

using vok_design::Error;
using vok_design::fail;
using vok_design::Result;
using vok_design::Status;

namespace {

using detail::system_text;

// Only an interrupted sync is repeated; another error is returned with the prefix before the
// system's text. It works on files and directories alike, and install_asset uses it for both.
Status flush_fd(int fd, std::string_view prefix) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(Error(std::string(prefix) + system_text(errno)));
  }
  return {};
}

}  // namespace

// Pairs the parsed draft with the reservation loaded beside it. verify_snapshot later compares
// that reservation with the current one, so the two must come from the same load.
Result<ImageDraftSnapshot> load_image_snapshot(const DraftStore& drafts,
                                               std::string_view identity) {
  const auto [validated, reservation] = VOK_TRY(
      drafts.load_validated(identity, payload_validator(drafts.runtime(), drafts.project())));
  Draft draft = VOK_TRY(parse_bounded(validated.json));
  if (!draft.pending_image) return fail("Saved image is missing");
  return ImageDraftSnapshot{std::string(identity), std::move(draft), reservation};
}

// Needs the project lock, which it checks first. It then reads the reservation again, since the
// snapshot was loaded before the lock was taken and the edit may have changed in between.
Status verify_snapshot(const DraftStore& drafts, const ImageDraftSnapshot& snapshot,
                       const vok_design::atomic::ProjectLock& lock) {
  VOK_TRY(drafts.source().verify_guard(drafts.project(), lock));
  auto current = VOK_TRY(drafts.reservation(snapshot.identity));
  if (!current) return fail("Saved image is unavailable");
  // The status is tested apart from the comparison, because an unready reservation that has not
  // changed would still compare equal.
  if (current->value != snapshot.reservation || current->value.status != DraftStatus::ready)
    return fail("Saved image changed; reopen it before importing");
  (void)VOK_TRY(drafts.verify_active_quota(lock, current->value.quota_bytes));
  return {};
}

namespace {

// The project's guard taken without waiting, the point format, an active tool and the
// workspace: what every publication checks before it touches the registry.
struct PointGuard {
  // Declared before the workspace so that it is destroyed after it: members go in reverse order,
  // and the workspace is closed while the project is still locked.
  vok_design::atomic::ProjectLock lock;
  vok_os::fs::File workspace;
};

// Gathers the conditions shared by image and font publication and hands back the lock still held,
// so they are tested under the same lock the install runs under. The caller must keep the result
// alive until its last step.
Result<PointGuard> point_guard(
    const vok_design::core_source::CoreSource& source,
    const std::function<Status(const vok_design::atomic::ProjectLock&)>& first_check) {
  namespace cs = vok_design::core_source;
  const std::string& owner = source.owner();
  auto locked = source.lock_project(owner);
  if (!locked) {
    if (locked.error().is_busy()) return fail("Project is busy");
    return std::unexpected(Error(locked.error().message));
  }
  // Runs straight after locking, so a stale saved image is reported ahead of a format or authority
  // problem. publish_font passes an empty function, which tests false and is skipped.
  if (first_check) VOK_TRY(first_check(*locked));
  VOK_TRY(source.verify_v2_format(owner, *locked));
  auto authority = VOK_TRY(source.records().read_optional(owner, cs::kAuthorityKind, {owner}));
  if (!authority) return fail("Design authority is missing");
  if (!VOK_TRY(vok_design::control::v2::Authority::from_bytes(*authority, owner)).active())
    return fail("Design Studio is disabled");
  // The index can also mark the project as finished, even when the authority record is active, so
  // both are read and either one stops the publication.
  const std::string index = VOK_TRY(source.records().read(owner, cs::kIndexKind, {owner}));
  if (VOK_TRY(vok_design::project::v2_index_terminal(index, owner)))
    return fail("Design Studio is disabled");
  vok_os::fs::File workspace = VOK_TRY(source.workspace().open(owner));
  VOK_TRY(source.workspace().verify(owner, workspace));
  return PointGuard{std::move(*locked), std::move(workspace)};
}

// Installs `bytes` (hashing to `digest_key`) as ".vokdesign-asset-<digest>" through the
// registry and the staging folder: the slot made (for `draft_id`) and saved, the staging
// folder's identity recorded, the staged file's identity recorded before it is written, the
// file published whole, verified and synced, the slot marked installed and the staged file
// removed. `recheck` runs just before the file is published.
Status install_asset(const vok_design::core_source::CoreSource& source, const PointGuard& guard,
                     const std::string& digest_key, std::string_view bytes,
                     const std::string& draft_id, const std::function<Status()>& recheck,
                     PublishOptions options) {
  const vok_design::atomic::ProjectLock& lock = guard.lock;
  const vok_os::fs::File& workspace = guard.workspace;
  auto [registry, expected] = VOK_TRY(load_registry(source));
  auto slot = registry.slots.find(digest_key);
  if (slot == registry.slots.end()) {
    // A full registry refuses only digests it does not know; content with a slot already goes on.
    if (registry.slots.size() >= kMostSlots) return fail("Project image storage is full");
    registry.slots[digest_key] =
        Slot{bytes.size(), source.project(), draft_id, std::nullopt, false};
    VOK_TRY(save_registry(source, lock, registry, expected));
    // The earlier lookup left end() in the iterator, so it must be looked up again now that the
    // slot exists.
    slot = registry.slots.find(digest_key);
  } else if (slot->second.byte_count != bytes.size()) {
    return fail("Saved image size changed");
  }
  vok_os::fs::File staging = VOK_TRY(private_directory(workspace, registry));
  // Only the first publication gets here. The identity must be recorded before verify_directory
  // runs, as that is what it compares the folder with.
  if (!registry.identity) {
    registry.identity = VOK_TRY(identity_of(staging));
    VOK_TRY(save_registry(source, lock, registry, expected));
  }
  VOK_TRY(verify_directory(source, lock, workspace, registry, staging));

  const std::string asset_name = ".vokdesign-asset-" + digest_key;
  const std::uint64_t size = slot->second.byte_count;
  // Probes for the public name. If it exists, the staging steps are skipped and the content is
  // checked by size and digest; if it is missing, the file is staged; any other error ends the
  // call.
  const int target =
      ::openat(workspace.fd(), asset_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (target >= 0) {
    ::close(target);
    (void)VOK_TRY(vok_design::atomic::read_project_asset(workspace, asset_name, size, digest_key));
  } else if (errno == ENOENT) {
    // Missing content is staged only for a slot not yet marked installed; otherwise the loss is
    // reported.
    if (slot->second.installed) return fail("Installed image is missing");
    const int fd = ::openat(staging.fd(), digest_key.c_str(),
                            O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
      return std::unexpected(Error("Cannot open image staging file: " + system_text(errno)));
    vok_os::fs::File staged(fd);
    // Checked before the file is altered, which is why the open above does not truncate. The
    // recorded identity is still absent when no earlier call got far enough to save one.
    VOK_TRY(verify_stage(staged, slot->second.identity));
    // Makes the new directory entry durable before the registry names the file behind it.
    VOK_TRY(flush_fd(staging.fd(), ""));
    if (!slot->second.identity) {
      const FileIdentity id = VOK_TRY(identity_of(staged));
      slot = registry.slots.find(digest_key);
      if (slot == registry.slots.end()) return fail("Image storage slot is missing");
      slot->second.identity = id;
      VOK_TRY(save_registry(source, lock, registry, expected));
    }
    // A reused staged file may hold part of an earlier attempt, so it is emptied and the offset
    // put back to the start before writing.
    if (::ftruncate(staged.fd(), 0) != 0 || ::lseek(staged.fd(), 0, SEEK_SET) != 0)
      return std::unexpected(Error(system_text(errno)));
    std::size_t written = 0;
    // Continues after short writes: if 4096 of 10000 bytes are taken, the next call offers the
    // remaining 5904 from offset 4096.
    while (written < bytes.size()) {
      const ssize_t n = ::write(staged.fd(), bytes.data() + written, bytes.size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(Error("Cannot stage image: " + system_text(errno)));
      }
      written += static_cast<std::size_t>(n);
    }
    VOK_TRY(flush_fd(staged.fd(), "Cannot sync image: "));
    // Time has passed while writing and syncing, so the folder is compared again just before the
    // file becomes visible in the workspace.
    VOK_TRY(verify_directory(source, lock, workspace, registry, staging));
    if (recheck) VOK_TRY(recheck());
    // Finding the name already taken is accepted, and the read that follows must then confirm that
    // the file there has the expected size and digest.
    if (auto published = publish_file(staged, staging, workspace, asset_name, options);
        !published && published.error().kind != PublishError::Kind::already_exists)
      return std::unexpected(
          Error("Cannot publish image on this filesystem: " + published.error().message));
    (void)VOK_TRY(vok_design::atomic::read_project_asset(workspace, asset_name, size, digest_key));
  } else {
    return std::unexpected(Error("Cannot inspect image target: " + system_text(errno)));
  }
  // Runs for a file found in place as well as for a new one, because finding the name does not
  // show that its content reached the disk.
  if (auto ok = vok_design::atomic::sync_existing_candidate(workspace, asset_name, digest_key); !ok)
    return std::unexpected(Error("Cannot sync image publication: " + ok.error().message()));
  // Syncing the file does not cover its name, so the workspace directory is synced too.
  VOK_TRY(flush_fd(workspace.fd(), "Cannot sync image publication: "));
  VOK_TRY(verify_directory(source, lock, workspace, registry, staging));
  slot = registry.slots.find(digest_key);
  if (slot == registry.slots.end()) return fail("Image storage slot is missing");
  // Marked only after both syncs, and saved before the staged file is removed. A stop between
  // those two steps leaves a spare staged file, not an unrecorded asset.
  slot->second.installed = true;
  VOK_TRY(save_registry(source, lock, registry, expected));
  return clean_stage(staging, digest_key, slot->second.identity);
}

}  // namespace

// Loads, decodes and inspects without the project lock, then takes it through point_guard and
// keeps it until the result is built. The saved edit is therefore verified again under the lock.
Result<PublishedImage> publish_image(const DraftStore& drafts, std::string_view identity,
                                     PublishOptions options) {
  const vok_design::core_source::CoreSource& source = drafts.source();
  const ImageDraftSnapshot snapshot = VOK_TRY(load_image_snapshot(drafts, identity));
  const PendingImage& image = *snapshot.draft.pending_image;
  auto bytes = vok_net::base64_decode(image.data);
  if (!bytes) return fail("Invalid saved image encoding");
  vok_design_images::ImageInspection inspected;
  {
    // The permit ends with this block, before the project lock is taken.
    const vok_design_images::InspectionPermit permit =
        VOK_TRY(vok_design_images::acquire_image_inspection());
    inspected = VOK_TRY(vok_design_images::inspect_image_with_limit(*bytes));
  }
  // Compares the digest of the decoded bytes with the one saved beside them, as the digest becomes
  // the registry key and part of the file name.
  if (inspected.digest != image.digest) return fail("Saved image content changed");
  // The lambda borrows local variables, which is fine because point_guard calls it before
  // returning and does not keep it.
  const PointGuard guard =
      VOK_TRY(point_guard(source, [&](const vok_design::atomic::ProjectLock& lock) {
        return verify_snapshot(drafts, snapshot, lock);
      }));
  // Passes the snapshot check on as the recheck, so an edit that changed during staging stops the
  // new file from being published. When the asset is already in place, the recheck does not run.
  VOK_TRY(install_asset(
      source, guard, inspected.digest, *bytes, std::string(identity),
      [&] { return verify_snapshot(drafts, snapshot, guard.lock); }, options));
  // Covers the path that skipped the recheck and the steps after publication. A failure here
  // returns an error although the asset file stays installed.
  VOK_TRY(verify_snapshot(drafts, snapshot, guard.lock));
  return PublishedImage{std::string(identity),
                        snapshot.draft.document.document_id,
                        snapshot.draft.document.revision,
                        inspected.digest,
                        ".vokdesign-asset-" + inspected.digest,
                        std::string(inspected.media_type),
                        inspected.width,
                        inspected.height};
}

// Follows the same install path as an image but has no saved edit behind it, so neither a first
// check nor a recheck is passed. The returned asset describes the installed file; this function
// does not add it to a design.
Result<vok_design::model::Asset> publish_font(const vok_design::core_source::CoreSource& source,
                                              std::string_view family, PublishOptions options) {
  const vok_design_export::CatalogFont* font = vok_design_export::find_family(family);
  if (font == nullptr) return fail("Choose a bundled font");
  // The key comes from the font's bytes, so publishing the same font again finds the existing slot
  // and file.
  const std::string digest_key = digest(font->woff2);
  const PointGuard guard = VOK_TRY(point_guard(source, {}));
  // The fixed text takes the place of a draft identity in the slot.
  VOK_TRY(install_asset(source, guard, digest_key, font->woff2, "bundled-font", {}, options));
  vok_design::model::Asset asset;
  // Must be built just as install_asset builds the name, or the asset would point at a file that
  // is not there.
  asset.path = ".vokdesign-asset-" + digest_key;
  asset.media_type = "font/woff2";
  asset.byte_count = font->woff2.size();
  asset.digest = digest_key;
  asset.source = "Bundled " + std::string(font->family);
  asset.attribution = std::string(font->family) + " font authors";
  asset.license = std::string(font->license);
  asset.embedding_allowed = true;
  return asset;
}

}  // namespace vok_design_drafts
