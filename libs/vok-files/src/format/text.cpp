// Charset detection and encoding, the stored form of text files, and the plain text and
// Markdown formats.
#include "vok_files/format/text.hpp"

#include <array>

#include "vok_core/text/utf8.hpp"
#include "vok_files/model/apply.hpp"

namespace vok_files::format::text {

namespace {

// Windows-1252's bytes 80 to 9F (WHATWG index); 81, 8D, 8F, 90 and 9D are C1 controls.
constexpr std::array<char16_t, 32> kHigh = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// The three bytes that decode_charset strips and encode_charset puts back.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// A single one of these bytes makes decode_charset give up Windows-1252 and read the input as
// UTF-8 with replacements.
bool undefined_in_1252(unsigned char b) {
  return b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D;
}

// The Windows-1252 byte of a character, or -1.
int byte_1252(char32_t c) {
  // These characters have the same number as their byte, so é (U+00E9) is E9. The rest are
  // searched in kHigh, where the euro sign at index 0 gives 80.
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<int>(c);
  for (std::size_t i = 0; i < kHigh.size(); ++i)
    if (kHigh[i] == c) return static_cast<int>(0x80 + i);
  return -1;
}

std::string decode_utf16(std::string_view bytes, ByteOrder order) {
  std::string out;
  // An odd last byte is dropped: 5 bytes give 2 units.
  const std::size_t units = bytes.size() / 2;
  const auto unit = [&](std::size_t i) -> char16_t {
    const auto a = static_cast<unsigned char>(bytes[2 * i]);
    const auto b = static_cast<unsigned char>(bytes[2 * i + 1]);
    return order == ByteOrder::Big ? static_cast<char16_t>(a << 8 | b)
                                   : static_cast<char16_t>(b << 8 | a);
  };
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t u = unit(i);
    // A high surrogate counts only with a low one after it. D83D DE00 gives 10000 + (3D << 10) +
    // 200 = 1F600, all in hex.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const char16_t v = unit(i + 1);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        vok_core::text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        ++i;
        continue;
      }
    }
    // A surrogate without its partner becomes the replacement character. Only this one unit is
    // used up, so the next is still read on its own.
    if (u >= 0xD800 && u <= 0xDFFF)
      vok_core::text::append_utf8(out, vok_core::text::kReplacement);
    else
      vok_core::text::append_utf8(out, u);
  }
  return out;
}

std::string encode_utf16(std::string_view text, ByteOrder order) {
  // The byte order mark is always written, because decode knows UTF-16 only by it.
  std::string out = order == ByteOrder::Big ? "\xFE\xFF" : "\xFF\xFE";
  const auto put = [&](char16_t u) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += order == ByteOrder::Big ? hi : lo;
    out += order == ByteOrder::Big ? lo : hi;
  };
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = vok_core::text::next_scalar(text, i);
    if (c >= 0x10000) {
      // The reverse of the pairing in decode_utf16: 1F600 less 10000 is F600, whose upper bits 3D
      // give D83D and whose lower ten bits 200 give DE00.
      c -= 0x10000;
      put(static_cast<char16_t>(0xD800 + (c >> 10)));
      put(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      put(static_cast<char16_t>(c));
    }
  }
  return out;
}

// Every CR LF as LF; whether there was one. With `endings`, one flag per LF of the result:
// whether it was a CR LF.
bool lf_endings(std::string& text, std::vector<bool>* endings = nullptr) {
  // Without a CR LF the text and `endings` stay untouched, so an empty `endings` goes with the
  // result false. Otherwise "a\r\nb\nc" becomes "a\nb\nc" with the flags true, false. A CR with no
  // LF after it is kept as a character.
  if (text.find("\r\n") == std::string::npos) return false;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      if (endings) endings->push_back(true);
      out += '\n';
      ++i;
      continue;
    }
    if (text[i] == '\n' && endings) endings->push_back(false);
    out += text[i];
  }
  text = std::move(out);
  return true;
}

constexpr std::array<std::string_view, 2> kMarkdownExtensions = {"md", "markdown"};

}  // namespace

std::pair<std::string, Charset> decode_charset(std::string_view bytes) {
  // The order matters: the mark decides first, then valid UTF-8, which includes plain ASCII, and
  // only then Windows-1252. The bytes "caf" and E9 are not valid UTF-8 and so read as "café" in
  // Windows-1252.
  if (bytes.starts_with(kBom))
    return {vok_core::text::lossy_utf8(bytes.substr(3)), Charset::Utf8Bom};
  if (vok_core::text::valid_utf8(bytes)) return {std::string(bytes), Charset::Utf8};
  for (char b : bytes)
    if (undefined_in_1252(static_cast<unsigned char>(b)))
      return {vok_core::text::lossy_utf8(bytes), Charset::Utf8};
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (char b : bytes) {
    const auto u = static_cast<unsigned char>(b);
    vok_core::text::append_utf8(out, u >= 0x80 && u <= 0x9F ? kHigh[u - 0x80] : u);
  }
  return {std::move(out), Charset::Windows1252};
}

std::string encode_charset(Charset charset, std::string_view text) {
  if (charset == Charset::Utf8) return std::string(text);
  // One character without a Windows-1252 byte, such as Ω, discards what was built. The whole text
  // is then written as UTF-8 with the mark, by which the next decode_charset recognises it.
  if (charset == Charset::Windows1252) {
    std::string out;
    out.reserve(text.size());
    bool fits = true;
    for (std::size_t i = 0; i < text.size() && fits;) {
      const int b = byte_1252(vok_core::text::next_scalar(text, i));
      if (b < 0)
        fits = false;
      else
        out += static_cast<char>(b);
    }
    if (fits) return out;
  }
  return std::string(kBom) + std::string(text);
}

