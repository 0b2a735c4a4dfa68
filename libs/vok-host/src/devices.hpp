// The owner's list of signed-in devices and their sign-out ("devices_signed_in",
// "device_sign_out"), over the device access token file the runtime serves with. Each handler
// is a plain function of the token store and the call's params, so it moves to a declared
// method row as it is. Push subscriptions are not kept yet: no device is "notified", and a
// sign-out has none to remove.
#pragma once

#include <optional>
#include <string_view>

#include "vok_core/json/value.hpp"
#include "vok_host/error.hpp"
#include "vok_server/access/tokens.hpp"

namespace vok_host::devices {

using vok_core::json::Value;

// "devices_signed_in": every live credential paired through a code (its name holds " › "), in
// the token store's order: {"name", "device" (the text after the last " › "), "created_ms",
// "expires_ms" (null for none), "notified": false}; [] without a token store.
Result<Value> signed_in(const std::optional<vok_server::access::Tokens>& tokens);

// "device_sign_out" {"name"}: revokes that device's credential; whether one was removed.
// Fails with "devices sign in only where the runtime keeps tokens" without a token store, and
// with "only a device signed in with a code is signed out here" for a name without " › ".
Result<Value> sign_out(const std::optional<vok_server::access::Tokens>& tokens,
                       std::string_view name);

}  // namespace vok_host::devices
