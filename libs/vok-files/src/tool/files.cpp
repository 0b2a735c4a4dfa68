// The files tool's run: list, read, write and edit (search is in search.cpp).
#include "vok_files/tool/files.hpp"

#include <fcntl.h>

#include <cmath>

#include <fmt/format.h>

#include "access/descriptors.hpp"
#include "tool/run.hpp"
#include "tool/walk.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_files/access.hpp"
#include "vok_files/format/csv.hpp"
#include "vok_files/model/apply.hpp"
#include "vok_files/model/markdown.hpp"
#include "vok_files/model/rules.hpp"
#include "vok_files/view/view.hpp"
#include "vok_os/dirs.hpp"
#include "vok_os/fs/contained_path.hpp"

namespace vok_files::tool {

namespace {

namespace fs = std::filesystem;
using Json = vok_tools::Value;
using vok_tools::ActionOutput;
using vok_tools::AdapterError;

// Most entries one listing returns. Lister stops only once it holds one more than this, and that
// extra entry is how list tells a cut listing from one that fits exactly.
constexpr std::size_t kMaxEntries = 400;
// In bytes: 3.5 * 1048576 = 3670016. The refusal text in read spells the same limit as 3.5, so the
// two must change together.
constexpr std::uint64_t kPictureLimit = 3670016;

// Wraps a message as the Tool kind of AdapterError. Apart from an unknown action name, the
// failures built in this source take this form.
AdapterError tool_error(std::string message) {
  return AdapterError(AdapterError::Tool{std::move(message)});
}

// A files error as the tool's error.
template <class T>
vok_tools::Result<T> lift(Result<T> r) {
  // Only the message of the files error is carried over, so a caller above sees text and not the
  // original error value.
  if (!r) return std::unexpected(tool_error(r.error().message()));
  // A void result has no value to move out. Because the test is `if constexpr`, the branch that
  // dereferences `r` is not compiled for void.
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

// The project folder below which a resolved path lies, opened, and the names below it.
struct Opened {
  // The canonical project folder. Callers open this path and then go down by `names`, one folder
  // descriptor at a time.
  fs::path root;
  // The path components below `root`. Empty when the request is the project folder itself, so test
  // for that before using back() or size() - 1.
  std::vector<std::string> names;
  // The path as shown to the caller. It is worked out from the root as it was given, not from the
  // canonical one.
  std::string rel;
};

// Turns a request into a root and names without opening a descriptor: inside() resolves the
// request, the root is canonicalized, and names_below splits off what lies between them. It does
// not check that the target exists; list, read and edit_file each find that out with a stat from
// the parent folder.
vok_tools::Result<Opened> opened(const fs::path& root, std::string_view request) {
  const fs::path absolute = VOK_TRY(lift(inside(root, request)));
  Opened o;
  auto canonical = vok_os::dirs::canonicalize(root);
  if (!canonical) return std::unexpected(tool_error(canonical.error().message()));
  o.root = std::move(*canonical);
  auto below = vok_os::fs::names_below(o.root, absolute);
  if (!below)
    return std::unexpected(tool_error(fmt::format("`{}` is outside the project folder", request)));
  o.names = std::move(*below);
  o.rel = vok_files::relative(root, absolute);
  return o;
}

// Judges by the requested name alone, so it works for files that do not exist yet. View-only kinds
// are asked first, then the formats, and a name neither knows counts as Text. So a request with an
// unknown extension is written as plain text.
model::Kind request_kind(std::string_view request) {
  if (const ViewOnly* v = view_only(request)) return v->kind;
  if (const Format* f = format_for(request)) return f->kind();
  return model::Kind::Text;
}

// ---- files.list ----

struct Lister {
  std::vector<Json> entries;
  // Adds the entries of one open folder, a subfolder just before its own contents. Only depth 0
  // descends, so a listing shows two levels: `docs/` and `docs/old/` appear, but nothing inside
  // `docs/old/`.
  void folder(const vok_files::detail::File& dir, const std::string& rel, int depth) {
    for (const auto& e : detail::entries_of(dir)) {
      // Tested before each push, so the count never passes kMaxEntries + 1. When a subfolder fills
      // the list, the outer loop stops here on its next turn.
      if (entries.size() > kMaxEntries) return;
      if (detail::skipped(e.name)) continue;
      const std::string path = detail::joined(rel, e.name);
      if (S_ISDIR(e.st.st_mode)) {
        // Folders carry a trailing slash and `dir`, other entries carry `bytes`; a reader can tell
        // them apart by either.
        entries.push_back(Json{{"path", path + "/"}, {"dir", true}});
        if (depth == 0)
          if (auto sub = vok_files::detail::open_at(dir, e.name, O_RDONLY | O_DIRECTORY))
            folder(*sub, path, 1);
      } else {
        entries.push_back(
            Json{{"path", path}, {"bytes", static_cast<std::uint64_t>(e.st.st_size)}});
      }
    }
  }
};

// Lists a folder, or gives a single entry when the path names something else. The target is
// reached through its parent's descriptor, and an empty path lists the root.
vok_tools::Result<ActionOutput> list(const fs::path& root, const Json& input) {
  const std::string request = detail::input_text(input, "path");
  const Opened at = VOK_TRY(opened(root, request));
  // Shared by the two ways a name can be absent: a parent folder that cannot be walked to and a
  // last name that has no entry there.
  const auto nothing = [&] {
    return tool_error(fmt::format(
        "nothing named `{}` in the project; list the root (no path) to see what it has", request));
  };
  auto top = vok_files::detail::open_folder(at.root);
  if (!top) return std::unexpected(tool_error(top.error().message()));
  Lister lister;
  // The guard also protects the `size() - 1` below, which would wrap around to a huge count for an
  // empty list of names.
  if (!at.names.empty()) {
    auto parent =
        vok_files::detail::walk(*top, std::span(at.names).first(at.names.size() - 1), false);
    if (!parent) return std::unexpected(nothing());
    auto st = vok_files::detail::stat_at(*parent, at.names.back());
    if (!st) return std::unexpected(nothing());
    // A path that is not a folder answers with itself as the one entry. Its size is given for a
    // regular file and is 0 for anything else, such as a pipe.
    if (!S_ISDIR(st->st_mode)) {
      lister.entries.push_back(
          Json{{"path", at.rel},
               {"bytes", S_ISREG(st->st_mode) ? static_cast<std::uint64_t>(st->st_size) : 0}});
      return ActionOutput(Json{{"path", request}, {"entries", lister.entries}, {"more", false}});
    }
    auto dir = vok_files::detail::open_at(*parent, at.names.back(), O_RDONLY | O_DIRECTORY);
    if (dir) lister.folder(*dir, at.rel, 0);
  } else {
    lister.folder(*top, "", 0);
  }
  // With 401 entries collected, `more` is true and the list is cut to 400; with exactly 400 it
  // stays whole and `more` is false.
  const bool more = lister.entries.size() > kMaxEntries;
  if (more) lister.entries.resize(kMaxEntries);
  return ActionOutput(
      Json{{"path", request}, {"entries", std::move(lister.entries)}, {"more", more}});
}

// ---- files.read ----

std::optional<std::uint64_t> whole_number(const Json& input, std::string_view key) {
  // Accepts a JSON integer of zero or more, held signed or unsigned. A missing key, a negative
  // number, a fraction such as 2.5 or a string all give nullopt, so a bad value acts like none at
  // all.
  const auto it = input.find(key);
  if (it == input.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// Fixed to one digit after the point: 5242880 bytes, divided by 1048576 in read, shows as 5.0.
std::string one_decimal(double mib) {
  return fmt::format("{:.1f}", mib);
}

// Opens a file and renders the part the window asks for, with the version that files.edit can take
// back. Raster pictures are attached beside the text.
vok_tools::Result<ActionOutput> read(const fs::path& root, const Json& input) {
  const std::string request = detail::input_text(input, "path");
  // SVG is an image kind too but is never attached, so the attachment limit does not concern it
  // and it takes the ordinary way below.
  const bool picture = request_kind(request) == model::Kind::Image &&
                       !vok_core::text::ascii_lower(request).ends_with(".svg");
  if (picture) {
    // Measures the picture with a stat before any byte is read, so one over the limit costs no
    // memory. If any step here fails, nothing is reported: control falls through to
    // open_with_bytes, whose error then answers the request.
    if (auto at = opened(root, request); at && !at->names.empty()) {
      if (auto top = vok_files::detail::open_folder(at->root)) {
        auto parent =
            vok_files::detail::walk(*top, std::span(at->names).first(at->names.size() - 1), false);
        if (parent)
          if (auto st = vok_files::detail::stat_at(*parent, at->names.back());
              st && S_ISREG(st->st_mode) && static_cast<std::uint64_t>(st->st_size) > kPictureLimit)
            return ActionOutput(Json{
                {"path", at->rel},
                {"kind", "image"},
                {"version", ""},
                {"text",
                 fmt::format("The picture is not attached: it is {} MB and the limit is {} MB.\n",
                             one_decimal(static_cast<double>(st->st_size) / 1048576.0),
                             one_decimal(3.5))},
                {"more", false}});
      }
    }
  }
  auto [file, bytes] = VOK_TRY(lift(open_with_bytes(root, request)));
  view::Window window;
  // `from` wins by being present, even when its value is unusable; `from_line` is looked at only
  // when there is no `from`.
  if (input.contains("from"))
    window.from = whole_number(input, "from");
  else
    window.from = whole_number(input, "from_line");
  // An empty sheet or range counts as not given, so the window keeps its default for it.
  if (auto s = detail::input_text(input, "sheet"); !s.empty()) window.sheet = s;
  if (auto r = detail::input_text(input, "range"); !r.empty()) window.range = r;
  auto [text, hint] = VOK_TRY(lift(file.listing(window)));
  // Points into `file.content`, so `file` must stay unmoved until the media type has been passed
  // to with_image.
  const auto* image = std::get_if<model::Image>(&file.content);
  const bool attach = image && image->media_type != "image/svg+xml";
  if (attach) text += "The picture is attached.\n";
  // `more` carries the listing's hint on how to go on, or null when the listing gave none.
  ActionOutput out(Json{{"path", file.path},
                        {"kind", model::as_str(file.kind())},
                        {"version", file.version},
                        {"text", std::move(text)},
                        {"more", hint ? Json(*hint) : Json(nullptr)}});
  // The bytes come from the same open as the content, so the attached picture is the one that was
  // read. They are moved, and nothing uses them afterwards.
  if (attach) out = std::move(out).with_image(image->media_type, std::move(bytes));
  return out;
}

// ---- files.write and files.edit ----

model::Document default_page(std::vector<model::Block> blocks) {
  return model::Document::standard(std::move(blocks));
}

std::string write_refusal(std::string_view request) {
  return fmt::format(
      "VOK reads {} but does not write PDFs or images with files.write; a program run with "
      "code.run can make one",
      request);
}

// A sheet named `name` filled from rows as the edit {"sheet", "cell": "A1", "rows"} would. The
// sheet is added as an edit adds one, so a name a spreadsheet cannot hold, or one the workbook
// already has, is refused.
vok_tools::Result<void> add_filled(model::Workbook& wb, const std::string& name, const Json& rows) {
  // Adding the sheet must come first: the rows edit names it, and the edit has to find it in the
  // workbook.
  VOK_TRY(lift(model::apply_sheet(wb, {model::Edit{model::Edit::AddSheet{name, {}}}})));
  auto edit = model::Edit::parse(Json{{"sheet", name}, {"cell", "A1"}, {"rows", rows}});
  if (!edit) return {};  // no rows: the sheet stays empty
  VOK_TRY(lift(model::apply_sheet(wb, {*edit})));
  return {};
}

// Builds the whole new content from the input without touching the disk; write_file stores it. The
// kind follows from the requested name, and the kind decides which of `text`, `rows` and `sheets`
// is read.
vok_tools::Result<model::Content> content_from(std::string_view request, const Json& input) {
  // A `text` that is not a string is treated as absent, so it meets the same refusal as a missing
  // one.
  const auto text_it = input.find("text");
  const std::optional<std::string> text = text_it != input.end() && text_it->is_string()
                                              ? std::optional(text_it->get<std::string>())
                                              : std::nullopt;
  switch (request_kind(request)) {
    case model::Kind::Text:
    case model::Kind::Markdown:
    case model::Kind::Map:
      if (!text) return std::unexpected(tool_error("files.write needs `text` for this file"));
      return model::Content(*text);
    case model::Kind::Sheet: {
      model::Workbook wb;
      // For a spreadsheet, a `sheets` array is taken before `rows`, and `rows` before `text` read
      // as CSV. Once one is found the later ones are not looked at.
      if (const auto sheets = input.find("sheets"); sheets != input.end() && sheets->is_array()) {
        std::size_t n = 0;
        for (const auto& s : *sheets) {
          // Counts every item, named or not, so a default name follows the position: in [{name:
          // "Costs"}, {rows}] the second sheet becomes Sheet2.
          ++n;
          const std::string name = s.is_object() && s.contains("name") && s["name"].is_string()
                                       ? s["name"].get<std::string>()
                                       : fmt::format("Sheet{}", n);
          const Json rows = s.is_object() && s.contains("rows") ? s["rows"] : Json(nullptr);
          VOK_TRY(add_filled(wb, name, rows));
        }
        return model::Content(std::move(wb));
      }
      if (input.contains("rows")) {
        VOK_TRY(add_filled(wb, "Sheet1", input["rows"]));
        return model::Content(std::move(wb));
      }
      if (text) {
        wb.sheets.push_back(
            VOK_TRY(lift(format::csv::parse_upto(*text, format::csv::delimiter(*text), false))));
        return model::Content(std::move(wb));
      }
      return std::unexpected(
          tool_error("a spreadsheet takes `rows` (one sheet) or `sheets` [{name, rows}]"));
    }
    case model::Kind::Document:
      if (!text) return std::unexpected(tool_error("a document takes `text` as Markdown"));
      return model::Content(default_page(model::parse_markdown(*text)));
    default:
      return std::unexpected(tool_error(write_refusal(request)));
  }
}

// Content for files.edit on a path where nothing exists yet. Sheets and documents can be built
// from the edits alone; text kinds are turned to files.write.
vok_tools::Result<model::Content> created(std::string_view request,
                                          const std::vector<model::Edit>& edits) {
  switch (request_kind(request)) {
    case model::Kind::Text:
    case model::Kind::Markdown:
    case model::Kind::Map:
      return std::unexpected(tool_error(fmt::format(
          "there is no file {} yet; files.write creates it with its whole text", request)));
    case model::Kind::Sheet: {
      model::Workbook wb;
      const bool adds = std::any_of(edits.begin(), edits.end(), [](const auto& e) {
        return e.template is<model::Edit::AddSheet>();
      });
      const bool unnamed_cell = std::any_of(edits.begin(), edits.end(), [](const auto& e) {
        const auto* c = e.template get<model::Edit::Cell>();
        return c && !c->sheet;
      });
      // Sheet1 is supplied when the edits add no sheet, or when a cell edit names none and needs
      // one to land on. A lone {cell: "A1", value: 5} gets Sheet1; {add_sheet: "Costs"} followed
      // by a cell edit naming Costs does not.
      if (!adds || unnamed_cell) {
        wb.sheets.emplace_back();
        wb.sheets.back().name = "Sheet1";
      }
      VOK_TRY(lift(model::apply_sheet(wb, edits)));
      return model::Content(std::move(wb));
    }
    case model::Kind::Document: {
      std::string markdown;
      bool any = false;
      // Only block and after edits bring text. It is joined in the order of the list and the block
      // numbers are not used, since a new document has no blocks to number.
      for (const auto& e : edits) {
        const std::string* t = nullptr;
        if (const auto* b = e.get<model::Edit::Block>()) t = &b->text;
        if (const auto* a = e.get<model::Edit::After>()) t = &a->text;
        if (!t) continue;
        if (any) markdown += "\n";
        markdown += *t;
        any = true;
      }
      if (!any)
        return std::unexpected(tool_error(
            fmt::format("there is no file {} yet; files.write creates it from Markdown", request)));
      return model::Content(default_page(model::parse_markdown(markdown)));
    }
    default:
      return std::unexpected(tool_error(write_refusal(request)));
  }
}

std::size_t text_lines(std::string_view text) {
  // Needed before back(), which must not be called on an empty view. A last line without a line
  // break still counts: "a\nb" and "a\nb\n" both give 2.
  if (text.empty()) return 0;
  std::size_t n = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  return text.back() == '\n' ? n : n + 1;
}

std::string size_words(const model::Content& content) {
  if (const auto* t = std::get_if<std::string>(&content))
    return fmt::format("{} lines", text_lines(*t));
  if (const auto* wb = std::get_if<model::Workbook>(&content)) {
    std::string out;
    // Gives each sheet's name and used range, parted by commas. The separator depends on `out`
    // being empty, which is read before the new piece is appended.
    for (const auto& s : wb->sheets) out += (out.empty() ? "" : ", ") + s.name + " " + s.range();
    return out;
  }
  if (const auto* d = std::get_if<model::Document>(&content)) {
    std::size_t n = 0;
    for (const auto& b : d->blocks)
      n += !(b.kind.type == model::BlockKind::Type::Paragraph &&
             vok_core::text::trim_white_space(b.text).empty());
    return fmt::format("{} blocks", n);
  }
  // Reached when the content is none of the three kinds above. std::get throws if it is not an
  // Image either, so a new content kind needs a branch of its own here.
  return std::get<model::Image>(content).media_type;
}

// The formula cells an edit wrote, with what they show now.
std::optional<std::string> results(const File& file, const std::vector<model::Edit>& edits) {
  // Formulas exist only in workbooks; for other content the summary gets no "Now" part.
  const auto* wb = std::get_if<model::Workbook>(&file.content);
  if (!wb) return std::nullopt;
  std::vector<std::string> found;
  for (const auto& e : edits) {
    const model::Grid* rows = nullptr;
    std::optional<std::string> sheet_name;
    std::string anchor = "A1";
    if (const auto* c = e.get<model::Edit::Cell>()) {
      rows = &c->rows;
      sheet_name = c->sheet;
      anchor = c->cell;
    } else if (const auto* a = e.get<model::Edit::AddSheet>()) {
      rows = &a->rows;
      sheet_name = a->name;
    } else {
      continue;
    }
    // Without a sheet name the first sheet is meant. A given name is trimmed and compared without
    // regard to ASCII case, so " costs " finds Costs.
    const model::Sheet* sheet = nullptr;
    if (!sheet_name) {
      if (!wb->sheets.empty()) sheet = &wb->sheets.front();
    } else {
      const std::string_view wanted = vok_core::text::trim_white_space(*sheet_name);
      for (const auto& s : wb->sheets)
        if (s.name.size() == wanted.size() &&
            vok_core::text::equals_ignore_ascii_case(s.name, wanted))
          sheet = &s;
    }
    const auto at = model::parse_ref(anchor);
    // One edit whose sheet or anchor cannot be found ends the whole search with no results,
    // including those already collected.
    if (!sheet || !at) return std::nullopt;
    for (std::size_t i = 0; i < rows->size(); ++i)
      for (std::size_t j = 0; j < (*rows)[i].size(); ++j) {
        // The anchor is the top left corner: with anchor B2, the value in row 1, column 1 of the
        // grid (counted from 0) belongs to C3. The cell is read from the saved file, so it shows
        // the state after all the edits.
        const model::CellKey key{at->first + static_cast<std::uint32_t>(i),
                                 at->second + static_cast<std::uint32_t>(j)};
        const auto it = sheet->cells.find(key);
        if (it == sheet->cells.end() || !it->second.formula) continue;
        found.push_back(fmt::format("{}!{} = {}", sheet->name, model::cell_name(key.row, key.col),
                                    it->second.display()));
      }
  }
  if (found.empty()) return std::nullopt;
  // Keeps the summary short: the first 20 formula cells, in the order of the edits.
  if (found.size() > 20) found.resize(20);
  std::string out;
  for (const auto& f : found) out += (out.empty() ? "" : ", ") + f;
  return out;
}

// The common ending of a write and an edit. It reports the path, kind and new version, and
// attaches the bytes after the change and, where they differ, those before it.
ActionOutput saved(const Changed& change, std::string summary) {
  const File& file = change.file;
  const auto kind = artifact_kind(file.kind());
  ActionOutput out(Json{{"path", file.path},
                        {"kind", model::as_str(file.kind())},
                        {"version", file.version},
                        {"summary", std::move(summary)}});
  const auto slash = file.path.rfind('/');
  const std::string name = slash == std::string::npos ? file.path : file.path.substr(slash + 1);
  out = std::move(out)
            .with_command({"write", file.path})
            .with_artifact(
                vok_tools::ProducedArtifact::bytes(kind, name, change.after).at(file.path));
  // `before` is empty for a newly created file. When a save left the bytes as they were, the
  // earlier copy is left out as well.
  if (change.before && *change.before != change.after)
    out = std::move(out).with_artifact(
        vok_tools::ProducedArtifact::before(kind, file.path, *change.before));
  return out;
}

// Builds the content first, so input that does not suit the file's kind is refused before anything
// is written. The summary measures the content of the saved file, not the request.
vok_tools::Result<ActionOutput> write_file(const fs::path& root, const Json& input) {
  const std::string request = detail::input_text(input, "path");
  if (request.empty()) return std::unexpected(tool_error("files.write needs a path"));
  const model::Content content = VOK_TRY(content_from(request, input));
  const Changed change = VOK_TRY(lift(write_keeping(root, request, content, std::nullopt)));
  const std::string summary = fmt::format("{} {} ({})", change.before ? "replaced" : "created",
                                          change.file.path, size_words(change.file.content));
  return saved(change, summary);
}

vok_tools::Result<ActionOutput> edit_file(const fs::path& root, const Json& input) {
  const std::string request = detail::input_text(input, "path");
  const Json edits_value = input.contains("edits") ? input["edits"] : Json(nullptr);
  // The edits are parsed before the project is looked at, so a malformed list fails with nothing
  // changed.
  const std::vector<model::Edit> edits = VOK_TRY(lift(model::Edit::parse_all(edits_value)));
  const std::string version_text = detail::input_text(input, "version");
  const std::optional<std::string> version =
      version_text.empty() ? std::nullopt : std::optional(version_text);

  // Looks for the target so that a missing file can be created from the edits. A failure to
  // resolve the path, or a request for the root itself, skips this and leaves the answer to
  // edit_keeping.
  if (auto at = opened(root, request); at && !at->names.empty()) {
    bool exists = true;
    if (auto top = vok_files::detail::open_folder(at->root)) {
      auto parent =
          vok_files::detail::walk(*top, std::span(at->names).first(at->names.size() - 1), false);
      // A missing parent folder counts as a missing file. If the root cannot be opened, `exists`
      // stays true and the ordinary edit goes ahead.
      exists = parent && vok_files::detail::stat_at(*parent, at->names.back()).has_value();
    }
    if (!exists) {
      const model::Content content = VOK_TRY(created(request, edits));
      const Changed change = VOK_TRY(lift(write_keeping(root, request, content, std::nullopt)));
      return saved(change, fmt::format("created {} ({})", change.file.path,
                                       size_words(change.file.content)));
    }
  }
  const Changed change = VOK_TRY(lift(edit_keeping(root, request, edits, version)));
  std::string described;
  for (const auto& e : edits) described += (described.empty() ? "" : "; ") + e.describe();
  std::string summary = fmt::format("saved {}: {}", change.file.path, described);
  if (auto now = results(change.file, edits)) summary += ". Now " + *now;
  // Find and replace is the only kind of edit that does not bring on this warning. For any other
  // edit to a document, the numbers from an earlier read may point at other blocks.
  if (change.file.kind() == model::Kind::Document &&
      std::any_of(edits.begin(), edits.end(),
                  [](const auto& e) { return !e.template is<model::Edit::Find>(); }))
    summary += ". Block numbers moved: read again before editing by number";
  return saved(change, summary);
}

}  // namespace

// Entry point that picks the action by its full name. The names must match those declared in
// schemas.cpp; one that is not listed here ends as UnknownAction. Only the search is handed the
// cancel token.
vok_tools::Result<ActionOutput> Files::run(std::string_view action, vok_tools::Value input,
                                           const vok_tools::RunCtx& ctx,
                                           const vok_os::sync::CancelToken& cancel) {
  // Comes before the choice of action, since all of them resolve their paths against this folder.
  if (!ctx.workspace) return std::unexpected(tool_error("this project has no folder"));
  // Input that is not an object, null for instance, becomes an empty one, so the actions can look
  // up keys and treat them as missing. files.list then shows the root.
  if (!input.is_object()) input = Json::object();
  const fs::path& root = *ctx.workspace;
  if (action == "files.list") return list(root, input);
  if (action == "files.read") return read(root, input);
  if (action == "files.search") return detail::search(root, input, cancel);
  if (action == "files.write") return write_file(root, input);
  if (action == "files.edit") return edit_file(root, input);
  return std::unexpected(AdapterError(AdapterError::UnknownAction{std::string(action)}));
}

}  // namespace vok_files::tool
