// File access: resolving a path inside the project folder, reading and versioning files,
// decoding them by format, and saving whole new byte images through a hidden sibling.
#include "vok_files/access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <ranges>

#include <fmt/format.h>

#include "access/descriptors.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/ids.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_files/format/csv.hpp"
#include "vok_files/format/text.hpp"
#include "vok_os/dirs.hpp"
#include "vok_os/fs/contained.hpp"
#include "vok_os/fs/contained_path.hpp"
#include "vok_os/fs/names.hpp"

namespace vok_files {

namespace {

namespace fs = std::filesystem;
using OsFile = detail::File;

// A resolved file: the canonical project folder and the names below it.
struct Place {
  fs::path root;
  fs::path absolute;
  std::vector<std::string> names;
};

Result<Place> resolve(const fs::path& root, std::string_view path) {
  Place place;
  place.absolute = VOK_TRY(inside(root, path));
  place.root = VOK_TRY(vok_os::dirs::canonicalize(root));
  auto names = vok_os::fs::names_below(place.root, place.absolute);
  if (!names)
    return std::unexpected(Error::path(
        fmt::format("`{}` is outside the project folder", vok_core::text::trim_white_space(path))));
  place.names = std::move(*names);
  return place;
}

std::string mib(std::uint64_t bytes) {
  return std::to_string(bytes / 1048576);
}

bool missing(const vok_os::IoError& e) {
  return e.os_error() == ENOENT;
}

// The folder that holds the last name (the root for the root itself).
vok_os::IoResult<OsFile> parent_of(const Place& place, bool create) {
  const OsFile root = VOK_TRY(detail::open_folder(place.root));
  if (place.names.empty()) return detail::walk(root, {}, false);
  return detail::walk(root, std::span(place.names).first(place.names.size() - 1), create);
}

struct Read {
  std::string bytes;
  mode_t mode = 0;
};

// The file's bytes through descriptors, at most `limit`; `limit_message` words a file too large.
Result<Read> read_place(const Place& place, std::string_view path_text, std::uint64_t limit,
                        std::string_view verb = "opens") {
  if (place.names.empty())
    return std::unexpected(Error::path(fmt::format("`{}` is a folder", path_text)));
  auto parent = parent_of(place, false);
  if (!parent) {
    if (missing(parent.error()))
      return std::unexpected(Error::path(fmt::format("there is no file {}", path_text)));
    return std::unexpected(Error(parent.error()));
  }
  auto file = detail::open_at(*parent, place.names.back(), O_RDONLY | O_NONBLOCK);
  if (!file) {
    if (missing(file.error()))
      return std::unexpected(Error::path(fmt::format("there is no file {}", path_text)));
    return std::unexpected(Error(file.error()));
  }
  const struct stat st = VOK_TRY(file->status());
  if (S_ISDIR(st.st_mode))
    return std::unexpected(Error::path(fmt::format("`{}` is a folder", path_text)));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(Error::path(fmt::format("`{}` is not a file", path_text)));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const auto too_large = [&](std::uint64_t n) {
    return Error::format(
        fmt::format("{} is {} MB; VOK {} files up to {} MB", path_text, mib(n), verb, mib(limit)));
  };
  if (size > limit) return std::unexpected(too_large(size));
  Read read;
  read.bytes = VOK_TRY(detail::read_all(*file, size));
  if (read.bytes.size() > limit) return std::unexpected(too_large(read.bytes.size()));
  read.mode = st.st_mode & 07777;
  return read;
}

// The changes of one file are made one after another in this process: each save takes the
// file's turn from its read of the current bytes to its rename, so two edits of one file at
// once both land, the second on the bytes the first saved. The turns are kept by the file's
// absolute path (the project folder is canonical and every name below it was resolved).
class FileTurn {
 public:
  explicit FileTurn(const fs::path& file) : mutex_(of(file.string())), held_(*mutex_) {}

