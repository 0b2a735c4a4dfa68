// Display texts and debug forms of the record write and publication errors.
#include "vok_design/core_source/write_errors.hpp"

#include <fmt/format.h>

#include "vok_core/text/utf8.hpp"

namespace vok_design::core_source {

namespace {

// Characters that do not print: controls, format characters, separators other than the
// space, private use, surrogates' replacements and noncharacters.
bool unprintable(char32_t c) {
  // Control characters below the space, then DEL and the second control block.
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0xA0 || c == 0xAD || c == 0x61C || c == 0x1680 || c == 0x180E || c == 0x202F ||
      c == 0x205F || c == 0x3000 || c == 0xFEFF)
    return true;
  if ((c >= 0x600 && c <= 0x605) || c == 0x6DD || c == 0x70F) return true;
  if ((c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F))
    return true;
  // The open upper range takes in both private use planes at the end of Unicode.
  if ((c >= 0xE000 && c <= 0xF8FF) || (c >= 0xF0000)) return true;
  // The mask matches the last two code points of every plane, for example 0x1FFFE and 0x1FFFF. The
  // replacement character 0xFFFD is not matched, so it prints as itself.
  if ((c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE || (c >= 0xFFF9 && c <= 0xFFFB))
    return true;
  return false;
}

}  // namespace

// Quotes and escapes a text for the debug forms, so that quotes, line breaks or invisible
// characters in a message cannot blur where it ends.
std::string debug_text(std::string_view text) {
  std::string out = "\"";
  // The step is the decoded length, so a multi-byte character is handled as one.
  for (std::size_t i = 0; i < text.size();) {
    const auto d = vok_core::text::decode_at(text, i);
    i += d.length;
    // Invalid bytes show up as the replacement character and do not stop the output.
    const char32_t c = d.valid ? d.value : 0xFFFD;
    // Each continue goes on with the outer loop and so skips the general output after the switch.
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (unprintable(c))
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    else
      vok_core::text::append_utf8(out, c);
  }
  out += '"';
  return out;
}

std::string debug(const atomic::ExchangeError& error) {
  const char* name = error.kind == atomic::ExchangeError::Kind::before_exchange ? "BeforeExchange"
                                                                                : "Indeterminate";
  return fmt::format("{}({})", name, debug_text(error.message));
}

// A busy lock drops its text, since the busy forms below print none; other lock errors become
// rejections with their message.
RecordWriteError::RecordWriteError(const atomic::LockError& lock)
    : kind_(lock.is_busy() ? Kind::busy : Kind::rejected),
      message_(lock.is_busy() ? std::string() : lock.message) {}

// The indeterminate case leaves the switch for the final return, so the function ends in a return
// for every kind.
std::string RecordWriteError::message() const {
  switch (kind_) {
    case Kind::busy:
      return "Project is busy";
    case Kind::rejected:
      return "Record write rejected: " + message_;
    case Kind::indeterminate:
      break;
  }
  return "Record write outcome needs recovery: " + message_;
}

std::string RecordWriteError::debug() const {
  switch (kind_) {
    case Kind::busy:
      return "Busy";
    case Kind::rejected:
      return "Rejected(" + debug_text(message_) + ")";
    case Kind::indeterminate:
      break;
  }
  return "Indeterminate(" + debug_text(message_) + ")";
}

// An exchange error appears in its debug form even in this display text, as in: Publication
// outcome: BeforeExchange("x").
std::string PublicationError::message() const {
  switch (kind_) {
    case Kind::read:
      return "Cannot read publication: " + message_;
    case Kind::exchange:
      return "Publication outcome: " + core_source::debug(exchange_);
    case Kind::indeterminate:
      break;
  }
  return "Publication outcome needs recovery: " + message_;
}

std::string PublicationError::debug() const {
  switch (kind_) {
    case Kind::read:
      return "Read(" + debug_text(message_) + ")";
    case Kind::exchange:
      // The namespace is spelled out because the member debug hides the free function of that
      // name.
      return "Exchange(" + core_source::debug(exchange_) + ")";
    case Kind::indeterminate:
      break;
  }
  return "Indeterminate(" + debug_text(message_) + ")";
}

}  // namespace vok_design::core_source
