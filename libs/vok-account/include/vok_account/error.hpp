// AccountError: the failure of the product account. Its texts reach the person:
//
//   NotSignedIn  "Not signed in."
//   Unreachable  "VOK's account service could not be reached. Check the connection and try
//                again."
//   Cancelled    "The sign-in was not finished."
//   Service      the text itself
//   Secrets      "The system keychain refused: {text}"
//
// A connections error converts (Cancelled → Cancelled, Refused → NotSignedIn, Secrets →
// Secrets, Http and Io → Unreachable, the rest → Service with its display text), and so does a
// failure of the HTTP client (always Unreachable).
#pragma once

#include <iosfwd>
#include <string>

#include "vok_connect/error.hpp"
#include "vok_core/result.hpp"
#include "vok_net/http/transport_error.hpp"

namespace vok_account {

class AccountError {
 public:
  enum class Kind : unsigned char { not_signed_in, unreachable, cancelled, service, secrets };

  static AccountError not_signed_in() { return AccountError(Kind::not_signed_in, {}); }
  static AccountError unreachable() { return AccountError(Kind::unreachable, {}); }
  static AccountError cancelled() { return AccountError(Kind::cancelled, {}); }
  static AccountError service(std::string text) {
    return AccountError(Kind::service, std::move(text));
  }
  static AccountError secrets(std::string text) {
    return AccountError(Kind::secrets, std::move(text));
  }

  AccountError(const vok_connect::ConnectError& e);   // NOLINT: converts
  AccountError(const vok_net::http::TransportError&)  // NOLINT: converts
      : AccountError(Kind::unreachable, {}) {}

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // The display text (above).
  std::string message() const;
  // "NotSignedIn", "Unreachable", "Cancelled", "Service(<text>)", "Secrets(<text>)".
  std::string debug() const;

  friend bool operator==(const AccountError&, const AccountError&) = default;

 private:
  AccountError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

template <class T>
using AccountResult = vok_core::Expected<T, AccountError>;

std::ostream& operator<<(std::ostream& out, const AccountError& error);

}  // namespace vok_account
