// The docx format: Word documents read into a document of blocks (headings, paragraphs,
// bullet and numbered items, tables, other elements) written as inline Markdown, with page
// margins and paragraph spacing (docx/doc.hpp). An edit goes back into the file's own
// package: every body element whose block did not change is copied byte for byte, the text
// between elements stays, and only changed or new blocks are rendered anew, keeping the
// paragraph and run properties they had where they kept their kind. A new document is made
// from Markdown or from a document model.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vok_files/format/docx/doc.hpp"
#include "vok_files/format/format.hpp"

namespace vok_files::format::docx {

class Docx final : public Format {
 public:
  std::string_view name() const override { return "docx"; }
  std::span<const std::string_view> extensions() const override;
  model::Kind kind() const override { return model::Kind::Document; }
  Result<model::Content> read(std::string_view bytes) const override;
  Result<std::string> edit(std::string_view bytes,
                           const std::vector<model::Edit>& edits) const override;
  Result<std::string> create(const model::Content& content) const override;
};

}  // namespace vok_files::format::docx
