// Connected accounts (see connections.hpp).
//
// Failure texts:
//   access_token  "{id} is not connected"; "unknown provider `{provider}`";
//                 "{name}'s sign-in is gone from the keychain; connect again";
//                 "{name} needs connecting again: {error}"
//   begin         "unknown capability `{name}`" (Unknown); "{label} needs no account";
//                 "unknown provider `{provider}`"; and those of the sign-in's start
//   finish        "{provider label} did not say which account";
//                 "{provider label} gave no lasting sign-in; try again"; and the sign-in's
//   disconnect    "`{text}` is not connected"; the revoke's failure is only logged as
//                 "revoke {account id}: {error}"
#include "vok_connect/connections/connections.hpp"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "vok_connect/connections/connection_records.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/pretty.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_net/http/client.hpp"
#include "vok_os/fs/bounded.hpp"
#include "vok_os/fs/file.hpp"
#include "vok_os/fs/replace.hpp"
#include "vok_os/log.hpp"
#include "vok_os/sync/thread_name.hpp"

namespace vok_connect::connections {

namespace json = vok_core::json;
using catalog::Capability;
using oauth::Tokens;

namespace {

// Connects accounts at outside providers and hands out access tokens for them. Copies of
// Connections work on one Shared, where the account list, the cached tokens and the service
// addresses each have their own lock. begin picks the scopes and yields a Connecting; its finish
// waits for the sign-in, often on a thread of SignIns, then stores the refresh token, lists the
// account, caches the tokens and saves connections.json. From then on access_token serves the
// cached token or fetches a new one with the stored refresh token, until disconnect revokes and
// removes it all.
constexpr std::string_view kTarget = "vok_connect::connections";
constexpr std::uint64_t kMostFileBytes = 16 * 1024 * 1024;
constexpr auto kRequestTime = std::chrono::seconds(30);
// A cached token must have more than this left, so that it does not run out during the request it
// is fetched for: with 61 seconds left it is served, with 60 it is refreshed.
constexpr auto kStillGood = std::chrono::seconds(60);

struct File {
  std::vector<Account> accounts;
};

// An object without "accounts" reads as an empty list.
constexpr auto kFile =
    json::record<File>("struct File", json::field("accounts", &File::accounts).or_default());

}  // namespace

VOK_JSON_CODEC_FROM(Account, records::kAccount)

namespace {
VOK_JSON_CODEC(File);
VOK_JSON_CODEC_FROM(File, kFile)

std::vector<Account> read_file(const std::filesystem::path& path) {
  // A file that is missing, unreadable or malformed gives no accounts, so building Shared does not
  // fail on it and a first run starts empty.
  auto file = vok_os::fs::File::open(path, O_RDONLY);
  if (!file) return {};
  auto text = vok_os::fs::read_bounded(std::move(*file), kMostFileBytes);
  if (!text) return {};
  auto read = json::from_text<File>(*text);
  if (!read) return {};
  return std::move(read->accounts);
}

ConnectError not_set_up(std::string text) {
  return ConnectError::NotSetUp{std::move(text)};
}

// Keeps the order and adds what is new at the end: {a, b} with {b, c, c} becomes {a, b, c}.
void add_missing(std::vector<std::string>& list, const std::vector<std::string>& more) {
  for (const auto& s : more)
    if (std::ranges::find(list, s) == list.end()) list.push_back(s);
}

}  // namespace

// The members without a lock of their own are set once here and not replaced later. Where two
// locks are held together, save_lock is taken first and accounts_lock inside it; taking them the
// other way round could deadlock.
struct Connections::Shared {
  Shared(std::filesystem::path f, catalog::Catalog c, api_keys::ApiKeys k,
         std::shared_ptr<secrets::Secrets> s)
      : folder(std::move(f)),
        catalog(std::move(c)),
        keys(std::move(k)),
        secrets(std::move(s)),
        client({.timeout = kRequestTime, .redirects = vok_net::http::Redirects::returned}),
        accounts(read_file(folder / "connections.json")) {}

  // Must stay declared before accounts: members are initialised in the order of declaration, and
  // the list is read from this folder.
  std::filesystem::path folder;
  catalog::Catalog catalog;
  api_keys::ApiKeys keys;
  std::shared_ptr<secrets::Secrets> secrets;
  vok_net::http::Client client;

