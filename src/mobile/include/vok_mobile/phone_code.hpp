// The pairing code the account window shows (`Presence::phone_qr`): the QR code's SVG and when
// it stops being good (milliseconds since the epoch), and its field table, for whoever declares
// its JSON shape (the program's page records) beside the codec that writes it. Include it from
// sources: it brings in the record codec.
#pragma once

#include <cstdint>
#include <string>

#include "vok_core/json/declare.hpp"
#include "vok_core/json/record.hpp"

namespace vok_mobile {

struct PhoneCode {
  std::string svg;
  std::uint64_t expires_at = 0;  // the JSON member "expiresAt"
};
VOK_JSON_CODEC(PhoneCode);

namespace records {

inline constexpr auto kPhoneCode = vok_core::json::record<PhoneCode>(
    "struct PhoneCode", vok_core::json::field("svg", &PhoneCode::svg),
    vok_core::json::field("expiresAt", &PhoneCode::expires_at));

}  // namespace records

}  // namespace vok_mobile
