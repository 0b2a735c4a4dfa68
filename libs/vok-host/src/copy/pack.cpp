// The project copy's pack stream: writing one from a plan and taking one apart (pack.hpp).
#include "vok_host/copy/pack.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include <fmt/format.h>

#include "tar.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_host/copy/manifest.hpp"

namespace vok_host::copy {

namespace fs = std::filesystem;
namespace json = vok_core::json;

// Other keys are skipped, but no key, listed or not, may come twice.
constexpr auto kHead = json::record<Head>("struct Head", json::Policy{.refuse_repeated_keys = true},
                                          json::field("deleted", &Head::deleted).or_default(),
                                          json::field("version", &Head::version).or_default());
VOK_JSON_CODEC_FROM(Head, kHead)
constexpr auto kMove = json::record<Move>("struct Move", json::field("kind", &Move::kind),
                                          json::field("path", &Move::path),
                                          json::field("staged", &Move::staged).or_default(),
                                          json::field("mode", &Move::mode).or_default(),
                                          json::field("target", &Move::target).or_default());
VOK_JSON_CODEC_FROM(Move, kMove)
constexpr auto kStaged = json::record<Staged>("struct Staged", json::field("moves", &Staged::moves),
                                              json::field("applied", &Staged::applied));
VOK_JSON_CODEC_FROM(Staged, kStaged)

namespace {

// The most that is held in memory of a file's data at a time, and the size of the zero block that
// `pack_bytes` fills with.
constexpr std::size_t kPackChunk = 64 * 1024;

// To be called before anything else that may set `errno`; that is why the callers store the text
// before they close or delete a file.
std::string errno_text() {
  return std::strerror(errno);
}

// ---- writing ----

bool names_git(std::string_view path) {
  while (true) {
    const auto slash = path.find('/');
    if (path.substr(0, slash) == ".git") return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

// Exactly `size` bytes of the file at `full`: cut where it grew, filled with zero bytes where
// it shrank since its status was read.
Status pack_bytes(tar::Writer& w, const fs::path& full, std::uint64_t size) {
  // The path was a regular file when its status was read. If a link has taken its place since,
  // this open fails instead of packing what the link leads to.
  const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(fmt::format("cannot read {}: {}", full.string(), errno_text()));
  std::string buf(kPackChunk, '\0');
  std::uint64_t left = size;
  while (left > 0) {
    // Never asks for more than is left, which is what cuts a file that has grown.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPackChunk));
    const ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string why = errno_text();
      ::close(fd);
      return fail(fmt::format("cannot read {}: {}", full.string(), why));
    }
    // The file ended early, so `left` stays above zero and the loop below fills the gap. The
    // entry's header already promises `size` bytes: for 100 promised and 60 read, 40 zero bytes
    // follow.
    if (n == 0) break;
    if (auto wrote = w.data(std::string_view(buf.data(), static_cast<std::size_t>(n))); !wrote) {
      ::close(fd);
      return wrote;
    }
    left -= static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  const std::string zeros(kPackChunk, '\0');
  while (left > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPackChunk));
    VOK_TRY(w.data(std::string_view(zeros.data(), n)));
    left -= n;
  }
  return {};
}

// One planned path: a regular file or a link, nothing for anything else or nothing there.
Status pack_add(tar::Writer& w, const fs::path& folder, const std::string& path) {
  const fs::path full = folder / path;
  struct stat st {};
  if (::lstat(full.c_str(), &st) != 0) {
    // A file that vanished after the plan was made is left out and does not fail the pack.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return fail(fmt::format("cannot read {}: {}", full.string(), errno_text()));
  }
  if (S_ISREG(st.st_mode)) {
    // Times before 1970 are sent as 0.
    const std::int64_t mtime = st.st_mtim.tv_sec > 0 ? st.st_mtim.tv_sec : 0;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    VOK_TRY(w.file(path, size, static_cast<std::uint32_t>(st.st_mode) & 0777, mtime));
    // Uses the same `size` that went into the header, not a newer one, so that header and data
    // agree.
    return pack_bytes(w, full, size);
  }
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(full, ec);
    if (ec) return fail(fmt::format("cannot read the link {}: {}", full.string(), ec.message()));
    return w.link(path, target.string());
  }
  return {};
}

// A folder of the `.git` tree and everything under it, depth first, children by name bytes.
Status pack_tree(tar::Writer& w, const fs::path& folder, const std::string& path) {
  // The folder's own entry comes before its children, so an empty folder is made on the other side
  // too.
  VOK_TRY(w.folder(path));
  const fs::path full = folder / path;
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::opendir(full.c_str()));
  if (!dir) return fail(fmt::format("cannot list {}: {}", full.string(), errno_text()));
  struct Child {
    std::string name;
    unsigned char type;
  };
  std::vector<Child> children;
  while (dirent* d = ::readdir(dir.get())) {
    const std::string_view name = d->d_name;
    if (name == "." || name == ".." || !vok_core::text::valid_utf8(name)) continue;
    unsigned char type = d->d_type;
    // Some file systems give no type with the name, so the status is asked. A child that is
    // neither folder, link nor regular file is then passed over below.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat((full / std::string(name)).c_str(), &st) != 0) continue;
      type = S_ISDIR(st.st_mode)   ? DT_DIR
             : S_ISLNK(st.st_mode) ? DT_LNK
             : S_ISREG(st.st_mode) ? DT_REG
                                   : DT_UNKNOWN;
    }
    children.push_back(Child{std::string(name), type});
  }
  // Sorted so that the order in the stream does not depend on the order in which the file system
  // lists the names.
  std::ranges::sort(children, {}, &Child::name);
  for (const Child& c : children) {
    const std::string child = path + "/" + c.name;
    if (c.type == DT_LNK || c.type == DT_REG)
      VOK_TRY(pack_add(w, folder, child));
    else if (c.type == DT_DIR)
      VOK_TRY(pack_tree(w, folder, child));
  }
  return {};
}

