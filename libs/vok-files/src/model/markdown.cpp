// Blocks to Markdown and back, and inline runs.
#include "vok_files/model/markdown.hpp"

#include "model/text_util.hpp"

#include <algorithm>

#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"

namespace vok_files::model {

namespace {

// Converts between document blocks and Markdown in both directions, and does the same for the bold
// and italic runs inside a text. Blocks are read line by line, and consecutive table lines are
// gathered into one block. A line break inside a block is written as `<br>`, since a real newline
// would end the block on the way back. The inline pair is separate from the block pair: block text
// keeps its markers until inline_runs is called on it.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    // Continues after the inserted text, never inside it. Turning "|" into "\|" would otherwise
    // find its own "|" again and not end.
    at += to.size();
  }
}

std::string with_breaks_written(std::string s) {
  replace_all(s, "\n", "<br>");
  return s;
}

std::string with_breaks_read(std::string s) {
  replace_all(s, "<br>", "\n");
  return s;
}

bool ascii_space_or_tab(char c) {
  return c == ' ' || c == '\t';
}

// Expects a trimmed line. Spaces between the marks are allowed but the marks must be alike: "- -
// -" passes, "--*" does not.
bool thematic_break(std::string_view l) {
  if (l.size() <= 2) return false;
  char mark = 0;
  std::size_t marks = 0;
  for (char c : l) {
    if (c == ' ') continue;
    if (c != '*' && c != '-' && c != '_') return false;
    if (mark != 0 && c != mark) return false;
    mark = c;
    ++marks;
  }
  return marks >= 3;
}

std::vector<std::string> table_row(std::string_view line) {
  std::string_view t = vok_core::text::trim_white_space(line);
  // Taking off just one closing bar keeps an empty last cell: "| a ||" gives "a" and an empty
  // cell.
  const bool trailing = !t.empty() && t.back() == '|';
  while (!t.empty() && t.front() == '|') t.remove_prefix(1);
  // One trailing "|" of the trimmed line (unless the leading ones took it).
  if (trailing && !t.empty() && t.back() == '|') t.remove_suffix(1);
  std::vector<std::string> cells;
  std::string cell;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // An escaped bar belongs to the cell's text, the reverse of what table_markdown writes: "| a
    // \| b | c |" gives "a | b" and "c".
    if (t[i] == '\\' && i + 1 < t.size() && t[i + 1] == '|') {
      cell += '|';
      ++i;
    } else if (t[i] == '|') {
      cells.push_back(std::move(cell));
      cell.clear();
    } else {
      cell += t[i];
    }
  }
  // The last cell has no bar after it any more, so it is added here, even when empty. A row
  // therefore has at least one cell.
  cells.push_back(std::move(cell));
  // Trimming comes before `<br>` is read, so that a line break at the edge of a cell is not
  // trimmed away as white space.
  for (auto& c : cells) c = with_breaks_read(std::string(vok_core::text::trim_white_space(c)));
  return cells;
}

bool separator_row(const std::vector<std::string>& cells) {
  return std::all_of(cells.begin(), cells.end(), [](const std::string& c) {
    return !c.empty() && c.find_first_not_of(" -:") == std::string::npos;
  });
}

bool starts_table(std::string_view line) {
  const std::string_view t = vok_core::text::trim_start_white_space(line);
  return !t.empty() && t.front() == '|';
}

std::u32string scalars(std::string_view text) {
  std::u32string out;
  // The byte count is an upper bound for the number of characters, so the string does not have to
  // grow.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) out += vok_core::text::next_scalar(text, i);
  return out;
}

bool alphanumeric(char32_t c) {
  return vok_core::text::is_alphanumeric(c);
}

}  // namespace

