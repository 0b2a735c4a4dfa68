// The project's files for the viewer and the clients (project_files.hpp).
#include "resource/project_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "vok_core/json/record.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_files/access.hpp"
#include "vok_files/format/format.hpp"
#include "vok_files/model/edit.hpp"
#include "vok_host/answers.hpp"
#include "vok_net/base64.hpp"
#include "vok_os/fs/dir.hpp"
#include "vok_os/fs/file.hpp"
#include "vok_os/open/open.hpp"

namespace vok_host::files {

namespace fs = std::filesystem;

namespace {

// A file's version, and the file a write made: its path and its new version.
struct VersionShown {
  std::string version;
};
constexpr auto kVersionShown =
    answers::record<VersionShown>(vok_core::json::field("version", &VersionShown::version));
struct Written {
  std::string path;
  std::string version;
};
constexpr auto kWritten =
    answers::record<Written>(vok_core::json::field("path", &Written::path),
                             vok_core::json::field("version", &Written::version));

// A listed entry ("kind" left out for a folder) and a folder's listing.
constexpr auto kEntry = answers::record<Entry>(
    vok_core::json::field("name", &Entry::name), vok_core::json::field("path", &Entry::path),
    vok_core::json::field("dir", &Entry::dir), vok_core::json::field("size", &Entry::size),
    vok_core::json::field("kind", &Entry::kind).optional());
struct ListingShown {
  std::string root;
  Value entries;
  // How many entries the cut at kListed left out; 0 means the listing is whole.
  std::uint64_t more = 0;
};
constexpr auto kListingShown =
    answers::record<ListingShown>(vok_core::json::field("root", &ListingShown::root),
                                  vok_core::json::field("entries", &ListingShown::entries),
                                  vok_core::json::field("more", &ListingShown::more));
// `entries` is held as an already written Value, which says nothing of its element type, so the
// page's type is named here.
constexpr auto kListingTypes = std::to_array<answers::PageType>({
    {.member = "entries", .type = "FileEntry[]"},
});

// A PDF's or a picture's bytes, as Base64.
struct MediaShown {
  std::string media_type;
  std::string version;
  // Counts the raw bytes, not the characters of `data`: 300 bytes become 400 characters of Base64.
  std::uint64_t size = 0;
  std::string data;
};
constexpr auto kMediaShown =
    answers::record<MediaShown>(vok_core::json::field("media_type", &MediaShown::media_type),
                                vok_core::json::field("version", &MediaShown::version),
                                vok_core::json::field("size", &MediaShown::size),
                                vok_core::json::field("data", &MediaShown::data));

// A file's size and change token, without its bytes.
struct Probed {
  std::uint64_t size = 0;
  std::string change;
};
constexpr auto kProbed = answers::record<Probed>(vok_core::json::field("size", &Probed::size),
                                                 vok_core::json::field("change", &Probed::change));

// A restored file, and the copy of what the restore replaced (null when nothing was there).
struct RestoredCopy {
  std::string path;
  std::string artifact;
};
constexpr auto kRestoredCopy =
    answers::record<RestoredCopy>(vok_core::json::field("path", &RestoredCopy::path),
                                  vok_core::json::field("artifact", &RestoredCopy::artifact));
struct Restored {
  std::string path;
  Value undo;
};
constexpr auto kRestored = answers::record<Restored>(
    vok_core::json::field("path", &Restored::path), vok_core::json::field("undo", &Restored::undo));
constexpr auto kRestoredTypes = std::to_array<answers::PageType>({
    {.member = "undo", .type = "RestoredCopy | null"},
});

// Carries over the message alone; the error's own type is lost, so a caller that must tell errors
// apart, as `read` does, has to test the original first. T can't be deduced from the argument and
// is named at the call.
template <class T>
Result<T> failed(const vok_files::Error& e) {
  return fail(e.message());
}

std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  // Text of nothing but whitespace ends here, because `substr` throws when it is given npos as its
  // start. Past this point `find_last_not_of` is sure to find something.
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(first, last - first + 1));
}

