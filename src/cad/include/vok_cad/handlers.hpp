// The CAD tool's window handlers and its built-in skill.
//
//   "reduzuv.cad_state"   attaches the calling window's emitter (it hears "reduzuv:cad" from
//                         now on, instead of any window before it) and answers the state
//   "reduzuv.cad_remove"  {"approved": true} removes the environment (never waiting);
//                         anything else fails with "Choose Remove in Storage to remove CAD
//                         setup" and touches nothing
//
// `register_skill` writes "<store>/cad-skills/cad/SKILL.md" (replacing an earlier one of other
// bytes; one that holds them already is left unwritten, so a start syncs nothing) and adds
// "<store>/cad-skills" to the engine's built-in skill folders while the facade is composed.
#pragma once

#include <memory>
#include <string_view>

#include "vok_cad/cad.hpp"
#include "vok_host/handlers.hpp"

namespace vok_sdk {
class Vok;
}  // namespace vok_sdk

namespace vok_cad {

// The two handlers, for the composition to register.
vok_host::Handlers handlers(std::shared_ptr<Cad> cad);

// The skill document's text.
std::string_view skill();
// Writes the skill and makes its folder a built-in skill folder of `vok`'s engine.
Result<void> register_skill(vok_sdk::Vok& vok, const Cad& cad);

}  // namespace vok_cad
