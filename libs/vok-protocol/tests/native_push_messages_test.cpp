// The native push messages: closed requests, answers without absent members.
#include <gtest/gtest.h>

#include <string>

#include "vok_core/json/codec.hpp"
#include "vok_protocol/native_push.hpp"

namespace vok_protocol {
namespace {

namespace json = vok_core::json;

// Reports a failed write as a test failure and then hands back an empty string, so the caller's
// comparison does not read a missing value.
template <class T>
std::string native_text(const T& value) {
  auto out = json::to_text(value);
  EXPECT_TRUE(out) << (out ? "" : out.error().message());
  return out ? *out : std::string();
}

TEST(NativePushMessages, RequestsAreClosedAndComplete) {
  // The four values are all different, so the whole-record comparison below also shows that each
  // key fills its own member.
  const auto reg = json::from_text<NativePushRegistrationRequest>(
      R"({"registrationId":"r1","runtimeRouteId":"route","expiresAt":"2030-01-01T00:00:00Z",)"
      R"("sendCapability":"cap"})");
  ASSERT_TRUE(reg) << reg.error().message();
  EXPECT_EQ(*reg, (NativePushRegistrationRequest{"r1", "route", "2030-01-01T00:00:00Z", "cap"}));
  // Each row breaks one rule: an unknown key, a missing sendCapability, and a registrationId given
  // twice. The first differs from the pairing and sign-in bodies, where an extra key is skipped.
  const struct {
    std::string body;
    bool reads;
  } registrations[] = {
      {R"({"registrationId":"r1","runtimeRouteId":"route","expiresAt":"x","sendCapability":"c",)"
       R"("platform":"ios"})",
       false},
      {R"({"registrationId":"r1","runtimeRouteId":"route","expiresAt":"x"})", false},
      {R"({"registrationId":"r1","registrationId":"r2","runtimeRouteId":"route","expiresAt":"x",)"
       R"("sendCapability":"c"})",
       false},
  };
  for (const auto& c : registrations)
    EXPECT_EQ(bool(json::from_text<NativePushRegistrationRequest>(c.body)), c.reads) << c.body;
  // The only field of this request is required, so an empty object does not read as an empty id.
  EXPECT_FALSE(json::from_text<NativePushRemoveRequest>("{}"));
  EXPECT_EQ(json::from_text<NativePushRemoveRequest>(R"({"registrationId":"r1"})")->registration_id,
            "r1");
  // Reads the member itself, since a successful read alone would not show that true was stored.
  EXPECT_TRUE(
      json::from_text<NativePushPresenceRequest>(R"({"registrationId":"r1","inForeground":true})")
          ->in_foreground);
  // The quoted "true" is not converted to a boolean, and the whole request fails.
  EXPECT_FALSE(json::from_text<NativePushPresenceRequest>(
      R"({"registrationId":"r1","inForeground":"true"})"));
}

TEST(NativePushMessages, AnswersInOrderWithoutAbsentMembers) {
  EXPECT_EQ(
      native_text(NativePushRegistrationResponse{"r1", "route", "2030-01-01T00:00:00Z"}),
      R"({"registrationId":"r1","runtimeRouteId":"route","expiresAt":"2030-01-01T00:00:00Z"})");
  // With both optionals empty, neither key appears, not even as null.
  EXPECT_EQ(native_text(NativePushResolution{"a1", "resolved", std::nullopt, std::nullopt}),
            R"({"attentionId":"a1","state":"resolved"})");
  // With both set, they follow state in table order, chatId before itemId.
  EXPECT_EQ(native_text(NativePushResolution{"a1", "current", "chat-1", "item-2"}),
            R"({"attentionId":"a1","state":"current","chatId":"chat-1","itemId":"item-2"})");
}

}  // namespace
}  // namespace vok_protocol
