// The one entry through which the engine reads a live accessibility tree on Linux: for a
// window or a surface of it (a snapshot), or below an element saved earlier (a live locator
// anchored on it). It proves the root still belongs to the same process instance, finds the
// object to start from, and runs the tree reader (atspi/traversal.hpp).
//
// Element root: STALE_REF "Live locator root has no process instance identity", "Live
// locator root has a malformed process instance identity", "Live locator root process
// instance is no longer running" (hint "Run 'snapshot' to refresh, then retry with the
// updated ref."), or "Live locator root handle is null or no longer valid" (kind
// "locator_root_invalid"); its starting viewport is what its clipping ancestors leave
// (APP_UNRESPONSIVE "Clipping ancestry exceeded its bounded depth" past 50 ancestors).
// Window root, by surface: window (the window's frame, windows.hpp), focused (ELEMENT_NOT_FOUND
// "No focused surface found"), menu ("No open context menu"), menubar ("No menu bar
// found"), sheet and alert ("No open {} in window {}"); any other surface is PLATFORM_NOT_SUPPORTED
// for "snapshot surface"; the starting viewport is the window's bounds.
//
// Linux has no per-process switch for a web renderer's accessibility (browsers read the
// session's accessibility switch when they start), so no observation asks for one.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "drovik_core/locator/observation.hpp"
#include "drovik_core/locator/observed_tree.hpp"
#include "drovik_macos/atspi/ipc.hpp"
#include "drovik_macos/system/windows.hpp"

namespace drovik_macos::observe {

drovik_core::Result<drovik_core::ObservedTree> observe_tree(
    Desktop& desktop, const drovik_core::ObservationRoot& root,
    const drovik_core::ObservationRequest& request);

// The clip rectangle an object's ancestors leave visible, up to its window (the ancestor of a
// window role whose parent is the application, or that has no parent; a web page's own dialog
// or alert below it clips nothing), none when unknown (an ancestor without a role, a clipping
// one without a frame). A read that fails is an error: a parent parent_read_error, an
// ancestor's role live_read_error ("Role"), a clipping ancestor's frame the resolution read's
// error (resolve::read_frame: "Strict element resolution deadline exhausted", the permission
// refusal, "Strict element resolution could not read extents: {status}"); fifty ancestors
// without a window or the application are APP_UNRESPONSIVE "Clipping ancestry exceeded its
// bounded depth".
drovik_core::Result<std::optional<drovik_core::Rect>> ancestor_viewport(
    Desktop& desktop, const atspi::ObjectRef& object, const drovik_core::Deadline& deadline);
// The same walk, telling a viewport left unknown (an ancestor without a role, a clipping one
// without a frame: `known` false, no viewport) from one that no ancestor clips (`known`, no
// viewport), and a failed frame read from the ancestry's own failures (a parent, a role, the
// deadline during one of those, the depth).
struct AncestorClip {
  std::optional<drovik_core::Rect> viewport;
  bool known = true;
};
struct ClipFailure {
  drovik_core::AdapterError error;
  bool frame_read = false;  // the read that failed was a clipping ancestor's frame
};
std::expected<AncestorClip, ClipFailure> ancestor_clip(Desktop& desktop,
                                                       const atspi::ObjectRef& object,
                                                       const drovik_core::Deadline& deadline);

// "Could not read {attribute} for live state" (details attribute, status), with the code the
// failed read calls for: PERM_DENIED for a refused bus, STALE_REF for a gone object, TIMEOUT
// for an application that did not answer, ACTION_FAILED otherwise.
drovik_core::AdapterError live_read_error(std::string_view attribute, atspi::CallStatus status);
// live_read_error("Parent").
drovik_core::AdapterError parent_read_error(atspi::CallStatus status);

}  // namespace drovik_macos::observe