// ---- taking ----

enum class Took : std::uint8_t { unchanged, written };
using Taken = vok_core::Expected<Took, std::string>;

// A refusal concerns one entry: `stage` and `land` add it to the refused list and go on. A `fail`
// ends the whole call.
std::unexpected<std::string> refuse(std::string why) {
  return std::unexpected(std::move(why));
}

// The entry's data into a new file at `temporary` (0600 until done, then `mode`), hashed on
// the way: its manifest entry.
vok_core::Expected<Entry, std::string> write_fresh(tar::Reader& r, const fs::path& temporary,
                                                   std::uint32_t mode) {
  // The open fails if the name is already taken, so a staged file never mixes with an older one.
  // If a later step fails, the partial file stays behind and the caller removes it.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return refuse(errno_text());
  vok_core::hash::Sha256 hash;
  std::uint64_t size = 0;
  while (true) {
    auto chunk = r.data(kPackChunk);
    if (!chunk) {
      ::close(fd);
      return refuse(chunk.error().message());
    }
    if (chunk->empty()) break;
    hash.update(*chunk);
    std::string_view left = *chunk;
    while (!left.empty()) {
      const ssize_t n = ::write(fd, left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const std::string why = errno_text();
        ::close(fd);
        return refuse(why);
      }
      // A write may take only part of the data; the rest goes round again.
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    // The size in the entry counts the bytes that arrived, not what the header said.
    size += chunk->size();
  }
#if !defined(__linux__)
  // On disk before the moves that land it are recorded (on Linux the whole staging folder's
  // file system is flushed once, after the last file).
  if (::fsync(fd) != 0) {
    const std::string why = errno_text();
    ::close(fd);
    return refuse(why);
  }
#endif
  // Closing can report a write error that came late, so its result counts as part of writing the
  // file.
  if (::close(fd) != 0) return refuse(errno_text());
  // Set after the data and by its own call, because the mode given to `open` is reduced by the
  // process's file mask.
  if (::chmod(temporary.c_str(), mode) != 0) return refuse(errno_text());
  return Entry{.size = size, .mode = mode, .sha256 = hash.finalize_hex(), .link = std::nullopt};
}

// A file that is not there is fine, so callers may use this without checking.
void drop_temporary(const fs::path& temporary) {
  (void)::unlink(temporary.c_str());
}

std::string kept_refusal(const HostError& e) {
  return "its version here could not be kept: " + e.message();
}

// One entry of the stream checked against the folder as it is and, for a changed file, its
// data written into the staging folder: the move that lands it, if any.
Taken stage_one(tar::Reader& r, const fs::path& root, const std::string& name, const tar::Header& h,
                bool first, const Keeper& keep, const fs::path& staging, std::vector<Move>& moves) {
  switch (h.kind) {
    case tar::Kind::file:
    case tar::Kind::link:
    case tar::Kind::folder:
      break;
    case tar::Kind::hard_link:
      return refuse("hard links are not taken");
    case tar::Kind::device:
      return refuse("devices are not taken");
    case tar::Kind::pipe:
      return refuse("pipes are not taken");
    case tar::Kind::other:
      return refuse("this kind of entry is not taken");
  }
  // Runs before anything is staged, so a path that may not be written here leaves nothing in the
  // staging folder.
  auto target = checked(root, name, first);
  if (!target) return refuse(target.error());

  struct stat here {};
  const bool exists = ::lstat(target->c_str(), &here) == 0;
  const bool is_folder = h.kind == tar::Kind::folder;
  if (exists) {
    // A link here may be replaced by another link only. A file or folder that arrives for its path
    // is refused, since writing it could reach through the link.
    if (S_ISLNK(here.st_mode) && h.kind != tar::Kind::link)
      return refuse("it is a link here; nothing is written through a link");
    if (S_ISDIR(here.st_mode) && !is_folder) return refuse("it is a folder here");
    if (!S_ISDIR(here.st_mode) && is_folder) return refuse("it is a file here, not a folder");
    if (!S_ISDIR(here.st_mode) && !S_ISREG(here.st_mode) && !S_ISLNK(here.st_mode))
      return refuse("it is not a file here");
  }
  if (is_folder) {
    // A folder gets a move but answers `unchanged`, so folders do not show up in the list of
    // written paths.
    moves.push_back(Move{.kind = "folder", .path = name, .staged = {}, .mode = 0, .target = {}});
    return Took::unchanged;
  }
  if (target->parent_path().empty()) return refuse("no folder for it");
  const bool regular_here = exists && S_ISREG(here.st_mode);
  if (h.kind == tar::Kind::link) {
    if (!h.target || h.target->empty()) return refuse("a link with no target");
    if (!vok_core::text::valid_utf8(*h.target)) return refuse("the link's target is not text");
    if (auto outside = link_inside(root, name, *h.target)) return refuse(*outside);
    // `keep` gets the regular file here before a link replaces it, and if keeping fails the file
    // stays. A link that is replaced by a link is not handed to `keep`.
    if (regular_here)
      if (auto kept = keep(name); !kept) return refuse(kept_refusal(kept.error()));
    moves.push_back(
        Move{.kind = "link", .path = name, .staged = {}, .mode = 0, .target = *h.target});
    return Took::written;
  }

  const std::uint32_t mode = h.mode & 0777;
  // Staged files are named by the number of moves so far. With three moves recorded the file is
  // "3"; if it stays, its move makes the next number 4, and if it is dropped without a move, "3"
  // is free again. So no two staged files share a name.
  const std::string staged = std::to_string(moves.size());
  const fs::path file = staging / staged;
  auto wrote = write_fresh(r, file, mode);
  if (!wrote) {
    drop_temporary(file);
    return refuse(wrote.error());
  }
  if (regular_here) {
    // Sizes are compared first, so the file here is hashed only when they match. If it cannot be
    // hashed it counts as different, and goes through `keep` like any changed file.
    bool same = static_cast<std::uint64_t>(here.st_size) == wrote->size;
    if (same) {
      auto hashed = hash_file(*target);
      same = hashed && *hashed == wrote->sha256;
    }
    if (same) {
      drop_temporary(file);
      // With equal bytes only the mode can differ. That needs a small move without a staged file,
      // and no `keep`, because no content is lost.
      if ((static_cast<std::uint32_t>(here.st_mode) & 0777) == mode) return Took::unchanged;
      moves.push_back(Move{.kind = "mode", .path = name, .staged = {}, .mode = mode, .target = {}});
      return Took::written;
    }
    // The old version is kept before the move is recorded. When that fails the staged file goes,
    // and the entry is refused with the file here left as it was.
    if (auto kept = keep(name); !kept) {
      drop_temporary(file);
      return refuse(kept_refusal(kept.error()));
    }
  }
  moves.push_back(Move{.kind = "file", .path = name, .staged = staged, .mode = mode, .target = {}});
  return Took::written;
}

// For error numbers handed back as a value, when `errno` may hold something else by now.
std::string error_text(int error) {
  return std::strerror(error);
}

// A new file or link made at a temporary name beside `target` by `make`, then renamed over it.
vok_core::Expected<void, std::string> beside(const fs::path& target,
                                             const std::function<int(const fs::path&)>& make) {
  // The process number and this counter together keep names apart between processes and between
  // threads, as in ".vok-copy-4321-7.tmp". `is_temporary` knows this pattern, so the two must
  // change together.
  static std::atomic<std::uint64_t> counter{0};
  const fs::path temporary =
      target.parent_path() / fmt::format(".vok-copy-{}-{}.tmp", ::getpid(), ++counter);
  // Clears a file left by an earlier process that had the same number; making the new one would
  // fail on it.
  drop_temporary(temporary);
  if (const int error = make(temporary); error != 0) {
    drop_temporary(temporary);
    return refuse(error_text(error));
  }
  // Both names are in the same folder, so the rename is one step: a reader sees the old file or
  // the whole new one, never a part.
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const std::string why = errno_text();
    drop_temporary(temporary);
    return refuse(why);
  }
  return {};
}

