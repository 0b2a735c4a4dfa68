// The asset registry record and the staging folder's files.
#include "vok_design_drafts/assets/asset_registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "records/system_text.hpp"
#include "vok_core/ids.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_design/atomic/project_files.hpp"
#include "vok_design/atomic/project_lock.hpp"
#include "vok_design/core_source/core_source.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_design_drafts/files/asset_files.hpp"
#include "vok_design_drafts/records/records.hpp"
#include "vok_os/fs/file.hpp"
#include "vok_store/store.hpp"

namespace vok_design_drafts {

namespace json = vok_core::json;
using vok_design::Error;
using vok_design::fail;
using vok_design::Result;
using vok_design::Status;

namespace {

// Read only as written: an object of known keys, never the array form of a record.
constexpr json::Policy kRegistryPolicy{.refuse_unknown_keys = true, .accept_array_form = false};

// The quoted names are the keys of the stored record. Unknown keys are refused, so renaming one
// here stops existing registries from loading.
constexpr auto kIdentityTable = json::record<FileIdentity>(
    "struct Identity", kRegistryPolicy, json::field("device", &FileIdentity::device),
    json::field("inode", &FileIdentity::inode));
constexpr auto kSlotTable = json::record<Slot>(
    "struct Slot", kRegistryPolicy, json::field("byte_count", &Slot::byte_count),
    json::field("source_project", &Slot::source_project), json::field("draft_id", &Slot::draft_id),
    json::field("identity", &Slot::identity), json::field("installed", &Slot::installed));
constexpr auto kRegistryTable = json::record<Registry>(
    "struct Registry", kRegistryPolicy, json::field("version", &Registry::version),
    json::field("project", &Registry::project), json::field("directory", &Registry::directory),
    json::field("identity", &Registry::identity), json::field("slots", &Registry::slots));

using detail::system_text;

// True when the entry belongs to the effective user and gives group and others no permission bits:
// 0700 and 0600 pass, while 0640 fails because 0640 & 077 leaves 040.
bool owner_only(const struct stat& st) {
  return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Builds the device and inode pair that the registry stores and later compares for equality, so
// the conversion must stay the same for identities already on record.
FileIdentity identity_from(const struct stat& st) {
  // The device number is cut to 32 bits and sign-extended: 0x80000001 becomes 0xFFFFFFFF80000001,
  // not 0x0000000080000001.
  return {
      static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(st.st_dev))),
      static_cast<std::uint64_t>(st.st_ino)};
}

// Syncs fd, retrying when a signal interrupts the call. The prefix goes straight in front of the
// system's error text, so it has to bring its own separator.
Status flush(int fd, std::string_view prefix) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(Error(std::string(prefix) + system_text(errno)));
  }
  return {};
}

}  // namespace

VOK_JSON_CODEC_FROM(FileIdentity, kIdentityTable)
VOK_JSON_CODEC_FROM(Slot, kSlotTable)
VOK_JSON_CODEC_FROM(Registry, kRegistryTable)

Status validate_registry(const Registry& r, std::string_view project) {
  // The registry must belong to the project it was loaded for, and its directory must carry the
  // staging prefix, since that name is later created and opened inside the workspace.
  if (r.version != 1 || r.project != project || r.slots.size() > kMostSlots ||
      r.directory.size() < kStagingPrefix.size() || !r.directory.starts_with(kStagingPrefix))
    return fail("Image storage record is invalid");
  if (!valid_storage_name(r.directory)) return fail("Invalid image storage identity");
  std::uint64_t total = 0;
  for (const auto& [digest_key, slot] : r.slots) {
    // A slot holds 1 byte to 20 MiB. It may carry a staged file's identity only once the staging
    // directory's own identity is recorded.
    if (!valid_digest(digest_key) || slot.byte_count < 1 || slot.byte_count > 20'971'520 ||
        !vok_design::encoding::valid_id(slot.draft_id) ||
        !vok_design::encoding::valid_id(slot.source_project) || (!r.identity && slot.identity))
      return fail("Image storage slot is invalid");
    // The 4096 added per slot comes after this check, so total can pass the limit. The min keeps
    // the unsigned subtraction from wrapping: with 1000 bytes left, a 1000-byte slot passes, and a
    // following slot then sees 0 left and fails.
    if (slot.byte_count > kMostRegistryCharge - std::min(total, kMostRegistryCharge))
      return fail("Project image storage is full");
    total += slot.byte_count + 4096;
  }
  return {};
}

