// The PDF format: read only, as a document of page headings ("Page {n}", level 6) and the
// paragraphs of each page's text (split at blank lines); a PDF without any text gets the
// note "this PDF has no text layer (a scan or images only)". PDFs are never changed.
//
// The text is extracted in a child process, never in this one: the helper program
// vok-pdf-text (beside the running program, or where `use_helper` says) runs in the sandbox
// of code runs where this computer has one (no network, nothing of the computer but the
// system's read-only folders), limits its own memory, processor time and open files before
// it reads a byte, reads at most 2,000 pages, and is killed after 20 seconds. A PDF that
// hangs, exhausts its limits or crashes the reader therefore costs a clear error and never
// the program.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vok_files/format/format.hpp"

namespace vok_files::format::pdf {

inline constexpr std::uint32_t kMostPages = 2000;
inline constexpr std::chrono::seconds kReadTime{20};
inline constexpr std::uint64_t kMostText = 64ull << 20;  // bytes of text the helper may send
inline constexpr std::string_view kHelper = "vok-pdf-text";

// Where the helper program is; set once at start, before any PDF is read (tests and tools
// that do not run beside it).
void use_helper(std::filesystem::path program);

// How PDF text is read: the helper program and the time it may take.
struct Reader {
  std::filesystem::path helper;
  std::chrono::milliseconds time = kReadTime;
};
// The helper beside the running program, or where use_helper said, within kReadTime.
Reader default_reader();

// The text of every page, in page order. Error::Format with a message for the person: "not a
// PDF", "the PDF is damaged or not a PDF VOK can read", "the PDF is protected by a password",
// "the PDF has {n} pages; VOK reads PDFs of up to 2,000 pages", "reading the PDF took longer
// than 20 seconds", "reading the PDF needs more memory than VOK allows", "the PDF's text is
// larger than 64 MB", "the PDF reader stopped ({why})" (the time in seconds is the reader's).
Result<std::vector<std::string>> extract_pages(std::string_view bytes,
                                               const Reader& reader = default_reader());

// The document of page texts (see above).
model::Document document_of(const std::vector<std::string>& pages);

class Pdf final : public Format {
 public:
  std::string_view name() const override { return "pdf"; }
  std::span<const std::string_view> extensions() const override;
  model::Kind kind() const override { return model::Kind::Pdf; }
  Result<model::Content> read(std::string_view bytes) const override;
  // Error::Input "VOK reads PDFs but does not change them; write a new file (a .docx or .md)
  // instead".
  Result<std::string> edit(std::string_view bytes,
                           const std::vector<model::Edit>& edits) const override;
  Result<std::string> create(const model::Content& content) const override;
};

}  // namespace vok_files::format::pdf
