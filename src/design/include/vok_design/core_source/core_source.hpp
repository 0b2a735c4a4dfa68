// The one object through which the design code reads and writes a project's design records.
// A `CoreSource` binds three things and proves the binding again before every operation:
//
// - the record store, through a second, guarded handle on the engine's store folder;
// - the project family: the project it was made for is mapped to its topmost ancestor, the
//   owner, whose identifier is the scope of every design record of the family;
// - private folders of the store on disk: the store folder, its parent, the lock folder
//   `design-locks`, the workspaces under `workspaces` and the renderer folder
//   `design-renderer`, each held to its (device, inode) and its owner and permissions.
//
// A design record is a row of the store's generic records: kind "design.<what>", an identity
// that is the SHA-256 of a compact JSON array of identifier parts (the owner first), and the
// owner as scope. Its JSON column holds one string, the standard base64 of the record's
// bytes, so the bytes stored are exactly the bytes the record's encoder produced. Archive
// nodes are immutable records holding their raw bytes.
//
// Nothing is cached between operations: a moved store, a replaced lock folder or a project
// moved under another parent fails the next call. A source belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_design/atomic/project_lock.hpp"
#include "vok_design/core_source/turn_owner.hpp"
#include "vok_design/core_source/write_errors.hpp"
#include "vok_design/error.hpp"
#include "vok_os/fs/file.hpp"

namespace vok_store {
class Store;
}  // namespace vok_store
namespace vok_design::auth_map {
class VerifiedNodes;
struct KnownNodes;
}  // namespace vok_design::auth_map
namespace vok_runtime::engine {
class Engine;
}  // namespace vok_runtime::engine