// The bytes of `from` into a new file `to` with `mode`, on disk before it answers: 0 or the
// error number.
int copy_out(const fs::path& from, const fs::path& to, std::uint32_t mode) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return errno;
  // Private until all the bytes are in; the wanted mode is set at the end.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    const int error = errno;
    ::close(in);
    return error;
  }
  std::string buf(kPackChunk, '\0');
  int error = 0;
  while (error == 0) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    for (std::string_view left(buf.data(), static_cast<std::size_t>(n)); !left.empty();) {
      const ssize_t w = ::write(out, left.data(), left.size());
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // A write that takes nothing sets no error number, so a general input/output error stands
        // in for it. The error also ends the outer loop.
        error = w < 0 ? errno : EIO;
        break;
      }
      left.remove_prefix(static_cast<std::size_t>(w));
    }
  }
  // The mode is set before the sync, so that the sync covers it as well.
  if (error == 0 && ::fchmod(out, mode) != 0) error = errno;
  if (error == 0 && ::fsync(out) != 0) error = errno;
  ::close(in);
  // The first error is the one reported; a failed close counts only when all went well before it.
  if (::close(out) != 0 && error == 0) error = errno;
  return error;
}

// Carries out one recorded move. The path is checked again, because the folder may have changed
// since it was staged. A refusal here leaves the other moves to go on.
vok_core::Expected<void, std::string> land_one(const fs::path& root, const fs::path& staging,
                                               const Move& m, bool first) {
  if (m.kind == "delete") {
    // The keeper passed here does nothing, as `stage` already gave the real one to `removable`
    // before it recorded this move.
    auto removed = remove(root, m.path, [](const std::string&) -> Status { return {}; });
    if (!removed) return refuse(removed.error());
    return {};
  }
  auto target = checked(root, m.path, first);
  if (!target) return refuse(target.error());
  std::error_code ec;
  if (m.kind == "folder") {
    fs::create_directories(*target, ec);
    if (ec) return refuse(ec.message());
    return {};
  }
  if (m.kind == "mode") {
    struct stat here {};
    // `chmod` follows links, so the path is first looked at without following it and must still be
    // a regular file.
    if (::lstat(target->c_str(), &here) != 0) return refuse(errno_text());
    if (!S_ISREG(here.st_mode)) return refuse("it is not a file here");
    if (::chmod(target->c_str(), m.mode) != 0) return refuse(errno_text());
    return {};
  }
  fs::create_directories(target->parent_path(), ec);
  if (ec) return refuse(ec.message());
  if (m.kind == "link")
    return beside(*target, [&](const fs::path& temporary) {
      return ::symlink(m.target.c_str(), temporary.c_str()) == 0 ? 0 : errno;
    });
  if (m.kind != "file") return refuse("this kind of move is not known");
  const fs::path from = staging / m.staged;
  struct stat staged {};
  if (::lstat(from.c_str(), &staged) != 0) {
    if (errno == ENOENT) return {};  // moved in by a landing that a stop cut short
    return refuse(errno_text());
  }
  // On one file system this puts the staged file, with its mode already set, over the target in
  // one step.
  if (::rename(from.c_str(), target->c_str()) == 0) return {};
  if (errno != EXDEV) return refuse(errno_text());
  // The staging folder is on another file system: a copy beside the file, renamed in one step.
  auto copied =
      beside(*target, [&](const fs::path& temporary) { return copy_out(from, temporary, m.mode); });
  if (!copied) return copied;
  // The staged file goes only after its copy is in place. After a stop before this line it is
  // still there, and landing the move again copies it once more.
  drop_temporary(from);
  return {};
}