// `before` must be the text that decode gave together with this Stored, since `endings` has one
// flag per LF of it. Take before "a\nb\nc" with flags true, false and text "a\nX\nc": the prefix
// is 2, the suffix 2 and the tail starts at 3. The first LF takes flag 0 and the second flag 1,
// which gives "a\r\nX\nc".
std::string Stored::encode(std::string_view text, std::string_view before) const {
  std::string t;
  if (crlf) {
    // The stretch at the start and the one at the end that `text` shares with `before` keep
    // the ending each of their lines had; the lines between get CR LF.
    std::size_t prefix = 0;
    const std::size_t shorter = std::min(text.size(), before.size());
    while (prefix < shorter && text[prefix] == before[prefix]) ++prefix;
    std::size_t suffix = 0;
    // The limit keeps the two stretches from overlapping in the shorter text, so no line ending is
    // counted in both.
    while (suffix < shorter - prefix &&
           text[text.size() - 1 - suffix] == before[before.size() - 1 - suffix])
      ++suffix;
    std::size_t suffix_lfs = 0;
    for (std::size_t i = before.size() - suffix; i < before.size(); ++i)
      suffix_lfs += before[i] == '\n' ? 1 : 0;
    const auto was_crlf = [&](std::size_t index) {
      return index < endings.size() ? endings[index] : true;
    };
    t.reserve(text.size() + text.size() / 16);
    std::size_t index = 0;  // of the next LF of `before` in the shared stretches
    const std::size_t tail = text.size() - suffix;
    for (std::size_t i = 0; i < text.size(); ++i) {
      // At the tail the index jumps to the last suffix_lfs flags, so lines added or removed in the
      // middle do not shift the endings after them.
      if (i == tail) index = endings.size() - suffix_lfs;
      const char c = text[i];
      const bool shared = i < prefix || i >= tail;
      // A CR LF of the text's own between the shared stretches is one line ending.
      if (!shared && c == '\r' && i + 1 < tail && text[i + 1] == '\n') continue;
      // The index moves only on a shared LF; new lines use up no flag.
      if (c == '\n' && (shared ? was_crlf(index++) : true)) t += '\r';
      t += c;
    }
  } else {
    t = text;
  }
  // UTF-16 comes before the charset, which decode does not set for such files.
  if (utf16) return encode_utf16(t, *utf16);
  return encode_charset(charset, t);
}

Result<std::pair<std::string, Stored>> decode(std::string_view bytes) {
  Stored stored;
  std::string text;
  // This test must precede the one for zero bytes, since UTF-16 text is full of them: "A" is 41 00
  // in little endian.
  if (bytes.size() >= 2 && (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF"))) {
    stored.utf16 = bytes[0] == '\xFF' ? ByteOrder::Little : ByteOrder::Big;
    text = decode_utf16(bytes.substr(2), *stored.utf16);
  } else {
    if (bytes.find('\0') != std::string_view::npos)
      return std::unexpected(Error::format("not text"));
    auto [decoded, charset] = decode_charset(bytes);
    text = std::move(decoded);
    stored.charset = charset;
  }
  stored.crlf = lf_endings(text, &stored.endings);
  return std::pair{std::move(text), std::move(stored)};
}

std::string rewrite(std::string_view old_bytes, std::string_view new_text) {
  auto old = decode(old_bytes);
  // Old bytes that are not text have no form to keep, so the new text is returned as it is.
  if (!old) return std::string(new_text);
  return old->second.encode(new_text, old->first);
}

Result<model::Content> Text::read(std::string_view bytes) const {
  auto decoded = VOK_TRY(decode(bytes));
  return model::Content(std::move(decoded.first));
}

Result<std::string> Text::edit(std::string_view bytes,
                               const std::vector<model::Edit>& edits) const {
  auto [text, stored] = VOK_TRY(decode(bytes));
  // The copy is taken before apply_text changes `text`, because encode compares the two to find
  // the lines that were left alone.
  const std::string before = text;
  VOK_TRY(model::apply_text(text, edits));
  return stored.encode(text, before);
}

Result<std::string> Text::create(const model::Content& content) const {
  // New text is stored as given, with no mark and no change of line endings.
  if (const auto* text = std::get_if<std::string>(&content)) return *text;
  return std::unexpected(Error::input("a text file takes `text`"));
}

std::span<const std::string_view> Markdown::extensions() const {
  return kMarkdownExtensions;
}

Result<model::Content> Markdown::read(std::string_view bytes) const {
  return plain().read(bytes);
}

Result<std::string> Markdown::edit(std::string_view bytes,
                                   const std::vector<model::Edit>& edits) const {
  return plain().edit(bytes, edits);
}

Result<std::string> Markdown::create(const model::Content& content) const {
  return plain().create(content);
}

const Text& plain() {
  // Built on first use, so it does not depend on the order in which other files' statics are set
  // up. Markdown hands its work to this one object.
  static const Text text;
  return text;
}

}  // namespace vok_files::format::text

namespace vok_files::format {

// Only the charset carries over from the old bytes; line endings stay as new_bytes has them,
// unlike in rewrite. New bytes that are not valid UTF-8 are returned unchanged.
std::string keep_charset(std::string_view old_bytes, std::string_view new_bytes) {
  const text::Charset charset = text::decode_charset(old_bytes).second;
  if (!vok_core::text::valid_utf8(new_bytes)) return std::string(new_bytes);
  return text::encode_charset(charset, new_bytes);
}

}  // namespace vok_files::format