namespace vok_design::core_source {

using Engine = vok_runtime::engine::Engine;
using atomic::FileIdentity;

// ---- record kinds and their limits ----

inline constexpr std::string_view kFormatKind = "design.format";
inline constexpr std::string_view kAvailabilityKind = "design.availability";
inline constexpr std::string_view kIndexKind = "design.index";
inline constexpr std::string_view kControlKind = "design.control";
inline constexpr std::string_view kAuthorityKind = "design.authority_v2";
inline constexpr std::string_view kTurnKind = "design.turn_v2";
inline constexpr std::string_view kProposalKind = "design.proposal_v2";
inline constexpr std::string_view kGenesisKind = "design.genesis_v2";
inline constexpr std::string_view kActionReceiptKind = "design.control_action";
inline constexpr std::string_view kJournalKind = "design.journal";
inline constexpr std::string_view kPendingJournalKind = "design.pending_journal";
inline constexpr std::string_view kPendingControlKind = "design.pending_control";
inline constexpr std::string_view kRecoveryKind = "design.recovery";
inline constexpr std::string_view kMigrationKind = "design.migration_v2";
inline constexpr std::string_view kArchiveNodeKind = "design.archive_node";

inline constexpr std::string_view kLockFolder = "design-locks";
inline constexpr std::string_view kWorkspacesFolder = "workspaces";
inline constexpr std::string_view kRendererFolder = "design-renderer";

// The largest decoded value of a record of `kind`, in bytes.
std::uint64_t record_limit(std::string_view kind);
// The largest stored JSON text of such a record: its base64 and the two quotes.
std::uint64_t stored_limit(std::uint64_t limit);
// The bytes of a record's stored text: strict standard base64 in its canonical form (the text
// the bytes encode to), else nothing.
std::optional<std::string> decode_stored(std::string_view text);

// ---- identities ----

// The SHA-256 (64 lowercase hexadecimal digits) of the compact JSON array of `parts`; each
// part 1 to 128 ASCII letters, digits, '_' or '-', else "Invalid record identity".
Result<std::string> record_id(const std::vector<std::string>& parts);
// The identity part of a turn: SHA-256 of "VOK design turn record v2", a zero byte and the
// turn identifier (1 to 512 bytes, no control character; else "Invalid turn identity").
Result<std::string> turn_record_key(std::string_view turn_id);

namespace keys {
struct Index {};
struct LegacyControl {};
struct Authority {};
struct Turn {
  std::string turn_id;
};
struct Proposal {
  std::string proposal_id;
};
struct Genesis {
  std::string design_id;
};
struct ActionReceipt {
  std::string action_id;
};
struct Journal {
  std::string design_id;
};
struct PendingJournal {
  std::string design_id;
  std::string transaction_id;
};
struct PendingControl {
  std::string design_id;
  std::string transaction_id;
};
struct Recovery {
  std::string design_id;
  std::string transaction_id;
};
}  // namespace keys

// One mutable design record of a project.
using RecordKey = std::variant<keys::Index, keys::LegacyControl, keys::Authority, keys::Turn,
                               keys::Proposal, keys::Genesis, keys::ActionReceipt, keys::Journal,
                               keys::PendingJournal, keys::PendingControl, keys::Recovery>;

// One write of a guarded batch: the new bytes, and the bytes the record must hold now (none:
// it must be absent).
struct RecordWrite {
  RecordKey key;
  std::string value;
  std::optional<std::string> expected;
};
// One check of a guarded batch: the bytes the record must hold (none: it must be absent).
struct RecordCheck {
  RecordKey key;
  std::optional<std::string> expected;
};
// One removal of a guarded batch: the record must hold `expected`; only the candidate records
// of a publication, once it is final, are ever removed.
struct RecordRemove {
  RecordKey key;
  std::string expected;
};
// A request to migrate a project between the record forms; always refused.
struct MigrationRequest {};
struct BatchOptions {
  // The archive epoch the project's scope must still have.
  std::optional<std::uint64_t> epoch;
  std::optional<MigrationRequest> migration;
  // The writer writes the point form.
  bool point = false;
};

// A record's kind and identity in the store.
struct RecordName {
  std::string kind;
  std::string identity;
  friend bool operator==(const RecordName&, const RecordName&) = default;
};

// ---- the format record ----

enum class RecordFormatKind : std::uint8_t { legacy, v2 };
VOK_JSON_CODEC(RecordFormatKind);

// The value of "design.format": which record form a project uses, for good.
struct RecordFormat {
  std::uint8_t version = 1;
  std::string project_id;
  RecordFormatKind kind = RecordFormatKind::legacy;
  friend bool operator==(const RecordFormat&, const RecordFormat&) = default;
};
VOK_JSON_CODEC(RecordFormat);

// The compact JSON of a format record.
Result<std::string> encode_format(const RecordFormat& format);
// The format record in `bytes` (read strictly, each key once): its reader's failure is
// "Invalid design format: <error>".
Result<RecordFormat> read_format(std::string_view bytes);

// ---- folders ----

// Opens every folder of the absolute `path` from "/" without following a link anywhere.
Result<vok_os::fs::File> open_directory(const std::filesystem::path& path);
// Makes (mode 0700, when missing) and opens the private folder `name` of `parent`, and
// flushes `parent`.
Result<vok_os::fs::File> create_child_directory(const vok_os::fs::File& parent,
                                                std::string_view name);
// The (device, inode) of an open folder.
Result<FileIdentity> identity(const vok_os::fs::File& folder);

// The topmost ancestor of `project` (at most 8 projects read).
Result<std::string> owning_project(const vok_store::Store& store, std::string_view project);

// Forgets the archive nodes this process's sources hold as read before (see
// `SourceArchive::known_nodes`): the sources made after it read every node again, as a new
// process does.
void forget_known_nodes();

// Archive nodes to store, by node key (their address): each becomes one immutable record.
using ArchiveNodes = std::map<std::string, std::string, std::less<>>;
// Reads a stored archive node by its key: its bytes, nothing, or a message.
using ArchiveReader = std::function<Result<std::optional<std::string>>(std::string_view node_key)>;

inline constexpr std::size_t kMostArchiveRecords = 512;
inline constexpr std::uint64_t kMostArchiveStoreBytes = 5'242'880;
inline constexpr std::uint64_t kMostPointArchiveBytes = 4'194'304;

// ---- turn leases ----

// The lock identity of a turn's lease: "turn-" and the SHA-256 of the owner, a zero byte and
// the turn identifier.
std::string turn_lease_identity(std::string_view owner, std::string_view turn_id);

// Whether the process recorded as a turn's owner still holds the turn.
namespace probe {
struct Reclaimed {  // the lease was free and is the recorded file: now held here
  atomic::ProjectLock lease;
};
struct Gone {};   // the recorded process no longer runs
struct Alive {};  // the owner still runs or still holds its lease
struct Failed {
  std::string message;
};
}  // namespace probe
using TurnProbe = std::variant<probe::Reclaimed, probe::Gone, probe::Alive, probe::Failed>;

// ---- the source ----

class CoreSource;

// The kind and identity of `key` in the scope of `owner`.
Result<RecordName> record_name(std::string_view owner, const RecordKey& key);

// The design records a source reads: a record's bytes by kind and identity parts, what the
// format record says, and the runtime identity. Reached through `CoreSource::records()`; it
// must not outlive its source.
class SourceRecords {
 public:
  explicit SourceRecords(const CoreSource& source) : source_(&source) {}

