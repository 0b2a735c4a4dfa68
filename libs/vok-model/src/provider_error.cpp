// The display texts, developer forms and reachability of provider errors.
#include "vok_model/provider_error.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <memory>
#include <ostream>

namespace vok_model {

namespace {

template <class... F>
struct Visitor : F... {
  using F::operator()...;
};
template <class... F>
Visitor(F...) -> Visitor<F...>;

std::string_view stage_name(http::TransportError::Stage s) {
  using S = http::TransportError::Stage;
  switch (s) {
    case S::build:
      return "build";
    case S::connect:
      return "connect";
    case S::exchange:
      return "exchange";
    case S::body:
      return "body";
    case S::cancelled:
      return "cancelled";
  }
  return "?";
}

std::string opt_duration(const std::optional<std::chrono::nanoseconds>& d) {
  if (!d) return "None";
  return fmt::format("Some({}ns)", d->count());
}

}  // namespace

std::string ProviderError::message() const {
  return std::visit(
      Visitor{
          [](const Http& e) { return fmt::format("http: {}", e.error.message); },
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
  return std::visit(
      Visitor{
          [](const Http& e) {
            return fmt::format(
                "Http {{ stage: {}, timeout: {}, connection_refused: {}, url: {:?}, message: {:?} "
                "}}",
                stage_name(e.error.stage), e.error.timeout, e.error.connection_refused, e.error.url,
                e.error.message);
          },
          [](const Api& e) {
            return fmt::format("Api {{ provider: {:?}, detail: {:?} }}", e.provider, e.detail);
          },
          [](const Status& e) {
            return fmt::format(
                "Status {{ provider: {:?}, status: {}, detail: {:?}, retry_after: {} }}",
                e.provider, e.status, e.detail, opt_duration(e.retry_after));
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
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return false;
  const std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return false;
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return false;
  std::string h(host);
  curl_free(host);
  if (h == "localhost") return true;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    const std::string inner = h.substr(1, h.size() - 2);
    in6_addr a6{};
    return inet_pton(AF_INET6, inner.c_str(), &a6) == 1 &&
           std::memcmp(&a6, &in6addr_loopback, sizeof a6) == 0;
  }
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  return false;
}

bool ProviderError::is_unreachable() const {
  const auto* h = get<Http>();
  if (!h) return false;
  const auto& e = h->error;
  if (e.stage != http::TransportError::Stage::connect && !e.timeout) return false;
  if (e.connection_refused) return false;
  return !is_local_url(e.url);
}

}  // namespace vok_model
