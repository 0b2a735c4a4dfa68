// The pinned CAD program: the system's FreeCAD command-line program, its exact version and the
// SHA-256 of the file it resolves to, and the check that the installed program is that file.
// The CAD state (cad.hpp) and the contained runs (commands.hpp) both read it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "vok_cad/error.hpp"

namespace vok_cad {

struct Pins {
  std::filesystem::path program = "/usr/bin/freecadcmd";
  std::string version = "0.20.2";
  std::string sha256 = "3852242ec26fea840a57791f9c57df0eec7d49d7e9c2300bb5f82cc3fab82418";
};

// Lower-case hex SHA-256 of `bytes`.
std::string digest(std::string_view bytes);
// The pinned program's file (the canonical path of `pins.program`) when its SHA-256 is the
// pinned one: "The installed FreeCAD does not match VOK's pinned build" otherwise.
Result<std::filesystem::path> pinned_program(const Pins& pins);

}  // namespace vok_cad
