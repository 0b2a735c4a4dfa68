// The general element rules of message evidence (messages.hpp).
#include "vok_computer/messages.hpp"

#include "shared.hpp"

#include <string>
#include <vector>

#include "vok_computer/computer.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/text/unicode.hpp"

namespace vok_computer {

namespace {

bool composer_role(const Element& e) {
  return e.role == "text field" || e.role == "text area" || e.role == "combo box";
}

// The one element `pick` chooses, or none when none or several do.
template <class Pick>
const Element* only(const Look& look, Pick pick) {
  const Element* found = nullptr;
  for (const Element& e : look.elements)
    if (pick(e)) {
      if (found) return nullptr;
      found = &e;
    }
  return found;
}

// An outgoing copy of `draft` to `recipient`, as the hazard records compare them.
std::string outgoing_digest(std::string_view recipient, std::string_view draft) {
  std::string bytes = "outgoing";
  bytes.push_back('\0');
  bytes += recipient;
  bytes.push_back('\0');
  bytes += draft;
  return vok_core::hash::sha256_hex(bytes);
}

}  // namespace

Text<std::optional<MessageContext>> ElementMessages::context(const Look& look,
                                                             std::optional<std::string> recipient,
                                                             std::optional<std::string> text,
                                                             std::optional<Expected> expected) {
  // The composer is the one focused message box (the one the keys proved earlier name, when
  // given); the conversation the one element showing the recipient or matching its proved key.
  // With two of either the message could go elsewhere.
  const Element* composer = only(look, [&](const Element& e) {
    return e.focused && composer_role(e) &&
           (!expected || matches_identifier(e, expected->composer_identifier));
  });
  const std::optional<std::string> wanted =
      recipient ? std::optional(detail::trimmed(*recipient)) : std::nullopt;
  const Element* conversation = only(look, [&](const Element& e) {
    return (wanted && detail::trimmed(e.name) == *wanted) ||
           (expected && matches_identifier(e, expected->conversation_identifier));
  });
  if (composer == nullptr || conversation == nullptr) return std::optional<MessageContext>();
  MessageContext c;
  c.window = look.window ? *look.window : "window:" + detail::trimmed(look.title);
  c.conversation_identifier =
      expected && matches_identifier(*conversation, expected->conversation_identifier)
          ? expected->conversation_identifier
          : identity_of(*conversation);
  c.recipient = detail::trimmed(conversation->name);
  c.composer_identifier = expected && matches_identifier(*composer, expected->composer_identifier)
                              ? expected->composer_identifier
                              : identity_of(*composer);
  c.composer_name = composer->name;
  c.composer_text = composer->value.value_or("");
  c.composer_focused = composer->focused;
  c.conversation_frame = conversation->frame;
  c.composer_frame = composer->frame;
  if (text) {
    // An element that shows the draft and says it went out (to the recipient) is a copy sent.
    const std::string to = wanted ? *wanted : c.recipient;
    const std::string sent_to = "sent to " + vok_core::text::to_lower(to);
    for (const Element& e : look.elements) {
      const std::string& shown = e.description ? *e.description : e.name;
      if (shown.find(*text) == std::string::npos) continue;
      const std::string lower = vok_core::text::to_lower(shown);
      if (lower.find("your message") != std::string::npos ||
          lower.find("outgoing") != std::string::npos || lower.find(sent_to) != std::string::npos)
        c.fingerprints.push_back(outgoing_digest(to, *text));
    }
  }
  return std::optional<MessageContext>(std::move(c));
}

}  // namespace vok_computer