std::string table_markdown(const std::vector<std::vector<std::string>>& rows) {
  if (rows.empty()) return "";
  std::size_t columns = 1;
  for (const auto& r : rows) columns = std::max(columns, r.size());
  // Short rows are filled up to the widest one only while the whole table stays within
  // kPaddedCells. Dividing instead of multiplying avoids overflow, and the divisor is not zero
  // because empty tables have returned already.
  const bool padded = columns <= kPaddedCells / rows.size();
  std::string out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += '\n';
    out += "| ";
    // Without padding a row writes just its own cells, but at least one, so an empty row still
    // gives a table line.
    const std::size_t cells = padded ? columns : std::max<std::size_t>(rows[i].size(), 1);
    for (std::size_t c = 0; c < cells; ++c) {
      if (c > 0) out += " | ";
      if (c < rows[i].size()) {
        std::string cell = rows[i][c];
        replace_all(cell, "|", "\\|");
        out += with_breaks_written(std::move(cell));
      }
    }
    out += " |";
    // The separator follows the first row, with as many columns as that row was written with.
    // parse_markdown drops it again through separator_row.
    if (i == 0) {
      out += "\n|";
      for (std::size_t c = 0; c < cells; ++c) out += " --- |";
    }
  }
  return out;
}

std::string Block::to_markdown() const {
  const std::string t = with_breaks_written(text);
  switch (kind.type) {
    case BlockKind::Type::Heading:
      return std::string(kind.level, '#') + " " + t;
    case BlockKind::Type::Paragraph:
      return t;
    case BlockKind::Type::Bullet:
      return std::string(2u * kind.level, ' ') + "- " + t;
    case BlockKind::Type::Numbered:
      return std::string(2u * kind.level, ' ') + "1. " + t;
    case BlockKind::Type::Table:
      return table_markdown(rows);
    case BlockKind::Type::Other:
      return "[" + kind.label + "]";
  }
  return t;
}

std::vector<Block> parse_markdown(std::string_view text) {
  const auto lines = detail::text_lines(text);
  std::vector<Block> blocks;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view raw = lines[i];
    const std::string_view l = vok_core::text::trim_white_space(raw);
    // Must come before the bullet test, because "- - -" also starts with "- ".
    if (thematic_break(l) || l.empty()) continue;
    if (l.front() == '|') {
      Block table = Block::create(BlockKind::table(), "");
      for (; i < lines.size() && starts_table(lines[i]); ++i) {
        auto cells = table_row(lines[i]);
        if (!separator_row(cells)) table.rows.push_back(std::move(cells));
      }
      // The inner loop stopped on the first line after the table; stepping back lets the outer ++i
      // land on it. At least one line was taken, so `i` is above 0.
      --i;
      blocks.push_back(std::move(table));
      continue;
    }
    const std::size_t hashes = l.find_first_not_of('#');
    // A line of nothing but "#" gives npos, which fails the upper bound before it could be used as
    // an index. "#5" has no space after the mark and stays a paragraph.
    if (hashes >= 1 && hashes <= 6 && hashes != std::string_view::npos && l[hashes] == ' ') {
      blocks.push_back(Block::create(
          BlockKind::heading(static_cast<std::uint8_t>(hashes)),
          with_breaks_read(std::string(vok_core::text::trim_white_space(l.substr(hashes))))));
      continue;
    }
    // Counted on the untrimmed line. Two characters make one level and a tab counts as one
    // character, so five spaces give level 2, and to_markdown writes four back.
    std::size_t indent = 0;
    while (indent < raw.size() && ascii_space_or_tab(raw[indent])) ++indent;
    const auto level = static_cast<std::uint8_t>(std::min<std::size_t>(indent / 2, 8));
    if (l.starts_with("- ") || l.starts_with("* ")) {
      blocks.push_back(Block::create(
          BlockKind::bullet(level),
          with_breaks_read(std::string(vok_core::text::trim_white_space(l.substr(2))))));
      continue;
    }
    // Scanning goes up to four digits so that a longer number can be told apart and refused: "12)
    // x" is a numbered item, "2024. x" a paragraph.
    std::size_t digits = 0;
    while (digits < l.size() && digits < 4 && l[digits] >= '0' && l[digits] <= '9') ++digits;
    if (digits >= 1 && digits <= 3 && digits + 1 < l.size() &&
        (l[digits] == '.' || l[digits] == ')') && l[digits + 1] == ' ') {
      blocks.push_back(Block::create(
          BlockKind::numbered(level),
          with_breaks_read(std::string(vok_core::text::trim_white_space(l.substr(digits + 2))))));
      continue;
    }
    blocks.push_back(Block::create(BlockKind::paragraph(), with_breaks_read(std::string(l))));
  }
  return blocks;
}

