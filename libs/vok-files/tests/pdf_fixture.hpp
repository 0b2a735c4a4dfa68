// PDF files for the tests, written here: pages of Helvetica text lines, an empty line giving
// a paragraph gap, and pages without any text.
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>

namespace vok_files::testing {

// One page per entry; each page is its lines ("" for a gap between paragraphs).
inline std::string make_pdf(const std::vector<std::vector<std::string>>& pages) {
  std::vector<std::string> objects;
  const std::size_t n = pages.size();
  const std::size_t font = 3 + 2 * n;
  std::string kids;
  for (std::size_t i = 0; i < n; ++i) kids += fmt::format("{}{} 0 R", i ? " " : "", 3 + 2 * i);
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, n));
  for (std::size_t i = 0; i < n; ++i) {
    objects.push_back(fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 {} 0 R "
        ">> >> /Contents {} 0 R >>",
        font, 4 + 2 * i));
    std::string content;
    int y = 720;
    for (const auto& line : pages[i]) {
      if (line.empty()) {
        y -= 40;
        continue;
      }
      std::string escaped;
      for (const char c : line) {
        if (c == '(' || c == ')' || c == '\\') escaped += '\\';
        escaped += c;
      }
      content += fmt::format("BT /F1 12 Tf 72 {} Td ({}) Tj ET\n", y, escaped);
      y -= 14;
    }
    objects.push_back(
        fmt::format("<< /Length {} >>\nstream\n{}endstream", content.size(), content));
  }
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (const std::size_t o : offsets) out += fmt::format("{:010} 00000 n \n", o);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n",
                     objects.size() + 1, xref);
  return out;
}

}  // namespace vok_files::testing
