// A phone paired from a served runtime's page (account/phone_pairing.hpp).
#include "vok_desktop/account/phone_pairing.hpp"

#include <array>
#include <chrono>

#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_desktop/hosted/pairing.hpp"
#include "vok_desktop/hosted/served_door.hpp"
#include "vok_host/answers.hpp"
#include "vok_host/setup.hpp"
#include "vok_mobile/pairing.hpp"
#include "vok_server/access/tokens.hpp"

namespace vok_desktop::account {

namespace {

using vok_core::json::Value;
using namespace std::chrono_literals;

// A pairing code with the address phones open and its QR code (an SVG), valid until
// `expiresAt` (milliseconds since 1970).
struct PhonePair {
  std::string code;
  std::string address;
  std::string svg;
  std::uint64_t expires_at = 0;
};
constexpr auto kPhonePair = vok_host::answers::record<PhonePair>(
    vok_core::json::field("code", &PhonePair::code),
    vok_core::json::field("address", &PhonePair::address),
    vok_core::json::field("svg", &PhonePair::svg),
    vok_core::json::field("expiresAt", &PhonePair::expires_at));

vok_host::HostError failure(std::string_view text) {
  return vok_host::HostError(std::string(text));
}

// The address phones open: the public origin when one is set, else where the runtime serves.
vok_host::Result<std::string> address_of(const hosted::ServedDoor::Open& open,
                                         const std::optional<std::string>& public_url) {
  if (public_url && !vok_core::text::trim_white_space(*public_url).empty()) {
    auto address = hosted::pairing_address(*public_url);
    if (!address) return std::unexpected(failure(address.error().message()));
    return std::move(*address);
  }
  if (!open.origin) return std::unexpected(failure(kNoAddress));
  return *open.origin;
}

}  // namespace

std::span<const vok_host::HandlerDeclaration> phone_pairing_declared() {
  using H = vok_host::HandlerDeclaration;
  static constexpr auto kDeclared = std::to_array<H>(
      {H::record("reduzuv.phone_pair", H::Place::window, vok_host::answers::shape<kPhonePair>)});
  return kDeclared;
}

void phone_pairing_handlers(FeatureSink& sink, std::shared_ptr<const hosted::ServedDoor> door,
                            std::optional<std::string> public_url) {
  sink.window_handler(
      "reduzuv.phone_pair",
      [door, public_url](const vok_host::WindowHandlerCtx&, Value,
                         const vok_os::sync::CancelToken&) -> vok_host::Result<Value> {
        const auto open = door ? door->get() : std::nullopt;
        if (!open || !open->access) return std::unexpected(failure(kNoTokenFile));
        const std::string address = VOK_TRY(address_of(*open, public_url));
        // Read before the code is made, so that the page never shows it as valid longer than
        // the token file accepts it.
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch());
        const auto tokens = vok_server::access::Tokens(*open->access);
        const auto code =
            tokens.external_client_pair_code("QR code", 600s, 7'776'000s, std::nullopt);
        if (!code) return std::unexpected(failure(code.error().message()));
        auto svg = vok_mobile::qr_svg(vok_mobile::address_pairing_text(address, *code));
        if (!svg) return std::unexpected(failure(svg.error().message()));
        return vok_host::answers::of(
            kPhonePair, PhonePair{.code = *code,
                                  .address = address,
                                  .svg = std::move(*svg),
                                  .expires_at = static_cast<std::uint64_t>((now + 600s).count())});
      });
}

}  // namespace vok_desktop::account
