// The display texts, developer forms and reachability of provider errors.
#include "vok_model/provider_error.hpp"

#include <ostream>

#include "vok_net/address.hpp"
#include "vok_net/url.hpp"

namespace vok_model {

namespace {

// Turns a stored error into text for people, into a one-line structured form for developers, and
// into a yes or no on whether the remote host could be reached. Both text forms visit the same
// variant, kind_, and leave transport details to the wrapped error. The reachability test looks at
// HTTP errors alone and uses the URL recorded in them to rule out local servers.
std::string_view stage_name(vok_net::http::TransportError::Stage s) {
  using S = vok_net::http::TransportError::Stage;
  switch (s) {
    case S::build:
      return "build";
    case S::connect:
      return "connect";
    case S::redirect:
      return "redirect";
    case S::exchange:
      return "exchange";
    case S::body:
      return "body";
    case S::cancelled:
      return "cancelled";
  }
  // Reached when the value matches no enumerator; the switch has no default, so compilers can warn
  // about a stage added later.
  return "?";
}

std::string opt_duration(const std::optional<std::int64_t>& ns) {
  if (!ns) return "None";
  return fmt::format("Some({}ns)", *ns);
}

}  // namespace

std::string ProviderError::message() const {
  // The visitor has no catch-all, so a new error kind needs a lambda here and in debug before the
  // code compiles.
  return std::visit(
      vok_core::Overloaded{
          // A cancelled call reads the same wherever the cancellation found it.
          [](const Http& e) {
            if (e.error.stage == vok_net::http::TransportError::Stage::cancelled)
              return std::string("http: request cancelled");
            return fmt::format("http: {}", e.error.text());
          },
          [](const Api& e) { return fmt::format("{} error: {}", e.provider, e.detail); },
          [](const Status& e) {
            return fmt::format("{} returned {}: {}", e.provider, e.status, e.detail);
          },
          [](const OutOfCredit& e) { return e.detail; },
          [](const Retired& e) {
            return fmt::format("{} was retired by {}. Pick another model.", e.model, e.provider);
          },
          [](const Overloaded& e) {
            return fmt::format("{} is overloaded: {}", e.provider, e.detail);
          },
          [](const Malformed& e) {
            return fmt::format("{} sent a malformed reply: {}", e.provider, e.detail);
          },
          [](const Refused& e) {
            return fmt::format("{} refused the request: {}", e.provider, e.detail);
          },
          [](const MissingCredential& e) { return fmt::format("missing credential: {}", e.name); },
          [](const Json& e) { return fmt::format("json: {}", e.error.message()); },
      },
      kind_);
}

std::ostream& operator<<(std::ostream& out, const ProviderError& error) {
  return out << error.message();
}

std::string ProviderError::debug() const {
  // Doubled braces print as single ones, and {:?} quotes and escapes text, so a line break inside
  // a detail stays on one line.
  return std::visit(
      vok_core::Overloaded{
          [](const Http& e) {
            return fmt::format(
                "Http {{ stage: {}, timeout: {}, connection_refused: {}, url: {:?}, message: {:?} "
                "}}",
                stage_name(e.error.stage), e.error.timeout, e.error.connection_refused, e.error.url,
                e.error.text());
          },
          [](const Api& e) {
            return fmt::format("Api {{ provider: {:?}, detail: {:?} }}", e.provider, e.detail);
          },
          [](const Status& e) {
            // The retry delay shows up here but not in message(); 1500 prints as Some(1500ns) and
            // an absent one as None.
            return fmt::format(
                "Status {{ provider: {:?}, status: {}, detail: {:?}, retry_after: {} }}",
                e.provider, e.status, e.detail, opt_duration(e.retry_after_ns));
          },
          [](const OutOfCredit& e) {
            return fmt::format("OutOfCredit {{ provider: {:?}, detail: {:?} }}", e.provider,
                               e.detail);
          },
          [](const Retired& e) {
            return fmt::format("Retired {{ provider: {:?}, model: {:?} }}", e.provider, e.model);
          },
          [](const Overloaded& e) {
            return fmt::format("Overloaded {{ provider: {:?}, detail: {:?} }}", e.provider,
                               e.detail);
          },
          [](const Malformed& e) {
            return fmt::format("Malformed {{ provider: {:?}, detail: {:?} }}", e.provider,
                               e.detail);
          },
          [](const Refused& e) {
            return fmt::format("Refused {{ provider: {:?}, detail: {:?} }}", e.provider, e.detail);
          },
          [](const MissingCredential& e) { return fmt::format("MissingCredential({:?})", e.name); },
          [](const Json& e) { return fmt::format("Json({:?})", e.error.message()); },
      },
      kind_);
}

bool is_local_url(std::string_view url) {
  if (url.empty()) return false;
  const auto parsed = vok_net::Url::parse(url);
  if (!parsed) return false;
  const std::string& host = parsed->host();
  // The IPv6 loopback is compared with its brackets, as the parsed host carries them.
  if (host == "localhost" || host == "[::1]") return true;
  const auto ip = vok_net::IpAddress::parse(host);
  return ip && ip->family == vok_net::IpAddress::Family::v4 && ip->bytes[0] == 127;
}

bool ProviderError::is_unreachable() const {
  const auto* h = get<Http>();
  if (!h) return false;
  const auto& e = h->error;
  // A timeout counts at whatever stage it struck; other failures count just while connecting.
  if (e.stage != vok_net::http::TransportError::Stage::connect && !e.timeout) return false;
  // A refused connection means something at that address answered, so the host was reached.
  if (e.connection_refused) return false;
  // An empty or unparsable URL is not local, so such an error still reports as unreachable.
  return !is_local_url(e.url);
}

}  // namespace vok_model
