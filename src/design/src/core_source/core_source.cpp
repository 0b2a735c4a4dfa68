// The design record source: the binding to the store, the owner and the private folders,
// record names and limits, base64 record values, and the format record.
#include "vok_design/core_source/core_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/read_forms.hpp"
#include "vok_core/error_kinds.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/project.hpp"
#include "vok_design/auth_map/auth_map.hpp"
#include "vok_design/auth_map/maps.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_design/encoding/record_forms.hpp"
#include "vok_design/model/text_rules.hpp"
#include "vok_design/model/unique_json.hpp"
#include "vok_os/dirs.hpp"
#include "vok_os/fs/dir.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/guarded/scoped_reads.hpp"
#include "vok_store/store.hpp"

namespace vok_design::core_source {

namespace json = vok_core::json;
namespace fs = vok_os::fs;

namespace {

// Bounds the climb through parents, so a loop among them ends in an error instead of running
// forever.
constexpr int kMostProjectReads = 8;
constexpr std::size_t kMostTurnIdBytes = 512;
// The length is given because the label ends in a NUL, which a view built from the plain literal
// would drop: 25 letters and spaces plus that byte make 26. Changing any byte changes every turn's
// record key.
constexpr std::string_view kTurnLabel{"VOK design turn record v2\0", 26};

constexpr auto kFormatKinds = json::vocabulary<RecordFormatKind>(
    {{"legacy", RecordFormatKind::legacy}, {"v2", RecordFormatKind::v2}});

constexpr auto kFormatTable = json::record<RecordFormat>(
    "struct RecordFormat", model::detail::kClosed,
    json::field("version", &RecordFormat::version).with_codec<model::detail::U8>(),
    json::field("project_id", &RecordFormat::project_id), json::field("kind", &RecordFormat::kind));

std::string io_text(const vok_os::IoError& e) {
  return e.message();
}

// The store folder and its parent: this user's, and nobody else may write them.
bool private_store_folder(const struct stat& st) {
  // 022 are the write bits of group and others: mode 0755 passes and 0775 is refused.
  return st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}
// The lock folder: this user's, and nobody else may do anything in it.
bool private_lock_folder(const struct stat& st) {
  // 077 covers all rights of group and others: 0700 passes and 0750 is refused, though it lets
  // nobody else write.
  return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Device and inode together name a folder whatever its path, so a different folder put at the same
// path can be told apart.
FileIdentity identity_of(const struct stat& st) {
  return {static_cast<std::int64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

VOK_JSON_CODEC_FROM(RecordFormatKind, kFormatKinds)
VOK_JSON_CODEC_FROM(RecordFormat, kFormatTable)

std::uint64_t record_limit(std::string_view kind) {
  // These limits count decoded bytes, not the longer base64 text; stored_limit turns one into the
  // other.
  if (kind == kFormatKind || kind == kAvailabilityKind || kind == kAuthorityKind ||
      kind == kTurnKind || kind == kGenesisKind || kind == kActionReceiptKind ||
      kind == kMigrationKind)
    return 4096;
  if (kind == kArchiveNodeKind) return 8192;
  if (kind == kProposalKind) return 20'971'520;
  if (kind == kIndexKind) return 25'165'824;
  // Every kind not named above gets this largest limit of 64 MiB, among them the journals, the
  // legacy control and the recovery records. A new small kind must be added above to get a tighter
  // one.
  return 67'108'864;
}

// Base64 writes 4 letters for every 3 bytes begun, and the JSON string adds 2 quotes. For a limit
// of 4096 that is 4 * 1366 + 2 = 5466.
std::uint64_t stored_limit(std::uint64_t limit) {
  return 4 * ((limit + 2) / 3) + 2;
}

std::optional<std::string> decode_stored(std::string_view text) {
  return encoding::bytes_of_stored_text(text);
}

// Hashes the parts as a compact JSON array, so "a" and "b" become ["a","b"]. Nothing is escaped,
// so two lists stay distinct only as long as valid_id admits no quote. The order of the parts
// matters, and any change to this text would lose sight of stored records.
Result<std::string> record_id(const std::vector<std::string>& parts) {
  std::string text = "[";
  for (const auto& part : parts) {
    if (!encoding::valid_id(part)) return fail("Invalid record identity");
    // The text holds just the opening bracket before the first part, so the comma starts with the
    // second.
    if (text.size() > 1) text += ',';
    text += '"';
    text += part;
    text += '"';
  }
  text += ']';
  return encoding::hash(text);
}

// A turn id is a label of up to 512 bytes and need not meet the rules record_id sets for its
// parts, so its hash stands in for it. The fixed label in front keeps this hash apart from a plain
// hash of the same id.
Result<std::string> turn_record_key(std::string_view turn_id) {
  if (!model::label(turn_id, kMostTurnIdBytes)) return fail("Invalid turn identity");
  std::string data(kTurnLabel);
  data += turn_id;
  return vok_core::hash::sha256_hex(data);
}

// The owner comes first in every name, so equal design or proposal ids under two owners give
// different records.
Result<RecordName> record_name(std::string_view owner, const RecordKey& key) {
  const std::string o(owner);
  auto named = [](std::string_view kind,
                  const std::vector<std::string>& parts) -> Result<RecordName> {
    return RecordName{std::string(kind), VOK_TRY(record_id(parts))};
  };
  // There is no catch-all case, so a key type added to RecordKey does not compile until it is
  // given a name here.
  return std::visit(vok_core::Overloaded{
                        [&](const keys::Index&) { return named(kIndexKind, {o}); },
                        [&](const keys::LegacyControl&) { return named(kControlKind, {o}); },
                        [&](const keys::Authority&) { return named(kAuthorityKind, {o}); },
                        [&](const keys::Turn& k) -> Result<RecordName> {
                          return named(kTurnKind, {o, VOK_TRY(turn_record_key(k.turn_id))});
                        },
                        [&](const keys::Proposal& k) {
                          return named(kProposalKind, {o, k.proposal_id});
                        },
                        [&](const keys::Genesis& k) {
                          return named(kGenesisKind, {o, k.design_id});
                        },
                        [&](const keys::ActionReceipt& k) {
                          return named(kActionReceiptKind, {o, k.action_id});
                        },
                        [&](const keys::Journal& k) {
                          return named(kJournalKind, {o, k.design_id});
                        },
                        [&](const keys::PendingJournal& k) {
                          return named(kPendingJournalKind, {o, k.design_id, k.transaction_id});
                        },
                        [&](const keys::PendingControl& k) {
                          return named(kPendingControlKind, {o, k.design_id, k.transaction_id});
                        },
                        [&](const keys::Recovery& k) {
                          return named(kRecoveryKind, {o, k.design_id, k.transaction_id});
                        },
                    },
                    key);
}

Result<std::string> encode_format(const RecordFormat& format) {
  return VOK_TRY(json::to_text(format));
}

Result<RecordFormat> read_format(std::string_view bytes) {
  const json::Doc doc = VOK_TRY(model::unique_json(bytes));
  auto format = model::read_parsed<RecordFormat>(doc);
  if (!format) return fail("Invalid design format: " + format.error().message());
  return std::move(*format);
}

// ---- folders ----

Result<fs::File> open_directory(const std::filesystem::path& path) {
  // A relative path would depend on the process's working folder, while the walk below starts at
  // the root.
  if (!path.is_absolute()) return fail("Directory path is not absolute");
  auto root = fs::File::open("/", O_RDONLY | O_DIRECTORY);
  if (!root) return fail("Cannot open root: " + io_text(root.error()));
  // A parent step would lead the walk back out of the folders already passed, and a NUL would cut
  // a name short where it is handed over as a C string.
  for (const auto& piece : path.relative_path()) {
    const std::string& name = piece.native();
    if (name == "..") return fail("Invalid directory path");
    if (name.find('\0') != std::string::npos) return fail("Invalid directory name");
  }
  // Every name checked above; the walk itself refuses a link anywhere on the way.
  auto opened = fs::open_folder_below(*root, path.relative_path().native());
  if (!opened) return fail("Cannot open directory: " + io_text(opened.error()));
  return std::move(*opened);
}

namespace {

// The folder `name` inside `parent`, refused as a path walk would refuse it.
Result<fs::File> open_child_directory(const fs::File& parent, const std::filesystem::path& name) {
  // The name must be a single step: an empty one, a dot name or one with a slash could reach
  // something other than a direct child of the parent.
  const std::string& text = name.native();
  if (text.empty() || text == "." || text == ".." || text.find('/') != std::string::npos)
    return fail("Invalid directory path");
  if (text.find('\0') != std::string::npos) return fail("Invalid directory name");
  auto child = fs::open_at(parent, text.c_str(), O_RDONLY | O_DIRECTORY);
  if (!child) return fail("Cannot open directory: " + io_text(child.error()));
  return std::move(*child);
}

}  // namespace

// Reads the identity from the open handle, not from a path, so it describes the very folder the
// caller holds.
Result<FileIdentity> identity(const fs::File& folder) {
  auto st = folder.status();
  if (!st) return fail("Cannot inspect directory: " + io_text(st.error()));
  if (!S_ISDIR(st->st_mode)) return fail("Expected a directory");
  return identity_of(*st);
}

Result<fs::File> create_child_directory(const fs::File& parent, std::string_view name) {
  if (!encoding::valid_id(name)) return fail("Invalid workspace identity");
  const std::string c_name(name);
  // A folder that already exists is fine, so the call can be repeated. Its mode may then differ
  // from 0700, which is why owner and rights are checked once it is open.
  if (auto made = fs::make_folder_at(parent, c_name.c_str(), 0700);
      !made && made.error().os_error() != EEXIST)
    return fail("Cannot create workspace: " + io_text(made.error()));
  auto child = fs::open_at(parent, c_name.c_str(), O_RDONLY | O_DIRECTORY);
  if (!child) return fail("Cannot open workspace: " + io_text(child.error()));
  auto st = child->status();
  if (!st) return fail("Cannot inspect workspace: " + io_text(st.error()));
  if (st->st_uid != ::geteuid() || (st->st_mode & 022) != 0)
    return fail("Workspace directory is not private");
  // Syncing the parent makes the new name itself durable. It also runs when the folder was already
  // there, which covers an earlier call that ended between making the folder and syncing.
  if (auto synced = parent.sync_data(); !synced)
    return fail("Cannot sync workspace parent: " + io_text(synced.error()));
  return std::move(*child);
}

namespace {

// The topmost project above `project` and that project, read through `store`.
Result<vok_core::Project> topmost_project(const vok_store::Store& store, std::string_view project) {
  std::string at(project);
  // Each pass reads one project and climbs to its parent. A project with two ancestors takes three
  // reads; a chain of eight is the longest that succeeds, and a ninth level fails.
  for (int read = 0; read < kMostProjectReads; ++read) {
    auto found = store.projects().get(at);
    if (!found) return fail(found.error().message());
    // A missing parent is an error as well: the last project found is not taken as the topmost.
    if (!*found) return fail("Project is unavailable");
    if (!(*found)->parent) return std::move(**found);
    at = (*found)->parent->str();
  }
  return fail("Project hierarchy exceeds limits");
}

// The archive nodes the process's sources read, one memo per store folder and owner: a host
// call makes a source of its own, and the memo lets the next call take the nodes the last one
// read (each run still walks from the root, takes the stamp and is charged every node). The
// memos of the last few stores and owners used are kept; a store folder is named by its path
// and identity.
class KnownNodesOfStores {
 public:
  static constexpr std::size_t kMostKept = 2;

  std::shared_ptr<auth_map::VerifiedNodes> of(const std::filesystem::path& store,
                                              const FileIdentity& folder,
                                              const std::string& owner) {
    // The folder's identity is part of the name, so a store put in place of another at the same
    // path starts with a memo of its own.
    std::string name = store.string() + '\n' + std::to_string(folder.device) + ':' +
                       std::to_string(folder.inode) + '\n' + owner;
    // The lock covers the list alone, not what callers later do through the shared pointer they
    // are given.
    const std::lock_guard held(mutex_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->first != name) continue;
      // Copied before the erase, which destroys the listed pair. Adding it again at the end makes
      // it the newest, so the front is always the one used longest ago.
      auto found = it->second;
      kept_.erase(it);
      kept_.emplace_back(std::move(name), found);
      return found;
    }
    // With two kept, a third store or owner drops the oldest. Sources that still hold the dropped
    // memo keep it alive through their shared pointer.
    if (kept_.size() >= kMostKept) kept_.erase(kept_.begin());
    auto made = std::make_shared<auth_map::VerifiedNodes>();
    kept_.emplace_back(std::move(name), made);
    return made;
  }
  void clear() {
    const std::lock_guard held(mutex_);
    kept_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::shared_ptr<auth_map::VerifiedNodes>>>
      kept_;  // oldest first
};

// Built on first use, exactly once even if several threads arrive together, and shared by the
// whole process.
KnownNodesOfStores& known_nodes_of_stores() {
  static KnownNodesOfStores kept;
  return kept;
}

}  // namespace

// Sources that already exist keep the memo they hold; only sources made afterwards start with an
// empty one.
void forget_known_nodes() {
  known_nodes_of_stores().clear();
}

// A project without a parent is its own owner. For any other it is the topmost ancestor, not the
// direct parent.
Result<std::string> owning_project(const vok_store::Store& store, std::string_view project) {
  return VOK_TRY(topmost_project(store, project)).id.str();
}

// ---- the source ----

CoreSource::CoreSource(CoreSource&&) noexcept = default;
CoreSource& CoreSource::operator=(CoreSource&&) noexcept = default;
CoreSource::~CoreSource() = default;

// Opens a second, guarded store at the engine's root, finds the owner through it, and then pins
// the folders by handle and identity. check_project later compares against what is recorded here,
// so a source is handed out only when every step has passed.
Result<CoreSource> CoreSource::create(std::shared_ptr<const Engine> engine,
                                      std::string_view project) {
  const vok_store::Store& primary = *engine->store();
  auto connection = [&]() -> Status {
    if (auto ok = primary.verify_connection_location(); !ok)
      return fail("Runtime connection changed: " + ok.error().message());
    return {};
  };
  // The connection is checked before and after the guarded store is opened, so a location that
  // changed in between is noticed and the two stores are known to stand at the same place.
  VOK_TRY(connection());
  auto guarded = vok_store::Store::open_guarded(primary.root());
  if (!guarded) return fail("Cannot guard runtime store: " + guarded.error().message());
  if (auto ok = guarded->verify_location(); !ok)
    return fail("Runtime store changed: " + ok.error().message());
  VOK_TRY(connection());

  CoreSource source;
  source.store_ = std::make_unique<vok_store::Store>(std::move(*guarded));
  // Read through the guarded store, the same one check_project uses when it works out the owner
  // again.
  source.owner_ = VOK_TRY(owning_project(*source.store_, project));
  source.project_ = std::string(project);
  // Links are resolved once here because open_directory refuses any on its way. The resolved path
  // is also the one later walks follow.
  auto resolved = vok_os::dirs::canonicalize(primary.root());
  if (!resolved) return fail("Cannot resolve runtime store: " + io_text(resolved.error()));
  source.store_path_ = std::move(*resolved);
  source.store_dir_ = VOK_TRY(open_directory(source.store_path_));
  source.store_identity_ = VOK_TRY(identity(source.store_dir_));
  auto st = source.store_dir_.status();
  if (!st) return fail("Cannot inspect runtime store: " + io_text(st.error()));
  if (!private_store_folder(*st)) return fail("Runtime store is not private");

  const auto parent_path = source.store_path_.parent_path();
  // The root folder is its own parent, so equal paths mean there is nothing above the store to
  // check.
  if (parent_path == source.store_path_) return fail("Runtime store has no parent");
  {
    // Whoever may write the parent could rename or replace the store folder, so the parent is held
    // to the same rule. Its handle is closed at the end of this block.
    const fs::File parent = VOK_TRY(open_directory(parent_path));
    auto pst = parent.status();
    if (!pst) return fail("Cannot inspect runtime parent: " + io_text(pst.error()));
    if (!private_store_folder(*pst)) return fail("Runtime store parent is not private");
  }

  const std::string locks(kLockFolder);
  // An existing lock folder is accepted here and judged by its actual owner and mode once it is
  // open.
  if (auto made = fs::make_folder_at(source.store_dir_, locks.c_str(), 0700);
      !made && made.error().os_error() != EEXIST)
    return fail("Cannot create lock directory: " + io_text(made.error()));
  auto lock_dir = fs::open_at(source.store_dir_, locks.c_str(), O_RDONLY | O_DIRECTORY);
  if (!lock_dir) return fail("Cannot open lock directory: " + io_text(lock_dir.error()));
  auto lst = lock_dir->status();
  if (!lst) return fail("Cannot inspect lock directory: " + io_text(lst.error()));
  if (!private_lock_folder(*lst)) return fail("Lock directory is not private");
  source.lock_dir_ = std::move(*lock_dir);
  source.lock_identity_ = VOK_TRY(identity(source.lock_dir_));
  // The source shares ownership of the engine, whose store check_project asks on each call.
  source.engine_ = std::move(engine);
  // Comes last because the memo is looked up by the path, identity and owner found above.
  source.known_nodes_ =
      known_nodes_of_stores().of(source.store_path_, source.store_identity_, source.owner_);
  return source;
}

// One walk from the root to the store's parent, then the store and its lock folder opened
// through the folders just opened: the same folders three walks by path would reach, found in
// one pass (a dozen opens fewer on every check), and held to each other.
Status CoreSource::check_folders() const {
  const auto parent_path = store_path_.parent_path();
  if (parent_path == store_path_) return fail("Runtime store has no parent");
  const fs::File parent = VOK_TRY(open_directory(parent_path));
  const fs::File store_dir = VOK_TRY(open_child_directory(parent, store_path_.filename()));
  const fs::File lock_dir = VOK_TRY(open_child_directory(store_dir, kLockFolder));
  // Rights and identity are read from the handles just opened, so they describe the folders the
  // walk reached even if a path changes meanwhile.
  auto sst = store_dir.status();
  if (!sst) return fail("Cannot inspect runtime store: " + io_text(sst.error()));
  auto pst = parent.status();
  if (!pst) return fail("Cannot inspect runtime parent: " + io_text(pst.error()));
  auto lst = lock_dir.status();
  if (!lst) return fail("Cannot inspect lock directory: " + io_text(lst.error()));
  // The folders the walk reached must be those found when the source was made; the store
  // folder's descriptor held since then keeps its inode whatever becomes of the path, so it is
  // the walk's that are compared.
  if (!private_store_folder(*sst) || !private_store_folder(*pst) || !private_lock_folder(*lst) ||
      identity_of(*sst) != store_identity_ || identity_of(*lst) != lock_identity_)
    return fail("Runtime store changed");
  return {};
}

// Runs before each read_optional. The argument must be the owner, not the project the source was
// made for, which may lie below it.
Status CoreSource::check_project(std::string_view project) const {
  if (auto ok = engine_->store()->verify_connection_location(); !ok)
    return fail("Runtime connection changed: " + ok.error().message());
  if (auto ok = store_->verify_location(); !ok)
    return fail("Runtime store changed: " + ok.error().message());
  if (project != owner_) return fail("Project identity changed");
  // Climbs the parents again from the original project: if it or an ancestor has been moved under
  // another project, the owner differs and the source stops working.
  if (VOK_TRY(owning_project(*store_, project_)) != owner_)
    return fail("Project ownership changed");
  return check_folders();
}

// A workspace set on the topmost project wins; otherwise the path is formed from the store folder
// and that project's id. The folder is neither made nor checked here.
Result<std::filesystem::path> SourceWorkspace::path() const {
  const vok_core::Project top = VOK_TRY(topmost_project(*source_->store_, source_->owner_));
  if (top.workspace) return std::filesystem::path(*top.workspace);
  return source_->store_path_ / kWorkspacesFolder / top.id.str();
}

Result<std::filesystem::path> SourceWorkspace::renderer_root() const {
  const fs::File store_dir = VOK_TRY(open_directory(source_->store_path_));
  // The path is opened anew and must still lead to the folder recorded at creation, so the
  // renderer folder is not made inside a replacement.
  if (VOK_TRY(identity(store_dir)) != source_->store_identity_)
    return fail("Runtime storage changed");
  (void)VOK_TRY(create_child_directory(store_dir, kRendererFolder));
  return source_->store_path_ / kRendererFolder;
}

// Returns the decoded bytes, or an empty value when no record exists. Text that is present but
// malformed or too long is an error, so callers never mistake a damaged record for a missing one.
Result<std::optional<std::string>> SourceRecords::read_optional(
    std::string_view project, std::string_view kind, const std::vector<std::string>& parts) const {
  VOK_TRY(source_->check_project(project));
  const std::string id = VOK_TRY(record_id(parts));
  const std::uint64_t limit = record_limit(kind);
  // The store is given the limit on the quoted base64 text, since that is the form it holds.
  auto stored =
      vok_store::record_text_in_scope(source_->store(), kind, id, project, stored_limit(limit));
  if (!stored) return fail("Cannot read design record: " + stored.error().message());
  if (!*stored) return std::optional<std::string>();
  const std::string_view json = **stored;
  // A record's text is a JSON string of base64 letters, none of which is escaped: its letters
  // are read between the quotes, without parsing the record into a value first. Any other text
  // (escaped letters, or no string at all) is parsed and held to the same rules.
  std::optional<std::string> bytes;
  // The length test keeps a lone quote from counting as both the opening and the closing one.
  if (json.size() >= 2 && json.front() == '"' && json.back() == '"')
    bytes = decode_stored(json.substr(1, json.size() - 2));
  if (!bytes) {
    auto value = vok_core::json::parse(json);
    if (!value) return fail("Cannot read design record: " + value.error().message());
    if (!value->is_string()) return fail("Invalid design record");
    const auto& text = value->get_ref<const std::string&>();
    // The parsed text has lost its quotes, so their 2 bytes come off: for a limit of 4096 at most
    // 5464 letters pass.
    if (text.size() > stored_limit(limit) - 2) return fail("Design record exceeds limits");
    bytes = decode_stored(text);
  }
  if (!bytes) return fail("Invalid design record encoding");
  // The letter count alone is too coarse, as whole groups round up: 5464 letters can hold 4098
  // bytes, 2 more than a limit of 4096 allows.
  if (bytes->size() > limit) return fail("Design record exceeds limits");
  return bytes;
}

// For records that must exist: a missing one becomes an error here instead of an empty value.
Result<std::string> SourceRecords::read(std::string_view project, std::string_view kind,
                                        const std::vector<std::string>& parts) const {
  auto bytes = VOK_TRY(read_optional(project, kind, parts));
  if (!bytes) return fail("Design record is unavailable");
  return std::move(*bytes);
}

Result<bool> SourceRecords::uses_v2() const {
  const std::string& owner = source_->owner();
  const auto bytes = VOK_TRY(read_optional(owner, kFormatKind, {owner}));
  // An owner without a format record uses the legacy form. A record that exists but cannot be
  // read, or that names another owner or version, is an error and does not fall back to legacy.
  if (!bytes) return false;
  const RecordFormat format = VOK_TRY(read_format(*bytes));
  if (format.version != 1 || format.project_id != owner)
    return fail("Invalid design format identity");
  return format.kind == RecordFormatKind::v2;
}

Result<bool> SourceRecords::design_scope_is_empty() const {
  // Any one of the format, index or legacy control records makes the scope non-empty; other kinds
  // are not looked at. A failed read is passed on as an error, so it never counts as empty.
  const std::string& owner = source_->owner();
  for (const std::string_view kind : {kFormatKind, kIndexKind, kControlKind})
    if (VOK_TRY(read_optional(owner, kind, {owner}))) return false;
  return true;
}

Result<std::string> SourceRecords::runtime_id(std::string_view held) const {
  auto record = source_->store().records().get("runtime", "self");
  if (!record) return fail(record.error().message());
  // The record must be present and an object before a member is looked up in it.
  if (!encoding::valid_id(held) || !*record || !(*record)->is_object()) {
    return fail("Runtime identity is unavailable");
  }
  const auto id = (*record)->find("id");
  // The test for a missing member comes first, because the later ones read through the iterator.
  // The caller's id is handed back only if the stored one equals it.
  if (id == (*record)->end() || !id->is_string() || id->get_ref<const std::string&>() != held)
    return fail("Runtime identity is unavailable");
  return std::string(held);
}

// Archive nodes are taken as the store gives them, without the base64 step of read_optional, so
// the plain limit of 8192 applies. Unlike read_optional, this does not run check_project itself.
Result<std::optional<std::string>> SourceArchive::read_in_scope(std::string_view project,
                                                                std::string_view node_key) const {
  const std::string id = VOK_TRY(record_id({std::string(project), std::string(node_key)}));
  auto stored = source_->store().guarded().get_immutable(kArchiveNodeKind, id, project,
                                                         record_limit(kArchiveNodeKind));
  if (!stored) return fail(stored.error().message());
  if (!*stored) return std::optional<std::string>();
  // The bytes must match the key they were asked for by; a mismatch is an error and is not
  // reported as a missing node.
  VOK_TRY(auth_map::verify_node(node_key, **stored));
  return std::move(*stored);
}

}  // namespace vok_design::core_source
