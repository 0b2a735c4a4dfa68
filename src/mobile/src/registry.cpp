// The route directory client (registry.hpp).
#include "vok_mobile/registry.hpp"

#include <cstdio>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"

namespace vok_mobile {

namespace json = vok_core::json;
namespace http = vok_net::http;

namespace {

// The directory is outside input: a body without bound would take memory and time without limit.
constexpr std::size_t kAnswerLimit = 64 * 1024;
// Stands in as the message when a refusal's body carries no `error.message` string of its own.
constexpr std::string_view kRefused = "VOK's route directory refused this computer.";

// The status is set here, not received: `send` uses it when there was no HTTP response at all.
RegistryError unreachable() {
  return {503, "unreachable", "VOK's route directory could not be reached."};
}

// For a 2xx answer other than 204 whose body can't be read within the limit, isn't a JSON object
// or has no string `id`.
RegistryError invalid_response() {
  return {502, "invalid_response", "VOK's route directory returned an invalid route."};
}

// The string at `outer` → `inner`, when it is one.
std::optional<std::string> nested_string(const json::Value& v, std::string_view outer,
                                         std::string_view inner) {
  // A null value ends here too, so `send` can pass its answer on even when the error body didn't
  // parse.
  if (!v.is_object()) return std::nullopt;
  const auto o = v.find(outer);
  if (o == v.end() || !o->is_object()) return std::nullopt;
  const auto i = o->find(inner);
  if (i == o->end() || !i->is_string()) return std::nullopt;
  return i->get<std::string>();
}

bool loopback_host(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  // Dotted IPv4 in 127.0.0.0/8 (the parser writes every IPv4 form as a dotted quad).
  unsigned a = 0, b = 0, c = 0, d = 0;
  char tail = 0;
  return std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a == 127 &&
         b < 256 && c < 256 && d < 256;
}

}  // namespace

std::string route_json(const RuntimeRouteInput& input) {
  json::Value v = json::Value::object();
  v["name"] = input.name;
  v["kind"] = input.kind;
  v["origin"] = input.origin;
  // The addresses travel only together with the key: without a key both fields are left out, and
  // with a key but no addresses an empty array is written.
  if (input.tls_key_sha256) {
    v["addresses"] = input.addresses.value_or(std::vector<std::string>{});
    v["tlsKeySha256"] = *input.tls_key_sha256;
  }
  v["protocol"] = json::Value{{"major", input.protocol.major}, {"minor", input.protocol.minor}};
  v["capabilities"] = input.capabilities;
  std::string out;
  // Bytes that are not valid UTF-8, say in the name, are replaced in the output rather than
  // refused.
  json::StringSink sink(out);
  (void)json::write_to(sink, v, json::InvalidUtf8::replace);
  return out;
}

CloudRegistry::CloudRegistry(std::string route_id, vok_net::Url url, http::Client client)
    : route_id_(std::move(route_id)), url_(std::move(url)), client_(std::move(client)) {}

// Redirects come back as plain answers. A 3xx then falls outside 200 to 299 in `send` and becomes
// an error, so the bearer token isn't carried on to another location.
http::Client directory_client() {
  return http::Client(http::ClientOptions{.connect_timeout = kDirectoryTimeLimit,
                                          .timeout = kDirectoryTimeLimit,
                                          .redirects = http::Redirects::returned});
}

RegistryResult<void> CloudRegistry::send(http::Method method, const std::string& url,
                                         const std::string& token, std::string body,
                                         const vok_os::sync::CancelToken& cancel) {
  http::Request request{.method = method, .url = url};
  request.headers.push_back({"Authorization", "Bearer " + token, true});
  // Only a PUT carries a body; for the other methods the `body` argument is dropped, and their
  // callers pass an empty one.
  if (method == http::Method::put) {
    request.headers.push_back({"Content-Type", "application/json", false});
    request.body = std::move(body);
  }
  auto response = client_.send(std::move(request), cancel);
  if (!response) return std::unexpected(unreachable());
  const std::uint16_t status = response->status();
  if (status < 200 || status > 299) {
    auto text = response->read_all(kAnswerLimit);
    // The error body is optional detail: if it is too long or not JSON, this stays null and the
    // caller still gets the real status, with "request_failed" and the general message.
    json::Value answer = nullptr;
    if (text) {
      if (auto parsed = json::parse(*text)) answer = std::move(*parsed);
    }
    return std::unexpected(
        RegistryError{status, nested_string(answer, "error", "code").value_or("request_failed"),
                      nested_string(answer, "error", "message").value_or(std::string(kRefused))});
  }
  // 204 has no content, so there is no id to compare.
  if (status == 204) return {};
  auto text = response->read_all(kAnswerLimit);
  if (!text) return std::unexpected(invalid_response());
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_object()) return std::unexpected(invalid_response());
  const auto id = parsed->find("id");
  if (id == parsed->end() || !id->is_string()) return std::unexpected(invalid_response());
  // Success needs the directory to name the very route this client was made for. The string check
  // above must come first, since `get_ref` needs that type.
  if (id->get_ref<const std::string&>() != route_id_)
    return std::unexpected(
        RegistryError{502, "wrong_route", "VOK's route directory returned another route."});
  return {};
}

RegistryResult<void> CloudRegistry::register_route(const std::string& token,
                                                   const RuntimeRouteInput& input,
                                                   const vok_os::sync::CancelToken& cancel) {
  return send(http::Method::put, url_.href(), token, route_json(input), cancel);
}

RegistryResult<void> CloudRegistry::heartbeat(const std::string& token,
                                              const vok_os::sync::CancelToken& cancel) {
  // Trailing slashes go first, so "/routes/a/" gives "/routes/a/heartbeat" without a double slash.
  // Built from origin and path alone, the address drops any query of `url_`.
  std::string path = url_.path();
  while (!path.empty() && path.back() == '/') path.pop_back();
  return send(http::Method::post, url_.origin() + path + "/heartbeat", token, {}, cancel);
}

RegistryResult<void> CloudRegistry::remove(const std::string& token,
                                           const vok_os::sync::CancelToken& cancel) {
  return send(http::Method::del, url_.href(), token, {}, cancel);
}

std::optional<std::string> AccountCredentials::subject() const {
  auto status = account_.status();
  if (!status.profile) return std::nullopt;
  // `status` is a local value, so its id can be moved out.
  return std::move(status.profile->id);
}

MobileResult<std::string> AccountCredentials::access_token(
    const vok_os::sync::CancelToken& cancel) {
  auto token = account_.access_token(cancel);
  // Only the text of the account's error is kept.
  if (!token) return std::unexpected(MobileError(token.error().message()));
  return std::move(*token);
}

MobileResult<vok_net::Url> api_origin(std::string_view audience) {
  auto url = vok_net::Url::parse(audience);
  if (!url) return std::unexpected(MobileError("VOK API audience is invalid"));
  const bool secure =
      url->scheme() == "https" || (url->scheme() == "http" && loopback_host(url->host()));
  const bool exact = vok_core::text::trim_white_space(audience) == audience && !audience.empty() &&
                     secure && !url->has_credentials() && url->path() == "/" && !url->has_query() &&
                     !url->has_fragment() && audience.find('?') == std::string_view::npos &&
                     audience.find('#') == std::string_view::npos;
  if (!exact)
    return std::unexpected(MobileError(
        "VOK API audience must be an exact HTTPS origin, or HTTP on loopback for development"));
  return std::move(*url);
}

}  // namespace vok_mobile
