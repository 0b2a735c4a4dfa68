/*
 * Keeps an unsigned decimal number as digit text, so it travels through JSON as a string and may
 * exceed 64 bits. Text enters through create(), which json_read also uses, and range is checked
 * only when as_u64() turns the digits into a number. Failures come back as ProtocolError values,
 * which json_read turns into JSON data errors with the same message.
 */
#include "vok_protocol/decimal_string.hpp"

#include <limits>

#include "vok_core/json/codec.hpp"

namespace vok_protocol {

ProtocolError ProtocolError::not_decimal() {
  return {Kind::not_decimal, "a decimal string contains only ASCII digits"};
}

ProtocolError ProtocolError::overflow() {
  return {Kind::overflow, "number too large to fit in target type"};
}

ProtocolResult<DecimalString> DecimalString::create(std::string_view text) {
  if (text.empty()) return std::unexpected(ProtocolError::not_decimal());
  for (char c : text)
    if (c < '0' || c > '9') return std::unexpected(ProtocolError::not_decimal());
  // "007" keeps "7"; "0000" has no other digit and gives the default value, whose text is "0".
  const auto first = text.find_first_not_of('0');
  if (first == std::string_view::npos) return DecimalString();
  return DecimalString(std::string(text.substr(first)));
}

DecimalString DecimalString::of(std::uint64_t value) {
  return DecimalString(std::to_string(value));
}

ProtocolResult<std::uint64_t> DecimalString::as_u64() const {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : digits_) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently. At value
    // 1844674407370955161 a next digit of 5 passes and 6 is refused.
    if (value > (kMax - digit) / 10) return std::unexpected(ProtocolError::overflow());
    value = value * 10 + digit;
  }
  return value;
}

vok_core::json::Status json_write(vok_core::json::Writer& w, const DecimalString& v) {
  return w.string(v.str());
}

vok_core::json::Status json_read(const vok_core::json::In& in, DecimalString& out) {
  std::string text;
  VOK_TRY(vok_core::json::Codec<std::string>::read(in, text));
  auto value = DecimalString::create(text);
  if (!value) return std::unexpected(vok_core::json::Error::data(value.error().message()));
  // Reached only after a good parse, so a failed read leaves out unchanged.
  out = std::move(*value);
  return {};
}

}  // namespace vok_protocol