// "{name} is not in {folder}": the path's last part and the root folder's own name.
std::string not_in(const fs::path& root, std::string_view path) {
  const std::string text = trimmed(path);
  const auto slash = text.rfind('/');
  const std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  const fs::path lexical = root.lexically_normal();
  // A root written with a trailing slash has an empty filename, so "/work/proj/" takes its name
  // from the parent path and still gives "proj".
  std::string folder =
      (lexical.has_filename() ? lexical.filename() : lexical.parent_path().filename()).string();
  // The root "/" has no name of its own by either way, so it is shown as the whole path.
  if (folder.empty()) folder = root.string();
  return fmt::format("{} is not in {}", name, vok_core::text::lossy_utf8(folder));
}

// Turns a caller's path into a full one by way of `vok_files::inside`, whose refusal becomes the
// answer. The functions below that touch the disk themselves take their path from here instead of
// joining it to the root.
Result<fs::path> resolved(const fs::path& root, std::string_view path) {
  auto at = vok_files::inside(root, path);
  if (!at) return failed<fs::path>(at.error());
  return std::move(*at);
}

// `stat` follows symbolic links, so a link reports its target and a dangling one counts as absent.
// Every failure gives nullopt, a denied permission as much as a missing file.
std::optional<struct stat> status_of(const fs::path& at) {
  struct stat st {};
  if (::stat(at.c_str(), &st) != 0) return std::nullopt;
  return st;
}

}  // namespace

// Folders pass as well as files, so callers that need a regular file test for it themselves.
// Calling this first gives a missing path the "is not in" wording before the file library is
// asked.
Status present(const fs::path& root, std::string_view path) {
  const fs::path at = VOK_TRY(resolved(root, path));
  if (!status_of(at)) return fail(not_in(root, path));
  return {};
}

// Opens the folder by descending from the root, takes the status of each name, sorts, and only
// then cuts to kListed. A folder that can't be opened or read fails the whole listing, while a
// single entry without a status is just left out.
Result<Listing> list(const fs::path& root, std::string_view path) {
  const fs::path at = VOK_TRY(resolved(root, path));
  // The root is resolved the same way as `at`, so both have the same form when `relative` compares
  // them.
  const fs::path canonical = VOK_TRY(resolved(root, ""));
  const std::string below = vok_files::relative(canonical, at);
  // O_DIRECTORY makes the open fail when the root is not a folder.
  auto top = vok_os::fs::File::open(canonical, O_RDONLY | O_DIRECTORY);
  if (!top) return fail(top.error().message());
  // Names and statuses are both read through this one handle, so they describe the same folder
  // even if its path is renamed meanwhile.
  auto folder = vok_os::fs::open_folder_below(*top, below);
  if (!folder) return fail(folder.error().message());
  auto names = vok_os::fs::entries(*folder);
  if (!names) return fail(names.error().message());
  // The lowercased name is kept beside the entry so that it is made once, not in each comparison
  // of the sort.
  struct Sorted {
    Entry entry;
    std::string key;
  };
  std::vector<Sorted> found;
  for (const auto& e : *names) {
    const std::string name = vok_core::text::lossy_utf8(e.name);
    // Dot files are dropped before the count, so `more` doesn't include them.
    if (name.starts_with('.')) continue;
    // Asks with the raw name from the disk; the lossy one may have replaced bytes and then names
    // no file.
    auto st = vok_os::fs::status_at(*folder, e.name.c_str());
    // An entry may vanish between reading the names and this call; it is skipped and the rest
    // still listed.
    if (!st) continue;
    const bool dir = S_ISDIR(st->st_mode);
    // `below` is empty when the root itself is listed, and then the path is the bare name. With
    // `below` "src", the entry "a.cpp" gets the path "src/a.cpp".
    Entry entry{.name = name,
                .path = below.empty() ? name : below + "/" + name,
                .dir = dir,
                .size = static_cast<std::uint64_t>(st->st_size),
                .kind = dir ? std::string()
                            : std::string(vok_files::model::as_str(vok_files::kind_of(name)))};
    found.push_back(Sorted{std::move(entry), vok_core::text::to_lower(name)});
  }
  // Folders come first, then names without regard to case. Names that differ only in case, such as
  // "A.txt" and "a.txt", compare equal, and the stable sort keeps them in the order they were
  // read.
  std::ranges::stable_sort(found, [](const Sorted& a, const Sorted& b) {
    if (a.entry.dir != b.entry.dir) return a.entry.dir;
    return a.key < b.key;
  });
  Listing out;
  // The sizes are unsigned, so the comparison must come before the subtraction, which would
  // otherwise wrap to a huge number. With three entries over kListed, `more` is 3.
  out.more = found.size() > kListed ? found.size() - kListed : 0;
  for (std::size_t i = 0; i < found.size() && i < kListed; ++i)
    out.entries.push_back(std::move(found[i].entry));
  return out;
}

