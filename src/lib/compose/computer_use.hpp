// Computer use as the window composes it: the native worker on the store folder, the message
// evidence read from a looked-at window's elements, message safety with the hazard file
// "computer-hazard.json" of the store and its key "computer-hazard-v1" in the store's secret
// store, and the person's on/off switch in the store's "computer.json". The facade is handed
// the service; the facade alone would build the worker and the switch only.
#pragma once

#include <filesystem>
#include <memory>

namespace vok_computer {
class ComputerService;
}
namespace vok_connect::secrets {
class Secrets;
}

namespace vok_desktop::compose {

// `secrets` none: the key is refused ("the secret store could not be opened") and message work
// that needs it with it.
std::shared_ptr<vok_computer::ComputerService> window_computer(
    const std::filesystem::path& store, std::shared_ptr<vok_connect::secrets::Secrets> secrets);

}  // namespace vok_desktop::compose