// Drops the first `path` of `list`.
void drop_path(std::vector<std::string>& list, const std::string& path) {
  if (const auto it = std::ranges::find(list, path); it != list.end()) list.erase(it);
}

}  // namespace

// Writes the head first, then the planned paths, then on a first send the whole `.git` tree. The
// head has to lead, because the reader refuses a stream that starts with anything else. An error
// on one path ends the pack.
Status pack(const fs::path& folder, const std::vector<std::string>& paths,
            const std::vector<std::string>& deleted, bool first, const fs::path& out) {
  auto w = VOK_TRY(tar::Writer::create(out));
  const Head head{.deleted = deleted, .version = kStreamVersion};
  const std::string head_text = json::to_text(head).value_or("{}");
  VOK_TRY(w.file(kHeadName, head_text.size(), 0644, 0));
  VOK_TRY(w.data(head_text));
  for (const std::string& path : paths) {
    // The `.git` tree goes by `pack_tree` below and never by the plan, so a planned path inside it
    // is an error even on the first send.
    if (names_git(path))
      return fail(fmt::format("`{}`: `.git` goes only with the first send", path));
    if (auto refused = plain(path)) return fail(fmt::format("`{}`: {}", path, *refused));
    // A path that now lies behind a link or a file is left out without an error, like one that is
    // gone.
    if (parents(folder, path)) continue;
    VOK_TRY(pack_add(w, folder, path));
  }
  if (first) {
    std::error_code ec;
    // A `.git` that is a plain file, as in a linked work tree, is not sent.
    if (fs::is_directory(folder / ".git", ec)) VOK_TRY(pack_tree(w, folder, ".git"));
  }
  return w.finish();
}

