// The connections catalog: the built-in document, the records' readers and the lookups (see
// catalog.hpp).
#include "vok_connect/catalog/catalog.hpp"

#include <cstdio>
#include <cstdlib>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_os/env.hpp"

namespace vok_connect::catalog {

namespace json = vok_core::json;

namespace {

// Records are read by their keys only: the array form of the codec is not a catalog.
constexpr json::Policy kByKey{.accept_array_form = false};

// The fields marked optional may be left out of a document, and then keep the member's default.
// The client id and secret can each come from the document or from the environment variable its
// "_env" field names; client_id_now and client_secret_now choose between them.
constexpr auto kOAuth = json::record<OAuth>(
    "struct OAuth", kByKey, json::field("auth_url", &OAuth::auth_url),
    json::field("token_url", &OAuth::token_url), json::field("revoke_url", &OAuth::revoke_url),
    json::field("client_id", &OAuth::client_id).optional(),
    json::field("client_id_env", &OAuth::client_id_env),
    json::field("client_secret", &OAuth::client_secret),
    json::field("client_secret_env", &OAuth::client_secret_env),
    json::field("identity_scopes", &OAuth::identity_scopes).optional(),
    json::field("params", &OAuth::params).optional());

constexpr auto kProvider = json::record<Provider>(
    "struct Provider", kByKey, json::field("id", &Provider::id),
    json::field("label", &Provider::label), json::field("oauth", &Provider::oauth));

// provider, service and scopes can be left out: a capability such as "web" has none of them, and
// having no provider is how the connections tell that it needs no account.
constexpr auto kCapability = json::record<Capability>(
    "struct Capability", kByKey, json::field("id", &Capability::id),
    json::field("label", &Capability::label), json::field("says", &Capability::says),
    json::field("tools", &Capability::tools), json::field("provider", &Capability::provider),
    json::field("service", &Capability::service),
    json::field("scopes", &Capability::scopes).optional());

// With both lists optional, "{}" reads as an empty catalog.
constexpr auto kCatalog = json::record<Catalog>(
    "struct Catalog", kByKey, json::field("providers", &Catalog::providers).optional(),
    json::field("capabilities", &Catalog::capabilities).optional());

// Google's published OAuth 2.0 endpoints and the two scopes the tools need.
constexpr std::string_view kBuiltin = R"({
  "providers": [
    {
      "id": "google",
      "label": "Google",
      "oauth": {
        "auth_url": "https://accounts.google.com/o/oauth2/v2/auth",
        "token_url": "https://oauth2.googleapis.com/token",
        "revoke_url": "https://oauth2.googleapis.com/revoke",
        "client_id": "",
        "client_id_env": "VOK_GOOGLE_CLIENT_ID",
        "client_secret_env": "VOK_GOOGLE_CLIENT_SECRET",
        "identity_scopes": ["openid", "email"],
        "params": {"access_type": "offline", "prompt": "consent", "include_granted_scopes": "true"}
      }
    }
  ],
  "capabilities": [
    {"id": "web", "label": "Web", "says": "search the web and read pages", "tools": ["web"]},
    {"id": "files", "label": "Files", "says": "read and write files in the project folder",
     "tools": ["files"]},
    {"id": "browser", "label": "Browser", "says": "open sites, click and type in them",
     "tools": ["browser"]},
    {"id": "computer", "label": "Computer",
     "says": "use the apps on this computer, one agent at a time", "tools": ["computer"]},
    {"id": "code", "label": "Run code",
     "says": "run programs on the project's files, without network", "tools": ["code"]},
    {"id": "mail", "label": "Mail", "says": "send email from your account", "tools": ["mail"],
     "provider": "google", "service": "google.mail",
     "scopes": ["https://www.googleapis.com/auth/gmail.send"]},
    {"id": "calendar", "label": "Calendar", "says": "see your events and add new ones",
     "tools": ["calendar"], "provider": "google", "service": "google.calendar",
     "scopes": ["https://www.googleapis.com/auth/calendar.events"]}
  ]
})";

// The variable's value when it is set, valid UTF-8 and not blank.
std::optional<std::string> from_variable(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  auto value = vok_os::env::get(*name);
  // Blankness is judged on a trimmed view, but the value is returned as it was set, blanks around
  // it included.
  if (!value || !vok_core::text::valid_utf8(*value) ||
      vok_core::text::trim_white_space(*value).empty())
    return std::nullopt;
  return value;
}

}  // namespace

VOK_JSON_CODEC_FROM(OAuth, kOAuth)
VOK_JSON_CODEC_FROM(Provider, kProvider)
VOK_JSON_CODEC_FROM(Capability, kCapability)
VOK_JSON_CODEC_FROM(Catalog, kCatalog)

std::optional<std::string> OAuth::client_id_now() const {
  // The environment is read at each call and wins over the document. A blank id in the document
  // counts as none, and the connections then report the provider's capabilities as unavailable
  // instead of offering a sign-in.
  if (auto set = from_variable(client_id_env)) return set;
  if (!vok_core::text::trim_white_space(client_id).empty()) return client_id;
  return std::nullopt;
}

std::optional<std::string> OAuth::client_secret_now() const {
  // The same order as for the id, but the document's secret is passed on as it stands, none
  // included, without a test for blanks.
  if (auto set = from_variable(client_secret_env)) return set;
  return client_secret;
}

Catalog Catalog::builtin() {
  auto read = from_text(kBuiltin);
  // The text is part of the program, so a failure here is a mistake in kBuiltin and not something
  // a caller could handle; the program stops. An edit of the text that breaks a record shows at
  // the first call.
  if (!read) {
    std::fputs("the built-in catalog is valid\n", stderr);
    std::abort();
  }
  return std::move(*read);
}

// Checks the form of the records, not how they refer to each other: a capability may name a
// provider the document lacks, which the connections report as an unknown provider. The codec's
// message becomes the text of a Provider error.
ConnectResult<Catalog> Catalog::from_text(std::string_view text) {
  auto read = json::from_text<Catalog>(text);
  if (!read) return std::unexpected(ConnectError::Provider{read.error().message()});
  return std::move(*read);
}

// Finds by id or label, the first in document order: " WEB " matches the id "web", "run code" the
// label "Run code". Labels are folded before comparing but ids are not, so an id must be written
// in lower case to be found. Folding covers ASCII letters only. The pointer leads into this
// catalog's own list and holds while that stays unchanged.
const Capability* Catalog::capability(std::string_view name) const {
  const std::string wanted = vok_core::text::ascii_lower(vok_core::text::trim_white_space(name));
  for (const auto& c : capabilities)
    if (c.id == wanted || vok_core::text::ascii_lower(c.label) == wanted) return &c;
  return nullptr;
}

// Compares exactly, with no trimming or folding: the connections pass ids taken from a capability
// or a stored account, not typed text. The pointer leads into the catalog's list, as with
// capability.
const Provider* Catalog::provider(std::string_view id) const {
  for (const auto& p : providers)
    if (p.id == id) return &p;
  return nullptr;
}

}  // namespace vok_connect::catalog