  // The bytes of a record, nothing when it is absent.
  Result<std::optional<std::string>> read_optional(std::string_view project, std::string_view kind,
                                                   const std::vector<std::string>& parts) const;
  // The same; "Design record is unavailable" when it is absent.
  Result<std::string> read(std::string_view project, std::string_view kind,
                           const std::vector<std::string>& parts) const;
  // Whether the format record says "v2"; false without one.
  Result<bool> uses_v2() const;
  // Whether the scope holds no format, index and control record.
  Result<bool> design_scope_is_empty() const;
  // The runtime identity `held` (what the interaction layer's `held::runtime_id` gives for
  // this engine), confirmed against the store's record "runtime"/"self" read through the
  // guarded handle; "Runtime identity is unavailable" when they disagree.
  Result<std::string> runtime_id(std::string_view held) const;

 private:
  const CoreSource* source_;
};

// The project's archive node records: immutable, each held to its address. Reached through
// `CoreSource::archive()`; it must not outlive its source.
class SourceArchive {
 public:
  explicit SourceArchive(const CoreSource& source) : source_(&source) {}

  // The number of archive nodes ever stored in the project's scope.
  Result<std::uint64_t> epoch(std::string_view project) const;
  // The stored archive node `node_key` (held to its address), or nothing. No binding check:
  // callers check the project first.
  Result<std::optional<std::string>> read_in_scope(std::string_view project,
                                                   std::string_view node_key) const;
  // `check_project`, then the stored node.
  Result<std::optional<std::string>> read(std::string_view project,
                                          std::string_view node_key) const;
  // A reader of the project's archive nodes bound to the source (which it must not
  // outlive); its reads make no binding check of their own.
  Result<ArchiveReader> manifest_reader(std::string_view project) const;
  // The archive nodes read and held to their address before by this process's sources of the
  // same store folder and owner, with the stamp they stay valid under: `check_project`, then
  // the store's immutable schema cookie. A stored node can change only once the schema's
  // triggers are gone, which moves the cookie (by any connection), and the memo is emptied
  // when the stamp moved.
  Result<auth_map::KnownNodes> known_nodes(std::string_view project) const;
  // Stores archive nodes of a legacy project (each decoded against its key first).
  vok_core::Expected<void, core_source::RecordWriteError> put(const atomic::ProjectLock& lock,
                                                              std::string_view project,
                                                              const ArchiveNodes& nodes) const;
  // The same for a point project, within 512 nodes and 4 MiB.
  vok_core::Expected<void, core_source::RecordWriteError> put_v2(const atomic::ProjectLock& lock,
                                                                 std::string_view project,
                                                                 const ArchiveNodes& nodes) const;

 private:
  // Checks, decodes and stores archive nodes once the format was checked.
  vok_core::Expected<void, core_source::RecordWriteError> store(const atomic::ProjectLock& lock,
                                                                std::string_view project,
                                                                const ArchiveNodes& nodes) const;

  const CoreSource* source_;
};

// The leases of agent turns: the lock file that marks a turn's owner as alive, taken, probed
// and described as the turn's owner. Reached through `CoreSource::turns()`; it must not
// outlive its source.
class SourceTurns {
 public:
  explicit SourceTurns(const CoreSource& source) : source_(&source) {}

