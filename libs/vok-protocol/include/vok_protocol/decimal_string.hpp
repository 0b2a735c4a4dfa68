// DecimalString: an unsigned whole number carried as a JSON string of digits, the form of
// event sequences, mutation counters and terminal output positions on the wire.
//
// Invariant: one or more ASCII digits, no sign, no leading zero except the text "0". The
// value may be larger than 64 bits (it is only text); as_u64 reports that as an overflow.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vok_core/json/declare.hpp"
#include "vok_protocol/error.hpp"

namespace vok_protocol {

class DecimalString {
 public:
  // "0".
  DecimalString() = default;

  // The digits of `text` without leading zeros ("007" gives 7, "0000" gives 0). Empty text or
  // any byte other than "0" to "9" fails with ProtocolError::not_decimal.
  static ProtocolResult<DecimalString> create(std::string_view text);
  // The decimal form of a number (cannot fail).
  static DecimalString of(std::uint64_t value);

  // The value as a 64-bit number: digits only; above 18446744073709551615 is an overflow.
  ProtocolResult<std::uint64_t> as_u64() const;

  const std::string& str() const { return digits_; }

  friend bool operator==(const DecimalString&, const DecimalString&) = default;

 private:
  explicit DecimalString(std::string digits) : digits_(std::move(digits)) {}
  std::string digits_ = "0";
};

// Written as a JSON string of its digits. Protocol records never read one from JSON (request
// fields that carry numbers are plain texts the routes convert); reading, where some other
// record does it, accepts exactly what `create` accepts.
VOK_JSON_CODEC(DecimalString);

}  // namespace vok_protocol
