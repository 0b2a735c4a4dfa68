/*
 * Turns a design into the files of an HTML export and can pack them as a ZIP held in memory or
 * hand them on as the plan of a PNG render. Screens become pages first, and while they are built
 * the asset ids and drawn characters gather in shared sets; the assets are then read, checked
 * against their records and against those characters, and listed in the manifest, which is written
 * last. One running total bounds the size through all of these steps. Failures come back as error
 * results, and nothing partial is returned. FreeType answers the questions about project fonts,
 * and libarchive writes the ZIP.
 */
#include "vok_design_export/bundle/bundle.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MULTIPLE_MASTERS_H
#include FT_TRUETYPE_TABLES_H

#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "fonts/font_file.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/json/record.hpp"
#include "vok_design/components/resolve.hpp"
#include "vok_design/history/journal.hpp"
#include "vok_design_export/fonts/font_catalog.hpp"
#include "vok_design_export/page/page.hpp"
#include "vok_design_images/admission.hpp"
#include "vok_design_images/image_inspector.hpp"
#include "vok_os/archive_library.hpp"

namespace vok_design_export {

namespace model = vok_design::model;
namespace components = vok_design::components;
using vok_design::Error;
using vok_design::fail;

namespace {

// The cast matters: `std::tolower` is undefined for a negative `char`, which a non-ASCII byte can
// be.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// --- fonts ---------------------------------------------------------------------------------

const char* freetype_error_name(FT_Error e) {
#undef FTERRORS_H_
// FreeType's error header is a list of macro calls. Undefining its guard and defining these three
// macros before including it again makes it expand into the rows of the table below. Each row
// keeps the descriptive text and not the identifier, so a message reads "Invalid font: unknown
// file format".
#define FT_ERRORDEF(name, value, text) {value, text},
#define FT_ERROR_START_LIST {
#define FT_ERROR_END_LIST \
  { 0, nullptr }          \
  }                       \
  ;
  static const struct {
    int code;
    const char* name;
  } names[] =
#include FT_ERRORS_H
      for (const auto& n : names) {
    // The null test skips the closing row, whose code 0 would otherwise match as a success without
    // a name.
    if (n.name != nullptr && n.code == e) return n.name;
  }
  return "FT_Err_Unknown";
}

// Owns the library and one face. The face must go first, because closing the library also destroys
// its faces. Either handle may be null, so a half-finished `open_font` is cleaned up too. Pass it
// by reference: a copy would release the same handles twice.
struct FreeType {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  ~FreeType() {
    if (face) FT_Done_Face(face);
    if (library) FT_Done_FreeType(library);
  }
};

// Opens face 0 from memory. FreeType keeps pointing into `bytes` without copying them, so they
// must outlive `ft`.
Status open_font(FreeType& ft, std::string_view bytes) {
  FT_Error e = FT_Init_FreeType(&ft.library);
  if (e == 0) {
    e = FT_New_Memory_Face(ft.library, reinterpret_cast<const FT_Byte*>(bytes.data()),
                           static_cast<FT_Long>(bytes.size()), 0, &ft.face);
  }
  if (e != 0)
    return std::unexpected(Error(fmt::format("Invalid font: {}", freetype_error_name(e))));
  return {};
}

// Tries each Unicode character map in turn, since a character may be missing from one and present
// in another. Leaves the face with whichever map was selected last.
bool maps_glyph(FT_Face face, char32_t c) {
  for (int i = 0; i < face->num_charmaps; ++i) {
    FT_CharMap map = face->charmaps[i];
    // Platform 0 is Unicode, 3/1 is Windows Unicode for the Basic Multilingual Plane, and 3/10 is
    // Windows full Unicode, accepted here in table formats 12 and 13.
    const bool unicode = map->platform_id == 0 ||
                         (map->platform_id == 3 && map->encoding_id == 1) ||
                         (map->platform_id == 3 && map->encoding_id == 10 &&
                          (FT_Get_CMap_Format(map) == 12 || FT_Get_CMap_Format(map) == 13));
    // Selecting a map can fail, as it does for a format 14 map, which holds variation sequences
    // and no plain characters; such a map is passed over.
    if (!unicode || FT_Set_Charmap(face, map) != 0) continue;
    // Glyph 0 is the font's "missing" glyph, so it does not count as coverage.
    if (FT_Get_Char_Index(face, c) != 0) return true;
  }
  return false;
}

// --- ZIP through libarchive, opened on first use --------------------------------------------

la_ssize_t append_bytes(struct archive*, void* out, const void* data, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), n);
  // Returning the full count tells libarchive that the whole block was taken; a smaller number
  // would make it offer the rest again.
  return static_cast<la_ssize_t>(n);
}

