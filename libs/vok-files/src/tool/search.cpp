// files.search: every file below the searched folder is opened from its folder's descriptor
// without following a link (a link is never searched), read whole when it is a regular file of
// at most 4 MiB, and matched line by line (cells, blocks) against the lower-cased query.
// Folders nest at most kMaxDepth levels below the searched one.
#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tool/run.hpp"
#include "tool/walk.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_files/access.hpp"
#include "vok_files/model/rules.hpp"
#include "vok_os/dirs.hpp"
#include "vok_os/fs/contained_path.hpp"

namespace vok_files::tool::detail {

namespace {

namespace fs = std::filesystem;
using Json = vok_tools::Value;

constexpr std::size_t kMaxHits = 60;
constexpr std::uint64_t kMaxSearched = 4194304;
constexpr int kMaxDepth = 64;

bool ascii_only(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The lower-cased query with its table of borders (Knuth, Morris and Pratt), so that finding it
// costs the length of the text searched, whatever the two hold; a plain search costs up to
// their product where the query's beginning matches almost everywhere.
class Needle {
 public:
  explicit Needle(std::string text) : text_(std::move(text)), border_(text_.size(), 0) {
    for (std::size_t i = 1, k = 0; i < text_.size(); ++i) {
      while (k > 0 && text_[i] != text_[k]) k = border_[k - 1];
      if (text_[i] == text_[k]) ++k;
      border_[i] = k;
    }
  }

  const std::string& text() const { return text_; }

  // Where `hay` first holds the needle at or after `from` (npos when nowhere), its ASCII
  // letters lower-cased first when `fold`.
  std::size_t find(std::string_view hay, std::size_t from, bool fold) const {
    if (text_.empty()) return from <= hay.size() ? from : std::string_view::npos;
    // Between partial matches the first byte is looked for with memchr, where no letter of
    // `hay` needs lower-casing to be it.
    const bool skip =
        !fold || vok_core::text::ascii_lower(text_[0]) == vok_core::text::ascii_upper(text_[0]);
    std::size_t k = 0;
    for (std::size_t i = from; i < hay.size(); ++i) {
      if (k == 0 && skip) {
        const void* at = std::memchr(hay.data() + i, text_[0], hay.size() - i);
        if (!at) return std::string_view::npos;
        i = static_cast<std::size_t>(static_cast<const char*>(at) - hay.data());
      }
      const char c = fold ? vok_core::text::ascii_lower(hay[i]) : hay[i];
      while (k > 0 && c != text_[k]) k = border_[k - 1];
      if (c == text_[k]) ++k;
      if (k == text_.size()) return i + 1 - k;
    }
    return std::string_view::npos;
  }

 private:
  std::string text_;
  std::vector<std::size_t> border_;
};

class Searcher {
 public:
  Searcher(std::string needle, const vok_os::sync::CancelToken& cancel)
      : needle_(std::move(needle)), cancel_(cancel) {}

  std::vector<std::string> hits;

  bool full() const { return hits.size() > kMaxHits || cancel_.cancelled(); }

  void folder(const vok_files::detail::File& dir, const std::string& rel, int depth) {
    for (const auto& e : entries_of(dir)) {
      if (full()) return;
      if (skipped(e.name)) continue;
      const std::string path = joined(rel, e.name);
      const bool is_folder = S_ISDIR(e.st.st_mode);
      if (contains(e.name))
        add(is_folder ? fmt::format("{}/: folder name", path) : fmt::format("{}: file name", path));
      if (is_folder) {
        if (depth < kMaxDepth)
          if (auto sub = vok_files::detail::open_at(dir, e.name, O_RDONLY | O_DIRECTORY))
            folder(*sub, path, depth + 1);
      } else if (S_ISREG(e.st.st_mode)) {
        file(dir, e.name, path);
      }
    }
  }

  // The file `name` of the open folder `dir`, shown as `rel`.
  void file(const vok_files::detail::File& dir, const std::string& name, const std::string& rel) {
    if (full()) return;
    auto f = vok_files::detail::open_at(dir, name, O_RDONLY | O_NONBLOCK);
    if (!f) return;
    auto st = f->status();
    if (!st || !S_ISREG(st->st_mode) || static_cast<std::uint64_t>(st->st_size) > kMaxSearched)
      return;
    auto bytes = vok_files::detail::read_all(*f, static_cast<std::uint64_t>(st->st_size));
    if (!bytes || bytes->size() > kMaxSearched) return;
    if (const Format* format = format_for(rel)) {
      auto content = format->read(*bytes);
      if (!content) return;
      if (const auto* doc = std::get_if<model::Document>(&*content)) {
        for (std::size_t i = 0; i < doc->blocks.size() && !full(); ++i) {
          const std::string md = doc->blocks[i].to_markdown();
          if (contains(md)) add(hit(rel, fmt::format("block {}", i + 1), md));
        }
      } else if (const auto* text = std::get_if<std::string>(&*content)) {
        lines(rel, *text);
      } else if (const auto* wb = std::get_if<model::Workbook>(&*content)) {
        for (const auto& sheet : wb->sheets) {
          for (const auto& [key, cell] : sheet.cells) {
            if (full()) return;
            const std::string shown = cell.display();
            if (contains(shown))
              add(hit(rel, fmt::format("{}!{}", sheet.name, model::cell_name(key.row, key.col)),
                      shown));
          }
          if (sheet.unread_rows > 0)
            add(hit(rel, sheet.name,
                    fmt::format("its last {} rows not searched (a large sheet; a program reads "
                                "all of it)",
                                sheet.unread_rows)));
        }
      }
      return;
    }
    if (!vok_core::text::valid_utf8(*bytes)) return;
    lines(rel, *bytes);
  }

 private:
  bool contains(std::string_view text) const {
    // Most text is ASCII: compare without building a lower-cased copy.
    if (ascii_only(text)) return needle_.find(text, 0, true) != std::string_view::npos;
    return needle_.find(vok_core::text::to_lower(text), 0, false) != std::string_view::npos;
  }

  void add(std::string line) {
    if (hits.size() <= kMaxHits) hits.push_back(std::move(line));
  }

  static std::string hit(std::string_view rel, std::string_view where, std::string_view text) {
    const std::string_view trimmed = vok_core::text::trim_white_space(text);
    return fmt::format("{}:{}: {}", rel, where, vok_core::text::first_chars(trimmed, 200));
  }

  // The lines of a text that match, numbered from 1. An ASCII text is lower-cased once and
  // searched as a whole; only the lines that hold a match are looked at.
  void lines(std::string_view rel, std::string_view text) {
    const std::string& needle = needle_.text();
    if (needle.find('\n') != std::string::npos) return;  // no line holds a line break
    if (ascii_only(text) && ascii_only(needle) && !needle.empty()) {
      std::string lower(text);
      for (auto& c : lower) c = vok_core::text::ascii_lower(c);
      std::size_t line_no = 1, line_start = 0, counted_to = 0;
      std::size_t at = 0;
      while (!full()) {
        const std::size_t found = needle_.find(lower, at, false);
        if (found == std::string::npos) return;
        line_no += static_cast<std::size_t>(
            std::count(lower.begin() + static_cast<std::ptrdiff_t>(counted_to),
                       lower.begin() + static_cast<std::ptrdiff_t>(found), '\n'));
        counted_to = found;
        line_start = lower.rfind('\n', found);
        line_start = line_start == std::string::npos ? 0 : line_start + 1;
        std::size_t line_end = lower.find('\n', found);
        if (line_end == std::string::npos) line_end = lower.size();
        std::string_view line = text.substr(line_start, line_end - line_start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        add(hit(rel, std::to_string(line_no), line));
        at = line_end;  // one hit per line
        if (at >= lower.size()) return;
      }
      return;
    }
    std::size_t line_no = 0, at = 0;
    while (at < text.size() && !full()) {
      std::size_t end = text.find('\n', at);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(at, end - at);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      ++line_no;
      if (contains(line)) add(hit(rel, std::to_string(line_no), line));
      at = end + 1;
    }
  }

  Needle needle_;
  const vok_os::sync::CancelToken& cancel_;
};

}  // namespace

vok_tools::Result<vok_tools::ActionOutput> search(const fs::path& root, const Json& input,
                                                  const vok_os::sync::CancelToken& cancel) {
  using vok_tools::AdapterError;
  const std::string query = input_text(input, "query");
  if (query.empty())
    return std::unexpected(AdapterError(AdapterError::Tool{"files.search needs a query"}));
  const std::string request = input_text(input, "path");
  auto absolute = inside(root, request);
  if (!absolute)
    return std::unexpected(AdapterError(AdapterError::Tool{absolute.error().message()}));
  auto canonical = vok_os::dirs::canonicalize(root);
  if (!canonical) return std::unexpected(AdapterError(canonical.error()));
  auto below = vok_os::fs::names_below(*canonical, *absolute);
  if (!below)
    return std::unexpected(AdapterError(
        AdapterError::Tool{fmt::format("`{}` is outside the project folder", request)}));
  const std::vector<std::string> names = std::move(*below);

  Searcher searcher(vok_core::text::to_lower(query), cancel);
  if (auto top = vok_files::detail::open_folder(*canonical)) {
    if (names.empty()) {
      searcher.folder(*top, "", 0);
    } else if (auto parent =
                   vok_files::detail::walk(*top, std::span(names).first(names.size() - 1), false)) {
      const std::string rel = vok_files::relative(root, *absolute);
      if (auto st = vok_files::detail::stat_at(*parent, names.back())) {
        if (S_ISDIR(st->st_mode)) {
          if (auto dir = vok_files::detail::open_at(*parent, names.back(), O_RDONLY | O_DIRECTORY))
            searcher.folder(*dir, rel, 0);
        } else {
          searcher.file(*parent, names.back(), rel);
        }
      }
    }
  }
  const bool more = searcher.hits.size() > kMaxHits;
  if (more) searcher.hits.resize(kMaxHits);
  return vok_tools::ActionOutput(
      Json{{"query", query}, {"hits", std::move(searcher.hits)}, {"more", more}});
}

}  // namespace vok_files::tool::detail
