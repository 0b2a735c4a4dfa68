// The local-address rule of the agents' browser: public pages only, except a page on this
// computer that a process of the agent's own project serves, and only in the fresh
// browser. It is applied before an address is opened (the open-time check, which looks the
// name up) and on the address a page shows after it was read or before it is photographed
// (the landed check, which looks nothing up). A signed-in page is also held to the site it
// was opened on: leaving it is refused like a private address.
//
// The person's own view (surface.hpp) does not apply this rule.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vok_net/url.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_browser {

class BrowserService;

// The host is this computer: 0.0.0.0, 127/8, ::, ::1, "localhost" and "*.localhost"
// (brackets, trailing dots and ASCII case ignored).
bool this_computer(const vok_net::Url& url);

// For http and https: the public-only rule's refusal of a local name or private literal,
// else "refused: {name} is this machine or a private network" for a single-label name or
// one ending in ".local"; none otherwise. Never looks a name up.
std::optional<std::string> private_by_host(const vok_net::Url& url);

// What the browser opens, in words, with or without served local pages.
std::string policy_text(bool local_pages);

// The refusal message for `reason`.
std::string refusal(const vok_net::Url& url, std::string_view reason, bool signed_in,
                    bool local_pages);

// True when a process of the project in `workspace` serves this address on this computer
// (never for the signed-in browser).
bool serves(BrowserService& service, const std::optional<std::filesystem::path>& workspace,
            const vok_net::Url& url, bool signed_in);

// The open-time check: none when the address may be opened, else the refusal message.
std::optional<std::string> open_check(BrowserService& service, const vok_net::Url& url,
                                      const std::optional<std::filesystem::path>& workspace,
                                      bool signed_in, const vok_os::sync::CancelToken& cancel);

// The landed check on the address a page shows ("blob:" dropped first); an address that
// does not parse passes. `site` is the host a signed-in page was opened on.
std::optional<std::string> landed(BrowserService& service,
                                  const std::optional<std::filesystem::path>& workspace,
                                  std::string_view address, bool signed_in,
                                  const std::optional<std::string>& site);

}  // namespace vok_browser
