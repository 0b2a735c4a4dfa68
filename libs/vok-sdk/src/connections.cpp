// The connections of a facade (see connections.hpp).
#include "connections.hpp"

#include <fcntl.h>

#include <fmt/format.h>

#include "vok_core/text/unicode.hpp"
#include "vok_model/endpoints/endpoint.hpp"
#include "vok_net/address.hpp"
#include "vok_os/fs/bounded.hpp"
#include "vok_os/fs/file.hpp"
#include "vok_os/log.hpp"

namespace vok_sdk::detail {

namespace {

// Opens the connections service from a root folder, a secret store and the given variables. The
// catalog is settled first, because the service is opened on it; the base addresses are then set
// on the opened service. One address test guards both inputs but with different reach: a bad
// address drops a whole catalog file, yet only its own entry in the base list. Neither case stops
// the opening; each leaves a warning in the log.
constexpr std::string_view kTarget = "vok_sdk";
constexpr std::uint64_t kMostCatalogBytes = 1 << 20;

// Where a token may be sent: https anywhere, plain http only to this computer.
bool may_carry_tokens(std::string_view address) {
  return address.starts_with("https://") ||
         (address.starts_with("http://") && vok_net::stays_on_this_computer(address));
}

std::optional<vok_connect::catalog::Catalog> catalog_file(const std::string& path) {
  auto file = vok_os::fs::File::open(path, O_RDONLY);
  if (!file) {
    vok_os::log::warn(kTarget, "the connections catalog could not be read",
                      {{"path", path}, {"error", file.error().message()}});
    return std::nullopt;
  }
  auto text = vok_os::fs::read_bounded(std::move(*file), kMostCatalogBytes);
  vok_connect::ConnectResult<vok_connect::catalog::Catalog> catalog =
      std::unexpected(vok_connect::ConnectError::Provider{"too large"});
  if (text)
    catalog = vok_connect::catalog::Catalog::from_text(*text);
  else
    catalog = std::unexpected(vok_connect::ConnectError(text.error()));
  if (!catalog) {
    vok_os::log::warn(kTarget, "the connections catalog does not read",
                      {{"path", path}, {"error", catalog.error().message()}});
    return std::nullopt;
  }
  for (const auto& p : catalog->providers) {
    for (const auto& address :
         {p.oauth.auth_url, p.oauth.token_url, p.oauth.revoke_url.value_or("https://")}) {
      if (may_carry_tokens(address)) continue;
      vok_os::log::warn(kTarget,
                        "the connections catalog names an address tokens may not go to; the "
                        "built-in catalog is used",
                        {{"path", path}, {"address", address}});
      return std::nullopt;
    }
  }
  return std::move(*catalog);
}

}  // namespace

vok_connect::connections::Connections open_connections(
    const std::filesystem::path& root, std::shared_ptr<vok_connect::secrets::Secrets> secrets,
    const vok_os::env::Vars& vars) {
  std::optional<vok_connect::catalog::Catalog> catalog;
  // An empty variable counts as unset: the built-in catalog is taken without a warning.
  if (auto path = vars.get("VOK_CONNECTIONS_CATALOG"); path && !path->empty())
    catalog = catalog_file(*path);
  auto connections = vok_connect::connections::Connections::open(
      root, catalog ? std::move(*catalog) : vok_connect::catalog::Catalog::builtin(),
      std::move(secrets), &vok_model::endpoints::base_of);
  if (auto bases = vars.get("VOK_CONNECTIONS_BASES")) {
    std::string_view rest = *bases;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::string_view entry = vok_core::text::trim_white_space(rest.substr(0, comma));
      // The last entry has no comma; there `npos + 1` would wrap to 0 and give the same text
      // again, so the loop would never end. For `a=x, b=y` the comma is at 3, the entry is `a=x`,
      // and ` b=y` remains, trimmed on the next pass.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      const auto eq = entry.find('=');
      // Blank entries, as between two commas in a row, are passed over without a warning.
      if (entry.empty()) continue;
      // The first `=` splits the entry, so the address itself may contain more of them.
      const std::string_view address =
          eq == std::string_view::npos ? std::string_view() : entry.substr(eq + 1);
      if (eq == std::string_view::npos || !may_carry_tokens(address)) {
        vok_os::log::warn(kTarget, "a connection base address was left out",
                          {{"entry", std::string(entry)}});
        continue;
      }
      connections.set_base(std::string(entry.substr(0, eq)), std::string(address));
    }
  }
  return connections;
}

}  // namespace vok_sdk::detail
