// Connections: the outside accounts the person connected (today Google accounts, for the
// catalog's "mail" and "calendar"). The list of accounts lives in the store folder's
// "connections.json"; each account's OAuth refresh token lives in the secret store under
// "account:{id}" and nowhere else; access tokens live only in memory, refreshed on demand.
// `begin` and `Connecting::finish` are the one sign-in every caller uses (the /connect
// command, the page's "capability_connect", the approver that connects a capability an
// agent asks for): one authorization request and a 300-second wait for the browser.
//
// "connections.json": {"accounts": [Account…]}, pretty JSON with two-space indentation.
// Reading: "accounts" may be missing, other members are ignored, a repeated "accounts" fails;
// an account needs all five members. A file that is missing, unreadable or not such a
// document reads as no accounts (and is left as it is until the next save). Saving writes
// the whole list through "connections.json.tmp", created exclusively with mode 0600 and
// without following links, synced, then renamed over the file; one save runs at a time.
//
// Failures are ConnectError values (texts in connections.cpp's table, fixed); a secret-store
// failure is returned as the store gave it.
//
// Thread safety: a cheap-to-copy handle; all copies share one state and may be used from any
// thread. The account list is behind a reader-writer lock (readers take copies), the token
// cache behind its own mutex; neither is held across a network request or a secret-store
// call, and never both at once. Two callers that miss the cache together both refresh; the
// later answer stays.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_connect/api_keys/api_keys.hpp"
#include "vok_connect/catalog/catalog.hpp"
#include "vok_connect/error.hpp"
#include "vok_connect/oauth/sign_in.hpp"
#include "vok_connect/secrets/secrets.hpp"
#include "vok_core/json/declare.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_net::http {
class Client;
}

namespace vok_connect::connections {

// One connected account. JSON: exactly these five members in this order, all required.
struct Account {
  std::string id;                   // the provider id, ":" and `name`
  std::string provider;             // the catalog id of the provider
  std::string name;                 // the identity token's "email" claim, else its "sub"
  std::vector<std::string> scopes;  // every scope granted so far, without repeats
  std::int64_t connected_at = 0;    // the last completed sign-in, seconds since the epoch

  friend bool operator==(const Account&, const Account&) = default;
};
VOK_JSON_CODEC(Account);

// "account:{id}", where the account's refresh token is kept.
std::string secret_key(std::string_view account_id);

// The state of a capability as the person sees it. `status` never gives `off`.
enum class StateKind : std::uint8_t { ready, connect, off, unavailable };
struct State {
  StateKind kind = StateKind::ready;
  std::string why;  // only for unavailable
  // "ready", "connect", "off", "unavailable".
  std::string_view word() const;

  friend bool operator==(const State&, const State&) = default;
};

struct CapabilityStatus {
  std::string id;
  std::string label;
  std::string says;
  State state;
  std::optional<std::string> provider;  // the provider's label
  std::optional<std::string> account;   // the serving account's name

  friend bool operator==(const CapabilityStatus&, const CapabilityStatus&) = default;
};

// How long `Connecting::finish` waits for the browser.
inline constexpr std::chrono::seconds kSignInWait{300};

class Connecting;

class Connections {
 public:
  // Never fails: an unreadable "connections.json" is no accounts. `endpoint_base` is handed to
  // the saved API keys of the same folder and store, opened with the connections.
  static Connections open(const std::filesystem::path& folder, catalog::Catalog catalog,
                          std::shared_ptr<secrets::Secrets> secrets,
                          api_keys::EndpointBase endpoint_base = {});

  // Writes the list as it is when the save begins. Io when the file cannot be written.
  ConnectResult<void> save() const;
  std::vector<Account> accounts() const;
  // The first account of the capability's provider that holds every scope of the
  // capability (any account of the provider for a capability without scopes); none for a
  // capability without provider.
  std::optional<Account> account_for(const catalog::Capability& capability) const;
  // The catalog's capability by name when it has a provider; else the first capability with
  // a provider whose id, lower-cased label or one of whose tools occurs in the lower-cased
  // text ("send an email" finds "mail").
  const catalog::Capability* capability_for(std::string_view text) const;
  // Every capability of the catalog in order: those without provider only when one of their
  // tools is in `tools` ("ready"); the others "ready" with their account, "connect" when a
  // sign-in could start, else "unavailable" with why.
  std::vector<CapabilityStatus> status(const std::vector<std::string>& tools) const;
  // The provider-backed capabilities a sign-in could connect now: their provider is known
  // and has a client id, and no account serves them.
  std::vector<catalog::Capability> connectable() const;