namespace {

// The head entry, read first from a stream.
Result<Head> head_of(tar::Reader& r) {
  // Takes the stream's first entry, so it must run on a freshly opened reader and before the loop
  // in `stage`.
  auto head_entry = VOK_TRY(r.next());
  if (!head_entry) return fail("the copy is empty");
  if (head_entry->name != kHeadName || head_entry->kind != tar::Kind::file)
    return fail(fmt::format("this is not a project copy: it does not start with `{}`", kHeadName));
  std::string head_text;
  // Reads at most `kHeadLimit` bytes, so an oversized head cannot fill the memory.
  while (head_text.size() < kHeadLimit) {
    auto chunk = VOK_TRY(r.data(std::min(kPackChunk, kHeadLimit - head_text.size())));
    if (chunk.empty()) break;
    head_text += chunk;
  }
  auto head = json::from_text<Head>(head_text);
  if (!head) return fail(head.error().message());
  // The version must match exactly; an older stream is refused just as a newer one is.
  if (head->version != kStreamVersion)
    return fail(fmt::format("this copy is version {}; this VOK reads version {}", head->version,
                            kStreamVersion));
  return std::move(*head);
}

}  // namespace

// Reads only the head, so the deletions and the version can be known without staging any file.
Result<Head> read_head(const fs::path& stream) {
  auto r = VOK_TRY(tar::Reader::open(stream));
  return head_of(r);
}