// Shows the root as the caller gave it, not the resolved form that `list` works with.
Value listing_json(const fs::path& root, const Listing& listing) {
  return answers::of(kListingShown,
                     ListingShown{.root = vok_core::text::lossy_utf8(root.string()),
                                  .entries = answers::list_of(kEntry, listing.entries),
                                  .more = listing.more});
}

Value probe_json(std::uint64_t size, std::string change) {
  return answers::of(kProbed, Probed{.size = size, .change = std::move(change)});
}

Value restored_json(std::string path, std::optional<std::string> undo) {
  // Stays null when there is no `undo`, and null is what the page then reads.
  Value replaced;
  // `path` is copied here because the next statement moves it away.
  if (undo) replaced = answers::of(kRestoredCopy, RestoredCopy{.path = path, .artifact = *undo});
  return answers::of(kRestored, Restored{.path = std::move(path), .undo = std::move(replaced)});
}

// Answers in one of three forms: a view-only model is described without being opened, a file that
// opens gives its own page, and one that fails on its format is described with null text and the
// reason in "why". Any other error fails the call.
Result<Value> read(const fs::path& root, std::string_view path) {
  VOK_TRY(present(root, path));
  const fs::path at = VOK_TRY(resolved(root, path));
  const auto st = status_of(at);
  // The file may have gone since `present` looked, and the status is dereferenced just below.
  if (!st) return fail(not_in(root, path));
  if (S_ISDIR(st->st_mode)) return fail(fmt::format("`{}` is a folder", path));
  const fs::path canonical = VOK_TRY(resolved(root, ""));
  const std::string relative = vok_files::relative(canonical, at);
  const auto size = static_cast<std::uint64_t>(st->st_size);
  if (const auto* model = vok_files::view_only(path))
    return Value{{"path", relative},
                 {"kind", "model"},
                 {"format", model->extension},
                 {"media_type", model->media_type},
                 {"size", size},
                 {"view_only", true},
                 {"source_available", model->extension == "ifc"},
                 {"snapshot_supported", true}};
  const bool map = vok_files::kind_of(path) == vok_files::model::Kind::Map;
  auto opened = vok_files::open(root, path);
  // A map is marked here and in the last answer below, so it has "snapshot_supported" whether or
  // not it could be opened.
  if (opened) {
    Value page = opened->page();
    if (map) page["snapshot_supported"] = true;
    return page;
  }
  // Only a format error goes on to the answer below; there the file exists but its content can't
  // be shown.
  if (!opened.error().is<vok_files::Error::Format>()) return fail(opened.error().message());
  std::string why;
  // Size is tested first, so a file over the limit is called too large even when its format is
  // known. After that a known format gives its own error message, and the rest is "not text".
  if (size > vok_files::kReadLimit)
    why = "too large to show";
  else if (vok_files::format_for(path))
    why = opened.error().message();
  else
    why = "not text";
  return Value{{"path", relative},
               {"size", size},
               {"text", nullptr},
               {"why", why},
               {"kind", map ? Value("map") : Value()},
               {"snapshot_supported", true}};
}

// Gives the file's source text, marking view-only models as "read_only" so that the page can tell
// them from editable text.
Result<Value> source(const fs::path& root, std::string_view path) {
  VOK_TRY(present(root, path));
  auto text = vok_files::source(root, path);
  if (!text) return fail(text.error().message());
  Value page = text->page();
  if (vok_files::view_only(path)) page["read_only"] = true;
  return page;
}

Result<Value> media(const fs::path& root, std::string_view path) {
  VOK_TRY(present(root, path));
  auto m = vok_files::media(root, path);
  if (!m) return fail(m.error().message());
  // `size` is taken from the bytes actually read, not from a separate status call, so it agrees
  // with `data`.
  return answers::of(kMediaShown, MediaShown{.media_type = m->media_type,
                                             .version = m->version,
                                             .size = m->bytes.size(),
                                             .data = vok_net::base64(m->bytes)});
}

