// Installed skill package folders: the packages folder and its lock, release folders written
// through a staging folder and verified file by file, and the stored receipts.
#include "vok_runtime/skills/packages/folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <set>
#include <string>

#include "fd_io.hpp"
#include "vok_core/ids.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_os/fs/contained_path.hpp"
#include "vok_os/fs/dir.hpp"
#include "vok_os/fs/replace.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"

namespace vok_runtime::skills::packages {

namespace {

namespace fs = std::filesystem;
namespace json = vok_core::json;
using vok_os::IoError;
using vok_os::fs::File;
using vok_os::fs::open_at;

// Access for the owner only; the process umask can clear more bits but not add any.
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

// Refusals become plugin errors through `invalid`, while failed system calls keep their own system
// error, so a caller can tell a broken rule from an I/O failure.
AgentError refuse(std::string_view text) {
  return invalid(std::string(text));
}

// lstat(2): the path's own status, or the system's error.
vok_os::IoResult<struct stat> own_status(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(IoError::last_os_error());
  return st;
}

// A failed open of a folder that is supposed to be real: a link or a non-folder (ELOOP,
// ENOTDIR) refuses.
AgentError folder_open_error(const IoError& error) {
  const auto code = error.os_error();
  if (code && (*code == ELOOP || *code == ENOTDIR)) return refuse(kRedirected);
  return error;
}

// The folder `name` below the open `dir`, made (0700) when missing, opened without
// following a link.
Result<File> child_at(const File& dir, const std::string& name) {
  // EEXIST is accepted here because the open below decides what is really there: an existing
  // folder is reused, a link or a plain file is refused.
  if (auto made = vok_os::fs::make_folder_at(dir, name.c_str(), kFolderMode);
      !made && made.error().os_error() != EEXIST)
    return std::unexpected(AgentError(std::move(made).error()));
  auto opened = vok_os::fs::open_folder_at(dir, name.c_str());
  if (!opened) return std::unexpected(folder_open_error(opened.error()));
  return std::move(*opened);
}

// The folder `relative` below the open `root`; a link or a non-folder refuses.
Result<File> folder_below(const File& root, std::string_view relative) {
  auto opened = vok_os::fs::open_folder_below(root, relative);
  if (!opened) return std::unexpected(folder_open_error(opened.error()));
  return std::move(*opened);
}

// The empty folder stands for the root, so a top-level entry becomes "pdf" and not "/pdf". The
// look-ups in `verify_below` depend on this form.
std::string joined(const std::string& folder, std::string_view name) {
  return folder.empty() ? std::string(name) : folder + "/" + std::string(name);
}

// `release` runs this before it puts a digest into a path: 64 characters of 0-9 and a-f hold no
// slash and no dot, so the digest stays a single folder name.
bool lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Whether the regular file `name` below `dir` holds exactly `expected`.
Result<bool> same_text(const File& dir, const std::string& name, const std::string& expected) {
  // O_NONBLOCK keeps the open from waiting forever if a named pipe has taken the file's place
  // since its status was read.
  auto opened = open_at(dir, name.c_str(), O_RDONLY | O_NONBLOCK);
  if (!opened) {
    const auto code = opened.error().os_error();
    if (code && *code == ELOOP) return false;  // replaced by a link meanwhile
    return std::unexpected(AgentError(opened.error()));
  }
  // The spare byte makes content past kMaxReleaseFile show up in the comparison; without it a
  // longer file could be cut down to an apparent match.
  std::string bytes(kMaxReleaseFile + 1, '\0');
  const std::size_t got =
      VOK_TRY(vok_runtime::detail::read_up_to(*opened, bytes.data(), bytes.size()));
  bytes.resize(got);
  return bytes == expected;
}

// The verification walk below the open `root` (see `verify`).
Status verify_below(const SkillPackage& package, const File& root) {
  // The map holds pointers to the texts inside `package`, so nothing is copied and `package` must
  // stay unchanged during the walk.
  std::map<std::string, const std::string*> files;
  std::set<std::string> folders;
  for (const auto& skill : package.skills) {
    for (const auto& [path, text] : skill.files) {
      const std::string full = skill.name + "/" + path;
      files.emplace(full, &text);
      // Each slash ends one folder that must exist: "pdf/docs/a.md" adds "pdf" and "pdf/docs". A
      // folder outside this set is refused later, even when it is empty.
      for (std::size_t slash = full.find('/'); slash != std::string::npos;
           slash = full.find('/', slash + 1))
        folders.insert(full.substr(0, slash));
    }
  }

  // The stack holds relative names rather than open descriptors, so few descriptors are open at a
  // time however many folders wait. The empty string is the root itself.
  std::vector<std::string> stack{std::string()};
  std::set<std::string> matched;
  std::size_t seen = 0;
  while (!stack.empty()) {
    const std::string folder = std::move(stack.back());
    stack.pop_back();
    // Every folder is opened again from `root`, one component at a time, so a folder swapped for a
    // link after it was listed is refused.
    const File dir = VOK_TRY(folder_below(root, folder));
    for (const auto& [name, type] : VOK_TRY(vok_os::fs::entries(dir, kMaxReleaseEntries + 1))) {
      const struct stat st = VOK_TRY(vok_os::fs::status_at(dir, name.c_str()));
      // The count covers files and folders of the whole tree, not of one folder, which bounds the
      // walk when the folder was filled from outside.
      if (++seen > kMaxReleaseEntries) return std::unexpected(refuse(kChanged));
      std::string relative = joined(folder, name);
      if (S_ISDIR(st.st_mode)) {
        if (!folders.contains(relative)) return std::unexpected(refuse(kUnownedFolders));
        stack.push_back(std::move(relative));
        continue;
      }
      if (S_ISLNK(st.st_mode)) return std::unexpected(refuse(kChanged));
      // A name the package does not have is reported as an unowned file before its type or size is
      // looked at; an expected name with the wrong type, size or text counts as changed.
      const auto expected = files.find(relative);
      if (expected == files.end()) return std::unexpected(refuse(kUnownedFiles));
      // Type and size come before the read, so special files and oversized files are turned away
      // without being opened.
      if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxReleaseFile)
        return std::unexpected(refuse(kChanged));
      if (!VOK_TRY(same_text(dir, name, *expected->second)))
        return std::unexpected(refuse(kChanged));
      matched.insert(std::move(relative));
    }
  }
  // Every entry in `matched` is also a key of `files`, so equal sizes mean that no file is
  // missing. With 3 expected and 2 matched the release is incomplete.
  if (matched.size() != files.size()) return std::unexpected(refuse(kIncomplete));
  return {};
}

// Writes every file of the package below the open staging folder; `made` gathers every
// folder made (relative to the staging folder).
Status write_files(const SkillPackage& package, const File& staging, std::set<std::string>& made) {
  for (const auto& skill : package.skills) {
    const File skill_dir = VOK_TRY(child_at(staging, skill.name));
    made.insert(skill.name);
    for (const auto& [path, text] : skill.files) {
      std::vector<std::string> parts;
      std::size_t at = 0;
      while (true) {
        const std::size_t slash = path.find('/', at);
        // "docs/a.md" gives "docs" and "a.md"; an empty path or one ending in a slash gives an
        // empty last part, which is refused below as a missing file name.
        parts.emplace_back(
            path.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
        if (slash == std::string::npos) break;
        at = slash + 1;
      }
      File current;
      // Each file starts again from the skill's folder. Folders shared by several files are simply
      // reopened, since `child_at` accepts an existing one.
      const File* dir = &skill_dir;
      std::string relative = skill.name;
      for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (!vok_os::fs::plain_name(parts[i])) return std::unexpected(refuse(kBadPath));
        // The new folder is opened through `dir` before the assignment closes the old `current`,
        // so the order inside this statement matters.
        current = VOK_TRY(child_at(*dir, parts[i]));
        dir = &current;
        relative = joined(relative, parts[i]);
        made.insert(relative);
      }
      const std::string& file_name = parts.back();
      if (file_name.empty()) return std::unexpected(refuse(kNoFilename));
      if (!vok_os::fs::plain_name(file_name)) return std::unexpected(refuse(kBadPath));
      // O_EXCL makes the open fail if the name already exists, so two paths that the file system
      // treats as the same name cannot overwrite each other.
      File file = VOK_TRY(open_at(*dir, file_name.c_str(), O_WRONLY | O_CREAT | O_EXCL, kFileMode));
      VOK_TRY(vok_runtime::detail::write_whole(file, text));
      // The contents are synced here, the folder entries later in `prepare`; both must be done
      // before the release gets its final name.
      VOK_TRY(file.sync_data());
      VOK_TRY(file.close());
    }
  }
  return {};
}

}  // namespace

