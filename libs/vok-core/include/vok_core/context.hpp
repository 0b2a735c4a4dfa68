// What an agent turn knows about the user's live workspace when it starts, and the block of
// prompt text that tells the model what "this", "here" and "it" refer to, which artifact id
// to hand its tools and where more evidence is.
//
// The turn loop and the context preview each build one per use and render it with
// digest(6). The context has no JSON form; it lives for one turn.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "vok_core/ids.hpp"
#include "vok_core/surface.hpp"

namespace vok_core::context {

struct WorkspaceContext {
  std::string project_label;                // one line naming the project; not rendered
  std::vector<std::string> evidence_lines;  // one-line references of evidence near the focus
  std::optional<ArtifactId> artifact_id;    // the artifact made active explicitly
  std::optional<std::string> session;       // the active session, when known
  // What the user is looking at. with_focus keeps it absent rather than empty.
  std::optional<surface::Focus> focus;

  // The context with its focus replaced: `next` when present and not empty, else none.
  WorkspaceContext with_focus(std::optional<surface::Focus> next) &&;

  // The explicit artifact id, else the artifact shown by the focused surface; null when
  // neither is there. Points into this context.
  const ArtifactId* active_artifact() const;

  // The prompt text: a header, then the focus sentence, the active artifact, the session and
  // at most `limit` evidence lines (with a count of the rest), one per line, trailing white
  // space removed. Nothing when the context holds nothing worth saying.
  std::optional<std::string> digest(std::size_t limit) const;
};

}  // namespace vok_core::context

namespace vok_core {
using context::WorkspaceContext;
}  // namespace vok_core
