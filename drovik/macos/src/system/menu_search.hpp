// The open-menu search of the surfaces code (surfaces.cpp), named for the cases that answer
// as an application of their own.
#pragma once

#include <optional>
#include <vector>

#include "drovik_macos/atspi/bus.hpp"
#include "drovik_macos/system/surfaces.hpp"

namespace drovik_macos::surfaces::detail {

// The first open menu below `roots`, breadth first (see menu_for_pid). Every read is made
// under `deadline`, and one answered after it passed gives TIMEOUT "Accessibility surface
// resolution exceeded its absolute deadline", whatever it answered.
Result<std::optional<atspi::ObjectRef>> find_menu(atspi::Bus& bus,
                                                  std::vector<atspi::ObjectRef> roots,
                                                  const drovik_core::Deadline& deadline);

}  // namespace drovik_macos::surfaces::detail
