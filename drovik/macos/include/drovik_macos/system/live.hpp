// Live reads of one element (its state, value, actions, bounds, text selection, the whole
// LiveElement), the hit test of a screen point, and the state of one exact process
// instance.
//
// A read of the element's evidence is whole when its role and states (and its actions, where
// asked) came back: APP_UNRESPONSIVE "Live element evidence was incomplete" (details kind
// "live_element_evidence", complete false, the read's "query_stats"; retry safe) otherwise,
// read again twice at most, 1 ms apart, when a missing part could not complete in time. An
// element that goes away while it is read, its parent's read for the viewport included, is
// STALE_REF "Element became invalid while reading live state" (not delivered); an ancestor
// that cannot be read is the viewport's own error ("Could not read Parent for live state").
// Offscreen is known only with both the element's frame and its viewport (its clipping
// ancestors' rectangle): true when they do not overlap.
//
// Hit test: the point must lie in the target's bounds as its clipping ancestors leave them
// (edges included), else unknown; an ancestry that cannot be read (a parent, a role) is
// unknown too, and only a frame that cannot be read (the target's, a clipping ancestor's) is
// an error. A window of another process above the target's window in
// the X stacking order (_NET_CLIENT_LIST_STACKING) that is visible and holds the point
// occludes it (role "window", its title, its frame); without the target's window number
// (the bridge could not place its frame) the answer is unknown. Within the application the
// point is followed down level by level (GetAccessibleAtPoint from the target's window): the
// target or one of its descendants is a hit, an ancestor of the target or an element whose
// ancestry cannot be told is unknown (hit_relation), anything else occludes with its role,
// name and bounds (unknown when those cannot be read).
//
// Process state: exited when the instance is gone (a zombie included); unresponsive when the
// application's accessibility root leaves two reads in a row unanswered within their slices;
// running otherwise (also for a process without an accessibility tree). Never crashed: Linux
// keeps no such verdict for a process that is not one's own child.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "drovik_core/adapter/hit_test.hpp"
#include "drovik_core/adapter/live_element.hpp"
#include "drovik_core/adapter/requests.hpp"
#include "drovik_core/tree/element_state.hpp"
#include "drovik_macos/system/windows.hpp"

namespace drovik_macos::live {

using drovik_core::Result;

Result<drovik_core::LiveElement> live_element(Desktop& desktop, const atspi::ObjectRef& object,
                                              const drovik_core::Deadline& deadline);
Result<drovik_core::ElementState> live_state(Desktop& desktop, const atspi::ObjectRef& object,
                                             const drovik_core::Deadline& deadline);
Result<std::optional<std::string>> live_value(Desktop& desktop, const atspi::ObjectRef& object,
                                              const drovik_core::Deadline& deadline);
Result<std::vector<std::string>> live_actions(Desktop& desktop, const atspi::ObjectRef& object,
                                              const drovik_core::Deadline& deadline);
// The element's frame, read as resolution reads are (resolve::read_frame): none when it has
// none, a failed read its resolution-read error.
Result<std::optional<drovik_core::Rect>> bounds(Desktop& desktop, const atspi::ObjectRef& object,
                                                const drovik_core::Deadline& deadline);
// The first selected range in UTF-16 code units; a caret alone is an empty range at it; none
// for an element without text, for a selection with a negative offset and for no caret (-1).
Result<std::optional<drovik_core::TextSelection>> text_selection(
    Desktop& desktop, const atspi::ObjectRef& object, const drovik_core::Deadline& deadline);

// The element's frame clipped by its clipping ancestors' frames: none when the element has no
// frame, when nothing of it is left, or when the clip cannot be told (a clipping ancestor
// without a frame, an ancestor without a role, a parent or a role that cannot be read, the
// deadline passing during one of those reads). Only a frame that cannot be read (the
// element's, a clipping ancestor's, the deadline passing during its read) is an error.
Result<std::optional<drovik_core::Rect>> clipped_bounds(Desktop& desktop,
                                                        const atspi::ObjectRef& object,
                                                        const drovik_core::Deadline& deadline);
// Hit or occluded only on positive evidence: the point must lie inside the target's clipped
// bounds (none: unknown).
Result<drovik_core::HitTestResult> hit_test(Desktop& desktop, const atspi::ObjectRef& target,
                                            drovik_core::Point point,
                                            const drovik_core::Deadline& deadline);

// The retest of a hit test whose element at the point lies above the target (a container of
// it), asked of the target's application: the element its application element names at the
// point, followed down level by level, is the target's own (hit) when it is the target or the
// target lies above it; anything else, or a call that cannot be made, is unknown, never
// occluded.
drovik_core::HitTestResult hit_test_in_application(Desktop& desktop, const atspi::ObjectRef& target,
                                                   drovik_core::Point point,
                                                   const drovik_core::Deadline& deadline);

// What the two walks up from the element found at a point and from the target tell of them
// (found: the one walked from has the other above it; top: its ancestry ended without it;
// undetermined: a read failed, or a cycle or fifty parents): the element is the target's own
// (inside) when the walk from it finds the target; when that walk cannot tell, nothing can be
// told; only then is the target's own walk asked, the element above the target (container),
// unrelated to it, or nothing told.
enum class Ancestry { found, top, undetermined };
enum class HitRelation { inside, container, unrelated, undetermined };
HitRelation hit_relation(Ancestry from_element, Ancestry from_target);

// An element of the target's application that lies over the target at the point: occluded
// with its role, its accessible name as a snapshot gives it (the texts of a nameless
// control's first children included) and its frame; unknown when one of them cannot be read.
drovik_core::HitTestResult occluder(Desktop& desktop, const atspi::ObjectRef& element,
                                    const drovik_core::Deadline& deadline);

Result<drovik_core::ProcessState> process_state(Desktop* desktop,
                                                const drovik_core::ProcessIdentity& process,
                                                const drovik_core::Deadline& deadline);

}  // namespace drovik_macos::live
