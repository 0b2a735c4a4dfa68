// The general element rules of message evidence (messages.hpp).
#include "vok_computer/messages.hpp"

#include "shared.hpp"

#include "vok_computer/computer.hpp"

namespace vok_computer {

namespace {

bool composer_role(const Element& e) {
  return e.role == "text field" || e.role == "text area" || e.role == "entry";
}

}  // namespace

Text<std::optional<MessageContext>> ElementMessages::context(const Look& look,
                                                             std::optional<std::string> recipient,
                                                             std::optional<std::string> text,
                                                             std::optional<Expected> expected) {
  const Element* composer = nullptr;
  const Element* conversation = nullptr;
  if (expected) {
    for (const Element& e : look.elements) {
      if (!composer && composer_role(e) && matches_identifier(e, expected->composer_identifier))
        composer = &e;
      else if (!conversation && matches_identifier(e, expected->conversation_identifier))
        conversation = &e;
    }
  } else {
    // Without earlier proof each must be the only one of its kind: with two focused message
    // boxes, or two elements showing the recipient's name, the message could go elsewhere.
    for (const Element& e : look.elements)
      if (composer_role(e) && e.focused) {
        if (composer) return std::optional<MessageContext>();
        composer = &e;
      }
    if (recipient) {
      for (const Element& e : look.elements)
        if (&e != composer && !composer_role(e) && !e.name.empty() &&
            same_name(e.name, *recipient)) {
          if (conversation) return std::optional<MessageContext>();
          conversation = &e;
        }
    }
  }
  if (composer == nullptr || conversation == nullptr) return std::optional<MessageContext>();
  if (recipient && !same_name(conversation->name, *recipient))
    return std::optional<MessageContext>();
  MessageContext c;
  c.window = look.window ? *look.window : "title:" + detail::trimmed(look.title);
  c.conversation_identifier = identity_of(*conversation);
  c.recipient = detail::trimmed(conversation->name);
  c.composer_identifier = identity_of(*composer);
  c.composer_name = composer->name;
  c.composer_text = composer->value.value_or("");
  c.composer_focused = composer->focused;
  c.conversation_frame = conversation->frame;
  c.composer_frame = composer->frame;
  if (text) {
    const std::string wanted = detail::trimmed(*text);
    for (const Element& e : look.elements) {
      if (&e == composer || &e == conversation || wanted.empty()) continue;
      if (detail::trimmed(e.name) == wanted || (e.value && detail::trimmed(*e.value) == wanted))
        c.fingerprints.push_back(identity_of(e) + "\n" + wanted);
    }
  }
  return std::optional<MessageContext>(std::move(c));
}

}  // namespace vok_computer
