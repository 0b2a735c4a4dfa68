// The message evidence this program reads from any app's window by general element rules:
// the composer is the one focused text field, text area or combo box, the conversation the
// one element that shows the recipient's name (or, for both, the one that matches the key
// proved earlier), and the outgoing copies of a message are the elements that show its text
// and say it went out ("your message", "outgoing", "sent to {recipient}"), each kept as the
// SHA-256 of "outgoing", the recipient and the text.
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