Result<Value> version(const fs::path& root, std::string_view path) {
  VOK_TRY(present(root, path));
  auto v = vok_files::version(root, path);
  if (!v) return fail(v.error().message());
  return answers::of(kVersionShown, VersionShown{.version = std::move(*v)});
}

// This and the two functions below read their members from the records that write the answers, so
// the described shape follows the written one.
std::span<const rows::ShapeMember> version_members() {
  return answers::members<kVersionShown>();
}

std::span<const rows::ShapeMember> written_members() {
  return answers::members<kWritten>();
}

std::span<const rows::ShapeMember> media_members() {
  return answers::members<kMediaShown>();
}

std::span<const rows::PageRecord> records() {
  // Static, because the returned span points into the array and must outlive the call. The names
  // have to match those used in kListingTypes and kRestoredTypes: "FileEntry[]" there refers to
  // "FileEntry" here.
  static constexpr auto kRecords = std::to_array<rows::PageRecord>({
      {"FileEntry", answers::record_shape<kEntry>},
      {"FileListing", answers::typed_record_shape<kListingShown, kListingTypes>},
      {"FileProbe", answers::record_shape<kProbed>},
      {"RestoredCopy", answers::record_shape<kRestoredCopy>},
      {"FileRestored", answers::typed_record_shape<kRestored, kRestoredTypes>},
  });
  return kRecords;
}

// Checks what can be told from the path and the disk, then leaves the writing and the use of
// `base` to `vok_files::write`. `present` is not called, since the file may be a new one.
Result<Value> write(const fs::path& root, std::string_view path, std::string text,
                    const std::optional<std::string>& base) {
  const fs::path at = VOK_TRY(resolved(root, path));
  // No status means nothing is there yet, which is allowed; only an existing folder is refused.
  if (const auto st = status_of(at); st && S_ISDIR(st->st_mode))
    return fail(fmt::format("`{}` is a folder", path));
  // The kind comes from the path alone, so a new file is judged by its name before it has any
  // content.
  const auto kind = vok_files::kind_of(path);
  if (kind != vok_files::model::Kind::Text && kind != vok_files::model::Kind::Markdown &&
      kind != vok_files::model::Kind::Map)
    return fail(fmt::format("`{}` is not a text file", path));
  // Missing parent folders are not created here: writing "a/b.txt" needs "a" to exist already.
  if (const auto parent = status_of(at.parent_path()); !parent || !S_ISDIR(parent->st_mode))
    return fail(fmt::format("there is no folder for `{}`", path));
  auto written = vok_files::write(root, path, vok_files::model::Content(std::move(text)), base);
  if (!written) return fail(written.error().message());
  return answers::of(kWritten, Written{.path = written->path, .version = written->version});
}

Result<Value> edit(const fs::path& root, std::string_view path, const Value& edits,
                   const std::optional<std::string>& base) {
  // The whole list is parsed before the file is touched, so one malformed edit stops them all.
  auto parsed = vok_files::model::Edit::parse_all(edits);
  if (!parsed) return fail(parsed.error().message());
  auto edited = vok_files::edit(root, path, *parsed, base);
  if (!edited) return fail(edited.error().message());
  return edited->page();
}

// Hands the resolved path to the system's opener after three tests: the path exists, its name has
// a known format, and it is a regular file.
Status open_in_app(const fs::path& root, std::string_view path) {
  VOK_TRY(present(root, path));
  const fs::path at = VOK_TRY(resolved(root, path));
  // Plain text is refused whatever else holds; other kinds also need either a format or a
  // view-only model.
  const bool known = vok_files::kind_of(path) != vok_files::model::Kind::Text &&
                     (vok_files::format_for(path) || vok_files::view_only(path));
  if (!known) return fail("only files VOK has a format for open in their app");
  const auto st = status_of(at);
  // The tests above go by name, so a folder named like a document gets past them and is stopped
  // here.
  if (!st || !S_ISREG(st->st_mode)) return fail(fmt::format("there is no file {}", path));
  auto opened = vok_os::open::sys::open(at.string());
  if (!opened) return fail(opened.error().message());
  return {};
}

}  // namespace vok_host::files