// Returns the registry together with the exact stored value it was read from. Callers hand that
// value back to save_registry, which uses it to notice a change made in between.
Result<std::pair<Registry, std::optional<json::Value>>> load_registry(
    const vok_design::core_source::CoreSource& source) {
  const std::string& owner = source.owner();
  const std::string id = VOK_TRY(vok_design::core_source::record_id({owner}));
  auto stored =
      source.store().guarded().get_in_scope_bounded(kAssetRegistryKind, id, owner, 2'097'152);
  if (!stored) return std::unexpected(Error(stored.error().message()));
  // With no record yet, a fresh registry gets a random directory name. Nothing is stored here, so
  // another load before a save yields a different name; the empty second half says that no record
  // was found.
  if (!*stored) {
    Registry fresh{
        1, owner, std::string(kStagingPrefix) + vok_core::ids::random_uuid(), std::nullopt, {}};
    return std::pair<Registry, std::optional<json::Value>>(std::move(fresh), std::nullopt);
  }
  auto r = json::from_value<Registry>(**stored);
  if (!r) return std::unexpected(Error("Invalid image storage record: " + r.error().message()));
  VOK_TRY(validate_registry(*r, owner));
  return std::pair<Registry, std::optional<json::Value>>(std::move(*r), std::move(*stored));
}

// Writes the registry if the stored record still matches expected. The project lock is checked
// before and after the write, so an error from the last check does not mean that the record was
// left unwritten.
Status save_registry(const vok_design::core_source::CoreSource& source,
                     const vok_design::atomic::ProjectLock& lock, const Registry& r,
                     std::optional<json::Value>& expected) {
  const std::string& owner = source.owner();
  VOK_TRY(source.verify_guard(owner, lock));
  VOK_TRY(validate_registry(r, owner));
  const std::string id = VOK_TRY(vok_design::core_source::record_id({owner}));
  auto value = json::to_value(r);
  if (!value) return std::unexpected(Error(value.error().message()));
  // Stored as given (`encoded`): the registry holds identities, digests, counts and file
  // identities, no free text, and the store's credential scrub would rewrite a saved edit's
  // identity shaped like a vendor token, leaving the registry unreadable.
  auto applied = source.store().guarded().write({
      .updates = {{std::string(kAssetRegistryKind), id, owner, *value, expected}},
      .limits = {.max_value_bytes = 2'097'152,
                 .max_total_bytes = 4'194'304,
                 .max_items = 1,
                 .count_keys = false},
      .encoded = true,
  });
  if (!applied) return std::unexpected(Error(applied.error().message()));
  // A result that arrives but is false means the record no longer matched expected, which is
  // reported apart from a store failure.
  if (!*applied) return fail("Image storage changed; retry the retained import");
  // Move expected on to the value just written, so that a second save in the same operation, as
  // clean_draft may do, compares against this write and not the older record.
  expected = std::move(*value);
  return source.verify_guard(owner, lock);
}

Result<FileIdentity> identity_of(const vok_os::fs::File& f) {
  auto st = f.status();
  if (!st) return std::unexpected(Error(st.error().message()));
  return identity_from(*st);
}