Result<fs::path> child_directory(const fs::path& parent, std::string_view name) {
  const struct stat parent_status = VOK_TRY(own_status(parent));
  // The name must be a plain one, since it is joined to the parent as text and a slash in it would
  // lead elsewhere.
  if (!S_ISDIR(parent_status.st_mode) || !vok_os::fs::plain_name(name))
    return std::unexpected(refuse(kRedirected));
  fs::path child = parent / std::string(name);
  if (::mkdir(child.c_str(), kFolderMode) != 0 && errno != EEXIST)
    return std::unexpected(AgentError(IoError::last_os_error()));
  // mkdir also reports EEXIST for a file or a link, so the status is read again and only a real
  // folder is returned.
  const struct stat child_status = VOK_TRY(own_status(child));
  if (!S_ISDIR(child_status.st_mode)) return std::unexpected(refuse(kRedirected));
  return child;
}

// Keep the returned file open for as long as the packages are being changed: the lock belongs to
// it. `install_data` and `remove` hold it in a local until they return.
Result<File> lock(const fs::path& packages) {
  const fs::path path = packages / std::string(kLockFile);
  File file = VOK_TRY(File::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, kFileMode));
  const struct stat own = VOK_TRY(own_status(path));
  const struct stat opened = VOK_TRY(file.status());
  // The path's own status reveals a link, and the open file's status shows what was really opened;
  // a folder, pipe or device is refused.
  if (S_ISLNK(own.st_mode) || !S_ISREG(opened.st_mode)) return std::unexpected(refuse(kBadLock));
  // The attempt does not wait: while another holder has the lock, the caller gets kBusy at once.
  if (!VOK_TRY(file.try_lock_exclusive())) return std::unexpected(refuse(kBusy));
  return file;
}

