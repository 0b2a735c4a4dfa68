// The message evidence of a window by the general element rules: which element is the message
// box and which the conversation, the keys proved earlier, the digests of the outgoing copies
// of a message, and when the window cannot tell.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vok_computer/messages.hpp"
#include "vok_computer/screen.hpp"
#include "vok_core/hash.hpp"

namespace {

using vok_computer::Element;
using vok_computer::ElementMessages;
using vok_computer::Look;
using vok_computer::MessageContext;
using Expected = vok_computer::MessageEvidence::Expected;

Element element(std::string role, std::string name, bool focused = false) {
  Element e;
  e.role = std::move(role);
  e.name = std::move(name);
  e.focused = focused;
  return e;
}

Element described(std::string name, std::string description) {
  Element e = element("label", std::move(name));
  e.description = std::move(description);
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

std::optional<MessageContext> context_of(const Look& look, std::optional<std::string> recipient,
                                         std::optional<std::string> draft,
                                         std::optional<Expected> expected = std::nullopt) {
  ElementMessages messages;
  auto found = messages.context(look, std::move(recipient), std::move(draft), std::move(expected));
  EXPECT_TRUE(found.has_value());
  return found ? *found : std::nullopt;
}

TEST(ElementMessages, OneFocusedBoxAndOneElementOfTheRecipientMakeTheContext) {
  const auto found =
      context_of(chat_window({element("label", " Ada "), element("text field", "Message", true)}),
                 "Ada", std::nullopt);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->recipient, "Ada");
  EXPECT_EQ(found->conversation_identifier, "label:Ada");
  EXPECT_EQ(found->composer_identifier, "text field:Message");
  EXPECT_EQ(found->composer_name, "Message");
  EXPECT_EQ(found->window, "w-1");
  EXPECT_TRUE(found->composer_focused);
  EXPECT_TRUE(found->fingerprints.empty());
  // A combo box is a message box too.
  EXPECT_TRUE(context_of(chat_window({element("label", "Ada"), element("combo box", "To", true)}),
                         "Ada", std::nullopt));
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
      {"a focused element that is no message box",
       {element("label", "Ada"), element("button", "Send", true)}},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(context_of(chat_window(c.elements), "Ada", "hello")) << c.what;
  // Without a recipient and without keys proved earlier nothing is the conversation.
  EXPECT_FALSE(
      context_of(chat_window({element("label", "Ada"), element("text field", "Message", true)}),
                 std::nullopt, "hello"));
}

TEST(ElementMessages, KeysProvedEarlierNeedTheFocusedBoxAndOneConversation) {
  const Expected anchors{"button:Ann", "text field:Message"};
  // The conversation seen later with an identifier still matches the stored key, and the key
  // answered is the stored one.
  Element header = element("button", " Ann ");
  header.identifier = "conversation-7";
  const auto later = context_of(chat_window({header, element("text field", "Message", true)}),
                                std::nullopt, std::nullopt, anchors);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->conversation_identifier, "button:Ann");
  EXPECT_EQ(later->composer_identifier, "text field:Message");
  EXPECT_EQ(later->recipient, "Ann");
  // The box the keys name must have the focus.
  EXPECT_FALSE(context_of(chat_window({element("button", "Ann"), element("text field", "Message")}),
                          std::nullopt, std::nullopt, anchors));
  // Two elements that match the conversation's key: nothing.
  EXPECT_FALSE(context_of(chat_window({element("button", "Ann"), element("button", "Ann"),
                                       element("text field", "Message", true)}),
                          std::nullopt, std::nullopt, anchors));
  // A focused box that is not the one the keys name: nothing.
  EXPECT_FALSE(
      context_of(chat_window({element("button", "Ann"), element("text field", "Search", true)}),
                 std::nullopt, std::nullopt, anchors));
}

TEST(ElementMessages, AWindowWithoutIdentifierIsKeyedByItsTrimmedTitle) {
  Look look = chat_window({element("label", "Ann"), element("text field", "Message", true)});
  look.window.reset();
  look.title = "  Chat with Ann ";
  const auto found = context_of(look, "Ann", std::nullopt);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->window, "window:Chat with Ann");
}

TEST(ElementMessages, OutgoingCopiesAreDigestsOfTheRecipientAndTheDraft) {
  const auto found = context_of(
      chat_window({element("label", "Ada"), described("Hello", "Your message, Hello, 10:42"),
                   element("label", "Hello"),  // the draft alone does not say it went out
                   described("Hello", "your MESSAGE, hello, 10:43"),  // the draft's case counts
                   element("row", "Outgoing: Hello"), element("row", "Hello sent to ADA"),
                   element("text field", "Message", true)}),
      " Ada ", "Hello");
  ASSERT_TRUE(found);
  using namespace std::string_literals;
  const std::string digest = vok_core::hash::sha256_hex("outgoing\0Ada\0Hello"s);
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(found->fingerprints, (std::vector<std::string>{digest, digest, digest}));
  // Without a recipient the conversation's own name stands for it.
  Element header = element("label", "Ada");
  header.identifier = "h-1";
  const auto anchored = context_of(chat_window({header, element("row", "sent to ada: Hi"),
                                                element("text field", "Message", true)}),
                                   std::nullopt, "Hi", Expected{"h-1", "text field:Message"});
  ASSERT_TRUE(anchored);
  EXPECT_EQ(anchored->fingerprints,
            (std::vector<std::string>{vok_core::hash::sha256_hex("outgoing\0Ada\0Hi"s)}));
}

}  // namespace
