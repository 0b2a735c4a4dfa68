// DesktopError: the failure of the program's own parts (the command line, the remembered
// choice, start-up). Its text is what the person reads after "vok-desktop: "; the causes,
// outermost first, follow it joined by ": ".
#pragma once

#include "vok_core/general_error.hpp"
#include "vok_core/result.hpp"
#include "vok_desktop/error_fwd.hpp"  // DesktopError, DesktopResult
