// The copy manifest, the folder's listing and the path rules (manifest.hpp).
#include "vok_host/copy/manifest.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "vok_core/hash.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_files/access.hpp"
#include "vok_os/fs/file.hpp"
#include "vok_os/process/command.hpp"
#include "vok_store/store.hpp"

namespace vok_host::copy {

namespace json = vok_core::json;

// Decides which paths of a folder belong to a project copy, describes them by size, mode and
// digest, and judges whether a path may be written here. `select` lists the paths, from git when
// the folder has a `.git` and git answers, otherwise by walking the folders. `scan` and
// `Manifest::update` then turn a path list into entries through `entry`, and `load` and `save`
// keep the resulting manifest in the store under a key. The path rules build on one another:
// `plain` looks at the text alone, `parents` looks at the disk, and `checked` runs both, so a path
// must pass `plain` before the disk is asked about it.
constexpr auto kEntry = json::record<Entry>(
    "struct Entry", json::field("size", &Entry::size).or_default(),
    json::field("mode", &Entry::mode).or_default(),
    json::field("sha256", &Entry::sha256).or_default(), json::field("link", &Entry::link));
VOK_JSON_CODEC_FROM(Entry, kEntry)
constexpr auto kManifest = json::record<Manifest>(
    "struct Manifest", json::field("entries", &Manifest::entries).or_default());
VOK_JSON_CODEC_FROM(Manifest, kManifest)

namespace {

namespace fs = std::filesystem;
// `load` and `save` must agree on this kind. Under a changed one, `load` finds nothing stored and
// answers an empty manifest instead of an error.
constexpr std::string_view kKind = "copy_manifest";

// Empty names are kept so that `plain` can refuse them: "a//b" gives "a", "" and "b", and "a/"
// gives "a" and "". The result has at least one name, even for an empty path, so callers may use
// `front` and `pop_back`. The views point into the caller's text and must not outlive it.
std::vector<std::string_view> names_of(std::string_view path) {
  std::vector<std::string_view> out;
  while (true) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The control characters below the space, then 127 and the block that follows it up to 159.
bool control(char32_t c) {
  return c <= 31 || (c >= 127 && c <= 159);
}

HostError io(const vok_os::IoError& e) {
  return HostError(e.message());
}

}  // namespace

// Answers the reason a path is refused, or nothing when it may be used, so a set result means
// "no". It never touches the disk.
std::optional<std::string> plain(std::string_view path) {
  if (path.empty()) return "an empty path";
  if (path.front() == '/') return "an absolute path";
  // A drive prefix such as "c:/x" counts as absolute. The test looks only at the second byte, so a
  // relative name such as "a:b" is refused too.
  if (path.size() >= 2 && path[1] == ':') return "an absolute path";
  if (path.find('\\') != std::string_view::npos) return "an odd path";
  std::size_t i = 0;
  // `next_scalar` moves `i` past the character it reads, which is what ends this loop.
  while (i < path.size())
    if (control(vok_core::text::next_scalar(path, i))) return "an odd path";
  // White space is refused only at the two ends of the whole path; "a b/c" passes.
  if (vok_core::text::trim_white_space(path).size() != path.size()) return "an odd path";
  for (const auto name : names_of(path)) {
    if (name.empty() || name == ".") return "an odd path";
    if (name == "..") return "the path leads out of the folder (`..`)";
  }
  return std::nullopt;
}

// Compares whole names: "sub/.git/config" matches, while ".gitignore" and ".github/x" do not.
bool is_git(std::string_view path) {
  return std::ranges::any_of(names_of(path), [](std::string_view n) { return n == ".git"; });
}

// Checks the folders above `path`, not `path` itself: for "a/b/c" it looks at "a" and then "a/b".
// Like `plain`, it answers the reason for a refusal, or nothing when the way is clear.
std::optional<std::string> parents(const fs::path& root, std::string_view path) {
  const auto names = names_of(path);
  std::string prefix;
  for (std::size_t k = 0; k + 1 < names.size(); ++k) {
    if (!prefix.empty()) prefix += '/';
    prefix += names[k];
    struct stat st {};
    if (::lstat((root / prefix).c_str(), &st) != 0) {
      // Once a folder is missing, nothing below it can be there either, so the rest needs no look
      // and the path is fine to create.
      if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
      return vok_os::IoError::last_os_error().message();
    }
    if (S_ISLNK(st.st_mode))
      return fmt::format("`{}` is a link here; nothing is written through a link", prefix);
    if (!S_ISDIR(st.st_mode)) return fmt::format("`{}` is a file here, not a folder", prefix);
  }
  return std::nullopt;
}

// The full path of `path` under `root` if it may be written, or else the reason it may not.
// `first` opens the project's own top `.git` to the first copy; a `.git` deeper down is refused
// either way.
vok_core::Expected<fs::path, std::string> checked(const fs::path& root, std::string_view path,
                                                  bool first) {
  if (auto refused = plain(path)) return std::unexpected(*refused);
  const auto names = names_of(path);
  if (is_git(path)) {
    if (!(first && names.front() == ".git"))
      return std::unexpected(std::string("`.git` is taken only with the first copy"));
    // The search starts after the first name, which is already known to be the permitted `.git`;
    // so ".git/config" passes and ".git/x/.git" does not.
    if (std::any_of(names.begin() + 1, names.end(), [](std::string_view n) { return n == ".git"; }))
      return std::unexpected(std::string("a `.git` folder inside the project is not taken"));
  }
  if (auto refused = parents(root, path)) return std::unexpected(*refused);
  auto full = vok_files::inside(root, path);
  if (!full) return std::unexpected(full.error().message());
  // The answer is the plain join; what `inside` returned serves only as a check.
  return root / std::string(path);
}

// Follows the link's target by its names alone, starting from the folder that holds the link. For
// the link "a/b/l" with the target "../c", the names go from [a, b] to [a] to [a, c], and "a/c" is
// checked. The link itself need not exist yet.
std::optional<std::string> link_inside(const fs::path& root, std::string_view path,
                                       std::string_view target) {
  const std::string refusal = "the link points outside the project";
  if (target.empty() || target.front() == '/' || target.find('\\') != std::string_view::npos)
    return refusal;
  auto gathered = names_of(path);
  // The link's own name goes, because a relative target starts at the link's folder.
  gathered.pop_back();
  std::vector<std::string> names(gathered.begin(), gathered.end());
  for (const auto name : names_of(target)) {
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // One `..` more than there are folders would climb above the root. This refuses even a
      // target that comes back in later, such as "../project/x" from the top folder.
      if (names.empty()) return refusal;
      names.pop_back();
      continue;
    }
    names.emplace_back(name);
  }
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : "/") + n;
  if (!vok_files::inside(root, joined)) return refusal;
  return std::nullopt;
}

