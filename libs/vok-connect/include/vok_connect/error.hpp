// ConnectError: the one error of the connections component. OAuth sign-in and token requests,
// connected accounts, saved API keys and the secret stores all fail with it, and the layers
// above carry its display text into their own errors, so the texts reach the person and the
// model and are fixed:
//
//   NotSetUp      the text alone
//   Cancelled     the text alone
//   Provider      the text alone
//   Refused       the text alone
//   NotConnected  the text alone
//   Secrets       "secret store: {text}"
//   Unknown       "unknown capability `{text}`"
//   Http          the HTTP client error's own text
//   Io            the I/O error's own text
//
// Http and Io are transparent: they display exactly as the wrapped error does, and are made
// implicitly from it, so an HTTP or file failure goes up unchanged with VOK_TRY.
#pragma once

#include <iosfwd>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "vok_core/error_kinds.hpp"
#include "vok_core/result.hpp"
#include "vok_net/http/transport_error.hpp"
#include "vok_os/io_error.hpp"

namespace vok_connect {

class ConnectError : public vok_core::ErrorKinds<ConnectError> {
 public:
  struct NotSetUp {
    std::string text;
  };
  struct Cancelled {
    std::string text;
  };
  struct Provider {
    std::string text;
  };
  struct Refused {
    std::string text;
  };
  struct NotConnected {
    std::string text;
  };
  struct Secrets {
    std::string text;
  };
  struct Unknown {
    std::string text;
  };
  struct Http {
    vok_net::http::TransportError error;
  };
  struct Io {
    vok_os::IoError error;
  };
  // Declared in this order; the index is the variant's number.
  using Kind = std::variant<NotSetUp, Cancelled, Provider, Refused, NotConnected, Secrets, Unknown,
                            Http, Io>;

  // Any variant reads as the error (ConnectError::NotSetUp{"…"}).
  template <class V>
  requires std::is_constructible_v<Kind, V&&> ConnectError(V&& v)  // NOLINT: implicit
      : kind_(std::forward<V>(v)) {}
  ConnectError(vok_net::http::TransportError e)  // NOLINT: transparent
      : kind_(Http{std::move(e)}) {}
  ConnectError(vok_os::IoError e) : kind_(Io{std::move(e)}) {}  // NOLINT: transparent

  // A failure of a secret store.
  static ConnectError secrets(std::string text) { return ConnectError(Secrets{std::move(text)}); }

  // The display text (table above).
  std::string message() const;
  // The diagnostic form: the variant's name with its payload in parentheses, e.g.
  // `Secrets("no randomness for a key")` or `Io(not_found: No such file … (os error 2))`.
  std::string debug() const;

 private:
  friend class vok_core::ErrorKinds<ConnectError>;
  Kind kind_;
};

template <class T>
using ConnectResult = vok_core::Expected<T, ConnectError>;

std::ostream& operator<<(std::ostream& out, const ConnectError& error);

}  // namespace vok_connect
