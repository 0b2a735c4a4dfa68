// AccountError (error.hpp).
#include "vok_account/error.hpp"

#include <ostream>

namespace vok_account {

// Starts as service, and the branches narrow it. Text is kept just for the secrets and service
// kinds; for Http and Io the detail is dropped, because message() has a fixed sentence for
// unreachable.
AccountError::AccountError(const vok_connect::ConnectError& e) : kind_(Kind::service) {
  using CE = vok_connect::ConnectError;
  if (e.is<CE::Cancelled>()) {
    kind_ = Kind::cancelled;
  } else if (e.is<CE::Refused>()) {
    kind_ = Kind::not_signed_in;
  } else if (const auto* s = std::get_if<CE::Secrets>(&e.kind())) {
    kind_ = Kind::secrets;
    text_ = s->text;
  } else if (e.is<CE::Http>() || e.is<CE::Io>()) {
    kind_ = Kind::unreachable;
  } else {
    text_ = e.message();
  }
}

// The text for people. The service kind shows text_ alone, so whoever builds such an error must
// pass a full, readable sentence.
std::string AccountError::message() const {
  switch (kind_) {
    case Kind::not_signed_in:
      return "Not signed in.";
    case Kind::unreachable:
      return "VOK's account service could not be reached. Check the connection and try again.";
    case Kind::cancelled:
      return "The sign-in was not finished.";
    case Kind::service:
      return text_;
    case Kind::secrets:
      return "The system keychain refused: " + text_;
  }
  // Reached only if kind_ holds a value outside the enumerators. The switch has no default, so
  // compilers can warn when a new kind is not handled; debug() follows the same pattern.
  return text_;
}

std::string AccountError::debug() const {
  switch (kind_) {
    case Kind::not_signed_in:
      return "NotSignedIn";
    case Kind::unreachable:
      return "Unreachable";
    case Kind::cancelled:
      return "Cancelled";
    case Kind::service:
      return "Service(" + text_ + ")";
    case Kind::secrets:
      return "Secrets(" + text_ + ")";
  }
  return text_;
}

// Streams the readable message, not the debug() form.
std::ostream& operator<<(std::ostream& out, const AccountError& error) {
  return out << error.message();
}

}  // namespace vok_account
