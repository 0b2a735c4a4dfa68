// The webhook records: their stored forms, the identities derived bit for bit, and the rules a
// webhook base address must meet.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vok_core/hash.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/automation/webhook.hpp"

namespace vok_orchestrate::testing {
namespace {

namespace webhooks = automation::webhooks;
using automation::DeliveryState;
using automation::WebhookAvailability;
using automation::WebhookConnection;
using automation::WebhookDelivery;
using automation::WebhookEndpoint;

// The result is the exact text the serializer gives, so callers compare key order, spacing and
// nulls character by character. A value that does not serialize has no expected text, and the
// unwrapping leaves no error for the caller to handle.
template <class T>
std::string hook_written(const T& value) {
  return VOK_MUST(vok_core::json::to_text(value));
}

// Folds both outcomes into one string: "read" on success, otherwise the error's message. Tests
// that expect a refusal compare against "read", and those that care about the wording search the
// message itself.
template <class T>
std::string hook_read_error(std::string_view text) {
  auto read = vok_core::json::from_text<T>(text);
  return read ? std::string("read") : read.error().message();
}

// Spliced as a nested object into larger JSON texts below, so it must stay a complete object with
// no trailing comma. The checks on the read draft rely on its "verified" and 5.
const std::string kHookConnection =
    R"({"id":"hc-1","url":"https://hooks.example/webhooks/v1/wh-1","max_per_hour":60,)"
    R"("availability":"verified","verified_ms":5})";

TEST(WebhookRecords, EndpointsAreWrittenInFieldOrderAndReadLeniently) {
  // Leaves both optionals empty, the draft's verified_ms and active, so the written form has to
  // show what becomes of an absent value.
  WebhookEndpoint e{.id = "wh-1",
                    .project = "p",
                    .automation = "a-1",
                    .account = "wh-1",
                    .draft = WebhookConnection{.id = "hc-1",
                                               .url = "https://hooks.example/webhooks/v1/wh-1",
                                               .max_per_hour = 60,
                                               .availability = WebhookAvailability::pending,
                                               .verified_ms = std::nullopt},
                    .active = std::nullopt,
                    .active_since_ms = 0,
                    .enabled = false,
                    .created_ms = 1,
                    .updated_ms = 2};
  // Absent optionals are written as null rather than left out, and the text has no blanks between
  // tokens.
  EXPECT_EQ(
      hook_written(e),
      R"({"id":"wh-1","project":"p","automation":"a-1","account":"wh-1","draft":{"id":"hc-1",)"
      R"("url":"https://hooks.example/webhooks/v1/wh-1","max_per_hour":60,)"
      R"("availability":"pending","verified_ms":null},"active":null,"active_since_ms":0,)"
      R"("enabled":false,"created_ms":1,"updated_ms":2})");
  // Reading the written text back must turn those nulls into empty optionals again, or the
  // equality fails.
  EXPECT_EQ(VOK_MUST(vok_core::json::from_text<WebhookEndpoint>(hook_written(e))), e);

  // "active" and "active_since_ms" may be missing; unknown keys are passed over.
  const std::string lean = R"({"updated_ms":2,"created_ms":1,"enabled":true,"draft":)" +
                           kHookConnection +
                           R"(,"account":"x","automation":"a-1","project":"p","id":"wh-1","z":1})";
  // The keys stand in the reverse of their written order, so this reads only if fields are matched
  // by name and not by position.
  const auto read = VOK_MUST(vok_core::json::from_text<WebhookEndpoint>(lean));
  EXPECT_FALSE(read.active);
  EXPECT_EQ(read.active_since_ms, 0u);
  EXPECT_EQ(read.draft.availability, WebhookAvailability::verified);
  EXPECT_EQ(read.draft.verified_ms, 5u);
  // An unknown key is dropped, not carried along: reading a record and writing it again loses "z".
  EXPECT_EQ(hook_written(read).find("\"z\""), std::string::npos);

  // The same as an array of the ten values.
  const std::string array =
      R"(["wh-1","p","a-1","x",)" + kHookConnection + "," + kHookConnection + R"(,7,true,1,2])";
  // Here position alone decides the field: the fifth value is the draft, the sixth the active
  // connection, then 7 is active_since_ms, true is enabled, and 1 and 2 are the created and
  // updated times.
  const auto from_array = VOK_MUST(vok_core::json::from_text<WebhookEndpoint>(array));
  // Stops the test when empty, because the next checks dereference the optional.
  ASSERT_TRUE(from_array.active);
  EXPECT_EQ(from_array.active->id, "hc-1");
  EXPECT_EQ(from_array.active_since_ms, 7u);
  EXPECT_EQ(from_array.active_snapshot()->connection, "hc-1");

  // A null "active_since_ms", a repeated key or a connection without availability do not read.
  EXPECT_NE(hook_read_error<WebhookEndpoint>(
                R"({"id":"wh-1","project":"p","automation":"a","account":"x","draft":)" +
                kHookConnection +
                R"(,"active_since_ms":null,"enabled":true,"created_ms":1,"updated_ms":2})"),
            "read");
  // Both "id" keys hold the same value, so it is the repetition that is refused and not a
  // conflict. The missing "active" keys are no cause, as the lean object above reads without them.
  EXPECT_NE(
      hook_read_error<WebhookEndpoint>(
          R"({"id":"wh-1","id":"wh-1","project":"p","automation":"a","account":"x","draft":)" +
          kHookConnection + R"(,"enabled":true,"created_ms":1,"updated_ms":2})"),
      "read");
  EXPECT_NE(hook_read_error<WebhookConnection>(R"({"id":"c","url":"u","max_per_hour":1})"), "read");
  // An enum value may also come as an object with one key, its name, holding null. The missing
  // verified_ms reads as empty, so in the refusal just above only the missing availability counts.
  const auto unverified = VOK_MUST(vok_core::json::from_text<WebhookConnection>(
      R"({"id":"c","url":"u","max_per_hour":1,"availability":{"local":null}})"));
  EXPECT_EQ(unverified.availability, WebhookAvailability::local);
  EXPECT_FALSE(unverified.verified_ms);
}

TEST(WebhookRecords, DeliveriesCarryBothOptionalKeysAndReadFourElementArrays) {
  const auto lean =
      VOK_MUST(vok_core::json::from_text<WebhookDelivery>(R"({"state":"rejected","at_ms":3})"));
  EXPECT_EQ(lean.state, DeliveryState::rejected);
  EXPECT_FALSE(lean.reason);
  EXPECT_FALSE(lean.run);
  // The state came first in the input, yet at_ms is written first: the output order is the
  // record's own, not the input's.
  EXPECT_EQ(hook_written(lean), R"({"at_ms":3,"state":"rejected","reason":null,"run":null})");
  EXPECT_EQ(VOK_MUST(vok_core::json::from_text<WebhookDelivery>(R"([4,"admitted",null,null])")),
            (WebhookDelivery{.at_ms = 4, .state = DeliveryState::admitted}));
  // The optional values may be left out of an object but not of an array, where three elements are
  // refused even though the absent one could only be null.
  EXPECT_NE(hook_read_error<WebhookDelivery>(R"([4,"admitted",null])"), "read");
  EXPECT_NE(hook_read_error<WebhookDelivery>(R"({"at_ms":4})"), "read");
  // An unknown state's error has to list the accepted names, so a new or renamed state changes
  // this message too.
  const std::string wrong = hook_read_error<WebhookDelivery>(R"({"at_ms":4,"state":"lost"})");
  for (const char* name : {"preview", "received", "rejected", "admitted", "duplicate"})
    EXPECT_NE(wrong.find(name), std::string::npos) << wrong;
}

TEST(WebhookRecords, IdentitiesAreTheHashesOfTheirCompactArrays) {
  // The hashed text is spelled out by hand. One added blank or a changed element order in the
  // array would give another identity.
  EXPECT_EQ(VOK_MUST(webhooks::endpoint_id("p", "a-1")),
            "wh-" + vok_core::hash::blake3_hex(R"(["p","a-1"])"));
  // The request holds a leading blank and a quote. The hash covers the JSON text, where the quote
  // is escaped with a backslash, and not the raw characters.
  EXPECT_EQ(VOK_MUST(webhooks::setup_id("p", "a-1", " r\"1")),
            "hc-" + vok_core::hash::blake3_hex(R"(["p","a-1"," r\"1"])"));
  // The numbers 3 and 60 enter the hashed array bare, without quotes.
  EXPECT_EQ(
      VOK_MUST(webhooks::setup_digest("a-1", 3, "https://h.example/webhooks/v1/x", 60)),
      "v1:" + vok_core::hash::blake3_hex(R"(["a-1",3,"https://h.example/webhooks/v1/x",60])"));
  // The identity is taken untrimmed: blanks around it make another set-up.
  EXPECT_NE(VOK_MUST(webhooks::setup_id("p", "a-1", "r")),
            VOK_MUST(webhooks::setup_id("p", "a-1", " r ")));

  const std::string bounded = "a webhook setup needs a bounded request identity";
  struct Case {
    std::string request;
    bool passes;
  };
  // The length limit is inclusive: 256 passes and 257 does not. Blank-only requests fail, the
  // ideographic space U+3000 included, as do control characters inside the text: tab, 0x7f and
  // U+0085. Other non-ASCII letters pass. The 0x7f literal is split because a following "b" would
  // be taken as another digit of the hex escape.
  for (const Case& c : std::vector<Case>{{std::string(256, 'r'), true},
                                         {std::string(257, 'r'), false},
                                         {"", false},
                                         {" \t ", false},
                                         {"\u3000", false},
                                         {"a\tb", false},
                                         {"a\x7f"
                                          "b",
                                          false},
                                         {"a\u0085b", false},
                                         {"réunion", true}}) {
    const auto got = webhooks::setup_id("p", "a-1", c.request);
    EXPECT_EQ(got.has_value(), c.passes) << c.request;
    // The error may be read only when there is no value.
    if (!got) {
      EXPECT_EQ(got.error().message(), bounded);
    }
  }
}

TEST(WebhookRecords, ABaseIsAnHttpsOriginOnPort443OrALoopbackListener) {
  const std::string shape =
      "use an HTTPS base on port443 or this runtime's local listener, without credentials or "
      "another path";
  // Shaped like a derived endpoint id, the prefix and 64 hex digits; it becomes the last segment
  // of each accepted address.
  const std::string e = "wh-" + std::string(64, 'a');
  struct Case {
    std::string base;
    std::uint32_t max_per_hour;
    std::string answer;  // the address, or the refusal
  };
  const std::vector<Case> cases{
      {"https://hooks.example.com/", 60, "https://hooks.example.com/webhooks/v1/" + e},
      {"https://hooks.example.com", 60, "https://hooks.example.com/webhooks/v1/" + e},
      {"https://hooks.example.com:443/", 60, "https://hooks.example.com/webhooks/v1/" + e},
      {"HTTPS://Hooks.Example.com/", 1, "https://hooks.example.com/webhooks/v1/" + e},
      {"http://127.0.0.1:8123/", 1000, "http://127.0.0.1:8123/webhooks/v1/" + e},
      {"http://127.8.9.10:9/", 60, "http://127.8.9.10:9/webhooks/v1/" + e},
      {"http://[::1]:8080/", 60, "http://[::1]:8080/webhooks/v1/" + e},
      {"https://hooks.example.com:8443/", 60, shape},
      {"http://localhost:8123/", 60, shape},
      {"http://10.0.0.1:8123/", 60, shape},
      {"http://hooks.example.com/", 60, shape},
      {"ftp://127.0.0.1/", 60, shape},
      {"https://hooks.example.com/in", 60, shape},
      {"https://hooks.example.com/in/", 60, shape},
      {"https://hooks.example.com/?", 60, shape},
      {"https://hooks.example.com/#", 60, shape},
      {"https://hooks.example.com/?a=b", 60, shape},
      {"https://user@hooks.example.com/", 60, shape},
      {"https://:pw@hooks.example.com/", 60, shape},
      {"https://hooks.example.com/", 0, shape},
      {"https://hooks.example.com/", 1001, shape},
      {"hooks.example.com", 60, "enter a valid webhook base address"},
      {"", 60, "enter a valid webhook base address"},
      // 4096 bytes are looked at (and refused for their path), 4097 are not.
      {"https://h.example/" + std::string(4096 - 18, 'p'), 60, shape},
      {"https://h.example/" + std::string(4097 - 18, 'p'), 60, "the webhook address is too long"},
  };
  for (const Case& c : cases) {
    // Address and refusal share one string, so a base accepted by mistake fails with the address
    // it produced. The base is cut to 60 characters to keep the two long cases readable in a
    // failure.
    const auto got = webhooks::webhook_address(c.base, e, c.max_per_hour);
    EXPECT_EQ(got ? *got : got.error().message(), c.answer) << c.base.substr(0, 60);
  }
}

}  // namespace
}  // namespace vok_orchestrate::testing
