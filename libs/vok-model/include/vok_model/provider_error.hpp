// ProviderError: the one error of the model layer. Every provider operation, provider
// construction and every adapter report failures as one of its ten variants; the display
// text (message()) is shown to the person, so each names the provider and says what went
// wrong. The retry policy decides from the variant whether a call is worth repeating.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "vok_core/error_kinds.hpp"
#include "vok_core/json/error.hpp"
#include "vok_net/http/transport_error.hpp"

namespace vok_model {

class ProviderError : public vok_core::ErrorKinds<ProviderError> {
 public:
  // A transport failure that goes up (VOK_TRY) becomes this variant.
  struct Http {
    Http(vok_net::http::TransportError e) : error(std::move(e)) {}
    vok_net::http::TransportError error;
  };
  struct Api {
    std::string provider;
    std::string detail;
  };
  struct Status {
    std::string provider;
    std::uint16_t status = 0;
    std::string detail;
    // The wait the provider asked for (its retry-after headers), in nanoseconds: a count, so
    // that every includer of this header is spared <chrono>.
    std::optional<std::int64_t> retry_after_ns;
  };
  struct OutOfCredit {
    std::string provider;
    std::string detail;
  };
  struct Retired {
    std::string provider;
    std::string model;
  };
  struct Overloaded {
    std::string provider;
    std::string detail;
  };
  struct Malformed {
    std::string provider;
    std::string detail;
  };
  struct Refused {
    std::string provider;
    std::string detail;
  };
  struct MissingCredential {
    std::string name;
  };
  // A JSON failure that goes up (VOK_TRY) becomes this variant.
  struct Json {
    Json(vok_core::json::Error e) : error(std::move(e)) {}
    vok_core::json::Error error;
  };
  using Kind = std::variant<Http, Api, Status, OutOfCredit, Retired, Overloaded, Malformed, Refused,
                            MissingCredential, Json>;

  template <class V>
  requires std::is_constructible_v<Kind, V&&> ProviderError(V&& v) : kind_(std::forward<V>(v)) {}

  static ProviderError http(vok_net::http::TransportError e) { return Http{std::move(e)}; }
  static ProviderError api(std::string provider, std::string detail) {
    return Api{std::move(provider), std::move(detail)};
  }
  static ProviderError missing_credential(std::string name) {
    return MissingCredential{std::move(name)};
  }
  static ProviderError json(vok_core::json::Error e) { return Json{std::move(e)}; }
  // What a call answers when its cancel token fired: an Http error of the cancelled stage.
  static ProviderError cancelled() { return Http{vok_net::http::TransportError::cancelled()}; }

  bool is_cancelled() const {
    const auto* h = get<Http>();
    return h && h->error.stage == vok_net::http::TransportError::Stage::cancelled;
  }

  // The display text.
  std::string message() const;
  // The developer form for logs: the variant's name and its fields.
  std::string debug() const;
  // True when the provider's host was out of reach over the network (not a refused
  // connection, not a server on this computer, not an answer).
  bool is_unreachable() const;

 private:
  friend class vok_core::ErrorKinds<ProviderError>;
  Kind kind_;
};

// Writes the display text, as every error type of the system prints (fmt's formatter, for
// the sources that format it, is in provider_error_format.hpp).
std::ostream& operator<<(std::ostream& out, const ProviderError& error);

// Whether a URL's host is this computer: "localhost", 127.x.y.z or [::1].
bool is_local_url(std::string_view url);

}  // namespace vok_model
