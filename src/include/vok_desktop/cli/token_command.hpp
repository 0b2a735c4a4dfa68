// The `token` subcommand: the access tokens of the store folder's token file "access.json"
// managed from the terminal, so that a lost device can be locked out without the runtime.
//
//   token list          the live credentials' names, one per line, oldest first; "no tokens
//                       in <path>" when there are none
//   token create NAME   a new saved token (owner, no expiry), shown once
//   token revoke NAME   removes every credential and link named NAME or paired under it
//                       ("NAME › device"); "no token named `NAME`" when nothing carried it
//
//   token link NAME [MINUTES]  a one-time sign-in link (valid 120 s) for a session of MINUTES
//                       (1 to 10080; 12 hours without)
//   token pair [NAME]   a pairing code for another device or computer ("server" without a
//                       name), valid 10 minutes, for 90 days of access; with VOK_PUBLIC_URL
//                       (a bare https origin) the address to open is printed with it
//
// `token pair-mobile` is not in this build ("… is not available yet"); any other word list
// gives the usage text as the error. Words are compared exactly; names go to the token store
// unchanged, which judges them.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vok_desktop/error.hpp"

namespace vok_desktop::cli {

inline constexpr std::string_view kTokenUsage =
    "usage: vok-desktop token create NAME | token list | token revoke NAME | token link NAME "
    "[MINUTES] | token pair [NAME] | token pair-mobile [--json] [NAME]";

// Runs the subcommand on "access.json" in `store`: the text for standard output, or the
// error for the person.
DesktopResult<std::string> token_command(const std::filesystem::path& store,
                                         std::span<const std::string> words,
                                         const std::optional<std::string>& public_url = {});
// The public address of VOK_PUBLIC_URL: a bare https origin (a port allowed), trimmed, without
// its trailing "/"; else the refusal.
DesktopResult<std::string> pairing_address(std::string_view value);

}  // namespace vok_desktop::cli
