// Named OpenAI-compatible endpoints: any server that speaks the chat-completions interface,
// chosen under a name of its own. They come from two places: those registered while running
// (`register_endpoint`, kept in one process-wide list in registration order; among them the
// endpoints the person added, which `keep` also writes to the kept file that `keep_in` read at
// start) and those of VOK_ENDPOINTS, a comma-separated list of name=base pairs read anew on
// every call.
//
// A name is lowercase letters, digits, "-" and "_", and none of the built-in providers. An
// address is "https://…", or "http://…" only on this computer (a loopback address or a
// "localhost" name): an endpoint's key is a bearer token, never sent in clear across the
// network.
//
// The list is behind a reader-writer lock held only to copy or edit it; callers get copies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_model/provider.hpp"

namespace vok_model::endpoints {

struct Endpoint {
  std::string name;
  std::string label;               // shown to the person; the name unless set otherwise
  std::string base_url;            // without trailing "/"
  std::optional<std::string> key;  // the endpoint's own key
  std::optional<std::uint32_t> context_window;  // handed to the adapter built for it

  // An endpoint of that name and address (every trailing "/" removed), labelled by its
  // name, without key or context window.
  static Endpoint make(std::string name, std::string_view base);
  // The same endpoint with its own key.
  Endpoint with_key(std::string key) &&;

  // The name upper-cased, "-" as "_", then "_API_KEY".
  std::string key_var() const;
  // The own key when not blank, else `keys::api_key` of `key_var()`.
  std::optional<std::string> api_key() const;
  // Whether `api_key` would find a key.
  bool has_key() const;
};

// Whether an address's host is this computer: a loopback literal (127.0.0.0/8, ::1) or a
// "localhost" name.
bool stays_on_this_computer(std::string_view address);

// The built-in provider names, reserved against endpoint names.
bool is_builtin_provider(std::string_view name);

// Checks name and address; the error is an Api error of the endpoint's name.
Result<void> check(const Endpoint& endpoint);
// Checks, then replaces any registered endpoint of that name and appends it at the end.
Result<void> register_endpoint(Endpoint endpoint);
// Removes the registered endpoint of that name; true when one was removed.
bool unregister_endpoint(std::string_view name);
// Registered endpoints in registration order, then those of VOK_ENDPOINTS whose name is not
// listed yet.
std::vector<Endpoint> endpoints();
// The endpoint of exactly that name.
std::optional<Endpoint> endpoint(std::string_view name);
// The base address of the endpoint of that name (for callers below the model layer).
std::optional<std::string> base_of(std::string_view name);
// A built-in provider, a named endpoint, or the form of a model-account id.
bool is_provider(std::string_view name);
// The endpoints the person added: `keep_in` registers the valid entries of the kept file (a
// JSON array of {"name", "base_url"}; a missing file is none, an unreadable one is logged as
// "kept endpoints could not be read") and makes it the file `keep` writes. `keep` checks the
// endpoint, refuses a name VOK_ENDPOINTS gives ("`{name}` is set in VOK_ENDPOINTS"), registers
// it and writes every kept endpoint (name and address only: a key is never written here) to
// the file, when one was given. `forget` takes a kept endpoint out of both; false when none
// of that name was kept.
Result<void> keep_in(std::filesystem::path file);
Result<void> keep(Endpoint endpoint);
Result<bool> forget(std::string_view name);
// The valid entries of VOK_ENDPOINTS; an entry that fails `check` is skipped with the
// warning "VOK_ENDPOINTS: entry skipped".
std::vector<Endpoint> from_env();

}  // namespace vok_model::endpoints
