// The project copy's pack stream: writing one from a plan and taking one apart (pack.hpp).
#include "vok_host/copy/pack.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "tar.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_host/copy/manifest.hpp"

namespace vok_host::copy {

namespace fs = std::filesystem;
namespace json = vok_core::json;

constexpr auto kHead =
    json::record<Head>("struct Head", json::field("deleted", &Head::deleted).or_default(),
                       json::field("version", &Head::version).or_default());
VOK_JSON_CODEC_FROM(Head, kHead)

namespace {

constexpr std::size_t kPackChunk = 64 * 1024;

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
  const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(fmt::format("cannot read {}: {}", full.string(), errno_text()));
  std::string buf(kPackChunk, '\0');
  std::uint64_t left = size;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPackChunk));
    const ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string why = errno_text();
      ::close(fd);
      return fail(fmt::format("cannot read {}: {}", full.string(), why));
    }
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
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return fail(fmt::format("cannot read {}: {}", full.string(), errno_text()));
  }
  if (S_ISREG(st.st_mode)) {
    const std::int64_t mtime = st.st_mtim.tv_sec > 0 ? st.st_mtim.tv_sec : 0;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    VOK_TRY(w.file(path, size, static_cast<std::uint32_t>(st.st_mode) & 0777, mtime));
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

std::unexpected<std::string> refuse(std::string why) {
  return std::unexpected(std::move(why));
}

// The entry's data into a new file at `temporary` (0600 until done, then `mode`), hashed on
// the way: its manifest entry.
vok_core::Expected<Entry, std::string> write_fresh(tar::Reader& r, const fs::path& temporary,
                                                   std::uint32_t mode) {
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return refuse(errno_text());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::uint64_t size = 0;
  while (true) {
    auto chunk = r.data(kPackChunk);
    if (!chunk) {
      ::close(fd);
      return refuse(chunk.error().message());
    }
    if (chunk->empty()) break;
    EVP_DigestUpdate(ctx.get(), chunk->data(), chunk->size());
    std::string_view left = *chunk;
    while (!left.empty()) {
      const ssize_t n = ::write(fd, left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const std::string why = errno_text();
        ::close(fd);
        return refuse(why);
      }
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    size += chunk->size();
  }
  if (::close(fd) != 0) return refuse(errno_text());
  if (::chmod(temporary.c_str(), mode) != 0) return refuse(errno_text());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return Entry{.size = size, .mode = mode, .sha256 = std::move(hex), .link = std::nullopt};
}

void drop_temporary(const fs::path& temporary) {
  (void)::unlink(temporary.c_str());
}

std::string kept_refusal(const HostError& e) {
  return "its version here could not be kept: " + e.message();
}

Taken take_symlink(const fs::path& root, const std::string& name, const tar::Header& h,
                   const fs::path& target, const fs::path& temporary, bool regular_here,
                   const Keeper& keep) {
  if (!h.target || h.target->empty()) return refuse("a link with no target");
  if (!vok_core::text::valid_utf8(*h.target)) return refuse("the link's target is not text");
  if (auto outside = link_inside(root, name, *h.target)) return refuse(*outside);
  if (regular_here)
    if (auto kept = keep(name); !kept) return refuse(kept_refusal(kept.error()));
  if (::symlink(h.target->c_str(), temporary.c_str()) != 0) return refuse(errno_text());
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const std::string why = errno_text();
    drop_temporary(temporary);
    return refuse(why);
  }
  return Took::written;
}

Taken take_one(tar::Reader& r, const fs::path& root, const std::string& name, const tar::Header& h,
               bool first, const Keeper& keep, std::uint64_t& counter) {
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
  auto target = checked(root, name, first);
  if (!target) return refuse(target.error());

  struct stat here {};
  const bool exists = ::lstat(target->c_str(), &here) == 0;
  const bool is_folder = h.kind == tar::Kind::folder;
  if (exists) {
    if (S_ISLNK(here.st_mode) && h.kind != tar::Kind::link)
      return refuse("it is a link here; nothing is written through a link");
    if (S_ISDIR(here.st_mode) && !is_folder) return refuse("it is a folder here");
    if (!S_ISDIR(here.st_mode) && is_folder) return refuse("it is a file here, not a folder");
    if (!S_ISDIR(here.st_mode) && !S_ISREG(here.st_mode) && !S_ISLNK(here.st_mode))
      return refuse("it is not a file here");
  }
  std::error_code ec;
  if (is_folder) {
    fs::create_directories(*target, ec);
    if (ec) return refuse(ec.message());
    return Took::unchanged;
  }
  const fs::path parent = target->parent_path();
  if (parent.empty()) return refuse("no folder for it");
  fs::create_directories(parent, ec);
  if (ec) return refuse(ec.message());
  ++counter;
  const fs::path temporary = parent / fmt::format(".vok-copy-{}-{}.tmp", ::getpid(), counter);
  const bool regular_here = exists && S_ISREG(here.st_mode);
  if (h.kind == tar::Kind::link)
    return take_symlink(root, name, h, *target, temporary, regular_here, keep);

  const std::uint32_t mode = h.mode & 0777;
  auto wrote = write_fresh(r, temporary, mode);
  if (!wrote) {
    drop_temporary(temporary);
    return refuse(wrote.error());
  }
  if (regular_here) {
    bool same = static_cast<std::uint64_t>(here.st_size) == wrote->size;
    if (same) {
      auto hashed = hash_file(*target);
      same = hashed && *hashed == wrote->sha256;
    }
    if (same) {
      drop_temporary(temporary);
      if ((static_cast<std::uint32_t>(here.st_mode) & 0777) == mode) return Took::unchanged;
      if (::chmod(target->c_str(), mode) != 0) return refuse(errno_text());
      return Took::written;
    }
    if (auto kept = keep(name); !kept) {
      drop_temporary(temporary);
      return refuse(kept_refusal(kept.error()));
    }
  }
  if (::rename(temporary.c_str(), target->c_str()) != 0) {
    const std::string why = errno_text();
    drop_temporary(temporary);
    return refuse(why);
  }
  return Took::written;
}

}  // namespace

