// The account pairing settings (account_pairing.hpp).
#include "vok_server/serve/account_pairing.hpp"

#include "vok_core/text/unicode.hpp"

namespace vok_server::serve {

namespace {

// The limit counts bytes before trimming: with a limit of 200, 201 spaces are over it, three
// spaces are blank, and exactly 200 bytes of text pass.
bool blank_or_over(std::string_view text, std::size_t most) {
  return text.size() > most || vok_core::text::trim_white_space(text).empty();
}

}  // namespace

// The route id is judged first, so when both values are bad the refusal names the route id.
ServerResult<void> AccountPairing::check(std::string_view route_id,
                                         std::string_view owner_subject) {
  if (blank_or_over(route_id, 200))
    return std::unexpected(
        ServerError::refused("account pairing needs the registered runtime route id"));
  if (blank_or_over(owner_subject, 500))
    return std::unexpected(
        ServerError::refused("account pairing needs the registered route owner's subject"));
  return {};
}

ServerResult<AccountPairing> AccountPairing::make(std::string route_id, std::string owner_subject,
                                                  std::shared_ptr<AssertionVerifier> verifier) {
  // Both strings are checked before they are moved from below. White space around them is judged
  // but not removed: they are passed on as given.
  VOK_TRY(check(route_id, owner_subject));
  if (!verifier)
    return std::unexpected(
        ServerError::refused("account pairing needs a pairing assertion verifier"));
  return AccountPairing(std::move(route_id), std::move(owner_subject), std::move(verifier));
}

}  // namespace vok_server::serve
