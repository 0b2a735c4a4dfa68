// The format interface and the fixed, ordered format table. Every file type the files tool
// understands is one stateless Format; file access picks one by the path's extension and
// hands it the file's bytes: `read` gives the document model, `edit` applies edits (all or
// none: on an error no bytes come back) and `create` makes the bytes of a new file. No
// operation touches the file system. The table's order reaches the model and the user
// interface (the lists of extensions, the sentence of readable kinds), so it is fixed:
//
//   xlsx (xlsx, xlsm, sheet), csv (csv, tsv, sheet), docx (docx, document),
//   markdown (md, markdown), pdf (pdf), image (png, jpg, jpeg, gif, webp, svg),
//   geojson (geojson, map)
//
// Beside it stands the table of model files (ifc, glb, stl) that are shown, never read into
// the model or changed. Plain text (`text::Text`, text.hpp) is not in the table: file access
// falls back to it for every path no entry claims.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vok_files/error.hpp"
#include "vok_files/model/content.hpp"
#include "vok_files/model/edit.hpp"
#include "vok_files/model/kind.hpp"

namespace vok_files {

class Format {
 public:
  virtual ~Format() = default;
  // The format's lower-case name: "xlsx", "csv", "markdown" ...
  virtual std::string_view name() const = 0;
  // The extensions it claims, lower case, without the dot.
  virtual std::span<const std::string_view> extensions() const = 0;
  virtual model::Kind kind() const = 0;
  virtual Result<model::Content> read(std::string_view bytes) const = 0;
  virtual Result<std::string> edit(std::string_view bytes,
                                   const std::vector<model::Edit>& edits) const = 0;
  virtual Result<std::string> create(const model::Content& content) const = 0;
};

// The format table, in order.
std::span<const Format* const> format_table();
// The table entry named `name`, or null.
const Format* format_named(std::string_view name);

// A model file: shown in the viewer, never read into the model or changed.
struct ViewOnly {
  std::string_view extension;
  std::string_view media_type;
  model::Kind kind = model::Kind::Model;

  // Checks the first bytes of the file and its total size before it is shown: Error::Format
  // "This {EXT} file has an invalid header" when they are not those of this kind of file.
  Status preflight(std::string_view head, std::uint64_t total) const;
};

// ifc "application/x-step", glb "model/gltf-binary", stl "model/stl".
std::span<const ViewOnly> view_only_table();

}  // namespace vok_files