// Creates the staging directory if needed and opens it. A directory that already exists is
// accepted if it is private to this user and, where the registry has an identity, matches it.
Result<vok_os::fs::File> private_directory(const vok_os::fs::File& workspace, const Registry& r) {
  if (!valid_storage_name(r.directory)) return fail("Invalid image storage identity");
  if (::mkdirat(workspace.fd(), r.directory.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(Error("Cannot create image staging directory: " + system_text(errno)));
  // O_NOFOLLOW refuses a symbolic link under the directory's name, which the EEXIST accepted above
  // could otherwise let through.
  const int fd = ::openat(workspace.fd(), r.directory.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(Error("Cannot open image staging directory: " + system_text(errno)));
  vok_os::fs::File dir(fd);
  auto st = dir.status();
  if (!st) return std::unexpected(Error(st.error().message()));
  if (!S_ISDIR(st->st_mode) || !owner_only(*st) ||
      (r.identity && identity_from(*st) != *r.identity))
    return fail("Image staging directory changed");
  // Sync the workspace so that the new directory entry is durable before a caller records its
  // identity.
  VOK_TRY(flush(workspace.fd(), "Cannot sync image staging directory: "));
  return dir;
}

// Confirms that the name in the workspace, the handle already held and the identity on record all
// mean the same directory. It fails while the registry has no identity, so that has to be recorded
// first.
Status verify_directory(const vok_design::core_source::CoreSource& source,
                        const vok_design::atomic::ProjectLock& lock,
                        const vok_os::fs::File& workspace, const Registry& r,
                        const vok_os::fs::File& staging) {
  VOK_TRY(source.verify_guard(source.owner(), lock));
  VOK_TRY(source.workspace().verify(source.owner(), workspace));
  const int fd = ::openat(workspace.fd(), r.directory.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error(system_text(errno)));
  vok_os::fs::File again(fd);
  auto st = again.status();
  if (!st) return std::unexpected(Error(st.error().message()));
  const FileIdentity now = VOK_TRY(identity_of(again));
  const FileIdentity held = VOK_TRY(identity_of(staging));
  if (st->st_uid != ::geteuid() || (st->st_mode & 077) != 0 || now != held || !r.identity ||
      *r.identity != now)
    return fail("Image staging directory changed");
  return {};
}

// Accepts a private regular file of at most 20 MiB with no second hard link. With a recorded
// identity the file must match it; without one the file must be empty, as nothing else ties its
// content to the slot.
Status verify_stage(const vok_os::fs::File& staged, const std::optional<FileIdentity>& expected) {
  auto st = staged.status();
  if (!st) return std::unexpected(Error(st.error().message()));
  const bool shape =
      S_ISREG(st->st_mode) && st->st_nlink == 1 && st->st_size <= 20'971'520 && owner_only(*st);
  const bool same = expected ? identity_from(*st) == *expected : st->st_size == 0;
  if (!shape || !same) return fail("Image staging file changed");
  return {};
}

// Removes one staged file after checking it. A missing file counts as success, so a cleanup that
// stopped halfway can be run again.
Status clean_stage(const vok_os::fs::File& staging, std::string_view digest_name,
                   const std::optional<FileIdentity>& expected) {
  if (!valid_storage_name(digest_name)) return fail("Invalid image storage identity");
  const std::string name(digest_name);
  const int fd =
      ::openat(staging.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(Error("Cannot inspect image staging file: " + system_text(errno)));
  }
  vok_os::fs::File file(fd);
  VOK_TRY(verify_stage(file, expected));
  if (::unlinkat(staging.fd(), name.c_str(), 0) != 0)
    return std::unexpected(Error("Cannot remove image staging file: " + system_text(errno)));
  return flush(staging.fd(), "Cannot sync image staging cleanup: ");
}

// Releases the slots that one draft of this source project holds. A slot whose image is found
// intact in the workspace stays and is marked installed; the others are dropped once their staged
// files are gone. The slot changes are saved at the end, so an error midway leaves those slots on
// record for the next run.
Status clean_draft(const vok_design::core_source::CoreSource& source, std::string_view identity,
                   const vok_design::atomic::ProjectLock& lock) {
  const std::string& owner = source.owner();
  VOK_TRY(source.verify_guard(owner, lock));
  auto [registry, expected] = VOK_TRY(load_registry(source));
  // Keys are copied out first because the loop below erases from the map.
  std::vector<std::string> collected;
  for (const auto& [digest_key, slot] : registry.slots)
    if (slot.draft_id == identity && slot.source_project == source.project())
      collected.push_back(digest_key);
  if (collected.empty()) return {};
  vok_os::fs::File workspace = VOK_TRY(source.workspace().open(owner));
  VOK_TRY(source.workspace().verify(owner, workspace));

  std::optional<vok_os::fs::File> staging;
  const int fd = ::openat(workspace.fd(), registry.directory.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A missing directory is fine while no identity was recorded: staging stays empty and the
    // staged-file step is skipped. Once an identity is on record, its absence is an error.
    if (errno != ENOENT || registry.identity)
      return std::unexpected(
          Error("Cannot inspect image staging directory: " + system_text(errno)));
  } else {
    vok_os::fs::File first(fd);
    // The directory exists but its identity was not saved yet. Record it before going on, since
    // verify_directory refuses a registry without one.
    if (!registry.identity) {
      vok_os::fs::File opened = VOK_TRY(private_directory(workspace, registry));
      registry.identity = VOK_TRY(identity_of(opened));
      VOK_TRY(save_registry(source, lock, registry, expected));
    }
    VOK_TRY(verify_directory(source, lock, workspace, registry, first));
    staging = std::move(first);
  }

  for (const std::string& digest_key : collected) {
    const Slot slot = registry.slots.at(digest_key);
    const std::string asset_name = ".vokdesign-asset-" + digest_key;
    bool present = false;
    const int target = ::openat(workspace.fd(), asset_name.c_str(),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (target >= 0) {
      ::close(target);
      // The file counts as present when its size and digest match the slot. On a mismatch, an
      // installed slot stops the cleanup, while a slot not yet installed is dropped and the file
      // under that name is left alone.
      auto checked = vok_design::atomic::read_project_asset(workspace, asset_name, slot.byte_count,
                                                            digest_key);
      if (checked) {
        VOK_TRY(vok_design::atomic::sync_existing_candidate(workspace, asset_name, digest_key));
        VOK_TRY(flush(workspace.fd(), ""));
        present = true;
      } else if (slot.installed) {
        return std::unexpected(checked.error());
      }
    } else {
      // Keep errno now, because the fstatat below may overwrite it.
      const int open_error = errno;
      if (slot.installed)
        return std::unexpected(Error("Cannot inspect retained image: " + system_text(open_error)));
      struct stat st {};
      // An entry that exists but cannot be opened, such as a symbolic link refused by O_NOFOLLOW,
      // is left in place and treated as not present. If it cannot be inspected either, ENOENT from
      // the open is the one accepted reason.
      if (::fstatat(workspace.fd(), asset_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
          open_error != ENOENT)
        return std::unexpected(
            Error("Cannot inspect conflicting image: " + system_text(open_error)));
    }
    // The directory is checked again for each slot, right before its file is unlinked. The staged
    // file goes before the slot does, so a stop in between leaves a slot whose file is simply
    // missing, which clean_stage accepts.
    if (staging) {
      VOK_TRY(verify_directory(source, lock, workspace, registry, *staging));
      VOK_TRY(clean_stage(*staging, digest_key, slot.identity));
    }
    if (present) {
      auto it = registry.slots.find(digest_key);
      if (it == registry.slots.end()) return fail("Image slot is missing");
      it->second.installed = true;
    } else {
      registry.slots.erase(digest_key);
    }
  }
  VOK_TRY(source.workspace().verify(owner, workspace));
  return save_registry(source, lock, registry, expected);
}

}  // namespace vok_design_drafts
