// The `token` subcommand (token_command.hpp).
#include "vok_desktop/cli/token_command.hpp"

#include <fmt/format.h>

#include "vok_core/text/unicode.hpp"
#include "vok_net/url.hpp"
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

DesktopResult<std::string> pairing_address(std::string_view value) {
  const std::string_view trimmed = vok_core::text::trim_white_space(value);
  auto url = vok_net::Url::parse(trimmed);
  if (!url) return std::unexpected(refused("VOK_PUBLIC_URL must be a complete HTTPS origin"));
  if (url->scheme() != "https" || url->has_credentials() || url->host().empty() ||
      url->path() != "/" || url->has_query() || url->has_fragment() ||
      trimmed.find('?') != std::string_view::npos || trimmed.find('#') != std::string_view::npos)
    return std::unexpected(refused(
        "VOK_PUBLIC_URL must be an HTTPS origin without credentials, a path, query, or fragment"));
  std::string_view out = trimmed;
  while (!out.empty() && out.back() == '/') out.remove_suffix(1);
  return std::string(out);
}

namespace {

// MINUTES: digits with one leading "+" allowed, 1 to 10080.
std::optional<std::uint64_t> minutes_of(std::string_view word) {
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty() || word.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v < 1 || v > 10080) return std::nullopt;
  return v;
}

}  // namespace

DesktopResult<std::string> token_command(const std::filesystem::path& store,
                                         std::span<const std::string> words,
                                         const std::optional<std::string>& public_url) {
  using namespace std::chrono_literals;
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
  if (verb == "link" && (words.size() == 2 || words.size() == 3)) {
    std::chrono::seconds access = 43'200s;
    if (words.size() == 3) {
      const auto minutes = minutes_of(words[2]);
      if (!minutes) return std::unexpected(refused("MINUTES is 1 to 10080"));
      access = std::chrono::seconds(*minutes * 60);
    }
    const auto link = tokens.link(words[1], 120s, access);
    if (!link) return std::unexpected(store_error(link.error()));
    return *link;
  }
  if (verb == "pair" && words.size() <= 2) {
    std::optional<std::string> address;
    if (public_url && !vok_core::text::trim_white_space(*public_url).empty())
      address = VOK_TRY(pairing_address(*public_url));
    const std::string name = words.size() == 2 ? words[1] : std::string("server");
    const auto code = tokens.pair_code(name, 600s, std::chrono::seconds(7'776'000), std::nullopt);
    if (!code) return std::unexpected(store_error(code.error()));
    if (address)
      return fmt::format("{}\n\nOpen {} on the other device and enter this code within 10 minutes.",
                         *code, *address);
    return fmt::format("{}\n\nEnter this code within 10 minutes.", *code);
  }
  if (verb == "pair-mobile" && words.size() <= 3)
    return std::unexpected(refused("`token pair-mobile` is not available yet"));
  return std::unexpected(refused(std::string(kTokenUsage)));
}

}  // namespace vok_desktop::cli