// `index` is the position just after an opening marker. The search starts one further on, so at
// least one character, and no white space first, must stand between the markers.
bool closes(const std::u32string& chars, std::size_t index, std::u32string_view marker) {
  if (index >= chars.size() || vok_core::text::is_white_space(chars[index])) return false;
  return std::u32string_view(chars).substr(index + 1).find(marker) != std::u32string_view::npos;
}

std::vector<Run> inline_runs(std::string_view text) {
  const std::u32string c = scalars(text);
  std::vector<Run> runs;
  std::string buffer;
  bool bold = false, italic = false;
  // Must run before a flag changes, since the collected text belongs to the old style. Clearing is
  // needed because a moved-from string has no promised content.
  const auto end_run = [&] {
    if (!buffer.empty()) runs.push_back(Run{std::move(buffer), bold, italic});
    buffer.clear();
  };
  const auto add = [&](char32_t ch) { vok_core::text::append_utf8(buffer, ch); };
  for (std::size_t i = 0; i < c.size();) {
    const char32_t ch = c[i];
    if (ch == U'\\') {
      if (i + 1 < c.size() && (c[i + 1] == U'*' || c[i + 1] == U'\\' || c[i + 1] == U'_')) {
        add(c[i + 1]);
        i += 2;
      } else {
        add(ch);
        ++i;
      }
      continue;
    }
    if (ch == U'*' && i + 1 < c.size() && c[i + 1] == U'*') {
      // Without a closing pair just one star is kept as text; the next one is then looked at again
      // as a possible italic marker.
      if (!bold && !closes(c, i + 2, U"**")) {
        add(U'*');
        ++i;
        continue;
      }
      end_run();
      bold = !bold;
      i += 2;
      continue;
    }
    if (ch == U'*' || ch == U'_') {
      const char32_t marker[2] = {ch, 0};
      bool literal = !italic && !closes(c, i + 1, std::u32string_view(marker, 1));
      // An underscore between letters or digits is part of a word, so "snake_case_name" stays
      // whole, even while italic is on.
      if (ch == U'_' && i > 0 && i + 1 < c.size() && alphanumeric(c[i - 1]) &&
          alphanumeric(c[i + 1]))
        literal = true;
      if (literal) {
        add(ch);
      } else {
        end_run();
        italic = !italic;
      }
      ++i;
      continue;
    }
    add(ch);
    ++i;
  }
  end_run();
  return runs;
}

std::string runs_markdown(const std::vector<Run>& runs) {
  std::string out;
  for (const auto& run : runs) {
    if (run.text.empty()) continue;
    const std::string_view trimmed = vok_core::text::trim_white_space(run.text);
    // Blank runs get no markers, because inline_runs would not accept an opening marker followed
    // by white space.
    if (trimmed.empty()) {
      out += run.text;
      continue;
    }
    // Outer spaces are moved outside the markers for the same reason: a bold " a " is written as "
    // **a** ". The subtraction works because `trimmed` is a view into run.text.
    const std::size_t lead = static_cast<std::size_t>(trimmed.data() - run.text.data());
    out.append(run.text, 0, lead);
    std::string body(trimmed);
    replace_all(body, "*", "\\*");
    const char* mark = run.bold && run.italic ? "***" : run.bold ? "**" : run.italic ? "*" : "";
    out += mark;
    out += body;
    out += mark;
    out.append(run.text, lead + trimmed.size());
  }
  return out;
}

}  // namespace vok_files::model
