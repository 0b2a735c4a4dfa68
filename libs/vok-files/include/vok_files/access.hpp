// File access: the one road between project files on disk and the document model.
//
// A caller names a file by the project folder and a path text the model or the person typed.
// `inside` resolves the text to a path in the canonical project folder and refuses anything
// that leaves it (a root, "..", a link that points outside; containment is judged by path
// components, never by a text prefix). Every read and write then reaches the file from the
// canonical folder one component at a time through directory descriptors with O_NOFOLLOW, so
// a link swapped in after the check fails the call instead of leading outside.
//
// Files are read whole, at most 25 MiB (26,214,400 bytes); a file's version is the first 16
// hex characters of the BLAKE3 hash of its bytes. Files are changed only by writing a whole
// new byte image: a hidden sibling ".{name}.{16 random hex}.vok-saving", a name of that save
// alone, is created exclusively in the folder's descriptor (never through a link), written,
// synced, given the mode of the file it replaces, and renamed over it, so readers see the old
// file or the new one. The writes and edits of one file in this process take turns, each from
// its read of the current bytes to its rename: two edits at once both land, the later on what
// the earlier saved. An edit checks the version again after computing the new bytes (another
// program's change is read again, or refused against an expected version, never overwritten);
// a write or an edit saves only bytes that read back as their format, and never writes more
// than 25 MiB. Nothing is cached between calls; the operations block and may run on any
// thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vok_core/artifact.hpp"
#include "vok_files/error.hpp"
#include "vok_files/format/format.hpp"
#include "vok_files/model/content.hpp"
#include "vok_files/model/edit.hpp"
#include "vok_files/model/kind.hpp"

namespace vok_files {

inline constexpr std::uint64_t kReadLimit = 26214400;
inline constexpr std::uint64_t kSourceLimit = 2097152;

namespace view {
struct Window;
}  // namespace view

// An opened file; a value not tied to the file on disk (its version is the only link).
struct File {
  model::Content content;
  std::string path;     // relative to the project folder, "/"-separated
  std::string version;  // 16 lower-case hex characters
  std::string format;   // the format's name, or "text"
  std::uint64_t size = 0;

  // The format's kind, else the kind of the content.
  model::Kind kind() const;
  // The viewer's page (view/page.cpp).
  nlohmann::ordered_json page() const;
  // The model's listing and its continuation hint (view/listing.cpp).
  Result<std::pair<std::string, std::optional<std::string>>> listing(
      const view::Window& window) const;
};

// The table entry claiming the path's extension (ASCII case folded), or null.
const Format* format_for(std::string_view path);
// The model-file entry (ifc, glb, stl) of the path, or null.
const ViewOnly* view_only(std::string_view path);
// The model-file kind, else the format's kind, else text.
model::Kind kind_of(std::string_view path);
// Every format's extensions in table order with its kind, then ifc, glb, stl (model).
std::vector<std::pair<std::string_view, model::Kind>> extensions();
// "Markdown documents (md, markdown), spreadsheets (xlsx, xlsm, csv, tsv), ... other text files".
std::string shown();

// The absolute path of the file inside the canonical project folder (it need not exist).
Result<std::filesystem::path> inside(const std::filesystem::path& root, std::string_view path);
// The path below the canonical root, "/"-separated ("" for the root itself).
std::string relative(const std::filesystem::path& root, const std::filesystem::path& absolute);
// The bytes of the file at `absolute` (from `inside`), read through descriptors from the
// canonical root; messages quote `path_text`.
Result<std::string> read_bytes(const std::filesystem::path& root,
                               const std::filesystem::path& absolute, std::string_view path_text);
std::string version_of(std::string_view bytes);
Result<std::string> version(const std::filesystem::path& root, std::string_view path);
// The format's name and the content the bytes read as.
Result<std::pair<std::string, model::Content>> decode(std::string_view path,
                                                      std::string_view bytes);
Result<std::pair<File, std::string>> open_with_bytes(const std::filesystem::path& root,
                                                     std::string_view path);
Result<File> open(const std::filesystem::path& root, std::string_view path);
Result<File> edit(const std::filesystem::path& root, std::string_view path,
                  const std::vector<model::Edit>& edits,
                  const std::optional<std::string>& expected_version);
Result<File> write(const std::filesystem::path& root, std::string_view path,
                   const model::Content& content,
                   const std::optional<std::string>& expected_version);

// What a change replaced and wrote: the file as written, the bytes it had before (none for a
// new file) and the bytes now. The files tool keeps the old bytes as the pre-change copy.
struct Changed {
  File file;
  std::optional<std::string> before;
  std::string after;
};
Result<Changed> edit_keeping(const std::filesystem::path& root, std::string_view path,
                             const std::vector<model::Edit>& edits,
                             const std::optional<std::string>& expected_version);
Result<Changed> write_keeping(const std::filesystem::path& root, std::string_view path,
                              const model::Content& content,
                              const std::optional<std::string>& expected_version);

// The bytes of a PDF or image file as the viewer receives them.
struct Media {
  std::string bytes;
  std::string media_type;
  std::string version;
};
Result<Media> media(const std::filesystem::path& root, std::string_view path);
// The text source of a text-like file (or of an IFC model, at most 2 MiB).
Result<File> source(const std::filesystem::path& root, std::string_view path);

// The kind sniffer the agent runtime registers with its engine: by the name's extension
// alone, text, image, or a kind named "markdown", "sheet", "document", "pdf", "map", "model".
class Kinds final : public vok_core::artifact::Sniffer {
 public:
  std::optional<vok_core::artifact::ArtifactKind> sniff(std::string_view name,
                                                        std::string_view bytes) const override;
};

// The artifact kind of files of a kind (text, image, or one named by the kind).
vok_core::artifact::ArtifactKind artifact_kind(model::Kind kind);

}  // namespace vok_files
