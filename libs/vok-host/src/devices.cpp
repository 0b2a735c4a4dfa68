// The devices methods (devices.hpp).
#include "devices.hpp"

#include <array>
#include <cstdint>
#include <optional>

#include <string>
#include <string_view>

#include "answers.hpp"
#include "conversations.hpp"
#include "params.hpp"

namespace vok_host::devices {

namespace {

// Between the name of the credential that invited a device and the device's own label.
constexpr std::string_view kDeviceSeparator = " \u203a ";

// One device signed in with a code; "notified" is false until push subscriptions are kept.
struct SignedIn {
  std::string name;
  std::string device;
  std::uint64_t created_ms = 0;
  std::optional<std::uint64_t> expires_ms;
  bool notified = false;
};
constexpr auto kSignedIn =
    answers::record<SignedIn>(vok_core::json::field("name", &SignedIn::name),
                              vok_core::json::field("device", &SignedIn::device),
                              vok_core::json::field("created_ms", &SignedIn::created_ms),
                              vok_core::json::field("expires_ms", &SignedIn::expires_ms),
                              vok_core::json::field("notified", &SignedIn::notified));

}  // namespace

Result<Value> signed_in(const std::optional<vok_server::access::Tokens>& tokens) {
  Value out = Value::array();
  if (!tokens) return out;
  const auto listed = tokens->list();
  if (!listed) return out;  // an unreadable file lists no device
  for (const auto& info : *listed) {
    const auto last = info.name.rfind(kDeviceSeparator);
    if (last == std::string::npos) continue;
    out.push_back(
        answers::of(kSignedIn, SignedIn{.name = info.name,
                                        .device = info.name.substr(last + kDeviceSeparator.size()),
                                        .created_ms = info.created_ms,
                                        .expires_ms = info.expires_ms}));
  }
  return out;
}

Result<Value> sign_out(const std::optional<vok_server::access::Tokens>& tokens,
                       std::string_view name) {
  if (!tokens) return fail("devices sign in only where the runtime keeps tokens");
  if (name.find(kDeviceSeparator) == std::string::npos)
    return fail("only a device signed in with a code is signed out here");
  const auto revoked = tokens->revoke(name);
  if (!revoked) return fail(revoked.error().message());
  return Value(*revoked);
}

}  // namespace vok_host::devices

namespace vok_host {

namespace {

// The device access tokens, when the runtime serves with them.
std::optional<vok_server::access::Tokens> device_tokens(const HostSetup& setup) {
  if (!setup.token_file) return std::nullopt;
  return vok_server::access::Tokens(*setup.token_file);
}

struct SignOutParams {
  std::string name;
};
constexpr auto kSignOutParams =
    params::record<SignOutParams>(params::field("name", &SignOutParams::name));

}  // namespace

std::span<const rows::Row> Conversations::device_rows() {
  static constexpr auto kRows = std::to_array<rows::Row>({
      rows::row("devices_signed_in")
          .owner()
          .local()
          .by([](const Context& x, const Value&, const CancelToken&) {
            return devices::signed_in(device_tokens(x.setup()));
          }),
      rows::row("device_sign_out")
          .owner()
          .local()
          .by([](const Context& x, const Value& p, const CancelToken&) {
            return devices::sign_out(device_tokens(x.setup()),
                                     params::read(kSignOutParams, p).name);
          }),
  });
  return kRows;
}

}  // namespace vok_host
