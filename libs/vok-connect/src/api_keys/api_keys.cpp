// Saved API keys: the checks against the providers, the secret store, the index file and
// the key source over them.
#include "vok_connect/api_keys/api_keys.hpp"

#include <fcntl.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_net/http/client.hpp"
#include "vok_os/env.hpp"
#include "vok_os/fs/bounded.hpp"
#include "vok_os/fs/file.hpp"
#include "vok_os/fs/replace.hpp"

namespace vok_connect::api_keys {

namespace json = vok_core::json;
namespace http = vok_net::http;

namespace {

// Saves, checks and hands out provider API keys. The key texts live in the secret store,
// api-keys.json lists just the names of the providers that have one, and a cache under a mutex
// keeps keys already saved or read. Saving goes through the check, the store, the cache and the
// index in that order; forgetting goes through the last three in the same order. A lookup by
// environment variable name is turned into a provider first, then tries the cache, the index and
// the store. Keys of model accounts are validated here too, but kept by accounts_.
constexpr std::size_t kMostKeyBytes = 8192;
constexpr std::uint64_t kIndexLimit = 64 * 1024;
constexpr auto kCheckTime = std::chrono::seconds(15);

ConnectError provider_error(std::string_view text) {
  return ConnectError::Provider{std::string(text)};
}

// The views returned point at string literals, so they outlive the argument. Another name gives
// none, which key and has answer as "no key" without reading the index or the store.
std::optional<std::string_view> provider_of_variable(std::string_view variable) {
  if (variable == "OPENAI_API_KEY") return "openai";
  if (variable == "ANTHROPIC_API_KEY") return "anthropic";
  if (variable == "OPENCODE_GO_API_KEY") return "opencode-go";
  return std::nullopt;
}

// 1 to 8192 bytes, each printable ASCII other than the blank: what may travel in a header.
bool plain_key(std::string_view key) {
  return !key.empty() && key.size() <= kMostKeyBytes &&
         std::all_of(key.begin(), key.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

// The variable wins over the fallback once the blanks around it and its trailing slashes are gone:
// " host/v1// " gives "host/v1/models". A value of nothing but blanks or slashes counts as unset.
std::string models_address(std::string_view variable, std::string_view fallback) {
  if (auto set = vok_os::env::get(std::string(variable))) {
    std::string_view base = vok_core::text::trim_white_space(*set);
    while (base.ends_with('/')) base.remove_suffix(1);
    // base is a view into *set, which ends with this block, so the result must be a string of its
    // own.
    if (!base.empty()) return std::string(base) + "/models";
  }
  return std::string(fallback) + "/models";
}

// A redirect comes back as its status instead of being followed. Both callers accept 200 to 299
// alone, so a 302 counts as a failed check.
http::Client check_client() {
  return http::Client({.timeout = kCheckTime, .redirects = http::Redirects::returned});
}

}  // namespace

ApiKeys ApiKeys::open(const std::filesystem::path& store, std::shared_ptr<secrets::Secrets> secrets,
                      EndpointBase endpoint_base) {
  // The store pointer is copied here and moved in the next statement; swapping the two would hand
  // the accounts an empty pointer.
  auto accounts = model_accounts::ModelAccounts::open(store, secrets);
  return ApiKeys(std::move(accounts), store / "api-keys.json", std::move(secrets),
                 std::move(endpoint_base));
}

// The callers of secret either pass this gate first or take the name from provider_of_variable,
// which yields the same three, so no other "api-key:" entry is touched here.
ConnectResult<void> ApiKeys::known(std::string_view provider) {
  if (provider == "anthropic" || provider == "openai" || provider == "opencode-go") return {};
  return std::unexpected(ConnectError::Unknown{std::string(provider)});
}

std::string ApiKeys::secret(std::string_view provider) {
  return fmt::format("api-key:{}", provider);
}

// Read from disk at each call. A missing, unreadable or malformed file gives an empty list, so a
// first run needs no set-up.
std::vector<std::string> ApiKeys::saved() const {
  auto file = vok_os::fs::File::open(index_, O_RDONLY | O_CLOEXEC);
  if (!file) return {};
  auto text = vok_os::fs::read_bounded(std::move(*file), kIndexLimit);
  if (!text) return {};
  return json::from_text<std::vector<std::string>>(*text).value_or(std::vector<std::string>{});
}

ConnectResult<void> ApiKeys::write_index(const std::vector<std::string>& providers) const {
  auto text = json::to_text(providers);
  if (!text) return std::unexpected(provider_error("Could not save the key list."));
  auto temp = index_;
  // Replaces ".json" as a whole, giving "api-keys.json.tmp" in the same folder.
  temp.replace_extension("json.tmp");
  // Readable by others (0644), as the file holds provider names and no key.
  VOK_TRY(vok_os::fs::write_replace(index_, temp, *text, 0644));
  return {};
}

std::optional<std::string> ApiKeys::saved_key(std::string_view provider) const {
  {
    // The lock covers the map alone and is let go before the store is asked, since that call
    // blocks.
    std::lock_guard lock(cache_->mutex);
    if (auto it = cache_->keys.find(provider); it != cache_->keys.end()) return it->second;
  }
  if (!known(provider)) return std::nullopt;
  // Unlike key, this does not consult the index and does not fill the cache. A failure of the
  // store reads as no key.
  auto value = secrets_->get(secret(provider));
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Nothing is kept until the key has passed its checks. The store comes before the cache and the
// index, so when it fails neither of them names a key that was not stored.
ConnectResult<void> ApiKeys::save(std::string_view provider, std::string_view key,
                                  const vok_os::sync::CancelToken& cancel) const {
  VOK_TRY(known(provider));
  const std::string_view trimmed = vok_core::text::trim_white_space(key);
  if (trimmed.empty()) return std::unexpected(provider_error("Paste the key first."));
  // Every key travels in a request header: nothing but printable ASCII, within a bound.
  if (!plain_key(trimmed))
    return std::unexpected(provider_error("That key contains invalid characters."));
  // check answers opencode-go with an error, as listing models proves nothing about its key, so
  // that provider's key is stored unchecked.
  if (provider != "opencode-go") VOK_TRY(check(provider, trimmed, cancel));
  VOK_TRY(secrets_->set(secret(provider), trimmed));
  {
    std::lock_guard lock(cache_->mutex);
    cache_->keys.insert_or_assign(std::string(provider), std::string(trimmed));
  }
  auto listed = saved();
  // Replacing the key of a listed provider leaves the index as it is.
  if (std::find(listed.begin(), listed.end(), provider) != listed.end()) return {};
  listed.emplace_back(provider);
  return write_index(listed);
}

ConnectResult<void> ApiKeys::check(std::string_view provider, std::string_view key,
                                   const vok_os::sync::CancelToken& cancel) const {
  VOK_TRY(known(provider));
  if (provider == "opencode-go")
    return std::unexpected(provider_error(
        "OpenCode Go access is checked on the first task. Listing models does not verify a key."));
  if (!plain_key(key)) return std::unexpected(provider_error("That key was not accepted."));
  http::Request request;
  if (provider == "anthropic") {
    request.url = models_address("ANTHROPIC_BASE_URL", "https://api.anthropic.com/v1");
    request.headers = {{"x-api-key", std::string(key), true}, {"anthropic-version", "2023-06-01"}};
  } else {
    request.url = models_address("OPENAI_BASE_URL", "https://api.openai.com/v1");
    request.headers = {{"Authorization", fmt::format("Bearer {}", key), true}};
  }
  auto response = check_client().send(std::move(request), cancel);
  // Asked only when the send failed: an answer that came in before the cancel is still judged by
  // its status.
  if (!response && cancel.cancelled())
    return std::unexpected(ConnectError::Cancelled{"The key check was cancelled."});
  if (!response)
    return std::unexpected(provider_error("Could not reach the provider. Check the connection."));
  const auto status = response->status();
  if (status >= 200 && status <= 299) return {};
  // These two statuses speak about the key. Another one, such as 429 or 500, says nothing about
  // it, so that text suggests trying again.
  if (status == 401 || status == 403)
    return std::unexpected(provider_error("That key was not accepted."));
  return std::unexpected(
      provider_error(fmt::format("The provider answered {}. Try again in a moment.", status)));
}

// The first case that fits decides: claude and codex pass without a look at the key, a provider
// with an endpoint base is asked there, opencode-go passes on the key's form alone, and the rest
// go to check.
ConnectResult<void> ApiKeys::validate_account_key(std::string_view provider,
                                                  std::string_view key) const {
  const bool program = provider == "claude" || provider == "codex";
  const std::optional<std::string> base = endpoint_base_ ? endpoint_base_(provider) : std::nullopt;
  if (!program && !known(provider) && !base)
    return std::unexpected(ConnectError::Unknown{std::string(provider)});
  const std::string_view trimmed = vok_core::text::trim_white_space(key);
  if (program) return {};
  if (!plain_key(trimmed)) return std::unexpected(provider_error("Paste a valid key first."));
  // Comes before the built-in providers, so a base given for one of them replaces its usual
  // address.
  if (base) {
    auto response = check_client().send(
        {.url = *base + "/models",
         .headers = {{"Authorization", fmt::format("Bearer {}", trimmed), true}}},
        vok_os::sync::CancelToken::never());
    if (!response) return std::unexpected(ConnectError(std::move(response.error())));
    if (response->status() >= 200 && response->status() <= 299) return {};
    return std::unexpected(provider_error("That key was not accepted."));
  }
  if (provider == "opencode-go") return {};
  return check(provider, trimmed);
}

ConnectResult<void> ApiKeys::forget(std::string_view provider) const {
  VOK_TRY(known(provider));
  // The store goes first: if it fails, cache and index still name the key and forget can be
  // repeated. A key that was not there is no error.
  VOK_TRY(secrets_->remove(secret(provider)));
  {
    std::lock_guard lock(cache_->mutex);
    if (auto it = cache_->keys.find(provider); it != cache_->keys.end()) cache_->keys.erase(it);
  }
  auto listed = saved();
  std::erase(listed, std::string(provider));
  return write_index(listed);
}

std::optional<std::string> ApiKeys::key(std::string_view variable) const {
  const auto provider = provider_of_variable(variable);
  if (!provider) return std::nullopt;
  {
    std::lock_guard lock(cache_->mutex);
    if (auto it = cache_->keys.find(*provider); it != cache_->keys.end()) return it->second;
  }
  // A provider that is not listed costs one small file read instead of a call to the platform's
  // store.
  if (!has(variable)) return std::nullopt;
  auto value = secrets_->get(secret(*provider));
  if (!value || !*value) return std::nullopt;
  std::lock_guard lock(cache_->mutex);
  // Just a key that was found is cached, so a miss is looked up afresh next time. The copy must be
  // made before the value is moved out below.
  cache_->keys.insert_or_assign(std::string(*provider), **value);
  return std::move(*value);
}

bool ApiKeys::has(std::string_view variable) const {
  const auto provider = provider_of_variable(variable);
  if (!provider) return false;
  const auto listed = saved();
  return std::find(listed.begin(), listed.end(), *provider) != listed.end();
}

ConnectResult<std::vector<keys::ModelAccount>> ApiKeys::model_accounts() const {
  return accounts_.list();
}

std::optional<std::filesystem::path> ApiKeys::account_directory(std::string_view id) const {
  auto dir = accounts_.directory(id);
  if (!dir) return std::nullopt;
  return std::move(*dir);
}

ConnectResult<void> ApiKeys::activate_account(const keys::ModelAccount& account,
                                              std::optional<std::string> identity) const {
  VOK_TRY(accounts_.activate(account, std::move(identity)));
  return {};
}

// Like account_directory, folds a failure into none, so the caller cannot tell an unknown id from
// a store that failed.
std::optional<std::string> ApiKeys::account_key(std::string_view id) const {
  auto k = accounts_.key(id);
  if (!k) return std::nullopt;
  return std::move(*k);
}

}  // namespace vok_connect::api_keys
