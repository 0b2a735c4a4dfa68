// Words: the desktop's tool labeler. It words the CAD, Godot games, Meshy, design and Blender
// tools of this
// program while a call runs, when a CAD call has ended and before an approval, and the ended
// results of the agents tools ("writer queued task t-7f3a9c21: Draft the welcome note" becomes
// "writer has it: Draft the welcome note"). Action names are compared exactly; an action not in
// its tables gets no answer, so the interaction layer's own wording applies. A made design, a
// design proposal and a Blender render are drawn as cards of their own in the chat (`card`).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vok_turn/labels/labels.hpp"

namespace vok_desktop::workspace {

class Words final : public vok_turn::labels::ToolLabeler {
 public:
  std::optional<std::string> call(std::string_view action,
                                  const vok_turn::labels::Value& input) const override;
  std::optional<std::string> result(std::string_view action, bool ok,
                                    std::string_view text) const override;
  std::optional<std::string> approval(
      const vok_turn::labels::ApprovalRequest& request) const override;
  // The design tool's made designs and proposals, and a Blender render's picture, are drawn
  // in the chat as cards.
  bool card(std::string_view action) const override;
};

}  // namespace vok_desktop::workspace
