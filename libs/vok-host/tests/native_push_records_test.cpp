// The native relay's vocabulary: the digest and its identifiers, the expiry text, and the
// records' exact texts and readers.
#include "vok_host/native_push.hpp"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "vok_core/hash.hpp"
#include "vok_core/json/codec.hpp"

namespace {

namespace np = vok_host::native_push;
namespace json = vok_core::json;

TEST(NativePushDigest, LengthPrefixedPartsInHex) {
  // Each part is hashed after its length in eight bytes, so one empty part hashes eight zero
  // bytes, while no parts at all hash nothing.
  EXPECT_EQ(np::digest({""}), vok_core::hash::sha256_hex(std::string(8, '\0')));
  EXPECT_EQ(np::digest(std::vector<std::string>{}), vok_core::hash::sha256_hex(""));
  // Without the lengths both lists would hash the same abc, and different parts could share one
  // id.
  EXPECT_NE(np::digest({"ab", "c"}), np::digest({"a", "bc"}));
  // The length is written with its highest byte first: seven zeros, then 3. The zeros need the
  // counted constructor, as a literal would end at the first one, and \x03 stands in its own
  // literal because a, b and c would be read as further hex digits.
  std::string one_part = std::string(7, '\0') + "\x03" + "abc";
  EXPECT_EQ(np::digest({"abc"}), vok_core::hash::sha256_hex(one_part));
  const std::string id = np::digest({"delivery", "reg-1", "dev-1", "notice-1"});
  // Lowercase hex of 64 characters is also the form in which resolve expects an attention id.
  EXPECT_EQ(id.size(), 64U);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The braced list and the vector are two ways in and must give the same id.
  EXPECT_EQ(np::digest(std::vector<std::string>{"delivery", "reg-1", "dev-1", "notice-1"}), id);
}

TEST(NativePushTimestamp, Rfc3339ToUnixSeconds) {
  EXPECT_EQ(*np::timestamp("1970-01-01T00:00:00Z"), 0U);
  // The offset is applied: 01:00 at +01:00 is midnight UTC.
  EXPECT_EQ(*np::timestamp("2030-01-01T01:00:00+01:00"), *np::timestamp("2030-01-01T00:00:00Z"));
  // Fractions are cut off, not rounded: .999 stays in the same second.
  EXPECT_EQ(*np::timestamp("2030-01-01T00:00:00.999Z"), *np::timestamp("2030-01-01T00:00:00Z"));
  // A time before 1970 has no place in unsigned seconds and fails like text that is no timestamp;
  // a date without a time is refused as well.
  for (const std::string_view bad : {"1969-12-31T23:59:59Z", "2030-01-01", "soon", ""})
    EXPECT_EQ(np::timestamp(bad).error(), "invalid notification expiry") << bad;
  EXPECT_GT(np::now_seconds(), 1'700'000'000U);
}

TEST(NativePushRecords, ExactTextsAndReaders) {
  const np::Delivery d{.registration = "reg-1",
                       .owner = "dev-1",
                       .notice_id = "n1",
                       .chat_id = std::nullopt,
                       .body = {.request_id = "r",
                                .attention_id = "a",
                                .collapse_id = "c",
                                .expiry = 100,
                                .kind = "completed"},
                       .state = "retry",
                       .attempts = 0,
                       .next_attempt = 0};
  const std::string text = *json::to_text(d);
  // The record's own keys use underscores while the nested body uses the relay's spelling, the
  // same as in the request sent to it. An absent chat is written as null, not left out.
  EXPECT_EQ(text, R"({"registration":"reg-1","owner":"dev-1","notice_id":"n1","chat_id":null,)"
                  R"("body":{"requestId":"r","attentionId":"a","collapseId":"c","expiry":100,)"
                  R"("kind":"completed"},"state":"retry","attempts":0,"next_attempt":0})");
  EXPECT_EQ(*json::from_text<np::Delivery>(text), d);
  // On reading, a missing chat_id counts the same as null.
  auto without_chat = json::from_text<np::Delivery>(
      R"({"registration":"reg-1","owner":"dev-1","notice_id":"n1","body":{"requestId":"r",)"
      R"("attentionId":"a","collapseId":"c","expiry":100,"kind":"completed"},"state":"retry",)"
      R"("attempts":0,"next_attempt":0})");
  ASSERT_TRUE(without_chat) << without_chat.error().message();
  EXPECT_EQ(without_chat->chat_id, std::nullopt);
  EXPECT_FALSE(json::from_text<np::Delivery>(R"({"registration":"reg-1"})"));
  // The hand-overs are counted in one byte: a count beyond it is no delivery record.
  const auto with_attempts = [&](std::string_view attempts) {
    std::string record = text;
    const std::string from = R"("attempts":0)";
    record.replace(record.find(from), from.size(), fmt::format(R"("attempts":{})", attempts));
    return json::from_text<np::Delivery>(record);
  };
  // 255 is the largest value of one byte; 256 must be refused, not wrapped round to 0.
  for (const std::string_view fits : {"0", "3", "255"}) {
    const auto read = with_attempts(fits);
    ASSERT_TRUE(read) << fits << ": " << read.error().message();
    // to_string takes the byte as a number, so 3 reads "3" and not a control character.
    EXPECT_EQ(std::to_string(read->attempts), fits);
  }
  for (const std::string_view beyond : {"256", "65535", "-1", "\"3\""})
    EXPECT_FALSE(with_attempts(beyond)) << beyond;
  // The message shows that the range was the cause and not some damage to the text around it.
  EXPECT_NE(with_attempts("256").error().message().find("expected u8"), std::string::npos)
      << with_attempts("256").error().message();
  // The body's members are required too: an empty object in its place fails the whole record.
  EXPECT_FALSE(json::from_text<np::Delivery>(
      R"({"registration":"reg-1","owner":"dev-1","notice_id":"n1","body":{},"state":"retry",)"
      R"("attempts":0,"next_attempt":0})"));
  // The expiry is kept twice, as the text sent and as seconds. The record has no field for the
  // capability, which goes to the secret store.
  const np::Registration r{"reg-1", "dev-1", "route", "2030-01-01T00:00:00Z", 1'893'456'000, 5};
  EXPECT_EQ(*json::to_text(r),
            R"({"id":"reg-1","owner":"dev-1","route":"route","expires_at":"2030-01-01T00:00:00Z",)"
            R"("expires":1893456000,"added_ms":5})");
  EXPECT_EQ(*json::to_text(np::Completion{"c1", "chat-1", 7, "needs_attention"}),
            R"({"id":"c1","chat":"chat-1","at_ms":7,"kind":"needs_attention"})");
  const auto receipt = json::from_text<np::Receipt>(
      R"({"receiptId":"0f8fad5b-d9cb-469f-a165-70867728950e","state":"accepted","extra":1})");
  // An unknown member such as extra is ignored, but a missing state or a repeated one is an error;
  // the last value does not win.
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->state, "accepted");
  EXPECT_FALSE(json::from_text<np::Receipt>(R"({"receiptId":"x"})"));
  EXPECT_FALSE(json::from_text<np::Receipt>(R"({"receiptId":"x","state":"a","state":"b"})"));
}

}  // namespace

namespace {

TEST(NativePushConfig, OriginRouteAndPilotEndOrOff) {
  constexpr std::uint64_t now = 1'900'000'000;  // 2030-03-17T17:46:40Z
  // One day after now, well inside the allowed span, so rows that use it fail for another reason
  // or pass.
  const std::string soon = "2030-03-18T17:46:40Z";
  // Each refused row has one thing wrong: a port other than 443, a path, plain http, a local,
  // single-label or numeric host, a route with a slash or of 201 characters, or an end outside the
  // span. The end must lie after now and at most 31 days on: 17 April 17:46:40 is exactly 31 days
  // and passes, one second more does not.
  const struct {
    std::string origin;
    std::string route;
    std::string until;
    bool on;
  } cases[] = {
      {"https://relay.vok.test", "route-1_A", soon, true},
      {"https://relay.vok.test:443/", "route-1", soon, true},
      {"https://relay.vok.test:8443", "route-1", soon, false},
      {"https://relay.vok.test/v1", "route-1", soon, false},
      {"http://relay.vok.test", "route-1", soon, false},
      {"https://relay.local", "route-1", soon, false},
      {"https://relay", "route-1", soon, false},
      {"https://10.0.0.1", "route-1", soon, false},
      {"https://[::1]", "route-1", soon, false},
      {"https://relay.vok.test", "route/1", soon, false},
      {"https://relay.vok.test", std::string(201, 'r'), soon, false},
      {"https://relay.vok.test", "route-1", "2030-03-17T17:46:40Z", false},  // not after now
      {"https://relay.vok.test", "route-1", "2030-04-17T17:46:41Z", false},  // over 31 days
      {"https://relay.vok.test", "route-1", "2030-04-17T17:46:40Z", true},
  };
  for (const auto& c : cases) {
    // A bad setting yields no configuration and no reason, the same as when nothing is set.
    const auto config = np::config_from(c.origin, c.route, c.until, now);
    EXPECT_EQ(config.has_value(), c.on) << c.origin << " " << c.route << " " << c.until;
  }
  // The origin is normalised: the host in lower case, the default port and the closing slash
  // dropped.
  const auto on = *np::config_from("https://Relay.vok.test:443/", "r", soon, now);
  EXPECT_EQ(on.origin, "https://relay.vok.test");
  EXPECT_EQ(on.until, now + 86'400);
  // One absent setting is enough to leave notifications off.
  EXPECT_FALSE(np::config_from(std::nullopt, "r", soon, now));
}

}  // namespace
