// The `token` subcommand (token_command.hpp).
#include "vok_desktop/cli/token_command.hpp"

#include <fmt/format.h>

#include "vok_server/access/tokens.hpp"

namespace vok_desktop::cli {

namespace {

DesktopError refused(std::string text) {
  return DesktopError(std::move(text));
}

DesktopError store_error(const vok_server::ServerError& error) {
  return DesktopError(error.message());
}

}  // namespace

DesktopResult<std::string> token_command(const std::filesystem::path& store,
                                         std::span<const std::string> words) {
  const auto tokens = vok_server::access::Tokens::in_store(store);
  const std::string_view verb = words.empty() ? std::string_view() : std::string_view(words[0]);
  if (verb == "list" && words.size() == 1) {
    const auto listed = tokens.list();
    if (!listed) return std::unexpected(store_error(listed.error()));
    if (listed->empty()) return "no tokens in " + tokens.path().string();
    std::string out;
    for (const auto& info : *listed) out += (out.empty() ? "" : "\n") + info.name;
    return out;
  }
  if (verb == "create" && words.size() == 2) {
    const auto token = tokens.create(words[1]);
    if (!token) return std::unexpected(store_error(token.error()));
    return fmt::format(
        "{}\n\nThe token for `{}`. It is not shown again. Revoke it with: vok-desktop token "
        "revoke {}",
        *token, words[1], words[1]);
  }
  if (verb == "revoke" && words.size() == 2) {
    const auto revoked = tokens.revoke(words[1]);
    if (!revoked) return std::unexpected(store_error(revoked.error()));
    if (!*revoked) return std::unexpected(refused(fmt::format("no token named `{}`", words[1])));
    return fmt::format("revoked `{}`", words[1]);
  }
  const bool later = (verb == "link" && (words.size() == 2 || words.size() == 3)) ||
                     ((verb == "pair" || verb == "pair-mobile") && words.size() <= 3);
  if (later) return std::unexpected(refused(fmt::format("`token {}` is not available yet", verb)));
  return std::unexpected(refused(std::string(kTokenUsage)));
}

}  // namespace vok_desktop::cli
