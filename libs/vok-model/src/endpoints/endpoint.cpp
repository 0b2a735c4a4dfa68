// Named OpenAI-compatible endpoints: the checks, the registered list and VOK_ENDPOINTS.
#include "vok_model/endpoints/endpoint.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "vok_connect/model_accounts/model_account.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_model/keys/api_key.hpp"
#include "vok_net/address.hpp"
#include "vok_net/url.hpp"
#include "vok_os/env.hpp"
#include "vok_os/log.hpp"

namespace vok_model::endpoints {

namespace {

constexpr std::array<std::string_view, 7> kBuiltin = {"mock",   "codex",     "ollama",     "openai",
                                                      "claude", "anthropic", "opencode-go"};

struct Registered {
  std::shared_mutex lock;
  std::vector<Endpoint> list;
};

Registered& registered() {
  static Registered r;
  return r;
}

std::string_view without_trailing_slashes(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return base;
}

}  // namespace

bool stays_on_this_computer(std::string_view base) {
  return vok_net::stays_on_this_computer(base);
}

Endpoint Endpoint::make(std::string name, std::string_view base) {
  Endpoint e;
  e.label = name;
  e.name = std::move(name);
  e.base_url = std::string(without_trailing_slashes(base));
  return e;
}

Endpoint Endpoint::with_key(std::string k) && {
  key = std::move(k);
  return std::move(*this);
}

std::string Endpoint::key_var() const {
  std::string out;
  for (char c : name) out.push_back(c == '-' ? '_' : vok_core::text::ascii_upper(c));
  return out + "_API_KEY";
}

std::optional<std::string> Endpoint::api_key() const {
  if (key && !vok_core::text::trim_white_space(*key).empty()) return key;
  return keys::api_key(key_var());
}

bool Endpoint::has_key() const {
  if (key && !vok_core::text::trim_white_space(*key).empty()) return true;
  return keys::has_api_key(key_var());
}

bool is_builtin_provider(std::string_view name) {
  return std::find(kBuiltin.begin(), kBuiltin.end(), name) != kBuiltin.end();
}

Result<void> check(const Endpoint& e) {
  if (!vok_connect::model_accounts::is_provider_name(e.name))
    return std::unexpected(
        ProviderError::api(e.name, "an endpoint name is lowercase letters, digits, - and _"));
  if (is_builtin_provider(e.name))
    return std::unexpected(ProviderError::api(
        e.name,
        fmt::format("`{}` is a built-in provider; give the endpoint another name", e.name)));
  const bool https = e.base_url.starts_with("https://");
  if (!https && !e.base_url.starts_with("http://"))
    return std::unexpected(
        ProviderError::api(e.name, fmt::format("not an http(s) URL: {}", e.base_url)));
  // The key travels as a bearer token: plain HTTP only where it never leaves this computer.
  if (!https && !stays_on_this_computer(e.base_url))
    return std::unexpected(ProviderError::api(
        e.name,
        fmt::format("plain http:// is only for this computer; use https://: {}", e.base_url)));
  return {};
}

Result<void> register_endpoint(Endpoint e) {
  VOK_TRY(check(e));
  auto& r = registered();
  std::unique_lock lock(r.lock);
  std::erase_if(r.list, [&](const Endpoint& x) { return x.name == e.name; });
  r.list.push_back(std::move(e));
  return {};
}

bool unregister_endpoint(std::string_view name) {
  auto& r = registered();
  std::unique_lock lock(r.lock);
  return std::erase_if(r.list, [&](const Endpoint& x) { return x.name == name; }) > 0;
}

std::vector<Endpoint> from_env() {
  std::vector<Endpoint> out;
  const auto list = vok_os::env::get("VOK_ENDPOINTS");
  if (!list) return out;
  std::string_view rest = *list;
  bool more = true;
  while (more) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = rest.substr(0, comma);
    more = comma != std::string_view::npos;
    if (more) rest = rest.substr(comma + 1);
    if (vok_core::text::trim_white_space(piece).empty()) continue;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    Endpoint e = Endpoint::make(std::string(vok_core::text::trim_white_space(piece.substr(0, eq))),
                                vok_core::text::trim_white_space(piece.substr(eq + 1)));
    if (auto ok = check(e); !ok) {
      vok_os::log::warn("vok_model::endpoints", "VOK_ENDPOINTS: entry skipped",
                        {{"entry", std::string(piece)}, {"error", ok.error().message()}});
      continue;
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<Endpoint> endpoints() {
  std::vector<Endpoint> out;
  {
    auto& r = registered();
    std::shared_lock lock(r.lock);
    out = r.list;
  }
  for (auto& e : from_env())
    if (std::none_of(out.begin(), out.end(), [&](const Endpoint& x) { return x.name == e.name; }))
      out.push_back(std::move(e));
  return out;
}

std::optional<Endpoint> endpoint(std::string_view name) {
  for (auto& e : endpoints())
    if (e.name == name) return std::move(e);
  return std::nullopt;
}

std::optional<std::string> base_of(std::string_view name) {
  auto e = endpoint(name);
  if (!e) return std::nullopt;
  return std::move(e->base_url);
}

bool is_provider(std::string_view name) {
  if (is_builtin_provider(name)) return true;
  if (endpoint(name)) return true;
  const std::size_t tilde = name.find('~');
  if (tilde == std::string_view::npos) return false;
  return vok_connect::model_accounts::is_provider_name(name.substr(0, tilde)) &&
         vok_connect::model_accounts::is_uuid_text(name.substr(tilde + 1));
}

}  // namespace vok_model::endpoints
