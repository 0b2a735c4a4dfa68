// Text and Markdown files written back exactly in the byte form they came in: the same
// charset (UTF-8, UTF-8 with a byte-order mark, Windows-1252), the same UTF-16 byte order and
// the same line endings. In memory a text always has LF endings (every CR LF is one LF; a
// lone CR stays). A text that a Windows-1252 file cannot hold makes the file UTF-8 with a
// byte-order mark rather than lose a character.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_files/format/format.hpp"

namespace vok_files::format::text {

enum class Charset : std::uint8_t { Utf8, Utf8Bom, Windows1252 };
enum class ByteOrder : std::uint8_t { Big, Little };

// The text of bytes and their charset: a byte-order mark, valid UTF-8, bytes Windows-1252
// leaves undefined (then UTF-8 with replacements), else Windows-1252. Never fails; line
// endings, UTF-16 and NUL bytes are not looked at.
std::pair<std::string, Charset> decode_charset(std::string_view bytes);
// The bytes of a text in a charset (Windows-1252 falls back to UTF-8 with a mark).
std::string encode_charset(Charset charset, std::string_view text);

// How one text file was stored.
struct Stored {
  bool crlf = false;                // some line ended in CR LF
  std::optional<ByteOrder> utf16;   // a UTF-16 file with its byte-order mark
  Charset charset = Charset::Utf8;  // when not UTF-16
  std::vector<bool> endings{};      // when `crlf`: per LF of the decoded text, whether CR LF

  // The bytes of a text (LF endings) in this stored form. `before` is the decoded text the
  // stored form was read with: the lines at the start and at the end that `text` shares with
  // it keep their own endings (a CR before CR LF stays, LF and CR LF lines of a mixed file
  // stay as they were), so an edit of one line changes no other line's bytes; the other
  // lines end in CR LF when `crlf` (a CR LF of their own counts as one line ending).
  std::string encode(std::string_view text, std::string_view before = {}) const;
  friend bool operator==(const Stored&, const Stored&) = default;
};

// The text (LF endings) and how it was stored; Error::Format "not text" for a byte-oriented
// file holding a NUL byte.
Result<std::pair<std::string, Stored>> decode(std::string_view bytes);
// The bytes with which a whole new text replaces a text file, in the old file's stored form
// (plain UTF-8 when the old file is not text).
std::string rewrite(std::string_view old_bytes, std::string_view new_text);

class Text final : public Format {
 public:
  std::string_view name() const override { return "text"; }
  std::span<const std::string_view> extensions() const override { return {}; }
  model::Kind kind() const override { return model::Kind::Text; }
  Result<model::Content> read(std::string_view bytes) const override;
  Result<std::string> edit(std::string_view bytes,
                           const std::vector<model::Edit>& edits) const override;
  Result<std::string> create(const model::Content& content) const override;
};

class Markdown final : public Format {
 public:
  std::string_view name() const override { return "markdown"; }
  std::span<const std::string_view> extensions() const override;
  model::Kind kind() const override { return model::Kind::Markdown; }
  Result<model::Content> read(std::string_view bytes) const override;
  Result<std::string> edit(std::string_view bytes,
                           const std::vector<model::Edit>& edits) const override;
  Result<std::string> create(const model::Content& content) const override;
};

// The one plain text format.
const Text& plain();

}  // namespace vok_files::format::text

namespace vok_files::format {

// Freshly made bytes re-encoded into the charset of the file they replace (UTF-8 input only;
// anything else passes through).
std::string keep_charset(std::string_view old_bytes, std::string_view new_bytes);

}  // namespace vok_files::format
