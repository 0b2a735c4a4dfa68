// One accessibility call's answer classified for a mutation: applied, unsupported,
// uninformative, or the engine error its status stands for. Shared by the element actions and
// the shortcut's menu-item press, which both report a mutation's outcome the same way.
#pragma once

#include <cstdint>
#include <string_view>

#include "drovik_core/response/adapter_error.hpp"
#include "drovik_macos/atspi/bus.hpp"

namespace drovik_core {
class Deadline;
}  // namespace drovik_core

namespace drovik_macos::atspi {

// The non-error answer of a classified mutation.
enum class Signal : std::uint8_t { applied, unsupported, uninformative };

// `op` is the step's action or attribute name, `api` the AT-SPI call ("DoAction",
// "SetTextContents", ...).
drovik_core::Result<Signal> signal_or_error(std::string_view op, std::string_view api,
                                            const Read<bool>& answer,
                                            const drovik_core::Deadline& d);
// ACTION_FAILED "{op} did not establish a verifiable effect; mutation outcome is uncertain",
// delivery_uncertain.
drovik_core::AdapterError no_verifiable_effect(std::string_view op, CallStatus status);

}  // namespace drovik_macos::atspi