 private:
  static std::shared_ptr<std::mutex> of(const std::string& key) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::weak_ptr<std::mutex>, std::less<>> registry;
    std::lock_guard held(registry_mutex);
    std::weak_ptr<std::mutex>& slot = registry[key];
    std::shared_ptr<std::mutex> mutex = slot.lock();
    if (!mutex) {
      mutex = std::make_shared<std::mutex>();
      slot = mutex;
    }
    // Turns nobody holds are dropped now and then, so the registry stays as large as the
    // files being saved at once.
    if (registry.size() > kTurnsKept)
      std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
    return mutex;
  }
  static constexpr std::size_t kTurnsKept = 256;

  std::shared_ptr<std::mutex> mutex_;
  std::unique_lock<std::mutex> held_;
};

// The hidden sibling one save writes before its rename: ".{name}.{16 random hex}.vok-saving"
// (a name longer than 200 bytes is cut there, so the temporary fits a folder entry).
// What every temporary of `name` begins with: ".{name cut at 200 bytes}.".
std::string saving_stem(std::string_view name) {
  return "." + vok_core::text::lossy_utf8(name.substr(0, std::min<std::size_t>(name.size(), 200))) +
         ".";
}

std::string saving_name(std::string_view name) {
  std::string random = vok_core::ids::random_uuid();
  std::erase(random, '-');
  return saving_stem(name) + random.substr(0, 16) + ".vok-saving";
}

// Temporaries of `name` that a save cut short by a stop of the process left: those older than
// ten minutes (a save takes seconds) go, and so does the one fixed name earlier saves used. A
// link is removed itself, never what it points at.
void remove_leftovers(const OsFile& parent, std::string_view name) {
  const std::string shown = vok_core::text::lossy_utf8(name);
  (void)::unlinkat(parent.fd(), ("." + shown + ".vok-saving").c_str(), 0);
  const int listed = ::openat(parent.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  DIR* dir = ::fdopendir(listed);
  if (!dir) {
    ::close(listed);
    return;
  }
  const std::string prefix = saving_stem(name);
  const auto now = std::chrono::system_clock::now();
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view entry_name(entry->d_name);
    if (!entry_name.starts_with(prefix) || !entry_name.ends_with(".vok-saving") ||
        entry_name.size() != prefix.size() + 16 + std::string_view(".vok-saving").size())
      continue;
    struct stat st {};
    if (::fstatat(parent.fd(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const auto changed = std::chrono::system_clock::from_time_t(st.st_mtime);
    if (now - changed > std::chrono::minutes(10)) (void)::unlinkat(parent.fd(), entry->d_name, 0);
  }
  ::closedir(dir);
}

// Writes `bytes` beside the target as a temporary of this save alone (`saving_name`), created
// exclusively in the folder's descriptor, synced and given the replaced file's mode, then
// renames it over the target in the same folder. The caller holds the file's turn.
Status save_place(const Place& place, std::string_view bytes, bool create_folders) {
  if (place.names.empty()) return std::unexpected(Error::path("`` is a folder"));
  const OsFile parent = VOK_TRY(parent_of(place, create_folders));
  const std::string& name = place.names.back();
  remove_leftovers(parent, name);
  std::optional<mode_t> mode;
  if (auto st = detail::stat_at(parent, name); st && S_ISREG(st->st_mode))
    mode = st->st_mode & 07777;
  // A fresh name each time: nothing planted or left under it is ever opened or followed.
  std::string temporary = saving_name(name);
  auto opened = detail::open_at(parent, temporary, O_WRONLY | O_CREAT | O_EXCL, 0666);
  for (int tries = 1; !opened && opened.error().os_error() == EEXIST && tries < 4; ++tries) {
    temporary = saving_name(name);
    opened = detail::open_at(parent, temporary, O_WRONLY | O_CREAT | O_EXCL, 0666);
  }
  if (!opened) return std::unexpected(Error(opened.error()));
  OsFile out = std::move(*opened);
  const auto discard = [&] { (void)::unlinkat(parent.fd(), temporary.c_str(), 0); };
  Status written = {};
  if (mode && ::fchmod(out.fd(), *mode) != 0)
    written = std::unexpected(Error(vok_os::IoError::last_os_error()));
  if (written)
    if (auto w = out.write_all(bytes); !w) written = std::unexpected(Error(w.error()));
  if (written)
    if (auto s = out.sync_data(); !s) written = std::unexpected(Error(s.error()));
  if (written)
    if (auto c = out.close(); !c) written = std::unexpected(Error(c.error()));
  if (!written) {
    discard();
    return written;
  }
  if (::renameat(parent.fd(), temporary.c_str(), parent.fd(), name.c_str()) != 0) {
    const auto error = vok_os::IoError::last_os_error();
    discard();
    return std::unexpected(Error(error));
  }
  return {};
}

// What `decode` does, with the format already looked up.
Result<std::pair<std::string, model::Content>> decode_as(const Format* f, std::string_view path,
                                                         std::string_view bytes) {
  if (f) {
    auto content = f->read(bytes);
    if (!content)
      return std::unexpected(Error::format(
          fmt::format("{} does not read as {}: {}", path, f->name(), content.error().message())));
    return std::pair{std::string(f->name()), std::move(*content)};
  }
  if (bytes.find('\0') != std::string_view::npos || !vok_core::text::valid_utf8(bytes))
    return std::unexpected(
        Error::format(fmt::format("{} is not text or a format VOK reads", path)));
  auto text = VOK_TRY(format::text::decode(bytes));
  return std::pair{std::string("text"), model::Content(std::move(text.first))};
}

// The name a change's file has once the path text is resolved: its last plain name, as
// `inside` reads the text (trimmed, "." and empty pieces passed over), so "plan.xlsx " or
// "plan.xlsx/" does not make a workbook a text file.
std::string_view resolved_name(std::string_view path) {
  const std::string_view request = vok_core::text::trim_white_space(path);
  const auto names = vok_os::fs::contained_names(request);
  if (names && !names->empty()) return names->back();
  return request;
}

// The content of bytes about to be saved. A plain text file that the text format writes in
// its own charset (Windows-1252, UTF-16) reads back through that format.
Result<std::pair<std::string, model::Content>> decode_saved(const Format* format,
                                                            std::string_view path,
                                                            std::string_view bytes) {
  auto decoded = decode_as(format, path, bytes);
  if (decoded || format) return decoded;
  auto text = format::text::plain().read(bytes);
  if (!text) return std::unexpected(std::move(decoded).error());
  return std::pair{std::string("text"), std::move(*text)};
}

Status bounded(std::string_view path, std::string_view bytes) {
  if (bytes.size() <= kReadLimit) return {};
  return std::unexpected(Error::input(fmt::format("{} would be {} MB; VOK writes files up to {} MB",
                                                  path, mib(bytes.size()), mib(kReadLimit))));
}

bool text_like(const Format* format) {
  if (!format) return true;
  const auto k = format->kind();
  return k == model::Kind::Text || k == model::Kind::Markdown || k == model::Kind::Map;
}

std::optional<std::string> extension_of(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view ext = name.substr(dot + 1);
  if (ext.empty() || !vok_core::text::valid_utf8(ext)) return std::nullopt;
  return vok_core::text::ascii_lower(ext);
}

}  // namespace

model::Kind File::kind() const {
  if (const Format* f = format_named(format)) return f->kind();
  if (std::holds_alternative<model::Workbook>(content)) return model::Kind::Sheet;
  if (std::holds_alternative<model::Document>(content)) return model::Kind::Document;
  if (std::holds_alternative<model::Image>(content)) return model::Kind::Image;
  return model::Kind::Text;
}

const Format* format_for(std::string_view path) {
  const auto ext = extension_of(path);
  if (!ext) return nullptr;
  for (const Format* f : format_table())
    for (auto e : f->extensions())
      if (e == *ext) return f;
  return nullptr;
}

const ViewOnly* view_only(std::string_view path) {
  const auto ext = extension_of(path);
  if (!ext) return nullptr;
  for (const auto& v : view_only_table())
    if (v.extension == *ext) return &v;
  return nullptr;
}

model::Kind kind_of(std::string_view path) {
  if (const ViewOnly* v = view_only(path)) return v->kind;
  if (const Format* f = format_for(path)) return f->kind();
  return model::Kind::Text;
}

std::vector<std::pair<std::string_view, model::Kind>> extensions() {
  std::vector<std::pair<std::string_view, model::Kind>> out;
  for (const Format* f : format_table())
    for (auto e : f->extensions()) out.emplace_back(e, f->kind());
  for (const auto& v : view_only_table()) out.emplace_back(v.extension, v.kind);
  return out;
}

std::string shown() {
  std::string out;
  for (const model::Kind kind : model::kAllKinds) {
    std::string exts;
    for (const auto& [ext, k] : extensions())
      if (k == kind) exts += (exts.empty() ? "" : ", ") + std::string(ext);
    if (exts.empty()) continue;
    out += fmt::format("{}s ({}), ", model::noun(kind), exts);
  }
  return out + "other text files";
}

Result<fs::path> inside(const fs::path& root, std::string_view path) {
  std::string_view request = vok_core::text::trim_white_space(path);
  while (request.starts_with("./")) request.remove_prefix(2);
  const auto names = vok_os::fs::contained_names(request);
  if (!names && names.error() != vok_os::fs::Leaves::nul)
    return std::unexpected(Error::path(
        fmt::format("`{}` is outside the project folder; use a path relative to it", request)));
  if (!names) {
    // A name with a NUL byte is told the way a new file's name is.
    for (const auto piece : std::views::split(request, '/')) {
      const std::string_view name(piece.begin(), piece.end());
      if (vok_os::fs::piece_of(name) == vok_os::fs::Piece::nul)
        return std::unexpected(Error::path(fmt::format("`{}`: {}", vok_core::text::lossy_utf8(name),
                                                       *vok_os::fs::name_problem(name))));
    }
  }
  const fs::path canonical_root = VOK_TRY(vok_os::dirs::canonicalize(root));
  auto reached = vok_os::fs::reach(canonical_root, *names);
  if (!reached) return std::unexpected(Error::path(fmt::format("no folder for `{}`", request)));
  // The new names are told from the last one back (the file's own name first).
  for (const auto& name : std::views::reverse(reached->missing)) {
    if (auto problem = vok_os::fs::name_problem(vok_core::text::lossy_utf8(name)))
      return std::unexpected(
          Error::path(fmt::format("`{}`: {}", vok_core::text::lossy_utf8(name), *problem)));
  }
  fs::path resolved = std::move(reached->resolved);
  for (const auto& name : reached->missing) resolved /= name;
  if (!vok_os::fs::is_below(canonical_root, resolved))
    return std::unexpected(Error::path(fmt::format("`{}` is outside the project folder", request)));
  return resolved;
}

std::string relative(const fs::path& root, const fs::path& absolute) {
  auto canonical = vok_os::dirs::canonicalize(root);
  const fs::path base = canonical ? *canonical : root;
  auto names = vok_os::fs::names_below(base, absolute);
  std::vector<std::string> parts;
  if (names) {
    parts = std::move(*names);
  } else {
    for (const auto& p : absolute)
      if (!p.empty() && p != "." && p != "/") parts.push_back(p.string());
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + vok_core::text::lossy_utf8(p);
  return out;
}

Result<std::string> read_bytes(const fs::path& root, const fs::path& absolute,
                               std::string_view path_text) {
  Place place;
  place.root = VOK_TRY(vok_os::dirs::canonicalize(root));
  place.absolute = absolute;
  auto names = vok_os::fs::names_below(place.root, absolute);
  if (!names)
    return std::unexpected(
        Error::path(fmt::format("`{}` is outside the project folder", path_text)));
  place.names = std::move(*names);
  auto read = VOK_TRY(read_place(place, path_text, kReadLimit));
  return std::move(read.bytes);
}

std::string version_of(std::string_view bytes) {
  return vok_core::hash::blake3_hex(bytes).substr(0, 16);
}

Result<std::string> version(const fs::path& root, std::string_view path) {
  const Place place = VOK_TRY(resolve(root, path));
  const Read read = VOK_TRY(read_place(place, path, kReadLimit));
  return version_of(read.bytes);
}

Result<std::pair<std::string, model::Content>> decode(std::string_view path,
                                                      std::string_view bytes) {
  return decode_as(format_for(path), path, bytes);
}

Result<std::pair<File, std::string>> open_with_bytes(const fs::path& root, std::string_view path) {
  const Place place = VOK_TRY(resolve(root, path));
  Read read = VOK_TRY(read_place(place, path, kReadLimit));
  auto [format, content] = VOK_TRY(decode(path, read.bytes));
  File file{std::move(content), vok_files::relative(root, place.absolute), version_of(read.bytes),
            std::move(format), read.bytes.size()};
  return std::pair{std::move(file), std::move(read.bytes)};
}

Result<File> open(const fs::path& root, std::string_view path) {
  auto opened = VOK_TRY(open_with_bytes(root, path));
  return std::move(opened.first);
}

Result<Changed> edit_keeping(const fs::path& root, std::string_view path,
                             const std::vector<model::Edit>& edits,
                             const std::optional<std::string>& expected) {
  if (view_only(resolved_name(path)))
    return std::unexpected(Error::input("Regenerate this model from its source to change it"));
  if (edits.empty()) return std::unexpected(Error::input("there are no edits"));
  const Place place = VOK_TRY(resolve(root, path));
  const std::string rel = vok_files::relative(root, place.absolute);
  const Format* format = format_for(resolved_name(path));
  // From the read of the current bytes to the save: an edit of the same file waits its turn
  // and then edits what this one saved.
  const FileTurn turn(place.absolute);
  for (int attempt = 0; attempt < 3; ++attempt) {
    Read read = VOK_TRY(read_place(place, path, kReadLimit));
    const std::string v = version_of(read.bytes);
    if (expected && *expected != v) return std::unexpected(Error::changed(rel));
    std::string after = format ? VOK_TRY(format->edit(read.bytes, edits))
                               : VOK_TRY(format::text::plain().edit(read.bytes, edits));
    VOK_TRY(bounded(path, after));
    // The new bytes must read back before they replace the file.
    auto [format_name, content] = VOK_TRY(decode_saved(format, path, after));
    const Read again = VOK_TRY(read_place(place, path, kReadLimit));
    if (version_of(again.bytes) != v) {
      if (expected) return std::unexpected(Error::changed(rel));
      continue;
    }
    VOK_TRY(save_place(place, after, false));
    File file{std::move(content), rel, version_of(after), std::move(format_name), after.size()};
    return Changed{std::move(file), std::move(read.bytes), std::move(after)};
  }
  return std::unexpected(Error::changed(rel));
}

Result<File> edit(const fs::path& root, std::string_view path,
                  const std::vector<model::Edit>& edits,
                  const std::optional<std::string>& expected) {
  auto changed = VOK_TRY(edit_keeping(root, path, edits, expected));
  return std::move(changed.file);
}

Result<Changed> write_keeping(const fs::path& root, std::string_view path,
                              const model::Content& content,
                              const std::optional<std::string>& expected) {
  if (view_only(resolved_name(path)))
    return std::unexpected(Error::input("Generate model files with a program, not text edits"));
  const Place place = VOK_TRY(resolve(root, path));
  const std::string rel = vok_files::relative(root, place.absolute);
  if (place.names.empty())
    return std::unexpected(Error::path(fmt::format("`{}` is a folder", path)));
  const FileTurn turn(place.absolute);  // the bytes it replaces are the ones it read
  std::optional<std::string> old;
  if (auto parent = parent_of(place, false)) {
    if (auto st = detail::stat_at(*parent, place.names.back())) {
      if (S_ISDIR(st->st_mode))
        return std::unexpected(Error::path(fmt::format("`{}` is a folder", path)));
      Read read = VOK_TRY(read_place(place, path, kReadLimit, "writes"));
      if (expected && version_of(read.bytes) != *expected)
        return std::unexpected(Error::changed(rel));
      old = std::move(read.bytes);
    } else if (!missing(st.error())) {
      return std::unexpected(Error(st.error()));
    }
  } else if (!missing(parent.error()) && parent.error().os_error() != ENOTDIR) {
    return std::unexpected(Error(parent.error()));
  }
  const Format* format = format_for(resolved_name(path));
  const auto* text = std::get_if<std::string>(&content);
  std::string after;
  if (text_like(format) && old && text) {
    after = format::text::rewrite(*old, *text);
  } else if (format) {
    after = VOK_TRY(format->create(content));
    if (old && format->name() == "csv") after = format::keep_charset(*old, after);
  } else {
    after = VOK_TRY(format::text::plain().create(content));
  }
  VOK_TRY(bounded(path, after));
  auto [format_name, decoded] = VOK_TRY(decode_saved(format, path, after));
  VOK_TRY(save_place(place, after, true));
  File file{std::move(decoded), rel, version_of(after), std::move(format_name), after.size()};
  return Changed{std::move(file), std::move(old), std::move(after)};
}

Result<File> write(const fs::path& root, std::string_view path, const model::Content& content,
                   const std::optional<std::string>& expected) {
  auto changed = VOK_TRY(write_keeping(root, path, content, expected));
  return std::move(changed.file);
}

Result<Media> media(const fs::path& root, std::string_view path) {
  const Place place = VOK_TRY(resolve(root, path));
  const ViewOnly* v = view_only(path);
  const Format* f = format_for(path);
  const model::Kind kind = v ? v->kind : f ? f->kind() : model::Kind::Text;
  std::string media_type;
  if (kind == model::Kind::Pdf) {
    media_type = "application/pdf";
  } else if (kind == model::Kind::Image) {
    const Read read = VOK_TRY(read_place(place, path, kReadLimit));
    auto image = VOK_TRY(f->read(read.bytes));
    if (const auto* i = std::get_if<model::Image>(&image)) media_type = i->media_type;
  } else {
    return std::unexpected(Error::input(
        fmt::format("{} is a {}; it is shown from what it reads as", path, model::noun(kind))));
  }
  Read read = VOK_TRY(read_place(place, path, kReadLimit));
  Media m{std::move(read.bytes), std::move(media_type), ""};
  m.version = version_of(m.bytes);
  return m;
}

Result<File> source(const fs::path& root, std::string_view path) {
  const ViewOnly* v = view_only(path);
  const bool ifc = v && v->extension == "ifc";
  const model::Kind kind = kind_of(path);
  if (!(kind == model::Kind::Text || kind == model::Kind::Markdown || kind == model::Kind::Map ||
        ifc))
    return std::unexpected(Error::input("this file has no editable text source"));
  const Place place = VOK_TRY(resolve(root, path));
  std::string bytes;
  if (ifc) {
    // A model's source is the file the path resolved to, opened strictly inside the project
    // folder: a link swapped in on the way since is refused; what the system says of a failed
    // open is the error.
    const fs::path project = VOK_TRY(vok_os::dirs::canonicalize(root));
    const vok_os::fs::File file = VOK_TRY(vok_os::fs::open_within(project, place.absolute));
    bytes = VOK_TRY(detail::read_all(file, kSourceLimit));
    if (bytes.size() > kSourceLimit)
      return std::unexpected(Error::format(
          fmt::format("Source exceeds the {} MiB view limit", kSourceLimit / 1048576)));
  } else {
    bytes = VOK_TRY(read_place(place, path, kReadLimit)).bytes;
  }
  auto text = VOK_TRY(format::text::decode(bytes));
  return File{model::Content(std::move(text.first)), vok_files::relative(root, place.absolute),
              version_of(bytes), "text", bytes.size()};
}

vok_core::artifact::ArtifactKind artifact_kind(model::Kind kind) {
  using Fixed = vok_core::artifact::ArtifactKind::Fixed;
  if (kind == model::Kind::Text) return Fixed::Text;
  if (kind == model::Kind::Image) return Fixed::Image;
  return vok_core::artifact::ArtifactKind::other(std::string(model::as_str(kind)));
}

std::optional<vok_core::artifact::ArtifactKind> Kinds::sniff(std::string_view name,
                                                             std::string_view) const {
  if (!view_only(name) && !format_for(name)) return std::nullopt;
  return artifact_kind(kind_of(name));
}

}  // namespace vok_files