vok_os::IoResult<std::string> hash_file(const fs::path& file) {
  auto f = VOK_TRY(vok_os::fs::File::open(file, O_RDONLY));
  vok_core::hash::Sha256 hash;
  // One buffer per thread: a scan hashes thousands of small files.
  thread_local std::string buf(64 * 1024, '\0');
  while (true) {
    const ssize_t n = ::read(f.fd(), buf.data(), buf.size());
    // A signal can interrupt the read before any byte arrives; that is no failure of the file, so
    // the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(vok_os::IoError::last_os_error());
    if (n == 0) break;
    hash.update(buf.data(), static_cast<std::size_t>(n));
  }
  return hash.finalize_hex();
}

// An empty result means that nothing the copy can hold is there, and an error means that the
// folder could not be read. Callers rely on the difference: `record_choice` erases a path for the
// first, while `update` stops on the second.
Result<std::optional<Entry>> entry(const fs::path& root, std::string_view path) {
  if (auto refused = plain(path))
    return std::unexpected(HostError(fmt::format("`{}`: {}", path, *refused)));
  // A path that now runs through a link or a file has no entry of its own, so it counts as absent.
  if (parents(root, path)) return std::optional<Entry>{};
  const fs::path full = root / std::string(path);
  struct stat st {};
  if (::lstat(full.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<Entry>{};
    return std::unexpected(io(vok_os::IoError::last_os_error()));
  }
  return entry(root, path, st);
}

// For callers that already hold the path's status. It must come from a call that does not follow
// links, or a link would be recorded as the file it points to. `path` is not checked again here.
Result<std::optional<Entry>> entry(const fs::path& root, std::string_view path,
                                   const struct stat& st) {
  const fs::path full = root / std::string(path);
  if (S_ISREG(st.st_mode)) {
    // Read and hashed every time: a file can change and keep its size and times.
    auto digest = hash_file(full);
    if (!digest) return std::unexpected(io(digest.error()));
    return std::optional<Entry>(Entry{.size = static_cast<std::uint64_t>(st.st_size),
                                      .mode = static_cast<std::uint32_t>(st.st_mode & 0777),
                                      .sha256 = std::move(*digest),
                                      .link = std::nullopt});
  }
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const auto target = fs::read_symlink(full, ec);
    if (ec) return std::unexpected(HostError(fmt::format("{}: {}", full.string(), ec.message())));
    // A link is described by the text of its target, not by what it leads to, so a changed target
    // changes the digest while a change in the pointed-to file does not.
    std::string text = vok_core::text::lossy_utf8(target.string());
    std::string digest = vok_core::hash::sha256_hex(text);
    return std::optional<Entry>(
        Entry{.size = 0, .mode = 0, .sha256 = std::move(digest), .link = std::move(text)});
  }
  // Folders, pipes, sockets and devices have no entry.
  return std::optional<Entry>{};
}

