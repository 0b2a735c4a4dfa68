// The local-address rule of the agents' browser: public pages only, except a page on this
// computer that a process of the agent's own project serves, and only in the fresh
// browser. It is applied before an address is opened (the open-time check, which looks the
// name up) and on the address a page shows after it was read or before it is photographed
// (the landed check, which looks nothing up).
//
// The person's own view (surface.hpp) does not apply this rule.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_net/public_only.hpp"
#include "vok_net/url.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_browser {

// Given a project folder, the TCP ports that processes of that project serve on (the
// service's local-pages callback, BrowserService::serve_local_pages).
using LocalPages = std::function<std::vector<std::uint16_t>(const std::filesystem::path&)>;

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
// (never for the signed-in browser). `local_pages`: the service's callback, when installed.
bool serves(const std::optional<LocalPages>& local_pages,
            const std::optional<std::filesystem::path>& workspace, const vok_net::Url& url,
            bool signed_in);

// The open-time check, looking the name up with `lookup` (the service's): none when the
// address may be opened, else the refusal message.
std::optional<std::string> open_check(const std::optional<LocalPages>& local_pages,
                                      const vok_net::Lookup& lookup, const vok_net::Url& url,
                                      const std::optional<std::filesystem::path>& workspace,
                                      bool signed_in, const vok_os::sync::CancelToken& cancel);

// The landed check on the address a page shows ("blob:" dropped first); an address that
// does not parse passes.
std::optional<std::string> landed(const std::optional<LocalPages>& local_pages,
                                  const std::optional<std::filesystem::path>& workspace,
                                  std::string_view address, bool signed_in);

}  // namespace vok_browser
