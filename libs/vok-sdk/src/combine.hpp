// One acquisition provider from several collected in order: none for none, the one itself
// for one, and a `Sources` asking them in order for two or more.
#pragma once

#include <memory>
#include <vector>

#include "vok_runtime/capability/acquire.hpp"

namespace vok_sdk {

std::shared_ptr<vok_runtime::acquire::AcquisitionProvider> combine(
    std::vector<std::shared_ptr<vok_runtime::acquire::AcquisitionProvider>> providers);

}  // namespace vok_sdk
