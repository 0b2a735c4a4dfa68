// Following one string member of a JSON object while its text is still arriving.
#include "stream/json_text_field.hpp"

#include "vok_core/text/utf8.hpp"

namespace vok_model::stream {

// Decoded characters of strings in Mode::Other are dropped here, so push() can run the same escape
// handling on every string.
void JsonTextField::emit(char32_t c, std::string& out) {
  if (mode_ == Mode::Key)
    vok_core::text::append_utf8(key_, c);
  else if (mode_ == Mode::Target)
    vok_core::text::append_utf8(out, c);
}

// Called once per character after the backslash until the escape is whole. The partial escape
// stays in escape_, so it may be split between two push() calls.
void JsonTextField::on_escape_char(char32_t c, std::string& out) {
  vok_core::text::append_utf8(*escape_, c);
  const std::size_t n = escape_->size();
  if (n < 2) return;
  if (escape_->starts_with("\\u")) {
    if (n < 6) return;
    std::uint32_t unit = 0;
    // The size is in bytes: a non-ASCII character as the last of the four takes it past 6, and the
    // escape is then malformed.
    bool ok = escape_->size() == 6;
    for (std::size_t i = 2; ok && i < 6; ++i) {
      const char h = (*escape_)[i];
      unit <<= 4;
      if (h >= '0' && h <= '9')
        unit |= static_cast<std::uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f')
        unit |= static_cast<std::uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F')
        unit |= static_cast<std::uint32_t>(h - 'A' + 10);
      else
        ok = false;
    }
    if (!ok) unit = 0xFFFD;
    escape_.reset();
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      high_surrogate_ = static_cast<std::uint16_t>(unit);
      return;
    }
    const auto high = high_surrogate_;
    high_surrogate_.reset();
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      if (high)
        emit(0x10000 + ((static_cast<char32_t>(*high) - 0xD800) * 0x400) + (unit - 0xDC00), out);
      else
        emit(0xFFFD, out);
      return;
    }
    emit(unit, out);
    return;
  }
  const char e = (*escape_)[1];
  escape_.reset();
  switch (e) {
    case 'n':
      emit('\n', out);
      break;
    case 't':
      emit('\t', out);
      break;
    case 'r':
      emit('\r', out);
      break;
    case 'b':
      emit(0x08, out);
      break;
    case 'f':
      emit(0x0C, out);
      break;
    default:
      emit(c, out);
      break;
  }
}

std::string JsonTextField::push(std::string_view fragment) {
  std::string out;
  std::size_t i = 0;
  while (i < fragment.size()) {
    const char32_t c = vok_core::text::next_scalar(fragment, i);
    // Must come before the quote test, or the quote of \" would end the string.
    if (in_string_ && escape_) {
      on_escape_char(c, out);
      continue;
    }
    if (in_string_) {
      if (c == '"') {
        in_string_ = false;
        if (mode_ == Mode::Key) {
          last_key_ = std::move(key_);
          key_.clear();
        }
        mode_ = Mode::Other;
      } else if (c == '\\') {
        escape_ = std::string("\\");
      } else {
        emit(c, out);
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string_ = true;
        // Only strings at depth 1 can be keys or the target: in {"a":{"text":"x"}} the inner
        // strings are at depth 2 and leave last_key_ alone.
        if (depth_ == 1) {
          if (!after_colon_) {
            mode_ = Mode::Key;
            key_.clear();
          } else {
            mode_ = last_key_ == field_ ? Mode::Target : Mode::Other;
          }
        } else {
          mode_ = Mode::Other;
        }
        break;
      case ',':
        if (depth_ == 1) after_colon_ = false;
        break;
      case ':':
        if (depth_ == 1) after_colon_ = true;
        break;
      case '{':
      case '[':
        ++depth_;
        break;
      case '}':
      case ']':
        // A surplus closing bracket must not wrap the unsigned depth.
        if (depth_ > 0) --depth_;
        break;
      default:
        break;
    }
  }
  return out;
}

}  // namespace vok_model::stream
