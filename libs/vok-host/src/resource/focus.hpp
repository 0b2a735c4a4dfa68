// The check of a focus a view reports before it is recorded, internal to the component: the
// whole focus is small, and on map and 3D-model surfaces, where the page describes a picked
// feature or a measurement rather than selected text, the selection holds only named fields
// of bounded size.
#pragma once

#include "vok_core/surface.hpp"
#include "vok_host/error.hpp"

namespace vok_host::resource {

// Nothing when `focus` may be recorded, else why not ("focus exceeds 16 KiB", "file selection
// exceeds 2 KiB", "unsupported file selection field", ...).
Status validate_focus(const vok_core::Focus& focus);

}  // namespace vok_host::resource