namespace {

// The staged files are on disk, names and bytes, before the caller records their moves. A
// few files are synced one by one, then their folder; many, by one flush of the file system
// where there is one. That flush writes whatever else the machine has not written yet, on a
// shared disk seconds of other programs' data, where a change of a few files needs only
// theirs.
constexpr std::size_t kMostFilesSyncedApart = 64;

Status flush_staged(const fs::path& staging, const std::vector<Move>& moves) {
  const auto files = std::ranges::count_if(moves, [](const Move& m) { return m.kind == "file"; });
  const int dir = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fail(fmt::format("cannot open {}: {}", staging.string(), errno_text()));
  int flushed = 0;
  std::string why;
  // With 64 staged files each is synced by itself; with 65 the whole file system is flushed. Only
  // "file" moves count, as the other kinds leave nothing in the staging folder.
  if (static_cast<std::size_t>(files) <= kMostFilesSyncedApart) {
    for (const Move& m : moves) {
      if (m.kind != "file") continue;
      const int fd = ::openat(dir, m.staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      flushed = fd < 0 ? -1 : ::fdatasync(fd);
      // The text is taken here, before the close on the next line can change `errno`.
      if (flushed != 0) why = fmt::format("{}: {}", m.staged, errno_text());
      if (fd >= 0) ::close(fd);
      if (flushed != 0) break;
    }
    // Syncing a file does not promise that its name is on disk, so the folder is synced after the
    // files.
    if (flushed == 0) flushed = ::fsync(dir);
  } else {
#if defined(__linux__)
    flushed = ::syncfs(dir);
#else
    // Elsewhere `write_fresh` has already synced the bytes of each file, so only the names are
    // left.
    flushed = ::fsync(dir);
#endif
  }
  if (flushed != 0 && why.empty()) why = errno_text();
  ::close(dir);
  if (flushed != 0) return fail(fmt::format("cannot flush {}: {}", staging.string(), why));
  return {};
}

}  // namespace

// Reads the whole stream and works out the moves, with file data going to `staging` alone; `land`
// then changes the project. A bad entry is listed as refused, while an unreadable stream or a
// failed flush ends the call. `staging` should hold no files from an earlier run, whose names
// would clash with the new ones.
Result<Staged> stage(const fs::path& folder, const fs::path& stream, bool first, const Keeper& keep,
                     const fs::path& staging) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(fmt::format("cannot make {}: {}", folder.string(), ec.message()));
  // Resolved after the folder is made, since `canonical` needs it to exist.
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return fail(fmt::format("cannot find {}: {}", folder.string(), ec.message()));
  fs::create_directories(staging, ec);
  if (ec) return fail(fmt::format("cannot make {}: {}", staging.string(), ec.message()));
  auto r = VOK_TRY(tar::Reader::open(stream));
  const auto head = VOK_TRY(head_of(r));

