// The operations the transaction engine and the file code reach storage through: the
// project's guard (its lock with the store's workspace fence), the workspace folder, the
// point format check, the archive epoch and the archive node records, with the nodes the
// source read before.
#include <fcntl.h>

#include <nlohmann/json.hpp>

#include "vok_design/auth_map/auth_map.hpp"
#include "vok_design/auth_map/maps.hpp"
#include "vok_design/core_source/core_source.hpp"
#include "vok_store/store.hpp"

namespace vok_design::core_source {

namespace fs = vok_os::fs;
using core_source::RecordWriteError;

namespace {

using Written = vok_core::Expected<void, RecordWriteError>;

// Failures built here tell the caller that nothing was written, so they may only be used before
// the store's write call. This overload keeps just the text of a general error; its kind is lost.
std::unexpected<RecordWriteError> rejected(const Error& e) {
  return std::unexpected(RecordWriteError::rejected(e.message()));
}
std::unexpected<RecordWriteError> rejected(std::string message) {
  return std::unexpected(RecordWriteError::rejected(std::move(message)));
}
// The counterpart for failures from the write call onward, when records may already be in storage.
// Mixing the two up would make a caller treat a half-known outcome as a clean refusal.
std::unexpected<RecordWriteError> unsettled(std::string message) {
  return std::unexpected(RecordWriteError::indeterminate(std::move(message)));
}

// The format record of a project read strictly: its kind, or a message.
Result<RecordFormatKind> format_kind(std::string_view project, std::string_view bytes,
                                     std::string_view changed) {
  // A record that cannot be parsed fails with the parser's own message. One that parses but has
  // another version or names another project, such as a record for "b" read while working on "a",
  // fails with the text the caller passed in.
  const RecordFormat format = VOK_TRY(read_format(bytes));
  if (format.version != 1 || format.project_id != project) return fail(changed);
  return format.kind;
}

}  // namespace

// Takes the store's workspace fence first and the project lock second, then ties them into one
// handle. A busy fence and a busy lock both come back as a busy error, while other failures of the
// project check or the fence become invalid errors with a text.
vok_core::Expected<atomic::ProjectLock, atomic::LockError> CoreSource::lock_project(
    std::string_view project) const {
  auto invalid = [](std::string message) {
    return std::unexpected(atomic::LockError::invalid(std::move(message)));
  };
  // Checked once before the fence is tried and again once it is held, because the project may
  // change in between.
  if (auto ok = check_project(project); !ok) return invalid(ok.error().message());
  auto fence = store_->try_workspace_fence();
  if (!fence) {
    if (fence.error().is<vok_store::StoreError::ProjectBusy>())
      return std::unexpected(atomic::LockError::busy());
    return invalid("Cannot lock workspace: " + fence.error().message());
  }
  // The fence is released with its handle on every path below that returns early.
  if (auto ok = check_project(project); !ok) return invalid(ok.error().message());
  auto lock = atomic::try_project_lock(lock_dir_, project);
  if (!lock) return std::unexpected(lock.error());
  // From here the lock owns the fence, so one handle carries both. verify_guard refuses a lock
  // without a fence, so a lock taken straight from try_project_lock does not pass as a project
  // guard.
  lock->attach_fence(std::move(*fence));
  return std::move(*lock);
}

// Proves that the caller still holds this project's guard: right project, live lock, open fence,
// and a fence the store still accepts. Writers call it before they touch storage and again
// afterwards, since a lock that was good at the start may have been lost meanwhile.
Status CoreSource::verify_guard(std::string_view project, const atomic::ProjectLock& lock) const {
  VOK_TRY(check_project(project));
  // A perfectly valid lock on project "b" must not allow work on project "a", so the name is
  // compared as well as the lock's state.
  if (lock.identity_text() != project) return fail("Project lock does not match");
  VOK_TRY(lock.verify());
  if (!lock.fence() || !lock.fence()->is_open()) return fail("Workspace fence is missing");
  if (auto ok = store_->verify_workspace_fence(*lock.fence()); !ok)
    return fail("Workspace fence changed: " + ok.error().message());
  return {};
}

// Needs no project lock, unlike the put methods. A store failure is passed on by its message only.
Result<std::uint64_t> SourceArchive::epoch(std::string_view project) const {
  VOK_TRY(source_->check_project(project));
  auto epoch = source_->store().guarded().immutable_epoch(project);
  if (!epoch) return fail(epoch.error().message());
  return static_cast<std::uint64_t>(*epoch);
}

// Lends out the source's shared node cache together with the stamp it was just held to. The
// pointer comes from get(), so ownership stays with the source.
Result<auth_map::KnownNodes> SourceArchive::known_nodes(std::string_view project) const {
  VOK_TRY(source_->check_project(project));
  auto cookie = source_->store().guarded().immutable_schema_cookie();
  if (!cookie) return fail(cookie.error().message());
  // Joins project and schema cookie, so a change in either gives another stamp: "demo/12" becomes
  // "demo/13" when the cookie moves on.
  std::string stamp = std::string(project) + "/" + std::to_string(*cookie);
  // Has to run before the return below, which moves the stamp away.
  source_->known_nodes_->hold_to(stamp);
  return auth_map::KnownNodes{source_->known_nodes_.get(), std::move(stamp)};
}

Result<fs::File> SourceWorkspace::open(std::string_view project) const {
  VOK_TRY(source_->check_project(project));
  return open_directory(VOK_TRY(path()));
}

// Opens the recorded workspace, or creates one under the store's directory when the record has
// none. It returns the folder only after the guard and the folder's identity have been confirmed
// once more. A folder created before a later failure stays on disk.
Result<fs::File> SourceWorkspace::create(const atomic::ProjectLock& lock,
                                         std::string_view project) const {
  VOK_TRY(source_->verify_guard(project, lock));
  auto found = source_->store_->projects().get(source_->owner_);
  if (!found) return fail(found.error().message());
  // The outer result reports a store failure, the inner optional a project that has no record.
  if (!*found) return fail("Project is unavailable");
  if ((*found)->parent) return fail("Project ownership changed");
  fs::File workspace;
  if (!(*found)->workspace) {
    // Each level is created relative to a directory that is already open, so the child ends up in
    // the folder just obtained and not wherever a path happens to lead by then.
    const fs::File all = VOK_TRY(create_child_directory(source_->store_dir_, kWorkspacesFolder));
    workspace = VOK_TRY(create_child_directory(all, project));
  } else {
    workspace = VOK_TRY(open_directory(*(*found)->workspace));
  }
  // Repeated because the directory work above takes time in which the guard could have been lost.
  VOK_TRY(source_->verify_guard(project, lock));
  VOK_TRY(verify(project, workspace));
  return workspace;
}

// Opens the workspace path afresh and compares its file identity with that of the given handle. An
// open handle keeps pointing at its old folder after a rename or replacement, so only this
// comparison shows that the path now leads elsewhere.
Status SourceWorkspace::verify(std::string_view project, const fs::File& workspace) const {
  VOK_TRY(source_->check_project(project));
  const fs::File fresh = VOK_TRY(open_directory(VOK_TRY(path())));
  if (VOK_TRY(identity(fresh)) != VOK_TRY(identity(workspace)))
    return fail("Project workspace changed");
  return {};
}

// Reads the format between two guard checks, so the answer is given only if the guard held before
// and after the read.
Status CoreSource::verify_v2_format(std::string_view project,
                                    const atomic::ProjectLock& lock) const {
  VOK_TRY(verify_guard(project, lock));
  const auto bytes = VOK_TRY(records().read_optional(project, kFormatKind, {std::string(project)}));
  if (!bytes) return fail("Point design format is missing");
  constexpr std::string_view kChanged = "Point design format changed";
  // An unexpected version, a foreign project id and a different kind all end in the same message.
  if (VOK_TRY(format_kind(project, *bytes, kChanged)) != RecordFormatKind::v2)
    return fail(kChanged);
  VOK_TRY(verify_guard(project, lock));
  return {};
}

// Stages nodes for projects in the legacy format only; put_v2 serves the other one. Every refusal
// made here comes before the write and is therefore a rejection.
vok_core::Expected<void, RecordWriteError> SourceArchive::put(const atomic::ProjectLock& lock,
                                                              std::string_view project,
                                                              const ArchiveNodes& nodes) const {
  if (auto ok = source_->check_project(project); !ok) return rejected(ok.error());
  if (auto ok = source_->verify_guard(project, lock); !ok) return rejected(ok.error());
  auto bytes = source_->records().read_optional(project, kFormatKind, {std::string(project)});
  if (!bytes) return rejected(bytes.error());
  // The read succeeded but found no record. The format is not guessed in that case.
  if (!*bytes) return rejected("Legacy archive staging requires an initialized format");
  constexpr std::string_view kUnavailable = "Legacy archive staging is unavailable for this format";
  auto kind = format_kind(project, **bytes, kUnavailable);
  if (!kind) return rejected(kind.error());
  if (*kind != RecordFormatKind::legacy) return rejected(std::string(kUnavailable));
  return store(lock, project, nodes);
}

vok_core::Expected<void, RecordWriteError> SourceArchive::put_v2(const atomic::ProjectLock& lock,
                                                                 std::string_view project,
                                                                 const ArchiveNodes& nodes) const {
  if (auto ok = source_->verify_v2_format(project, lock); !ok) return rejected(ok.error());
  if (nodes.size() > kMostArchiveRecords) return rejected("Archive batch exceeds its record limit");
  std::uint64_t total = 0;
  // The sum is tested after each node, so an oversized batch stops early. Only node bytes count,
  // not keys, and a batch exactly at the limit passes.
  for (const auto& [key, bytes] : nodes) {
    total += bytes.size();
    if (total > kMostPointArchiveBytes) return rejected("Archive batch exceeds its byte limit");
  }
  return store(lock, project, nodes);
}

// Shared last step of put and put_v2, which have already checked guard and format. All records are
// built and verified before a single store call, and that call divides rejected from indeterminate
// results.
vok_core::Expected<void, RecordWriteError> SourceArchive::store(const atomic::ProjectLock& lock,
                                                                std::string_view project,
                                                                const ArchiveNodes& nodes) const {
  std::vector<vok_store::ImmutableRecord> records;
  records.reserve(nodes.size());
  for (const auto& [key, bytes] : nodes) {
    // One node that does not fit its key refuses the whole batch while nothing has been written.
    if (auto ok = auth_map::verify_node(key, bytes); !ok) return rejected(ok.error());
    auto id = record_id({std::string(project), key});
    if (!id) return rejected(id.error());
    records.push_back({std::string(kArchiveNodeKind), std::move(*id), std::string(project), bytes});
  }
  // An error from this call does not prove that storage is unchanged, so it is reported as
  // unsettled.
  if (auto put = source_->store().guarded().put_immutable(records, kMostArchiveRecords,
                                                          kMostArchiveStoreBytes);
      !put)
    return unsettled("Cannot stage archive nodes: " + put.error().message());
  // The nodes are already stored at this point; a lost guard can no longer be reported as a
  // rejection.
  if (auto ok = source_->verify_guard(project, lock); !ok) return unsettled(ok.error().message());
  return {};
}

Result<std::optional<std::string>> SourceArchive::read(std::string_view project,
                                                       std::string_view node_key) const {
  VOK_TRY(source_->check_project(project));
  return read_in_scope(project, node_key);
}

// Checks the project once, here; the reader it returns goes straight to read_in_scope for each
// key.
Result<ArchiveReader> SourceArchive::manifest_reader(std::string_view project) const {
  VOK_TRY(source_->check_project(project));
  // The project name is copied into the closure because the caller's view may be gone when the
  // reader runs.
  return ArchiveReader([source = source_, scope = std::string(project)](std::string_view key) {
    return source->archive().read_in_scope(scope, key);
  });
}

}  // namespace vok_design::core_source