  // Takes the lease of `turn_id` (busy when another process holds it).
  vok_core::Expected<atomic::ProjectLock, atomic::LockError> lease(std::string_view turn_id) const;
  // Whether the recorded owner of `turn_id` still holds the turn.
  TurnProbe probe(std::string_view turn_id, const core_source::TurnOwner& owner) const;
  // The stored turn record of `turn_id`, or nothing.
  Result<std::optional<std::string>> read_v2(std::string_view project,
                                             std::string_view turn_id) const;
  // `check_project`, then `probe`.
  TurnProbe probe_v2(std::string_view project, std::string_view turn_id,
                     const core_source::TurnOwner& owner) const;
  // This process as the owner of `turn_id`, holding `lease` (which must be that turn's).
  Result<core_source::TurnOwner> v2_owner(std::string_view project, std::string_view turn_id,
                                          const atomic::ProjectLock& lease) const;

 private:
  const CoreSource* source_;
};

// The owner's workspace folder and the renderer folder beside the store. Reached through
// `CoreSource::workspace()`; it must not outlive its source.
class SourceWorkspace {
 public:
  explicit SourceWorkspace(const CoreSource& source) : source_(&source) {}

  // The owner's workspace folder: the topmost project's own, else workspaces/<owner>.
  Result<std::filesystem::path> path() const;
  // Makes (when missing) the renderer folder and gives its path.
  Result<std::filesystem::path> renderer_root() const;
  // The project's workspace folder as it is; nothing is made.
  Result<vok_os::fs::File> open(std::string_view project) const;
  // The workspace folder, made first (workspaces/<owner>) when the project has none of its own.
  Result<vok_os::fs::File> create(const atomic::ProjectLock& lock, std::string_view project) const;
  // Nothing while `workspace` is still the folder the workspace path names.
  Status verify(std::string_view project, const vok_os::fs::File& workspace) const;

 private:
  const CoreSource* source_;
};

class CoreSource {
 public:
  // Binds the engine's store, the owner of `project` and the store's private folders.
  static Result<CoreSource> create(std::shared_ptr<const Engine> engine, std::string_view project);

  CoreSource(CoreSource&&) noexcept;
  CoreSource& operator=(CoreSource&&) noexcept;
  CoreSource(const CoreSource&) = delete;
  CoreSource& operator=(const CoreSource&) = delete;
  ~CoreSource();

  const std::string& project() const { return project_; }
  const std::string& owner() const { return owner_; }
  const vok_store::Store& store() const { return *store_; }
  const Engine& engine() const { return *engine_; }
  const vok_os::fs::File& lock_directory() const { return lock_dir_; }

  // Proves the binding again; `project` must be the owner.
  Status check_project(std::string_view project) const;

  // ---- the project's guard, which the transaction engine and the file code hold ----

  // The project's guard: its lock file, held together with the store's workspace fence.
  vok_core::Expected<atomic::ProjectLock, atomic::LockError> lock_project(
      std::string_view project) const;
  // Proves the binding and that `lock` is still this project's guard.
  Status verify_guard(std::string_view project, const atomic::ProjectLock& lock) const;
  // The guard, and a format record that says "v2" for this project.
  Status verify_v2_format(std::string_view project, const atomic::ProjectLock& lock) const;

  // ---- what else the source reaches, by concern ----

  SourceRecords records() const { return SourceRecords(*this); }
  SourceArchive archive() const { return SourceArchive(*this); }
  SourceTurns turns() const { return SourceTurns(*this); }
  SourceWorkspace workspace() const { return SourceWorkspace(*this); }

 private:
  // The workspace reads the held store folder, its path and its identity.
  friend class SourceWorkspace;
  // The archive keeps the nodes its verification runs read.
  friend class SourceArchive;

  CoreSource() = default;
  // The privacy rules of the store folder, its parent and the lock folder, and the held
  // identities, checked on freshly opened handles.
  Status check_folders() const;

  std::unique_ptr<vok_store::Store> store_;
  std::string project_;
  std::string owner_;
  std::filesystem::path store_path_;
  std::shared_ptr<const Engine> engine_;
  FileIdentity store_identity_;
  FileIdentity lock_identity_;
  vok_os::fs::File store_dir_;
  vok_os::fs::File lock_dir_;
  // What verification runs through sources of this store folder and owner read of the archive
  // (see `SourceArchive::known_nodes`), shared by the process's sources of both.
  std::shared_ptr<auth_map::VerifiedNodes> known_nodes_;
};

}  // namespace vok_design::core_source