Result<bool> exists(const fs::path& path) {
  auto status = own_status(path);
  // The path itself is looked at, so a link counts as existing even when its target is gone.
  if (status) return true;
  // Only "not found" means false. A failure such as denied access is passed on, so it cannot be
  // mistaken for a free name.
  if (status.error().kind() == vok_os::IoErrorKind::not_found) return false;
  return std::unexpected(AgentError(status.error()));
}

// Finds the folder of a digest and checks that it is a real folder, but not what it holds; callers
// follow up with `verify`.
Result<fs::path> release(const engine::Engine& engine, std::string_view digest) {
  const fs::path packages = engine.store()->root() / std::string(kPackagesFolder);
  const struct stat folder = VOK_TRY(own_status(packages));
  if (!S_ISDIR(folder.st_mode) || !lower_hex_digest(digest))
    return std::unexpected(refuse(kRedirected));
  fs::path path = packages / std::string(digest);
  const struct stat own = VOK_TRY(own_status(path));
  if (!S_ISDIR(own.st_mode)) return std::unexpected(refuse(kRedirected));
  return path;
}

Result<std::string> prepare(const SkillPackage& package, const fs::path& packages) {
  // The digest runs `validate` first, so a package that breaks the naming or path rules stops
  // here, before anything is written.
  std::string digest = VOK_TRY(package.digest());
  const fs::path target = packages / digest;
  if (auto there = own_status(target); there) {
    // The folder is named by content, so an existing one is reused after a full check and nothing
    // is written. A changed release is refused, not repaired.
    VOK_TRY(verify(package, target));
    return digest;
  } else if (there.error().kind() != vok_os::IoErrorKind::not_found) {
    return std::unexpected(AgentError(there.error()));
  }

  // Staging, rename and the last sync all go through this one descriptor, so they act on the same
  // folder even if the path is changed meanwhile.
  auto opened = File::open(packages, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!opened) return std::unexpected(folder_open_error(opened.error()));
  const File folder = std::move(*opened);
  const std::string staging_name = ".stage-" + vok_core::ids::random_uuid();
  VOK_TRY(vok_os::fs::make_folder_at(folder, staging_name.c_str(), kFolderMode));
  const File staging = VOK_TRY(child_at(folder, staging_name));
  // The empty name puts the staging folder itself among those to sync.
  std::set<std::string> made{std::string()};
  VOK_TRY(write_files(package, staging, made));
  // What was written is read back and compared before the rename, so a folder named by its digest
  // has already passed the check.
  VOK_TRY(verify_below(package, staging));
  // Each folder before the one that holds it, the staging folder ("") last.
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    // In the sorted set a path comes before the longer ones that begin with it, so going backwards
    // yields "pdf/docs", "pdf", "".
    const File dir = VOK_TRY(folder_below(staging, *it));
    VOK_TRY(dir.sync_data());
  }
  if (auto moved = vok_os::fs::rename_new(folder, staging_name, digest); !moved)
    return std::unexpected(AgentError(std::move(moved).error()));
  // The rename changes the packages folder, so that folder has to be synced as well for the new
  // name to last through a crash.
  VOK_TRY(folder.sync_data());
  return digest;
}