// Accepts a relative path of at most 512 bytes with "/" between its parts, such as
// "assets/inter.woff2". Backslashes and control characters are refused.
bool valid_export_path(std::string_view p) {
  if (p.empty() || p.size() > 512 || p.find('\\') != std::string_view::npos) return false;
  for (unsigned char c : p) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  // U+0080 to U+009F in UTF-8: C2 80 to C2 9F.
  for (std::size_t i = 0; i + 1 < p.size(); ++i) {
    // These two-byte sequences are the C1 control characters. The byte test above lets them
    // through, because both of their bytes are above 0x7F.
    if (static_cast<unsigned char>(p[i]) == 0xC2 && static_cast<unsigned char>(p[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(p[i + 1]) <= 0x9F) {
      return false;
    }
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = p.find('/', start);
    const std::string_view part =
        p.substr(start, slash == std::string_view::npos ? p.npos : slash - start);
    // An empty part covers a leading, doubled or trailing slash: "a/" splits into "a" and "".
    // Refusing a leading dot rules out "." and ".." as well as hidden names.
    if (part.empty() || part[0] == '.') return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// An absent value becomes JSON null, so the manifest entry keeps the same keys for each asset.
nlohmann::ordered_json optional_text(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// The overflow test comes before the addition, since an unsigned sum would wrap to a small number
// and pass the limit. On the second failure `total` has already grown, so callers must give up and
// not go on counting.
Status add_to_total(std::uint64_t& total, std::uint64_t n) {
  if (total > UINT64_MAX - n) return fail("Export size overflow");
  total += n;
  if (total > kMostExportBytes) return fail("Export exceeds its size limit");
  return {};
}

}  // namespace

namespace detail {

// Gives the natural line height as a multiple of the font size, at the given weight. With 1000
// units per em, ascender 950, descender -250 and gap 0 it is 1.2; the descender is negative, so
// subtracting it adds. A font without variation axes skips the axis block, and `weight` then has
// no effect.
vok_design::Result<double> parsed_line_ratio(std::string_view bytes, std::uint16_t weight) {
  FreeType ft;
  VOK_TRY(open_font(ft, bytes));
  // The face's line metrics at the default instance. Setting the weight makes FreeType add the
  // metric variations (MVAR's hasc, hdsc and hlgp) to the OS/2 typographic values and to these,
  // but not to the horizontal header as read, which takes their difference below.
  const int default_ascender = ft.face->ascender, default_descender = ft.face->descender;
  // FreeType's height already includes the gap, so the gap is recovered from it: 1300 - 950 +
  // (-250) = 100.
  const int default_gap = ft.face->height - ft.face->ascender + ft.face->descender;
  FT_MM_Var* mm = nullptr;
  if (FT_HAS_MULTIPLE_MASTERS(ft.face) && FT_Get_MM_Var(ft.face, &mm) == 0) {
    std::vector<FT_Fixed> coords(mm->num_axis);
    // Both findings are only noted inside the loop, so that `mm` is freed in one place before
    // either failure is returned.
    bool opsz = false, refused = false;
    for (FT_UInt i = 0; i < mm->num_axis; ++i) {
      // Axes other than weight stay at their defaults.
      coords[i] = mm->axis[i].def;
      if (mm->axis[i].tag == FT_MAKE_TAG('o', 'p', 's', 'z')) opsz = true;
      if (mm->axis[i].tag == FT_MAKE_TAG('w', 'g', 'h', 't')) {
        // Axis values are 16.16 fixed point: weight 700 becomes 700 * 65536 = 45875200.
        const FT_Fixed w = static_cast<FT_Fixed>(weight) << 16;
        if (w < mm->axis[i].minimum || w > mm->axis[i].maximum) refused = true;
        coords[i] = w;
      }
    }
    // Copied because `mm` is freed on the next line, while the count is still needed to set the
    // coordinates.
    const FT_UInt axes = mm->num_axis;
    FT_Done_MM_Var(ft.library, mm);
    if (opsz) {
      return fail("SVG cannot preserve automatic optical sizing for this font; use PNG or HTML");
    }
    if (refused || FT_Set_Var_Design_Coordinates(ft.face, axes, coords.data()) != 0) {
      return fail("Font weight variation is unavailable");
    }
  }
  const auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(ft.face, FT_SFNT_OS2));
  const auto* hhea = static_cast<TT_HoriHeader*>(FT_Get_Sfnt_Table(ft.face, FT_SFNT_HHEA));
  const double em = ft.face->units_per_EM;
  // Guards the divisions below; a face that is not scalable has no units per em.
  if (em <= 0) return fail("Invalid font: FT_Err_Invalid_Table");
  // Bit 7 of fsSelection is the font's request to use its typographic metrics. FreeType marks an
  // absent OS/2 table with version 0xFFFF.
  if (os2 != nullptr && os2->version != 0xFFFF && (os2->fsSelection & (1 << 7)) != 0) {
    return (os2->sTypoAscender - os2->sTypoDescender + os2->sTypoLineGap) / em;
  }
  if (hhea != nullptr) {
    // If the face's ascender moved from 950 to 960 when the weight was set, the header's own
    // ascender is raised by the same 10.
    const int ascender = hhea->Ascender + (ft.face->ascender - default_ascender);
    const int descender = hhea->Descender + (ft.face->descender - default_descender);
    const int gap =
        hhea->Line_Gap + (ft.face->height - ft.face->ascender + ft.face->descender - default_gap);
    return (ascender - descender + gap) / em;
  }
  return (ft.face->ascender - ft.face->descender) / em;
}

}  // namespace detail

// Proves that the bytes are the recorded ones and that their content fits the recorded media type.
// The length is compared first, which spares hashing bytes of the wrong size, and the digest's
// letter case does not matter.
Status verify_asset(const model::Asset& asset, std::string_view bytes) {
  if (bytes.size() != asset.byte_count ||
      vok_core::hash::sha256_hex(bytes) != lower(asset.digest)) {
    return fail("Asset bytes do not match their recorded digest");
  }
  const std::string& type = asset.media_type;
  if (type.size() >= 6 && type.rfind("image/", 0) == 0) {
    // The whole image is walked and decoded under an inspection's admission, given back as
    // soon as the inspection ends: a header alone does not prove that the pixels follow.
    vok_design_images::ImageInspection info;
    {
      // The permit is not read again; it counts by staying alive until the block closes.
      const vok_design_images::InspectionPermit permit =
          VOK_TRY(vok_design_images::acquire_image_inspection());
      info = VOK_TRY(vok_design_images::inspect_image_with_limit(bytes));
    }
    // An image recorded without a width or height fails here as well.
    if (info.media_type != type || !asset.width || !asset.height || *asset.width != info.width ||
        *asset.height != info.height) {
      return fail("Image type or dimensions do not match their metadata");
    }
    return {};
  }
  auto starts = [&](std::string_view magic) { return bytes.substr(0, magic.size()) == magic; };
  if (type == "font/otf" || type == "font/ttf" || type == "font/woff2") {
    // The TrueType signature begins with a zero byte, so its length is given explicitly. Built
    // from the bare literal, the view would be empty and match any file.
    const bool ok = type == "font/otf"   ? starts("OTTO")
                    : type == "font/ttf" ? starts(std::string_view("\0\1\0\0", 4))
                                         : starts("wOF2");
    if (!ok) return fail("Font type does not match its metadata");
    if (type == "font/woff2") {
      // A WOFF2 file passes only when it is byte for byte a catalog font; it is not opened with
      // FreeType.
      if (identify(bytes) == nullptr) {
        return fail("Project WOFF2 font needs validated conversion before export");
      }
      return {};
    }
    // Opening is the whole check here: a signature alone does not show that FreeType can parse the
    // font.
    FreeType ft;
    VOK_TRY(open_font(ft, bytes));
    return {};
  }
  return fail("Unsupported font");
}

// Checks that one font provides each used weight and a glyph for each character drawn. No `font`
// means the default face. Catalog fonts are answered from their table, others by opening the file.
Status verify_glyphs(const std::optional<std::string_view>& font,
                     const std::map<std::uint16_t, std::set<char32_t>>& usage) {
  const CatalogFont* catalog = font ? identify(*font) : &default_font();
  FreeType ft;
  std::optional<std::pair<FT_Long, FT_Long>> axis;
  std::uint16_t weight_class = 400;
  if (catalog == nullptr) {
    // `font` has a value here, because without one `catalog` points to the default face.
    VOK_TRY(open_font(ft, *font));
    FT_MM_Var* mm = nullptr;
    if (FT_HAS_MULTIPLE_MASTERS(ft.face) && FT_Get_MM_Var(ft.face, &mm) == 0) {
      for (FT_UInt i = 0; i < mm->num_axis; ++i) {
        if (mm->axis[i].tag == FT_MAKE_TAG('w', 'g', 'h', 't')) {
          // The range is cut to whole weights, dropping the 16 fraction bits.
          axis = std::pair{mm->axis[i].minimum >> 16, mm->axis[i].maximum >> 16};
        }
      }
      FT_Done_MM_Var(ft.library, mm);
    }
    if (auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(ft.face, FT_SFNT_OS2));
        os2 != nullptr && os2->version != 0xFFFF) {
      weight_class = os2->usWeightClass;
    }
  }
  for (const auto& [weight, characters] : usage) {
    if (catalog != nullptr) {
      if (weight < catalog->min_weight || weight > catalog->max_weight) {
        return std::unexpected(
            Error(fmt::format("{} does not provide weight {}", catalog->family, weight)));
      }
    } else if (axis ? (weight < axis->first || weight > axis->second) : weight != weight_class) {
      return std::unexpected(Error(fmt::format("Font does not provide weight {}", weight)));
    }
    for (char32_t c : characters) {
      const bool covered = catalog != nullptr ? catalog->covers(c) : maps_glyph(ft.face, c);
      if (!covered) {
        return std::unexpected(
            Error(fmt::format("Portable font is missing U+{:04X}", static_cast<std::uint32_t>(c))));
      }
    }
  }
  return {};
}

// Builds the bundle of one screen, or of all screens when `screen_id` is empty. Both the full HTML
// export and the PNG plan come through here, so they share the same checks.
Result<HtmlBundle> html_bundle_selected(const model::Document& d, ExportTheme theme,
                                        const std::optional<std::string>& screen_id,
                                        const AssetReader& read) {
  VOK_TRY(d.validate());
  const CatalogFont& inter = default_font();
  // Coverage of the default face is read from a fixed table, which holds only for the exact file
  // it was measured on.
  if (vok_core::hash::sha256_hex(inter.woff2) != inter.sha256) {
    return fail("Bundled font coverage needs revalidation");
  }
  std::vector<components::Resolution> resolutions;
  if (screen_id) {
    std::uint64_t bytes = components::kResolveBytes, paths = components::kResolvePathBytes;
    resolutions.push_back(
        VOK_TRY(components::resolve_screen_with_budget(d, *screen_id, bytes, paths)));
  } else {
    resolutions = VOK_TRY(components::resolve_all_screens(d));
  }
  if (resolutions.empty()) return fail("Create a screen before export");

  HtmlBundle bundle;
  bundle.document_id = d.document_id;
  bundle.revision = d.revision;
  bundle.files["assets/inter.woff2"] = std::string(inter.woff2);
  bundle.files["assets/OFL-inter.txt"] = std::string(inter.license);
  // The two files just added bypass `add_to_total`, so the total starts with their sizes.
  std::uint64_t total = inter.woff2.size() + inter.license.size();
  std::set<std::string> referenced;
  // Collected over all pages, so that each font is checked once against everything drawn with it.
  FontUsage usage;
  // Without a chosen screen there is nothing to look for, so the test after the loop passes.
  bool found = !screen_id;
  const bool dark = theme == ExportTheme::dark;
  for (const components::Resolution& r : resolutions) {
    const std::string& id = r.root.address.definition_node_id;
    if (screen_id && id != *screen_id) continue;
    found = true;
    if (!r.orphans.empty() || !r.orphaned_detachments.empty()) {
      return fail("Resolve orphaned component changes before export");
    }
    HtmlBuilder builder(d, dark);
    std::string page = VOK_TRY(build_page(d, r.root, dark, builder));
    if (page.size() > kMostPageBytes) return fail("HTML export exceeds limits");
    VOK_TRY(add_to_total(total, page.size()));
    bundle.files[fmt::format("screen-{}.html", id)] = std::move(page);
    referenced.insert(builder.assets().begin(), builder.assets().end());
    for (const auto& [font, weights] : builder.font_usage()) {
      for (const auto& [weight, chars] : weights)
        usage[font][weight].insert(chars.begin(), chars.end());
    }
  }
  if (!found) return fail("Screen is missing");
  // The default face has no asset id, so the asset loop below would not reach it.
  if (auto it = usage.find(std::nullopt); it != usage.end()) {
    VOK_TRY(verify_glyphs(std::nullopt, it->second));
  }
  for (const auto& [font, weights] : usage) {
    for (const auto& [weight, chars] : weights) {
      // One entry for each weight: a project font drawn at 400 and 700 gives two. The default face
      // sorts first.
      bundle.required_fonts.push_back({font ? "font-" + *font : std::string("Inter"), weight});
    }
  }
  nlohmann::ordered_json manifest_assets = nlohmann::ordered_json::object();
  // The set yields ids in ascending order and the ordered JSON keeps it, so the manifest's order
  // does not depend on the order of use.
  for (const std::string& id : referenced) {
    auto it = d.assets.find(id);
    if (it == d.assets.end()) return fail("Missing asset");
    const model::Asset& asset = it->second;
    std::string bytes = VOK_TRY(read(asset));
    VOK_TRY(verify_asset(asset, bytes));
    if (auto used = usage.find(id); used != usage.end()) {
      // Must run before `bytes` is moved into the bundle, as the check reads them through a view.
      VOK_TRY(verify_glyphs(std::string_view(bytes), used->second));
    }
    const auto extension = extension_for(asset.media_type);
    if (!extension) return fail("Unsupported asset");
    // Files are named by content. Two assets with the same digest and type share one file, counted
    // once in the total, while each keeps its own manifest entry.
    const std::string path = fmt::format("assets/{}.{}", lower(asset.digest), *extension);
    if (!bundle.files.count(path)) {
      VOK_TRY(add_to_total(total, bytes.size()));
      bundle.files[path] = std::move(bytes);
    }
    nlohmann::ordered_json entry;
    entry["path"] = path;
    entry["digest"] = asset.digest;
    entry["media_type"] = asset.media_type;
    entry["byte_count"] = asset.byte_count;
    entry["width"] =
        asset.width ? nlohmann::ordered_json(*asset.width) : nlohmann::ordered_json(nullptr);
    entry["height"] =
        asset.height ? nlohmann::ordered_json(*asset.height) : nlohmann::ordered_json(nullptr);
    entry["source"] = optional_text(asset.source);
    entry["attribution"] = optional_text(asset.attribution);
    entry["license"] = optional_text(asset.license);
    // Null means that nothing was recorded, which stays distinct from an explicit false.
    entry["embedding_allowed"] = asset.embedding_allowed
                                     ? nlohmann::ordered_json(*asset.embedding_allowed)
                                     : nlohmann::ordered_json(nullptr);
    manifest_assets[id] = std::move(entry);
  }
  if (!d.interaction_links.empty()) bundle.warnings.emplace_back(kInteractionWarning);
  nlohmann::ordered_json manifest;
  manifest["document_id"] = d.document_id;
  manifest["revision"] = d.revision;
  manifest["assets"] = std::move(manifest_assets);
  manifest["warnings"] = bundle.warnings;
  // Compact output. Invalid UTF-8 is replaced, where the library's default handling would throw.
  std::string text =
      manifest.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  VOK_TRY(add_to_total(total, text.size()));
  bundle.files["manifest.json"] = std::move(text);
  return bundle;
}

// Exports only what was reviewed: the design is inspected again under the same theme and must
// agree in every field. The bundle makes its own warning list, so that is compared separately,
// order included.
Result<HtmlBundle> html_bundle_matching_inspection(const model::Document& d,
                                                   const HtmlExportInspection& reviewed,
                                                   const AssetReader& read) {
  const HtmlExportInspection fresh = VOK_TRY(inspect_html_export(d, reviewed.theme));
  if (fresh != reviewed) return fail("Design changed after export review");
  HtmlBundle bundle = VOK_TRY(html_bundle_selected(d, reviewed.theme, std::nullopt, read));
  if (bundle.warnings != reviewed.warnings) return fail("Export warnings changed; review again");
  return bundle;
}

// Packs the files in path order, without compression. All limits and paths are checked before
// libarchive is touched.
Result<std::string> archive(const HtmlBundle& bundle) {
  std::uint64_t estimate = 0;
  for (const auto& [path, data] : bundle.files) {
    // An upper allowance for each file: ZIP stores the path twice, in the local header and the
    // central directory, and 512 bytes cover the records around it. A 1000-byte file with a
    // 20-byte path counts 1000 + 40 + 512 = 1552.
    const std::uint64_t add = data.size() + 2 * static_cast<std::uint64_t>(path.size()) + 512;
    if (estimate > UINT64_MAX - add) return fail("Export size overflow");
    estimate += add;
  }
  if (estimate > kMostExportBytes || bundle.files.size() > kMostExportFiles) {
    return fail("Export exceeds its size limit");
  }
  for (const auto& [path, data] : bundle.files) {
    if (!valid_export_path(path)) return fail("Invalid export path");
  }
  const vok_os::archive_library::Calls* z = vok_os::archive_library::calls();
  if (z == nullptr) return fail("Cannot create export: libarchive.so.13 could not be loaded");
  // Declared before the archive handle so that it is destroyed after it: freeing an unfinished
  // archive may still call `append_bytes`.
  std::string out;
  out.reserve(estimate);
  // `struct` is needed because this function's own name hides libarchive's type.
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(z->write_new(), z->write_free);
  auto reason = [&] {
    const char* text = z->error_string(a.get());
    return std::string(text ? text : "unknown error");
  };
  // A block size of 0 turns off blocking, so the output is not padded to a block boundary.
  if (z->write_set_format_zip(a.get()) != ARCHIVE_OK ||
      z->write_set_options(a.get(), "zip:compression=store") != ARCHIVE_OK ||
      z->write_set_bytes_per_block(a.get(), 0) != ARCHIVE_OK ||
      z->write_open2(a.get(), &out, nullptr, append_bytes, nullptr, nullptr) != ARCHIVE_OK) {
    return std::unexpected(Error(fmt::format("Cannot create export: {}", reason())));
  }
  for (const auto& [path, data] : bundle.files) {
    std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)> e(z->entry_new(),
                                                                             z->entry_free);
    z->entry_set_pathname_utf8(e.get(), path.c_str());
    z->entry_set_filetype(e.get(), AE_IFREG);
    z->entry_set_perm(e.get(), 0644);
    // The size has to be set before the header is written, and the data must then match it.
    z->entry_set_size(e.get(), static_cast<la_int64_t>(data.size()));
    // No modification time: the ZIP writer dates the entry 1980-01-01 00:00:00.
    if (z->write_header(a.get(), e.get()) != ARCHIVE_OK) {
      return std::unexpected(Error(fmt::format("Cannot create export: {}", reason())));
    }
    // An empty file needs no data call; a short write counts as a failure.
    if (!data.empty() &&
        z->write_data(a.get(), data.data(), data.size()) != static_cast<la_ssize_t>(data.size())) {
      return std::unexpected(Error(fmt::format("Cannot write export: {}", reason())));
    }
    if (z->write_finish_entry(a.get()) != ARCHIVE_OK) {
      return std::unexpected(Error(fmt::format("Cannot write export: {}", reason())));
    }
  }
  // Closing writes the central directory, without which the ZIP is incomplete. It is called
  // explicitly because an error during the handle's release would go unnoticed.
  if (z->write_close(a.get()) != ARCHIVE_OK) {
    return std::unexpected(Error(fmt::format("Cannot finish export: {}", reason())));
  }
  return out;
}

// Checks the pixel size before the costly bundle is built, then moves the one-screen bundle into
// the plan.
Result<PngRenderPlan> png_render_plan(const model::Document& d, std::string_view screen_id,
                                      std::uint32_t width, std::uint32_t height,
                                      std::uint32_t scale, ExportTheme theme,
                                      const AssetReader& read) {
  // Widened before multiplying, so that a large width cannot wrap in 32 bits and slip under the
  // limit. A width of 1366 at scale 3 gives 4098 and is refused.
  const std::uint64_t pw = static_cast<std::uint64_t>(width) * scale;
  const std::uint64_t ph = static_cast<std::uint64_t>(height) * scale;
  if (width == 0 || height == 0 || scale < 1 || scale > 3 || pw > 4096 || ph > 4096) {
    return fail("PNG dimensions exceed limits");
  }
  // Odd sizes have a tighter bound: 683 at scale 3 is 2049, odd and above 2048, so it is refused,
  // while 684 gives 2052, which passes if the height is even too.
  if ((pw % 2 == 1 || ph % 2 == 1) && (pw > 2048 || ph > 2048 || pw * ph > 4194304)) {
    return fail("Odd-sized PNG exceeds the portable render limit");
  }
  HtmlBundle bundle = VOK_TRY(html_bundle_selected(d, theme, std::string(screen_id), read));
  PngRenderPlan plan;
  plan.document_digest = VOK_TRY(vok_design::history::document_digest(d, 16777216));
  plan.document_id = std::move(bundle.document_id);
  plan.required_fonts = std::move(bundle.required_fonts);
  plan.revision = bundle.revision;
  plan.files = std::move(bundle.files);
  plan.screen_id = std::string(screen_id);
  plan.width = width;
  plan.height = height;
  plan.scale = scale;
  return plan;
}

}  // namespace vok_design_export