  // A fresh access token of the account: the cached one while it is good for more than 60
  // seconds, else a refresh (a new refresh token is stored first).
  ConnectResult<std::string> access_token(std::string_view account_id,
                                          const vok_os::sync::CancelToken& cancel) const;
  // Forgets the account's cached tokens: the next `access_token` refreshes.
  void expire(std::string_view account_id) const;

  // The base address a service's tool uses instead of its own, when one was set.
  std::optional<std::string> base(std::string_view service) const;
  // Points a service's tool at another base address (the loopback fakes of tests); nothing
  // else sets one.
  void set_base(std::string service, std::string address) const;

  // Starts the sign-in that connects a capability: the scopes of the provider's accounts,
  // then the capability's. Nothing is kept until `finish` succeeds.
  ConnectResult<Connecting> begin(std::string_view capability) const;

  // Disconnects the first account whose id or provider is `text`, else the account serving
  // the capability `text` names: revokes its refresh token at the provider (a failure is
  // only logged), deletes it from the secret store, forgets its tokens and the account.
  ConnectResult<Account> disconnect(std::string_view text,
                                    const vok_os::sync::CancelToken& cancel) const;

  const catalog::Catalog& catalog() const;
  // A copy sharing the same saved keys.
  api_keys::ApiKeys api_keys() const;
  const std::shared_ptr<secrets::Secrets>& secrets() const;
  // The one client of token requests and of the tools: 30 s for a whole request, redirects
  // returned.
  const vok_net::http::Client& client() const;
  const std::filesystem::path& folder() const;

  struct Shared;

 private:
  explicit Connections(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  friend class Connecting;
  std::shared_ptr<Shared> shared_;
};

// A sign-in in progress, made by `begin`. Dropping it abandons the sign-in and closes its
// port; nothing has changed then.
class Connecting {
 public:
  Connecting(Connecting&&) noexcept = default;
  Connecting& operator=(Connecting&&) noexcept = default;

  // The authorization address for the person's browser.
  const std::string& url() const { return sign_in_.url(); }
  const catalog::Provider& provider() const { return provider_; }
  const std::vector<std::string>& scopes() const { return scopes_; }

  // Waits for the browser (at most `limit`), exchanges the code, keeps the refresh token,
  // adds or replaces the account (same position) and saves the list.
  ConnectResult<Account> finish(const vok_os::sync::CancelToken& cancel,
                                std::chrono::nanoseconds limit = kSignInWait) &&;

 private:
  friend class Connections;
  Connecting(oauth::SignIn sign_in, catalog::Provider provider, std::vector<std::string> scopes,
             Connections connections)
      : sign_in_(std::move(sign_in)),
        provider_(std::move(provider)),
        scopes_(std::move(scopes)),
        connections_(std::move(connections)) {}

  oauth::SignIn sign_in_;
  catalog::Provider provider_;
  std::vector<std::string> scopes_;
  Connections connections_;
};

// Sign-ins finished in the background: the page's connect and the /connect command return as
// soon as the authorization address exists, and the rest of the sign-in (the wait for the
// browser, at most 300 seconds, and the code's exchange) runs here on a thread of its own
// ("vok-sign-in"), which tells `done` how it ended. Destroying a SignIns cancels the sign-ins
// still waiting (they end Cancelled) and waits for their threads.
//
// Thread safety: `finish` may be called from any thread.
class SignIns {
 public:
  using Done = std::function<void(const ConnectResult<Account>&)>;

  SignIns();
  SignIns(const SignIns&) = delete;
  SignIns& operator=(const SignIns&) = delete;
  ~SignIns();

  void finish(Connecting connecting, Done done);
  // The sign-ins still running.
  std::size_t running() const;

 private:
  struct Task;
  mutable std::mutex lock_;
  std::list<std::unique_ptr<Task>> tasks_;
  vok_os::sync::CancelToken cancel_;
};

}  // namespace vok_connect::connections
