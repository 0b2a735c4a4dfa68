// The devices methods (devices.hpp).
#include "devices.hpp"

#include <array>

#include <string>
#include <string_view>

#include "conversations.hpp"
#include "params.hpp"

namespace vok_host::devices {

namespace {

// Between the name of the credential that invited a device and the device's own label.
constexpr std::string_view kDeviceSeparator = " \u203a ";

}  // namespace

Result<Value> signed_in(const std::optional<vok_server::access::Tokens>& tokens) {
  Value out = Value::array();
  if (!tokens) return out;
  const auto listed = tokens->list();
  if (!listed) return out;  // an unreadable file lists no device
  for (const auto& info : *listed) {
    const auto last = info.name.rfind(kDeviceSeparator);
    if (last == std::string::npos) continue;
    out.push_back(Value{
        {"name", info.name},
        {"device", info.name.substr(last + kDeviceSeparator.size())},
        {"created_ms", info.created_ms},
        {"expires_ms", info.expires_ms ? Value(*info.expires_ms) : Value(nullptr)},
        {"notified", false},
    });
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
