/*
 * Checks the rules an external event must meet and the texts of the errors that hooks report. Each
 * case starts from a valid event, breaks one or two rules, and compares the refusal with the exact
 * reason, so both the limits and the order of the rules are fixed. The limits are small enough to
 * be reached with short literals. Cases with two faults show which rule is reported first.
 */
#include "vok_tools/events.hpp"

#include <gtest/gtest.h>

namespace {

using vok_tools::events::EventLimits;
using vok_tools::events::ExternalEvent;
using vok_tools::events::HookError;

// Meets every rule under kLimits: the longest text, the label, has 13 of 16 bytes, and the payload
// has 13 of 64. A case that changes one member is therefore refused for that member alone.
ExternalEvent valid_event() {
  ExternalEvent e;
  e.source = "webhook";
  e.account = "acct-1";
  e.key = "evt-42";
  e.kind = "webhook";
  e.label = "Webhook event";
  e.payload = R"({"inputs":{}})";
  e.at_ms = 1'700'000'000'000;
  return e;
}

// The text limit comes to 16 bytes, which is why the cases use 17 characters to fail and 16 to
// pass.
constexpr EventLimits kLimits{.max_payload = 64, .max_fields = 2, .max_text = 10 + 6};

// Turns the outcome of a check into one string, so accepted and refused events fit the same table.
// It returns the bare text of Malformed, without the "malformed: " that message() puts in front.
std::string refusal(const ExternalEvent& e, const EventLimits& limits = kLimits) {
  auto r = e.check(limits);
  if (r) return "accepted";
  EXPECT_TRUE(r.error().is<HookError::Malformed>());
  return r.error().get<HookError::Malformed>()->text;
}

TEST(ExternalEventCheck, RefusesWithTheFirstFailingRule) {
  struct Case {
    const char* what;
    std::function<void(ExternalEvent&)> change;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"valid", [](ExternalEvent&) {}, "accepted"},
      {"blank source", [](ExternalEvent& e) { e.source = "   "; }, "an event needs a source"},
      {"empty account after a valid source", [](ExternalEvent& e) { e.account = ""; },
       "an event needs a account"},
      {"no-break-space key is blank", [](ExternalEvent& e) { e.key = "\u00a0"; },
       "an event needs a key"},
      {"long kind", [](ExternalEvent& e) { e.kind = std::string(17, 'k'); },
       "its kind is longer than 16 bytes"},
      {"blank wins over the rest",
       [](ExternalEvent& e) {
         // Two faults at once: the blank kind is reported and the slash in the source is not, so
         // blank texts are looked for before slashes.
         e.kind = " ";
         e.source = "a/b";
       },
       "an event needs a kind"},
      {"too many fields",
       [](ExternalEvent& e) {
         // Each field is short, so the count, 3 against a limit of 2, is what fails.
         e.fields = {{"a", "1"}, {"b", "2"}, {"c", "3"}};
       },
       "3 fields; at most 2 are kept"},
      {"field key and value together too long",
       [](ExternalEvent& e) {
         // Key and value are measured together: 9 + 9 = 18 bytes is over 16, although either alone
         // would fit.
         e.fields = {{std::string(9, 'k'), std::string(9, 'v')}};
       },
       "field `kkkkkkkkk` is longer than 16 bytes"},
      {"field exactly at the limit",
       [](ExternalEvent& e) {
         // The limit is inclusive: 8 + 8 = 16 passes.
         e.fields = {{std::string(8, 'k'), std::string(8, 'v')}};
       },
       "accepted"},
      {"long actor", [](ExternalEvent& e) { e.actor = std::string(17, 'a'); },
       "its actor is longer than 16 bytes"},
      {"long subject", [](ExternalEvent& e) { e.subject = std::string(17, 's'); },
       "its subject is longer than 16 bytes"},
      {"long label before a slash in the source",
       [](ExternalEvent& e) {
         // The length of the label is reported ahead of the slash, though the source is the
         // earlier member.
         e.label = std::string(17, 'l');
         e.source = "a/b";
       },
       "its label is longer than 16 bytes"},
      {"tab in label", [](ExternalEvent& e) { e.label = "a\tb"; },
       "its label has a line break or a control character"},
      {"line feed in subject", [](ExternalEvent& e) { e.subject = "a\nb"; },
       "its subject has a line break or a control character"},
      {"DEL in key", [](ExternalEvent& e) { e.key = "a\x7f"; },
       "its key has a line break or a control character"},
      {"C1 control in actor", [](ExternalEvent& e) { e.actor = "a\u0085"; },
       "its actor has a line break or a control character"},
      {"no-break space passes", [](ExternalEvent& e) { e.label = "a\u00a0b"; }, "accepted"},
      {"control character before the slash rule",
       [](ExternalEvent& e) {
         // The carriage return is reported first, so the slash rule also comes after the one for
         // control characters.
         e.source = "a/b";
         e.label = "x\ry";
       },
       "its label has a line break or a control character"},
      {"slash in source", [](ExternalEvent& e) { e.source = "web/hook"; },
       "a source name has no `/`"},
      {"payload too large", [](ExternalEvent& e) { e.payload = std::string(65, 'p'); },
       "a payload of 65 bytes; at most 64 are kept"},
      {"payload exactly at the limit", [](ExternalEvent& e) { e.payload = std::string(64, 'p'); },
       "accepted"},
      {"no payload", [](ExternalEvent& e) { e.payload.reset(); }, "accepted"},
      {"the flag is not read", [](ExternalEvent& e) { e.flag = true; }, "accepted"},
  };
  for (const auto& c : cases) {
    // A fresh event for each case keeps one change from leaking into the next.
    ExternalEvent e = valid_event();
    c.change(e);
    EXPECT_EQ(refusal(e), c.reason) << c.what;
  }
}

TEST(ExternalEventCheck, FieldLengthsDoNotWrapAround) {
  ExternalEvent e = valid_event();
  e.fields = {{"k", std::string(20, 'v')}};
  // With the largest possible limit, a check that added to max_text would wrap to a small number
  // and refuse this field of 1 + 20 = 21 bytes.
  EventLimits huge{.max_payload = 64, .max_fields = 2, .max_text = UINT64_MAX};
  EXPECT_EQ(refusal(e, huge), "accepted");
  // A limit of zero is a real limit, not "no limit". The source is named because it is the first
  // text measured.
  EventLimits none{.max_payload = 64, .max_fields = 2, .max_text = 0};
  EXPECT_EQ(refusal(valid_event(), none), "its source is longer than 0 bytes");
}

TEST(HookError, DisplaysTheFixedTexts) {
  EXPECT_EQ(HookError(HookError::Unverified{"bad signature"}).message(),
            "not verified: bad signature");
  EXPECT_EQ(HookError(HookError::Unbound{"acct-2"}).message(), "another account: acct-2");
  EXPECT_EQ(HookError(HookError::Malformed{"the webhook event exceeds its limits"}).message(),
            "malformed: the webhook event exceeds its limits");
}

}  // namespace