  Staged staged;
  Applied& applied = staged.applied;
  while (true) {
    auto next = VOK_TRY(r.next());
    if (!next) break;
    // An entry without a name gets an empty one, which `checked` then refuses as an empty path.
    std::string name = next->name.value_or("");
    if (!vok_core::text::valid_utf8(name)) {
      applied.refused.emplace_back(vok_core::text::lossy_utf8(name), "the name is not text");
      continue;
    }
    // Tar writes folders with a slash at the end, which `plain` would refuse as an empty last
    // name: "src/" becomes "src". A lone "/" is left as it is and refused as absolute.
    if (next->kind == tar::Kind::folder && name.size() > 1 && name.ends_with('/')) name.pop_back();
    auto took = stage_one(r, root, name, *next, first, keep, staging, staged.moves);
    if (!took)
      applied.refused.emplace_back(name, took.error());
    else if (*took == Took::written)
      applied.written.push_back(name);
  }
  // Deletions are recorded after the stream's entries, so they also land last. A path with nothing
  // to remove gives no move and is not listed as deleted.
  for (const std::string& path : head.deleted) {
    auto there = removable(root, path, keep);
    if (!there) {
      applied.refused.emplace_back(path, there.error());
    } else if (*there) {
      staged.moves.push_back(
          Move{.kind = "delete", .path = path, .staged = {}, .mode = 0, .target = {}});
      applied.deleted.push_back(path);
    }
  }
  // Must come before the answer: a caller may record these moves and land them after a restart,
  // when the files they name have to be there.
  VOK_TRY(flush_staged(staging, staged.moves));
  return staged;
}

// Starts from the lists that `stage` made as if each move will work, and corrects them: a move
// that fails leaves its list and joins the refused paths with its reason. It returns no error of
// its own, and may run again with the same `staged`, as a file that was already moved in counts as
// landed.
Applied land(const fs::path& folder, const fs::path& staging, const Staged& staged, bool first) {
  Applied applied = staged.applied;
  std::error_code ec;
  fs::create_directories(folder, ec);
  const fs::path root = fs::canonical(folder, ec);
  for (const Move& m : staged.moves) {
    // If the folder cannot be found, each move is refused with that reason.
    vok_core::Expected<void, std::string> landed =
        ec ? refuse(fmt::format("cannot find {}: {}", folder.string(), ec.message()))
           : land_one(root, staging, m, first);
    if (landed) continue;
    // A failed folder move finds nothing to drop here, since folders were never listed as written.
    drop_path(m.kind == "delete" ? applied.deleted : applied.written, m.path);
    applied.refused.emplace_back(m.path, landed.error());
  }
  return applied;
}

// Stages and lands in one go, next to the stream: "p.tar" uses "p.tar.staged". The moves are held
// only in memory, so a run that is cut short is not resumed from them.
Result<Applied> take(const fs::path& folder, const fs::path& stream, bool first,
                     const Keeper& keep) {
  fs::path staging = stream;
  staging += ".staged";
  std::error_code ec;
  // Leftovers of a run that was cut short would make the new staged files fail to open, as their
  // names start from "0" again.
  fs::remove_all(staging, ec);
  auto staged = stage(folder, stream, first, keep, staging);
  Result<Applied> applied = staged ? Result<Applied>(land(folder, staging, *staged, first))
                                   : std::unexpected(staged.error());
  // Runs after a failed staging too, so no staged data stays behind on either outcome.
  fs::remove_all(staging, ec);
  return applied;
}

}  // namespace vok_host::copy
