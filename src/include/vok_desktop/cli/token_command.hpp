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
//   token pair-mobile [NAME]         a pairing code for the phone app ("server" without a
//                       name); with VOK_PUBLIC_URL a QR code of "vok-pair-v1", the address and
//                       the code above it
//   token pair-mobile --json [NAME]  {"code","port"} for the phone listener running here
//                       ("phone" without a name); {"error":"not-running"} when none answers on
//                       its loopback port, {"error":"failed"} when no code could be made
//
// Any other word list gives the usage text as the error. Words are compared exactly; names
// go to the token store unchanged, which judges them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vok_desktop/error.hpp"
#include "vok_desktop/hosted/pairing.hpp"

namespace vok_desktop::cli {

inline constexpr std::string_view kTokenUsage =
    "usage: vok-desktop token create NAME | token list | token revoke NAME | token link NAME "
    "[MINUTES] | token pair [NAME] | token pair-mobile [--json] [NAME]";

// What the subcommand prints: `text` on standard output (exit status 0, or 1 when `failed`,
// a machine-readable failure), after `note` on standard error (with "vok-desktop: ") when
// there is one.
struct TokenOutcome {
  std::string text;
  bool failed = false;
  std::optional<std::string> note{};
};

// Runs the subcommand on "access.json" in `store`: what to print, or the error for the
// person.
DesktopResult<TokenOutcome> token_command(const std::filesystem::path& store,
                                          std::span<const std::string> words,
                                          const std::optional<std::string>& public_url = {});
using hosted::pairing_address;
// The port of the phone listener's loopback client server, remembered in "mobile-client-port"
// of the store folder (trimmed decimal text, 1 to 65535); none when missing or invalid.
std::optional<std::uint16_t> client_port(const std::filesystem::path& store);
// `text` as a QR code (error correction M, the smallest version that holds it) drawn for a
// terminal: two module rows a line, a quiet zone of 4 light modules, "▀", "▄", "█" and a
// blank for the dark halves; empty when the text fits in no QR code.
std::string terminal_qr(std::string_view text);

}  // namespace vok_desktop::cli
