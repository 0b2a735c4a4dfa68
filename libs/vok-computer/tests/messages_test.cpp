// The message evidence of a window by the general element rules: which element is the message
// box and which the conversation, and when the window cannot tell.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vok_computer/messages.hpp"
#include "vok_computer/screen.hpp"

namespace {

using vok_computer::Element;
using vok_computer::ElementMessages;
using vok_computer::Look;

Element element(std::string role, std::string name, bool focused = false) {
  Element e;
  e.role = std::move(role);
  e.name = std::move(name);
  e.focused = focused;
  return e;
}

Look chat_window(std::vector<Element> elements) {
  Look look;
  look.app = "Chat";
  look.title = "Chat with Ada";
  look.window = "w-1";
  look.elements = std::move(elements);
  return look;
}

TEST(ElementMessages, OneFocusedBoxAndOneElementOfTheRecipientMakeTheContext) {
  ElementMessages messages;
  auto found = messages.context(
      chat_window({element("label", "Ada"), element("text field", "Message", true)}), "Ada",
      std::nullopt, std::nullopt);
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->recipient, "Ada");
  EXPECT_EQ((*found)->composer_name, "Message");
  EXPECT_TRUE((*found)->composer_focused);
}

TEST(ElementMessages, AWindowThatCannotTellWhereTheMessageGoesGivesNothing) {
  struct Case {
    const char* what;
    std::vector<Element> elements;
  };
  const std::vector<Case> cases = {
      {"two focused message boxes",
       {element("label", "Ada"), element("text field", "Message", true),
        element("text area", "Note", true)}},
      {"two elements showing the recipient's name",
       {element("label", "Ada"), element("button", "Ada"), element("text field", "Message", true)}},
      {"no element of the recipient",
       {element("label", "Bea"), element("text field", "Message", true)}},
      {"no focused message box", {element("label", "Ada"), element("text field", "Message")}},
  };
  ElementMessages messages;
  for (const auto& c : cases) {
    auto found = messages.context(chat_window(c.elements), "Ada", "hello", std::nullopt);
    ASSERT_TRUE(found.has_value()) << c.what;
    EXPECT_FALSE(found->has_value()) << c.what;
  }
}

}  // namespace