  mutable std::shared_mutex accounts_lock;
  std::vector<Account> accounts;

  mutable std::mutex tokens_lock;
  // By account id, in memory only. std::less<> allows a lookup by string_view without building a
  // string.
  std::map<std::string, Tokens, std::less<>> tokens;

  mutable std::mutex bases_lock;
  std::map<std::string, std::string, std::less<>> bases;

  // One save at a time: every save goes through the same temporary name.
  std::mutex save_lock;
};

// The prefix keeps these entries apart from the "api-key:" ones in the same store. Account ids
// hold a colon themselves, so "google:123" is kept under "account:google:123".
std::string secret_key(std::string_view account_id) {
  return fmt::format("account:{}", account_id);
}

std::string_view State::word() const {
  // There is no default case, so a compiler can warn when a new kind is not handled.
  switch (kind) {
    case StateKind::ready:
      return "ready";
    case StateKind::connect:
      return "connect";
    case StateKind::off:
      return "off";
    case StateKind::unavailable:
      break;
  }
  return "unavailable";
}

Connections Connections::open(const std::filesystem::path& folder, catalog::Catalog catalog,
                              std::shared_ptr<secrets::Secrets> secrets,
                              api_keys::EndpointBase endpoint_base) {
  // Takes a copy of the store pointer, so it must come before the pointer is moved into Shared.
  auto keys = api_keys::ApiKeys::open(folder, secrets, std::move(endpoint_base));
  auto shared =
      std::make_shared<Shared>(folder, std::move(catalog), std::move(keys), std::move(secrets));
  return Connections(std::move(shared));
}

ConnectResult<void> Connections::save() const {
  std::lock_guard saving(shared_->save_lock);
  // Copied after save_lock is taken. Copied before it, an older list could wait for the lock and
  // then overwrite a newer one.
  File file{.accounts = accounts()};
  auto text = json::to_pretty_text(file);
  if (!text) return std::unexpected(ConnectError::Provider{text.error().message()});
  const auto target = shared_->folder / "connections.json";
  // 0600, since the file names the person's accounts.
  VOK_TRY(vok_os::fs::write_replace(target, shared_->folder / "connections.json.tmp", *text, 0600));
  return {};
}

// A copy, so callers can go through the list, or block on the network, without holding the lock.
std::vector<Account> Connections::accounts() const {
  std::shared_lock lock(shared_->accounts_lock);
  return shared_->accounts;
}

// An account serves a capability only when it holds each of its scopes: one connected for the
// calendar alone is no answer for mail. A capability without scopes takes the first account of its
// provider.
std::optional<Account> Connections::account_for(const Capability& capability) const {
  if (!capability.provider) return std::nullopt;
  for (auto& account : accounts()) {
    if (account.provider != *capability.provider) continue;
    const bool holds_all = std::ranges::all_of(capability.scopes, [&](const std::string& s) {
      return std::ranges::find(account.scopes, s) != account.scopes.end();
    });
    if (holds_all) return std::move(account);
  }
  return std::nullopt;
}

// Takes an exact id or label first, then looks for a capability's words inside free text: "what is
// on my calendar" finds "calendar", and "email" finds "mail", which it contains. The catalog's
// order decides between several. Capabilities without a provider are passed over in both steps.
const Capability* Connections::capability_for(std::string_view text) const {
  const auto& c = shared_->catalog;
  if (const Capability* found = c.capability(text); found && found->provider) return found;
  const std::string lower = vok_core::text::to_lower(text);
  auto occurs = [&](std::string_view part) {
    // An empty part would be found in every text. Only the text and the labels are lowered, so ids
    // and tool names match when written in lower case.
    return !part.empty() && lower.find(part) != std::string::npos;
  };
  for (const auto& capability : c.capabilities) {
    if (!capability.provider) continue;
    if (occurs(capability.id) || occurs(vok_core::text::to_lower(capability.label)) ||
        std::ranges::any_of(capability.tools, occurs))
      return &capability;
  }
  return nullptr;
}

// tools filters just the capabilities that need no account; those with a provider are listed
// whatever it holds.
std::vector<CapabilityStatus> Connections::status(const std::vector<std::string>& tools) const {
  std::vector<CapabilityStatus> out;
  for (const auto& capability : shared_->catalog.capabilities) {
    CapabilityStatus entry{.id = capability.id,
                           .label = capability.label,
                           .says = capability.says,
                           .state = {},
                           .provider = std::nullopt,
                           .account = std::nullopt};
    if (!capability.provider) {
      const bool offered = std::ranges::any_of(capability.tools, [&](const std::string& t) {
        return std::ranges::find(tools, t) != tools.end();
      });
      if (!offered) continue;
      out.push_back(std::move(entry));
      continue;
    }
    const catalog::Provider* provider = shared_->catalog.provider(*capability.provider);
    // The account is looked for before the client id, so a connected account still shows as
    // connected when the client id is no longer set.
    if (!provider) {
      entry.state = {StateKind::unavailable,
                     fmt::format("unknown provider `{}`", *capability.provider)};
    } else if (auto account = account_for(capability)) {
      entry.provider = provider->label;
      entry.account = account->name;
    } else if (provider->oauth.client_id_now()) {
      entry.state = {StateKind::connect, {}};
      entry.provider = provider->label;
    } else {
      entry.state = {StateKind::unavailable,
                     fmt::format("this build of VOK cannot sign in to {} yet", provider->label)};
      entry.provider = provider->label;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<Capability> Connections::connectable() const {
  std::vector<Capability> out;
  for (const auto& capability : shared_->catalog.capabilities) {
    if (!capability.provider) continue;
    const catalog::Provider* provider = shared_->catalog.provider(*capability.provider);
    // The same conditions under which status answers "connect".
    if (!provider || !provider->oauth.client_id_now() || account_for(capability)) continue;
    out.push_back(capability);
  }
  return out;
}

// Tries the cached token, then the stored refresh token. No lock is held while the store or the
// provider is asked, so other accounts' tokens stay available meanwhile.
ConnectResult<std::string> Connections::access_token(
    std::string_view account_id, const vok_os::sync::CancelToken& cancel) const {
  {
    std::lock_guard lock(shared_->tokens_lock);
    if (auto it = shared_->tokens.find(account_id); it != shared_->tokens.end()) {
      const auto& expires = it->second.expires_at;
      // A token without an expiry time is served until expire drops it.
      if (!expires || *expires > oauth::Clock::now() + kStillGood) return it->second.access_token;
    }
  }
  const auto list = accounts();
  auto account = std::ranges::find(list, account_id, &Account::id);
  if (account == list.end())
    return std::unexpected(
        ConnectError::NotConnected{fmt::format("{} is not connected", account_id)});
  const catalog::Provider* provider = shared_->catalog.provider(account->provider);
  if (!provider)
    return std::unexpected(not_set_up(fmt::format("unknown provider `{}`", account->provider)));
  // A store that fails passes on its own error; a store that answers with nothing means the person
  // must connect again.
  auto stored = VOK_TRY(shared_->secrets->get(secret_key(account->id)));
  if (!stored)
    return std::unexpected(ConnectError::NotConnected{
        fmt::format("{}'s sign-in is gone from the keychain; connect again", account->name)});
  auto fresh = oauth::refresh(shared_->client, *provider, *stored, cancel);
  if (!fresh)
    return std::unexpected(ConnectError::NotConnected{
        fmt::format("{} needs connecting again: {}", account->name, fresh.error().message())});
  // A provider may replace the refresh token when it is used. The new one is stored before the
  // access token is handed out, so the next refresh starts from it; without a new one the old
  // entry stays.
  if (fresh->refresh_token)
    VOK_TRY(shared_->secrets->set(secret_key(account->id), *fresh->refresh_token));
  // Copied now, because *fresh is moved into the cache below.
  std::string access = fresh->access_token;
  {
    std::lock_guard lock(shared_->tokens_lock);
    shared_->tokens.insert_or_assign(account->id, std::move(*fresh));
  }
  return access;
}

// Drops the cached token alone. The refresh token stays stored, so the next access_token fetches a
// new one. An unknown id changes nothing.
void Connections::expire(std::string_view account_id) const {
  std::lock_guard lock(shared_->tokens_lock);
  if (auto it = shared_->tokens.find(account_id); it != shared_->tokens.end())
    shared_->tokens.erase(it);
}

std::optional<std::string> Connections::base(std::string_view service) const {
  std::lock_guard lock(shared_->bases_lock);
  if (auto it = shared_->bases.find(service); it != shared_->bases.end()) return it->second;
  return std::nullopt;
}

// Seen by every copy of these Connections, as it lies in Shared, and kept in memory only. A second
// call for the same service replaces the address.
void Connections::set_base(std::string service, std::string address) const {
  std::lock_guard lock(shared_->bases_lock);
  shared_->bases.insert_or_assign(std::move(service), std::move(address));
}

ConnectResult<Connecting> Connections::begin(std::string_view name) const {
  // Exact id or label only, without the search in free text that capability_for does.
  const Capability* capability = shared_->catalog.capability(name);
  if (!capability) return std::unexpected(ConnectError::Unknown{std::string(name)});
  if (!capability->provider)
    return std::unexpected(not_set_up(fmt::format("{} needs no account", capability->label)));
  const catalog::Provider* provider = shared_->catalog.provider(*capability->provider);
  if (!provider)
    return std::unexpected(not_set_up(fmt::format("unknown provider `{}`", *capability->provider)));
  std::vector<std::string> scopes;
  // Asks again for what the provider's accounts already hold, so that adding the calendar to an
  // account with mail does not end in a token for the calendar alone. Which account the person
  // will pick is not known yet, so the scopes of all of them are joined.
  for (const auto& account : accounts())
    if (account.provider == provider->id) add_missing(scopes, account.scopes);
  add_missing(scopes, capability->scopes);
  auto sign_in = VOK_TRY(oauth::begin(*provider, scopes));
  return Connecting(std::move(sign_in), *provider, std::move(scopes), *this);
}

// Callable on an rvalue only, as it uses up the sign-in. Until the account's name is known nothing
// is stored, so a sign-in that fails or is cancelled before then leaves no trace here.
ConnectResult<Account> Connecting::finish(const vok_os::sync::CancelToken& cancel,
                                          std::chrono::nanoseconds limit) && {
  Connections connections = std::move(connections_);
  auto& shared = *connections.shared_;
  const Tokens tokens = VOK_TRY(std::move(sign_in_).finish(limit, shared.client, cancel));
  std::optional<std::string> who;
  if (tokens.id_token) {
    who = oauth::claim(*tokens.id_token, "email");
    // "sub" is the provider's own id for the person, less readable than the address but enough to
    // tell accounts apart.
    if (!who) who = oauth::claim(*tokens.id_token, "sub");
  }
  if (!who)
    return std::unexpected(
        ConnectError::Provider{fmt::format("{} did not say which account", provider_.label)});
  // Made from provider and person, so signing in again as the same person updates the entry
  // instead of adding a second.
  const std::string id = fmt::format("{}:{}", provider_.id, *who);
  const std::string key = secret_key(id);
  // Without a new refresh token the sign-in is accepted only if an earlier one is stored for this
  // account; otherwise access would end with the first access token.
  if (tokens.refresh_token) {
    VOK_TRY(shared.secrets->set(key, *tokens.refresh_token));
  } else if (!VOK_TRY(shared.secrets->get(key))) {
    return std::unexpected(ConnectError::Provider{
        fmt::format("{} gave no lasting sign-in; try again", provider_.label)});
  }

  Account account{.id = id,
                  .provider = provider_.id,
                  .name = *who,
                  .scopes = {},
                  .connected_at = std::chrono::duration_cast<std::chrono::seconds>(
                                      oauth::Clock::now().time_since_epoch())
                                      .count()};
  {
    // The account list is read and written under one hold of the lock, so no other change
    // comes between.
    std::unique_lock lock(shared.accounts_lock);
    auto existing = std::ranges::find(shared.accounts, id, &Account::id);
    // Scopes are joined, not replaced: an account that held mail and now gets the calendar serves
    // both.
    if (existing != shared.accounts.end()) account.scopes = existing->scopes;
    // OAuth lets a provider leave out the scopes when it granted just what was asked for, so an
    // empty list stands for the requested ones.
    add_missing(account.scopes, tokens.scopes.empty() ? scopes_ : tokens.scopes);
    if (existing != shared.accounts.end())
      *existing = account;
    else
      shared.accounts.push_back(account);
  }
  {
    std::lock_guard lock(shared.tokens_lock);
    shared.tokens.insert_or_assign(id, tokens);
  }
  VOK_TRY(connections.save());
  return account;
}

ConnectResult<Account> Connections::disconnect(std::string_view text,
                                               const vok_os::sync::CancelToken& cancel) const {
  // An id or a provider's name is tried first, then a capability's: "google" takes the first
  // account of that provider, "mail" the account that serves mail.
  const auto list = accounts();
  std::optional<Account> account;
  for (const auto& a : list) {
    if (a.id == text || a.provider == text) {
      account = a;
      break;
    }
  }
  if (!account)
    if (const Capability* capability = shared_->catalog.capability(text))
      account = account_for(*capability);
  if (!account)
    return std::unexpected(ConnectError::NotConnected{fmt::format("`{}` is not connected", text)});
  const std::string key = secret_key(account->id);
  const catalog::Provider* provider = shared_->catalog.provider(account->provider);
  const auto stored = VOK_TRY(shared_->secrets->get(key));
  if (provider && stored) {
    // Revoking needs the stored token, so it comes before the removal. Its failure does not stop
    // the rest: the person can disconnect while the provider is out of reach.
    if (auto revoked = oauth::revoke(shared_->client, *provider, *stored, cancel); !revoked)
      vok_os::log::warn(kTarget,
                        fmt::format("revoke {}: {}", account->id, revoked.error().message()));
  }
  // Before the list is changed: if the store fails, the account is still listed and disconnect can
  // be called again.
  VOK_TRY(shared_->secrets->remove(key));
  // Needed because access_token looks into the cache before the account list, and would go on
  // serving the token of a removed account.
  expire(account->id);
  {
    std::unique_lock lock(shared_->accounts_lock);
    std::erase_if(shared_->accounts, [&](const Account& a) { return a.id == account->id; });
  }
  VOK_TRY(save());
  return *account;
}

// over is the last thing the thread sets, so a task that shows it can be joined with hardly a
// wait. The thread writes through a raw pointer, so a Task must outlive its thread.
struct SignIns::Task {
  std::atomic<bool> over{false};
  std::jthread thread;
};

SignIns::SignIns() = default;

SignIns::~SignIns() {
  // Cancelled first, so that sign-ins still waiting give up and the joins below can end.
  cancel_.cancel();
  std::list<std::unique_ptr<Task>> tasks;
  {
    std::lock_guard lock(lock_);
    // The list is taken out under the lock and joined after it is released; a done callback that
    // calls running would otherwise wait for the lock while this waits for its thread.
    tasks = std::move(tasks_);
  }
  for (auto& task : tasks)
    if (task->thread.joinable()) task->thread.join();
}

// done runs on the sign-in's own thread, with the account or the error. over is set after it
// returns, so a done that starts another sign-in does not make its thread join itself in the loop
// below.
void SignIns::finish(Connecting connecting, Done done) {
  std::lock_guard lock(lock_);
  // Threads that ended are joined here, so the list holds only the running ones.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if ((*it)->over) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto task = std::make_unique<Task>();
  // Points at the heap object, whose address stays the same when the unique_ptr moves into the
  // list.
  Task* raw = task.get();
  task->thread = vok_os::sync::spawn_named(
      "vok-sign-in", [raw, cancel = cancel_, connecting = std::move(connecting),
                      done = std::move(done)]() mutable {
        const auto account = std::move(connecting).finish(cancel);
        if (done) done(account);
        raw->over = true;
      });
  tasks_.push_back(std::move(task));
}

std::size_t SignIns::running() const {
  std::lock_guard lock(lock_);
  std::size_t n = 0;
  // Ended tasks stay in the list until the next finish or the destructor, so the size of the list
  // would count too many.
  for (const auto& task : tasks_)
    if (!task->over) ++n;
  return n;
}

// The accessors that return references lead into Shared and hold as long as a copy of these
// Connections lives. They take no lock, as those members are not replaced after construction.
const catalog::Catalog& Connections::catalog() const {
  return shared_->catalog;
}
api_keys::ApiKeys Connections::api_keys() const {
  return shared_->keys;
}
const std::shared_ptr<secrets::Secrets>& Connections::secrets() const {
  return shared_->secrets;
}
const vok_net::http::Client& Connections::client() const {
  return shared_->client;
}
const std::filesystem::path& Connections::folder() const {
  return shared_->folder;
}

}  // namespace vok_connect::connections