Status verify(const SkillPackage& package, const fs::path& folder) {
  const struct stat own = VOK_TRY(own_status(folder));
  if (!S_ISDIR(own.st_mode)) return std::unexpected(refuse(kRedirected));
  // The status check gives a clear refusal, and O_NOFOLLOW covers a link put in place between that
  // check and this open.
  auto opened = File::open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!opened) return std::unexpected(folder_open_error(opened.error()));
  return verify_below(package, *opened);
}

Result<std::vector<Receipt>> receipts(const vok_store::Store& store) {
  const auto records = VOK_TRY(store.records().list(kReceiptKind, kReceiptScope));
  if (records.size() > kMaxReceipts) return std::unexpected(refuse(kTooManyReceipts));
  std::vector<Receipt> read;
  read.reserve(records.size());
  for (const auto& record : records) {
    // One unreadable or mismatching receipt fails the whole call; no partial list is returned.
    Receipt receipt = VOK_TRY(json::from_value<Receipt>(record));
    if (receipt.schema_version != Receipt::kSchemaVersion)
      return std::unexpected(refuse(kBadReceipt));
    // The digest is computed again from the stored package, so a receipt whose package or digest
    // was altered on its own no longer fits.
    if (VOK_TRY(receipt.package.digest()) != receipt.digest)
      return std::unexpected(refuse(kBadReceipt));
    read.push_back(std::move(receipt));
  }
  return read;
}

Result<std::vector<std::pair<std::string, fs::path>>> directories(const engine::Engine& engine) {
  std::vector<std::pair<std::string, fs::path>> found;
  for (const auto& receipt : VOK_TRY(receipts(*engine.store()))) {
    if (!receipt.active) continue;
    auto folder = release(engine, receipt.digest);
    if (folder) {
      // The failed check replaces the path in `folder`, so the one branch below logs both a
      // missing release and a damaged one.
      if (auto checked = verify(receipt.package, *folder); !checked)
        folder = std::unexpected(std::move(checked).error());
    }
    if (!folder) {
      // A damaged package is logged and left out while the others stay usable; only a failure to
      // read the receipts ends the call.
      vok_os::log::warn("vok_runtime::skills::packages", "Installed skill package needs attention",
                        {{"package", receipt.package.id}, {"error", folder.error().message()}});
      continue;
    }
    found.emplace_back(receipt.package.id, std::move(*folder));
  }
  return found;
}

}  // namespace vok_runtime::skills::packages
