// The model methods (models.hpp): the catalog of model back ends, the chat's model, the saved
// provider keys, the model accounts and the recorded subscription usage, as rows of the
// method table.
#include "models.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "conversations.hpp"
#include "params.hpp"
#include "vok_connect/api_keys/api_keys.hpp"
#include "vok_connect/model_accounts/account_records.hpp"
#include "vok_core/ids.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_host/answers.hpp"
#include "vok_model/accounts/account_calls.hpp"
#include "vok_model/catalog/backend_records.hpp"
#include "vok_model/catalog/catalog.hpp"
#include "vok_model/endpoints/endpoint.hpp"
#include "vok_model/keys/api_key.hpp"
#include "vok_model/usage/subscription_usage.hpp"
#include "vok_model/usage/usage_records.hpp"

namespace vok_host::models {

using rows::Value;
using vok_connect::api_keys::ApiKeys;
using CancelToken = vok_os::sync::CancelToken;

std::optional<ApiKeys> api_keys() {
  const auto source = std::dynamic_pointer_cast<const ApiKeys>(vok_model::keys::source());
  if (!source) return std::nullopt;
  return *source;  // copies share the secret store and the memory table
}

namespace {

constexpr std::string_view kNoKeysToSave =
    "this app keeps no keys; set the provider's environment variable";
constexpr std::string_view kNoKeysToForget = "this app keeps no keys";
// A text of the account family that is none of its actions.
constexpr std::string_view kUnknownAccountAction = "Unknown account action";
// The provider whose key is not checked when it is saved: its access shows on the first task.
constexpr std::string_view kUncheckedProvider = "opencode-go";

// A list of records as a JSON array through the records' codec.
template <class T>
Result<Value> array_of(const std::vector<T>& records) {
  Value out = Value::array();
  for (const auto& r : records) {
    auto v = vok_core::json::to_value(r, vok_core::json::InvalidUtf8::replace);
    if (!v) return fail(v.error().message());
    out.push_back(std::move(*v));
  }
  return out;
}

Result<Value> catalog(const Context&, const Value&, const CancelToken&) {
  return backends();
}

// The chat's model: the model spec as the catalog names it ("provider:model", "@effort"
// where offered), switched while no turn runs; the answer is the new summary.
struct ModelSwitchParams {
  std::string spec;
};
constexpr auto kModelSwitchParams =
    params::record<ModelSwitchParams>(params::field("spec", &ModelSwitchParams::spec));

Result<Value> model_switch(const Context& context, const ModelSwitchParams& params,
                           const CancelToken& cancel) {
  const std::string& spec = params.spec;
  return context.conversations.change(
      [&](vok_interact::interaction::Interaction& ix) -> Status {
        if (auto switched = ix.conversation().switch_model(spec); !switched)
          return std::unexpected(host_error(switched.error()));
        return {};
      },
      cancel);
}

Result<Value> subscription_usage(const Context&, const Value&, const CancelToken&) {
  return array_of(vok_model::usage::subscription_usage());
}

// "api_keys": whether keys can be saved here, and the providers that have one.
struct KeysListed {
  bool can_save = false;
  std::vector<std::string> saved;
};
constexpr auto kKeysListed =
    answers::record<KeysListed>(vok_core::json::field("can_save", &KeysListed::can_save),
                                vok_core::json::field("saved", &KeysListed::saved));

Result<Value> keys_listed(const Context&, const Value&, const CancelToken&) {
  const auto keys = api_keys();
  return answers::of(kKeysListed,
                     KeysListed{.can_save = keys.has_value(),
                                .saved = keys ? keys->saved() : std::vector<std::string>{}});
}

// Params are read unchanged here: the key store trims the key and knows its providers. The
// vendor's check ends as soon as the call is cancelled, and nothing is kept then.
struct KeySaveParams {
  std::string provider;
  std::string key;
};
constexpr auto kKeySaveParams = params::record<KeySaveParams>(
    params::field("provider", &KeySaveParams::provider), params::field("key", &KeySaveParams::key));

Result<Value> key_save(const Context&, const KeySaveParams& params, const CancelToken& cancel) {
  const auto keys = api_keys();
  if (!keys) return fail(std::string(kNoKeysToSave));
  const std::string& provider = params.provider;
  if (auto saved = keys->save(provider, params.key, cancel); !saved)
    return fail(saved.error().message());
  KeysSaved out{.saved = keys->saved()};
  if (provider == kUncheckedProvider) out.verified = false;
  return answers::of(kKeysSaved, out);
}

struct KeyForgetParams {
  std::string provider;
};
constexpr auto kKeyForgetParams =
    params::record<KeyForgetParams>(params::field("provider", &KeyForgetParams::provider));

Result<Value> key_forget(const Context&, const KeyForgetParams& params, const CancelToken&) {
  const auto keys = api_keys();
  if (!keys) return fail(std::string(kNoKeysToForget));
  if (auto forgotten = keys->forget(params.provider); !forgotten)
    return fail(forgotten.error().message());
  return answers::of(kKeysSaved, KeysSaved{.saved = keys->saved()});
}

// The seven model-account methods over the typed account calls, each answering the record's
// JSON form or the call's error text.
vok_model::accounts::AccountCalls account_calls() {
  return vok_model::accounts::AccountCalls(api_keys());
}

template <class T>
Result<Value> account_answer(vok_model::accounts::AccountAnswer<T> answered) {
  if (!answered) return fail(answered.error().message());
  auto v = vok_core::json::to_value(*answered, vok_core::json::InvalidUtf8::replace);
  if (!v) return fail(v.error().message());
  return std::move(*v);
}

struct AccountParams {
  std::string account;
};
constexpr auto kAccountParams =
    params::record<AccountParams>(params::field("account", &AccountParams::account));

struct AccountAddParams {
  std::string provider;
  std::string request;
  std::string name;
  std::string key;
};
constexpr auto kAccountAddParams = params::record<AccountAddParams>(
    params::field("provider", &AccountAddParams::provider),
    params::field("request", &AccountAddParams::request),
    params::field("name", &AccountAddParams::name), params::field("key", &AccountAddParams::key));

struct AccountKeyParams {
  std::string account;
  std::string key;
};
constexpr auto kAccountKeyParams =
    params::record<AccountKeyParams>(params::field("account", &AccountKeyParams::account),
                                     params::field("key", &AccountKeyParams::key));

struct AccountRenameParams {
  std::string account;
  std::string name;
};
constexpr auto kAccountRenameParams =
    params::record<AccountRenameParams>(params::field("account", &AccountRenameParams::account),
                                        params::field("name", &AccountRenameParams::name));

Result<Value> accounts_listed(const Context&, const Value&, const CancelToken&) {
  return account_answer(account_calls().list());
}

Result<Value> account_add(const Context&, const AccountAddParams& p, const CancelToken&) {
  return account_answer(account_calls().add({p.provider, p.request, p.name, p.key}));
}

Result<Value> account_key(const Context&, const AccountKeyParams& p, const CancelToken&) {
  return account_answer(account_calls().replace_key(p.account, p.key));
}

Result<Value> account_rename(const Context&, const AccountRenameParams& p, const CancelToken&) {
  return account_answer(account_calls().rename(p.account, p.name));
}

Result<Value> account_reconnect(const Context&, const AccountParams& p, const CancelToken&) {
  return account_answer(account_calls().reconnect(p.account));
}

Result<Value> account_remove(const Context&, const AccountParams& p, const CancelToken&) {
  if (auto removed = account_calls().remove(p.account); !removed)
    return fail(removed.error().message());
  return answers::done();
}

Result<Value> account_usage(const Context&, const AccountParams& p, const CancelToken&) {
  return account_answer(account_calls().usage(p.account));
}

// "endpoint_add": a named endpoint the person adds in the page, with its key. The endpoint
// is registered, the key checked against its model list and kept as the endpoint's model
// account (so it is kept encrypted with the other keys), and only then is the endpoint kept
// for the next start; a refused key leaves nothing behind.
struct EndpointAddParams {
  std::string name;
  std::string base_url;
  std::string key;
};
constexpr auto kEndpointAddParams =
    params::record<EndpointAddParams>(params::field("name", &EndpointAddParams::name),
                                      params::field("base_url", &EndpointAddParams::base_url),
                                      params::field("key", &EndpointAddParams::key));

// What "endpoint_add" answers: the endpoint's name and the model account its key became.
struct EndpointAdded {
  std::string name;
  Value account;
};
constexpr auto kEndpointAdded =
    answers::record<EndpointAdded>(vok_core::json::field("name", &EndpointAdded::name),
                                   vok_core::json::field("account", &EndpointAdded::account));
constexpr auto kEndpointAddedPageTypes =
    std::to_array<answers::PageType>({{.member = "account", .type = "ModelAccount"}});

Result<Value> endpoint_add(const Context&, const EndpointAddParams& params, const CancelToken&) {
  namespace endpoints = vok_model::endpoints;
  if (!api_keys()) return fail("This computer cannot save accounts.");
  const std::string name(vok_core::text::trim_white_space(params.name));
  if (name.empty()) return fail("Give the endpoint a name.");
  if (vok_core::text::trim_white_space(params.key).empty())
    return fail("Paste the endpoint's key first.");
  endpoints::Endpoint endpoint =
      endpoints::Endpoint::make(name, vok_core::text::trim_white_space(params.base_url));
  if (auto checked = endpoints::check(endpoint); !checked) return fail(checked.error().message());
  if (endpoints::endpoint(name))
    return fail(fmt::format("There is already an endpoint named {}.", name));
  if (auto registered = endpoints::register_endpoint(endpoint); !registered)
    return fail(registered.error().message());
  auto account = account_calls().add({name, vok_core::ids::random_uuid(), name, params.key});
  if (!account) {
    endpoints::unregister_endpoint(name);
    return fail(account.error().message());
  }
  if (auto kept = endpoints::keep(std::move(endpoint)); !kept) return fail(kept.error().message());
  return answers::of(
      kEndpointAdded,
      EndpointAdded{.name = name, .account = VOK_TRY(account_answer(std::move(account)))});
}

}  // namespace

// The model account as the page reads it, its state by its text.
constexpr auto kAccountPageTypes = std::to_array<answers::PageType>({
    {.member = "state", .type = "string"},
});
// A back end of the catalog as the page reads it: its kind by its text, its model choices and
// its last failure as records of their own.
constexpr auto kBackendPageTypes = std::to_array<answers::PageType>({
    {.member = "kind", .type = "BackendKind"},
    {.member = "model_options", .type = "ModelOption[]"},
    {.member = "last_failure", .type = "LastFailure"},
});

// A subscription's usage as the page reads it: its windows as records of their own.
constexpr auto kUsagePageTypes = std::to_array<answers::PageType>({
    {.member = "windows", .type = "UsageWindow[]"},
});

std::span<const rows::PageRecord> model_records() {
  static constexpr auto kRecords = std::to_array<rows::PageRecord>({
      {"ModelAccount", answers::typed_record_shape<vok_connect::model_accounts::records::kAccount,
                                                   kAccountPageTypes>},
      {"Backend",
       answers::typed_record_shape<vok_model::catalog::records::kBackend, kBackendPageTypes>},
      {"ModelOption", answers::record_shape<vok_model::catalog::records::kOption>},
      {"LastFailure", answers::record_shape<vok_model::catalog::records::kFailure>},
      {"SubscriptionUsage",
       answers::typed_record_shape<vok_model::usage::records::kUsage, kUsagePageTypes>},
      {"UsageWindow", answers::record_shape<vok_model::usage::records::kWindow>},
  });
  return kRecords;
}

Result<Value> backends() {
  return array_of(vok_model::catalog::catalog());
}

std::span<const rows::Row> model_rows() {
  using rows::row;
  static constexpr auto kRows = std::to_array<rows::Row>({
      row("api_keys")
          .owner()
          .local()
          .by(params::none(&keys_listed))
          .returns(answers::shape<kKeysListed>),
      row("api_key_save")
          .owner()
          .local()
          .by(params::reads<kKeySaveParams, &key_save>)
          .returns(answers::shape<kKeysSaved>),
      row("api_key_forget")
          .owner()
          .local()
          .by(params::reads<kKeyForgetParams, &key_forget>)
          .returns(answers::shape<kKeysSaved>),
      row("models")
          .device()
          .held(rows::Relay::shown_plain)
          .by(params::none(&catalog))
          .returns_page("Backend[]"),
      row("model")
          .device()
          .held(rows::Relay::model)
          .by(params::reads<kModelSwitchParams, &model_switch>)
          .returns_page("Summary"),
      row("endpoint_add")
          .owner()
          .refused_when_held()
          .by(params::reads<kEndpointAddParams, &endpoint_add>)
          .returns(answers::typed_shape<kEndpointAdded, kEndpointAddedPageTypes>),
      row("model_accounts")
          .owner()
          .held(rows::Relay::model_account)
          .by(params::none(&accounts_listed))
          .returns_page("ModelAccount[]"),
      row("model_account_key")
          .owner()
          .held(rows::Relay::model_account)
          .by(params::reads<kAccountKeyParams, &account_key>)
          .returns_page("ModelAccount"),
      row("model_account_add")
          .owner()
          .held(rows::Relay::model_account)
          .by(params::reads<kAccountAddParams, &account_add>)
          .returns_page("ModelAccount"),
      row("model_account_usage")
          .owner()
          .held(rows::Relay::model_account)
          .by(params::reads<kAccountParams, &account_usage>)
          .returns_page("SubscriptionUsage | null"),
      row("model_account_rename")
          .owner()
          .held(rows::Relay::model_account)
          .by(params::reads<kAccountRenameParams, &account_rename>)
          .returns_page("ModelAccount"),
      row("model_account_remove")
          .owner()
          .held(rows::Relay::model_account)
          .by(params::reads<kAccountParams, &account_remove>)
          .returns(answers::shape<answers::kDone>),
      row("model_account_reconnect")
          .owner()
          .held(rows::Relay::model_account)
          .by(params::reads<kAccountParams, &account_reconnect>)
          .returns_page("ModelAccount"),
      row("subscription_usage")
          .owner()
          .held(rows::Relay::model_account)
          .by(params::none(&subscription_usage))
          .returns_page("SubscriptionUsage[]"),
      // Any other text of the account family, also in the chat family's form, names no action:
      // refused as the family's, before the key store is read, with the family's scope. While
      // a held chat is shown such a name is refused as every name the route does not carry.
      row("model_account").owner().refused_when_held().prefix().answers(kUnknownAccountAction),
      row("chat_model_account").owner().refused_when_held().prefix().answers(kUnknownAccountAction),
  });
  return kRows;
}

}  // namespace vok_host::models