Status pack(const fs::path& folder, const std::vector<std::string>& paths,
            const std::vector<std::string>& deleted, bool first, const fs::path& out) {
  auto w = VOK_TRY(tar::Writer::create(out));
  const Head head{.deleted = deleted, .version = kStreamVersion};
  const std::string head_text = json::to_text(head).value_or("{}");
  VOK_TRY(w.file(kHeadName, head_text.size(), 0644, 0));
  VOK_TRY(w.data(head_text));
  for (const std::string& path : paths) {
    if (names_git(path))
      return fail(fmt::format("`{}`: `.git` goes only with the first send", path));
    if (auto refused = plain(path)) return fail(fmt::format("`{}`: {}", path, *refused));
    if (parents(folder, path)) continue;
    VOK_TRY(pack_add(w, folder, path));
  }
  if (first) {
    std::error_code ec;
    if (fs::is_directory(folder / ".git", ec)) VOK_TRY(pack_tree(w, folder, ".git"));
  }
  return w.finish();
}

namespace {

// The head entry, read first from a stream.
Result<Head> head_of(tar::Reader& r) {
  auto head_entry = VOK_TRY(r.next());
  if (!head_entry) return fail("the copy is empty");
  if (head_entry->name != kHeadName || head_entry->kind != tar::Kind::file)
    return fail(fmt::format("this is not a project copy: it does not start with `{}`", kHeadName));
  std::string head_text;
  while (head_text.size() < kHeadLimit) {
    auto chunk = VOK_TRY(r.data(std::min(kPackChunk, kHeadLimit - head_text.size())));
    if (chunk.empty()) break;
    head_text += chunk;
  }
  auto head = json::from_text<Head>(head_text);
  if (!head) return fail(head.error().message());
  if (head->version != kStreamVersion)
    return fail(fmt::format("this copy is version {}; this VOK reads version {}", head->version,
                            kStreamVersion));
  return std::move(*head);
}

}  // namespace

Result<Head> read_head(const fs::path& stream) {
  auto r = VOK_TRY(tar::Reader::open(stream));
  return head_of(r);
}

Result<Applied> take(const fs::path& folder, const fs::path& stream, bool first,
                     const Keeper& keep) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(fmt::format("cannot make {}: {}", folder.string(), ec.message()));
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return fail(fmt::format("cannot find {}: {}", folder.string(), ec.message()));
  auto r = VOK_TRY(tar::Reader::open(stream));
  const auto head = VOK_TRY(head_of(r));

  Applied applied;
  std::uint64_t counter = 0;
  while (true) {
    auto next = VOK_TRY(r.next());
    if (!next) break;
    std::string name = next->name.value_or("");
    if (!vok_core::text::valid_utf8(name)) {
      applied.refused.emplace_back(vok_core::text::lossy_utf8(name), "the name is not text");
      continue;
    }
    if (next->kind == tar::Kind::folder && name.size() > 1 && name.ends_with('/')) name.pop_back();
    auto took = take_one(r, root, name, *next, first, keep, counter);
    if (!took)
      applied.refused.emplace_back(name, took.error());
    else if (*took == Took::written)
      applied.written.push_back(name);
  }
  for (const std::string& path : head.deleted) {
    auto removed = remove(root, path, keep);
    if (!removed)
      applied.refused.emplace_back(path, removed.error());
    else if (*removed)
      applied.deleted.push_back(path);
  }
  return applied;
}

}  // namespace vok_host::copy
