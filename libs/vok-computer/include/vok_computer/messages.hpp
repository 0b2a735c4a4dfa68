// The message evidence this program reads from any app's window by general element rules:
// the composer is the focused text field or text area, the conversation is the element that
// shows the recipient's name, and the outgoing copies of a message are the elements that
// show its text.
#pragma once

#include <optional>
#include <string>

#include "vok_computer/safety.hpp"

namespace vok_computer {

class ElementMessages final : public MessageEvidence {
 public:
  Text<std::optional<MessageContext>> context(const Look& look,
                                              std::optional<std::string> recipient,
                                              std::optional<std::string> text,
                                              std::optional<Expected> expected) override;
};

}  // namespace vok_computer
