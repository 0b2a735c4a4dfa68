// A phone paired from the page of a served runtime: the runtime itself redeems the code (its
// client routes, with its token file), so the page shows a code with the address phones open
// and that pairing text as a QR code.
//
//   "reduzuv.phone_pair"  {"code": "ABCD-EFGH", "address", "svg", "expiresAt"}: a new pairing
//                         code (named "QR code", valid 10 minutes, for 90 days of access) and
//                         the QR code of "vok-pair-v1", the address and the code
//
// The address is VOK_PUBLIC_URL's origin when it is set, else the served origin. Refused,
// with what to do instead, before any code is made: a runtime without a token file, one on a
// Unix socket without VOK_PUBLIC_URL, and a VOK_PUBLIC_URL that is no bare HTTPS origin.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vok_desktop/feature_sink.hpp"
#include "vok_host/handlers.hpp"

namespace vok_desktop::hosted {
class ServedDoor;
}  // namespace vok_desktop::hosted

namespace vok_desktop::account {

inline constexpr std::string_view kNoTokenFile =
    "Phones pair with a runtime that keeps access tokens: start it with --serve ADDRESS "
    "--tokens";
inline constexpr std::string_view kNoAddress =
    "Phones cannot open a Unix socket: set VOK_PUBLIC_URL to the address phones open";

std::span<const vok_host::HandlerDeclaration> phone_pairing_declared();

// Registers "reduzuv.phone_pair" over `door`; `public_url` is VOK_PUBLIC_URL as read at start.
void phone_pairing_handlers(FeatureSink& sink, std::shared_ptr<const hosted::ServedDoor> door,
                            std::optional<std::string> public_url);

}  // namespace vok_desktop::account
