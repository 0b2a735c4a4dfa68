// The roles a program's own executable is started again in: the permission prompt helper,
// the permission guide window and the agent cursor overlay. Each is told by its variables
// (DROVIK_PERMISSION_HELPER, DROVIK_PERMISSION_GUIDE, the overlay child's marker), so an entry
// that serves them asks here first thing, before any other start-up work, and ends the process
// with the status it gets.
//
// Only a program that serves the roles starts itself in them: one whose entry called `enter`,
// or one named `drovik` (the engine's own tool). Any other program that carries this code
// delivers controls to overlays already running, answers the permission report without a
// helper and starts no guide.
#pragma once

#include <optional>

namespace drovik_macos::system::roles {

// The exit status when this process was started in a role (its whole life has run), none to
// go on with the program's usual start. An overlay child that fails prints its message on
// standard error and ends with 2. Marks this process as one that serves the roles.
std::optional<int> enter();

// Whether this process may start its own executable in a role.
bool served_here();

}  // namespace drovik_macos::system::roles
