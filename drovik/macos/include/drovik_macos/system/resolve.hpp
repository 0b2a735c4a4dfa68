// Strict element resolution: a saved ref (drovik_core::RefEntry) turned back into exactly one
// live accessible object, or refused. Nothing is guessed: the object must be found through
// the saved evidence, must be the only one that matches and must live in the very process
// instance that was observed.
//
//   process check      the retained token must be live (retained.hpp); STALE_REF "Saved target
//                      has no process instance identity", "Saved target carries a malformed
//                      process instance identity", "Saved target belongs to a process instance
//                      that is no longer running"
//   candidate roots    by the saved source: a surface (the focused window, an open menu, an
//                      attached dialog or alert of the saved window, that window proven first
//                      as the saved window is below), the saved window through
//                      its verified X11 record and the window bridge (exact scope), the window
//                      of the saved title, or the process's windows; refusals ELEMENT_NOT_FOUND
//                      "Element saved source surface could not be resolved" (kind
//                      "source_surface_absent"), "Element saved source window could not be
//                      resolved" (kind "source_window_identity_invalid"), WINDOW_NOT_FOUND,
//                      AMBIGUOUS_TARGET "Multiple AX windows matched verified CoreGraphics
//                      window w-{}", APP_UNRESPONSIVE "The verified CoreGraphics window could
//                      not be matched to one live AXWindow" (kind "resolution_window_bridge_miss",
//                      retryable), the bridge's ACTION_NOT_SUPPORTED (kind
//                      "resolution_window_bridge_unavailable") when two windows look alike,
//                      AMBIGUOUS_TARGET "Multiple windows matched the saved title '{}'";
//                      a window's role, title or frame that cannot be read is TIMEOUT "Strict
//                      element resolution deadline exhausted", PERM_DENIED "Accessibility API
//                      is disabled during strict element resolution" or APP_UNRESPONSIVE
//                      "Strict element resolution could not read {attribute}: {reason}"
//                      (retryable; "text budget exhausted" for a title longer than the text
//                      the attempt may keep)
//   source application the saved application name against the process's executable name:
//                      ELEMENT_NOT_FOUND "Element source application could not be resolved"
//                      (kind "source_process_identity")
//   search             the saved child path first (when the ref is scoped to a source and not
//                      to a locator's own label), then the whole subtree of each root, read
//                      pipelined; an incomplete tree is APP_UNRESPONSIVE "Strict element
//                      resolution observed an incomplete accessibility tree during {}" (kind
//                      "resolution_traversal_incomplete", retryable), a saved identifier now on
//                      another role STALE_REF "Saved native identifier was found only on a
//                      different accessibility role"
//   classification     one candidate accepted with an exact scope and a meaningful identity,
//                      or by its saved frame; several told apart by the saved frame alone:
//                      STALE_REF "No live candidate matched the saved element's bounds: {}
//                      shared its identity, none its geometry" (kind "bounds_mismatch"),
//                      AMBIGUOUS_TARGET "Ambiguous target: {} candidates matched {}"
//   loop               retryable failures (TIMEOUT or APP_UNRESPONSIVE, retry safe) are tried
//                      again after at most 25 ms until the deadline; not found at the end is
//                      STALE_REF "Element not found: role={}, name_chars={},
//                      description_chars={}" (kind "resolution_complete_absence")
#pragma once

#include "drovik_core/adapter/native_handle.hpp"
#include "drovik_core/refs/ref_entry.hpp"
#include "drovik_macos/system/windows.hpp"

namespace drovik_macos::resolve {

using drovik_core::Result;

Result<drovik_core::NativeHandle> resolve_element(Desktop& desktop,
                                                  const drovik_core::RefEntry& entry,
                                                  const drovik_core::Deadline& deadline);
Result<drovik_core::NativeHandle> resolve_locator_anchor(Desktop& desktop,
                                                         const drovik_core::RefEntry& entry,
                                                         const drovik_core::Deadline& deadline);

Result<void> verify_process_instance(const drovik_core::RefEntry& entry);
// "role={}, name_chars={}, description_chars={}".
std::string identity_summary(const drovik_core::RefEntry& entry);
// A "w-" id with a positive decimal number.
std::optional<std::int64_t> source_window_number(const drovik_core::RefEntry& entry);

// An object's frame as a resolution read: none when it has none (no Component, not laid out);
// TIMEOUT "Strict element resolution deadline exhausted" (the answer came after the deadline),
// PERM_DENIED "Accessibility API is disabled during strict element resolution", or
// APP_UNRESPONSIVE "Strict element resolution could not read extents: {status}" (retryable).
Result<std::optional<drovik_core::Rect>> read_frame(Desktop& desktop,
                                                    const atspi::ObjectRef& object,
                                                    const drovik_core::Deadline& deadline);

}  // namespace drovik_macos::resolve