// The tracked files and the untracked ones that git does not ignore, relative to `root`. No answer
// means that git could not be started or reported failure, and `select` then walks the folder
// instead. A tracked file that was deleted from disk is still listed, so callers must check that a
// path exists.
std::optional<std::vector<std::string>> git_files(const fs::path& root) {
  auto cmd = vok_os::process::std_command("git");
  // With `-z`, names end in a zero byte and are printed unquoted, so odd characters arrive as they
  // are. The three variables are removed because they would point git at another repository or
  // index than the one in `root`.
  cmd.args({"-C", root.string(), "ls-files", "-co", "--exclude-standard", "-z"})
      .env_remove("GIT_DIR")
      .env_remove("GIT_WORK_TREE")
      .env_remove("GIT_INDEX_FILE")
      .streams({.input = vok_os::process::Stdio::null,
                .output = vok_os::process::Stdio::piped,
                .error = vok_os::process::Stdio::null});
  auto child = cmd.spawn();
  if (!child) return std::nullopt;
  std::string out;
  // The output is read to its end before the wait: git would block on a full pipe, and a wait
  // placed first would then never return.
  if (auto pipe = child->take_stdout()) {
    char buf[65536];
    while (true) {
      const ssize_t n = ::read(pipe->fd(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  auto status = child->wait(vok_os::sync::CancelToken::never());
  if (!status || !status->success()) return std::nullopt;
  std::vector<std::string> paths;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t nul = out.find('\0', at);
    if (nul == std::string::npos) nul = out.size();
    std::string piece = out.substr(at, nul - at);
    at = nul + 1;
    // A piece ending in a slash names a folder, for instance another repository inside this one,
    // and not a file.
    if (!piece.empty() && vok_core::text::valid_utf8(piece) && !piece.ends_with('/'))
      paths.push_back(std::move(piece));
  }
  return paths;
}

// Matches the names that the pack code gives its unfinished files, so one left by a stop is not
// copied as project content. ".vok-copy-12-3.tmp" matches: its middle is "12-3", two numbers
// around one dash. ".vok-copy-12.tmp" and ".vok-copy-1-2-3.tmp" do not.
bool is_temporary(std::string_view path) {
  const std::string_view name = path.substr(path.rfind('/') + 1);
  constexpr std::string_view kStart = ".vok-copy-", kEnd = ".tmp";
  // The length is tested first, since the subtraction below would wrap around for a shorter name.
  if (name.size() <= kStart.size() + kEnd.size() || !name.starts_with(kStart) ||
      !name.ends_with(kEnd))
    return false;
  const std::string_view middle =
      name.substr(kStart.size(), name.size() - kStart.size() - kEnd.size());
  const auto dash = middle.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == middle.size()) return false;
  return std::ranges::all_of(middle, [](char c) { return (c >= '0' && c <= '9') || c == '-'; }) &&
         middle.find('-', dash + 1) == std::string_view::npos;
}

namespace {

// A walked path with its status.
struct Walked {
  // Relative to the root of the walk, with slashes between the names.
  std::string path;
  struct stat st;
};

// The walk of `walk`, each file's status read beside its name (relative to its open folder, so
// that no path is looked up from the root again), for `select`.
Status walk_stat(const fs::path& root, const std::string& prefix, std::vector<Walked>& out) {
  // Only folders with these names are passed over; a file called "build" is still listed. A
  // listing that comes from git does not use this table.
  static constexpr std::string_view kSkipped[] = {".venv",       "build",        "target",
                                                  "__pycache__", "node_modules", "dist"};
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  const fs::path at = prefix.empty() ? root : root / prefix;
  std::unique_ptr<DIR, CloseDir> dir(::opendir(at.c_str()));
  if (!dir) {
    // Only an unreadable top folder is an error. A folder below it that cannot be opened is left
    // out and the walk goes on.
    if (prefix.empty())
      return std::unexpected(HostError(fmt::format("{}: {}", root.string(), std::strerror(errno))));
    return {};
  }
  while (const dirent* d = ::readdir(dir.get())) {
    const std::string_view name = d->d_name;
    if (name == "." || name == ".." || !vok_core::text::valid_utf8(name) || name == ".git")
      continue;
    struct stat st {};
    // An entry known to be a folder needs no status. Some file systems report no type at all, and
    // for those the status read here decides below.
    const bool folder = d->d_type == DT_DIR;
    if (!folder && ::fstatat(::dirfd(dir.get()), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      continue;
    std::string relative = prefix.empty() ? std::string(name) : prefix + "/" + std::string(name);
    if (folder || (d->d_type == DT_UNKNOWN && S_ISDIR(st.st_mode))) {
      if (std::ranges::find(kSkipped, name) != std::end(kSkipped)) continue;
      VOK_TRY(walk_stat(root, relative, out));
    } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
      out.push_back(Walked{.path = std::move(relative), .st = st});
    }
  }
  return {};
}

}  // namespace

// Appends to `out` in the order the folders list their names, unsorted, and does not drop
// temporary files as `select` does.
Status walk(const fs::path& root, const std::string& prefix, std::vector<std::string>& out) {
  std::vector<Walked> walked;
  VOK_TRY(walk_stat(root, prefix, walked));
  for (auto& w : walked) out.push_back(std::move(w.path));
  return {};
}

Result<Selection> select(const fs::path& root) {
  std::unordered_map<std::string, struct stat> walked;
  return select(root, walked);
}

// Fills `walked` only when the folder itself was walked. After a git listing it stays as it was,
// so a caller must be ready to read the status of a path it does not find there. `bytes` counts
// regular files only, while `files` counts links too.
Result<Selection> select(const fs::path& root,
                         std::unordered_map<std::string, struct stat>& walked) {
  Selection s;
  std::vector<std::string> listed;
  std::error_code ec;
  // Git is asked only when `.git` stands in this very folder, since it would otherwise search
  // upwards and could use the repository of a parent folder.
  if (fs::exists(root / ".git", ec)) {
    if (auto from_git = git_files(root)) {
      listed = std::move(*from_git);
      s.from_git = true;
    }
  }
  if (!s.from_git) {
    // The walk's own status of each path: one read of each file's status in all.
    std::vector<Walked> found;
    VOK_TRY(walk_stat(root, "", found));
    std::ranges::sort(found, {}, &Walked::path);
    for (auto& w : found) {
      if (is_git(w.path) || is_temporary(w.path) || plain(w.path)) continue;
      if (S_ISREG(w.st.st_mode)) s.bytes += static_cast<std::uint64_t>(w.st.st_size);
      // The map takes its copy of the path before the next line moves it away.
      walked.emplace(w.path, w.st);
      s.paths.push_back(std::move(w.path));
    }
    s.files = s.paths.size();
    return s;
  }
  std::ranges::sort(listed);
  // Git lists an unmerged path once for each of its versions in the index; sorting puts these side
  // by side so that one remains.
  listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
  for (auto& path : listed) {
    if (is_git(path) || is_temporary(path) || plain(path)) continue;
    struct stat st {};
    // Passes over tracked files that are gone from disk. The next line drops what git lists but is
    // a folder here, such as a submodule.
    if (::lstat((root / path).c_str(), &st) != 0) continue;
    if (!S_ISLNK(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    if (S_ISREG(st.st_mode)) s.bytes += static_cast<std::uint64_t>(st.st_size);
    s.paths.push_back(std::move(path));
  }
  s.files = s.paths.size();
  return s;
}

// Brings the entries of `paths` up to date with the disk and leaves the others alone; a path that
// is gone loses its entry. An error stops it midway, with the earlier paths already recorded.
Status Manifest::update(const fs::path& root, const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    if (is_git(path)) continue;
    auto e = VOK_TRY(entry(root, path));
    record_choice(path, std::move(e));
  }
  return {};
}

void Manifest::record_choice(const std::string& path, std::optional<Entry> e) {
  if (e)
    entries.insert_or_assign(path, std::move(*e));
  else
    entries.erase(path);
}

Result<Manifest> scan(const fs::path& root, const std::vector<std::string>& paths) {
  Manifest m;
  VOK_TRY(m.update(root, paths));
  return m;
}

// With nothing stored under `key` the manifest is empty, as before a first copy. A stored record
// that cannot be read is an error instead, so it is not mistaken for an empty one.
Result<Manifest> Manifest::load(const vok_store::Store& store, std::string_view key) {
  auto stored = store.records().get(kKind, key);
  if (!stored) return std::unexpected(HostError(stored.error()));
  if (!*stored) return Manifest{};
  auto m = json::from_value<Manifest>(**stored);
  if (!m) return std::unexpected(HostError(m.error().message()));
  return std::move(*m);
}

Status Manifest::save(const vok_store::Store& store, std::string_view key) const {
  auto value = json::to_value(*this);
  if (!value) return std::unexpected(HostError(value.error().message()));
  if (auto put = store.records().put(kKind, key, key, *value); !put)
    return std::unexpected(HostError(put.error()));
  return {};
}

}  // namespace vok_host::copy
