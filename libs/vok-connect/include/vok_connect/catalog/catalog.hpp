// The connections catalog: what this program can connect. Account providers a person signs
// in to with OAuth 2 (one, Google) and the capabilities agents can be given (web, files,
// browser, computer, code, mail, calendar), each with the tools it brings and, for those
// that act in an outside account, the provider and the OAuth scopes it needs.
//
// The built-in catalog is a JSON document carried inside the program; `builtin` reads it
// afresh on every call (callers keep the result). Records are plain values read by the
// keys named here: unknown keys are skipped, a key given twice, a missing required key or a
// value of the wrong type fails the whole document; an optional text given as null counts
// as absent, null is not accepted elsewhere. Lists keep the document's order.
//
// OAuth client credentials are never stored: `OAuth::client_id` and `client_secret` read
// the environment variable the catalog names on every call, then the catalog's own value.
//
// Thread safety: the records are immutable once read and shared for reading freely.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_connect/error.hpp"
#include "vok_core/json/declare.hpp"

namespace vok_connect::catalog {

struct OAuth {
  std::string auth_url;   // the authorization endpoint, opened in the person's browser
  std::string token_url;  // the token endpoint (code exchange and refresh)
  std::optional<std::string> revoke_url;  // none: revoking sends nothing
  std::string client_id;                  // a blank value counts as none
  std::optional<std::string> client_id_env;
  std::optional<std::string> client_secret;
  std::optional<std::string> client_secret_env;
  std::vector<std::string> identity_scopes;   // asked at every sign-in, first
  std::map<std::string, std::string> params;  // extra authorization parameters, by key

  // The environment variable `client_id_env` names when it holds text that is not blank
  // (unchanged, untrimmed), else `client_id` when not blank, else none.
  std::optional<std::string> client_id_now() const;
  // The variable `client_secret_env` names when it holds text that is not blank, else
  // `client_secret` as it is (an empty one included), else none.
  std::optional<std::string> client_secret_now() const;

  friend bool operator==(const OAuth&, const OAuth&) = default;
};
VOK_JSON_CODEC(OAuth);

struct Provider {
  std::string id;
  std::string label;  // "Google"
  OAuth oauth;

  friend bool operator==(const Provider&, const Provider&) = default;
};
VOK_JSON_CODEC(Provider);

struct Capability {
  std::string id;                       // "mail"
  std::string label;                    // "Mail"
  std::string says;                     // "send email from your account"
  std::vector<std::string> tools;       // "mail"
  std::optional<std::string> provider;  // none: needs no account
  std::optional<std::string> service;   // the tool service once connected ("google.mail")
  std::vector<std::string> scopes;

  friend bool operator==(const Capability&, const Capability&) = default;
};
VOK_JSON_CODEC(Capability);

struct Catalog {
  std::vector<Provider> providers;
  std::vector<Capability> capabilities;

  // The program's own catalog. Stops the program with "the built-in catalog is valid" if
  // its document ever failed to read.
  static Catalog builtin();
  // A catalog document; the reader's message when it does not read.
  static ConnectResult<Catalog> from_text(std::string_view text);

  // The first capability whose id equals the name trimmed of white space with its ASCII
  // letters lower-cased, or whose label with ASCII letters lower-cased does; none else.
  const Capability* capability(std::string_view name) const;
  // The first provider whose id equals `id` exactly.
  const Provider* provider(std::string_view id) const;

  friend bool operator==(const Catalog&, const Catalog&) = default;
};
VOK_JSON_CODEC(Catalog);

}  // namespace vok_connect::catalog
