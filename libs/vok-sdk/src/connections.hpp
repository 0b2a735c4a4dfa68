// The connections a facade opens when they are on: the catalog (the built-in one, or the file
// VOK_CONNECTIONS_CATALOG names) and the tools' base addresses (VOK_CONNECTIONS_BASES,
// "service=address,…"), both read from the builder's variables once. Only tests set either:
// they point the sign-in and the tools at loopback stand-ins. Every address in them must be
// https://, or http:// on this computer, since tokens travel to them; a catalog file that does
// not read or names another address is refused with a warning and the built-in one used; a
// base address that breaks the rule is left out with a warning.
#pragma once

#include <filesystem>
#include <memory>

#include "vok_connect/connections/connections.hpp"
#include "vok_os/env.hpp"

namespace vok_sdk::detail {

vok_connect::connections::Connections open_connections(
    const std::filesystem::path& root, std::shared_ptr<vok_connect::secrets::Secrets> secrets,
    const vok_os::env::Vars& vars);

}  // namespace vok_sdk::detail
