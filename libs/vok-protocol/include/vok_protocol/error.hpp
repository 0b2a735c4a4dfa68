// ProtocolError: the one error of the protocol vocabulary, raised only by the decimal-string
// numbers (a text that is not digits, a value too large for 64 bits). Readers of request
// bodies fail with the JSON layer's own error instead; routes never show either text to a
// client.
#pragma once

#include <string>

#include "vok_core/result.hpp"

namespace vok_protocol {

class ProtocolError {
 public:
  enum class Kind : unsigned char {
    not_decimal,  // "a decimal string contains only ASCII digits"
    overflow,     // "number too large to fit in target type"
  };

  static ProtocolError not_decimal();
  static ProtocolError overflow();

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  friend bool operator==(const ProtocolError&, const ProtocolError&) = default;

 private:
  ProtocolError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

template <class T>
using ProtocolResult = vok_core::Expected<T, ProtocolError>;

}  // namespace vok_protocol
