// Webhook signatures: the signed bytes checked against the openssl program's own HMAC, every
// check of `authenticate` at its edge, the preview exchange, the strict records and the one
// event a delivery decodes to.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "vok_core/json/codec.hpp"
#include "vok_host/webhook_signing.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_host::webhook {
namespace {

// Thirteen digits, so its text "1800000000000" is spelled out in the expected signed bytes and
// headers below; a change here must be made in those literals too.
constexpr std::uint64_t kNow = 1'800'000'000'000;

// Builds a fresh value on each call, so a test may change one member of its copy without touching
// another's. Endpoint and connection reappear in the expected signed bytes, account and automation
// in the decoded event. The secret goes into a shell command between single quotes, so it must
// hold none itself.
Source source() {
  return Source({.endpoint = "wh-0123abcd",
                 .connection = "hc-77",
                 .secret = "S3cr3t-text_of-43-characters-xxxxxxxxxxxxxx",
                 .account = "acct",
                 .automation = "auto-1",
                 .now_ms = kNow});
}

std::string text_of(const HookError& e) {
  return e.message();
}

// HMAC-SHA256 by the openssl program, as URL-safe base64 without padding.
std::string openssl_tag(const std::string& key, const std::string& data) {
  vok_test::TempDir dir;
  const auto file = dir.path() / "signed";
  // The stream is a temporary that ends with this statement, which flushes and closes the file
  // before openssl reads it.
  std::ofstream(file, std::ios::binary) << data;
  // The digest is 32 raw bytes, which base64 writes as 44 characters with one '=' at the end. -w0
  // keeps them on one line, the first tr swaps in the URL-safe characters and the second drops the
  // '=', which leaves 43.
  const std::string command = "openssl dgst -sha256 -hmac '" + key + "' -binary '" + file.string() +
                              "' | base64 -w0 | tr '+/' '-_' | tr -d '='";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  // Empty text stands for a pipe that did not open; it can't equal a 43-character tag, so the
  // comparison fails instead of passing unnoticed.
  if (!pipe) return out;
  char buffer[256];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

TEST(WebhookSigning, SignedBytesAndTagMatchTheOpensslProgram) {
  const Source s = source();
  // One field to a line, in a fixed order: version, endpoint, connection, mode, timestamp, event.
  // The body follows as it is, with no newline added after it.
  EXPECT_EQ(bytes(s, false, "1800000000000", "ev-1", "{\"inputs\":{}}"),
            "vok-webhook-v1\nwh-0123abcd\nhc-77\ndeliver\n1800000000000\nev-1\n{\"inputs\":{}}");
  // An empty body still leaves the newline after the event. The timestamp is handed over as text
  // and signed as written, which the rewritten timestamps in the next test rely on.
  EXPECT_EQ(bytes(s, true, "5", "e", ""), "vok-webhook-v1\nwh-0123abcd\nhc-77\npreview\n5\ne\n");
  // The reply has a first line of its own, so a reply's signature can't stand in for a request's.
  // Here the last field, the challenge, does end in a newline.
  EXPECT_EQ(response_bytes(s, "e", "c"),
            "vok-webhook-preview-response-v1\nwh-0123abcd\nhc-77\ne\nc\n");
  // The value holds a two-byte UTF-8 character, so the tag is compared over bytes outside ASCII as
  // well.
  const std::string body = "{\"inputs\":{\"a\":{\"kind\":\"text\",\"value\":\"\xc3\xa9\"}}}";
  const Headers headers = signed_headers(s, false, kNow, "ev-1", body);
  // Connection, mode, timestamp, event and signature. The endpoint is signed but not sent: the
  // receiver puts in the one from its own Source.
  ASSERT_EQ(headers.size(), 5U);
  EXPECT_EQ(headers.at("x-vok-connection"), "hc-77");
  EXPECT_EQ(headers.at("x-vok-mode"), "deliver");
  EXPECT_EQ(headers.at("x-vok-timestamp"), "1800000000000");
  EXPECT_EQ(headers.at("x-vok-event"), "ev-1");
  const std::string expected =
      openssl_tag(s.secret, bytes(s, false, "1800000000000", "ev-1", body));
  // 256 bits at six bits a character need 43 characters. The check also stops the test here when
  // the command printed nothing.
  ASSERT_EQ(expected.size(), 43U);
  EXPECT_EQ(headers.at("x-vok-signature"), "v1=" + expected);
  const auto reply = preview_reply(s, "e-1", "c-1");
  ASSERT_TRUE(reply);
  // The reply carries the bare tag, while the request header puts "v1=" in front of it.
  EXPECT_EQ(reply->signature, openssl_tag(s.secret, response_bytes(s, "e-1", "c-1")));
}

// Each case starts from a correctly signed delivery and changes one aspect of the headers, the
// body, the expected mode or the receiver's clock, so a refusal points to that one check.
TEST(WebhookSigning, AuthenticateAcceptsOnlyWhatWasSigned) {
  const Source s = source();
  const std::string body = R"({"inputs":{}})";
  struct Case {
    std::string name;
    bool passes;
    std::function<void(Headers&, std::string&, bool&, std::uint64_t&)> change;
  };
  // Signs the new timestamp text exactly as given, so the tag matches and only the form of the
  // timestamp or its distance from the clock is left to refuse the request.
  const auto resign = [&](Headers& h, std::string_view timestamp) {
    h["x-vok-timestamp"] = std::string(timestamp);
    h["x-vok-signature"] =
        "v1=" + tag(s.secret, bytes(s, false, timestamp, h["x-vok-event"], body));
  };
  // The window includes both of its ends: 300000 ms either way passes, 300001 does not. "Early" is
  // a request stamped before the receiver's clock, "late" one stamped after it.
  const std::vector<Case> cases = {
      {"as signed", true, [](auto&, auto&, auto&, auto&) {}},
      {"300000 ms early", true, [](auto&, auto&, auto&, auto& now) { now = kNow + 300000; }},
      {"300000 ms late", true, [](auto&, auto&, auto&, auto& now) { now = kNow - 300000; }},
      {"300001 ms early", false, [](auto&, auto&, auto&, auto& now) { now = kNow + 300001; }},
      {"300001 ms late", false, [](auto&, auto&, auto&, auto& now) { now = kNow - 300001; }},
      {"leading zero", false,
       [&](auto& h, auto&, auto&, auto& now) {
         // The clock is set to the number a lenient parser would read, so the window can't be what
         // refuses: 0123 would be 0 ms away. The plus and blank cases work the same way.
         now = 123;
         resign(h, "0123");
       }},
      {"leading plus", false,
       [&](auto& h, auto&, auto&, auto& now) {
         now = 123;
         resign(h, "+123");
       }},
      {"leading blank", false,
       [&](auto& h, auto&, auto&, auto& now) {
         now = 5;
         resign(h, " 5");
       }},
      {"zero reads, then misses the window", false,
       [&](auto& h, auto&, auto&, auto&) { resign(h, "0"); }},
      {"zero within the window", true,
       [&](auto& h, auto&, auto&, auto& now) {
         // Zero is a well-formed timestamp and lies 10 ms from this clock. In the case before, the
         // clock stays at kNow and the same text falls outside the window.
         now = 10;
         resign(h, "0");
       }},
      {"more than 64 bits", false,
       [&](auto& h, auto&, auto&, auto&) { resign(h, "18446744073709551616"); }},
      {"checked as a preview", false, [](auto&, auto&, auto& preview, auto&) { preview = true; }},
      {"mode with a capital", false,
       [](auto& h, auto&, auto&, auto&) { h["x-vok-mode"] = "Deliver"; }},
      {"no mode", false, [](auto& h, auto&, auto&, auto&) { h.erase("x-vok-mode"); }},
      {"no connection", false, [](auto& h, auto&, auto&, auto&) { h.erase("x-vok-connection"); }},
      {"another connection", false,
       [](auto& h, auto&, auto&, auto&) { h["x-vok-connection"] = "hc-78"; }},
      {"no event", false, [](auto& h, auto&, auto&, auto&) { h.erase("x-vok-event"); }},
      {"another event", false, [](auto& h, auto&, auto&, auto&) { h["x-vok-event"] = "ev-2"; }},
      {"no timestamp", false, [](auto& h, auto&, auto&, auto&) { h.erase("x-vok-timestamp"); }},
      {"another timestamp", false,
       [](auto& h, auto&, auto&, auto&) { h["x-vok-timestamp"] = "1800000000001"; }},
      {"one body byte changed", false, [](auto&, auto& b, auto&, auto&) { b[2] = 'I'; }},
      {"no signature", false, [](auto& h, auto&, auto&, auto&) { h.erase("x-vok-signature"); }},
      {"no v1= prefix", false,
       [](auto& h, auto&, auto&, auto&) { h["x-vok-signature"] = h["x-vok-signature"].substr(3); }},
      {"44 characters", false, [](auto& h, auto&, auto&, auto&) { h["x-vok-signature"] += "A"; }},
      {"padding", false,
       [](auto& h, auto&, auto&, auto&) {
         // Prefix and tag make 46 characters. Keeping 45 and adding '=' gives 46 again, so the
         // length is right and only the character is wrong.
         h["x-vok-signature"] = h["x-vok-signature"].substr(0, 45) + "=";
       }},
      {"standard alphabet", false,
       [](auto& h, auto&, auto&, auto&) {
         std::string& v = h["x-vok-signature"];
         // Index 10 lies past the three prefix characters, inside the tag. The URL-safe alphabet
         // has no '+', so this is a real change whatever the tag was.
         v[10] = '+';
       }},
      {"stray trailing bits", false,
       [](auto& h, auto&, auto&, auto&) {
         // The last character carries four unused low bits: a set bit there is not the text of
         // any 32 bytes.
         std::string& v = h["x-vok-signature"];
         const std::string alphabet =
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
         // 43 characters carry 258 bits, two more than the tag, so the last character of a proper
         // tag has an index divisible by four. Setting the lowest bit turns 'I' (8) into 'J' (9),
         // say, which a lenient decoder would read as the same 32 bytes.
         v.back() = alphabet[alphabet.find(v.back()) | 1];
       }},
  };
  for (const Case& c : cases) {
    Headers h = signed_headers(s, false, kNow, "ev-1", body);
    std::string b = body;
    bool preview = false;
    std::uint64_t now = kNow;
    c.change(h, b, preview, now);
    const auto verified = authenticate(s, h, b, preview, now);
    EXPECT_EQ(verified.has_value(), c.passes) << c.name;
    if (!verified) {
      // One text for every refusal, so the answer does not tell which check failed.
      EXPECT_EQ(text_of(verified.error()), "not verified: request is not verified") << c.name;
    } else if (c.name == "as signed") {
      // Compared for this case only, since another passing case carries the timestamp 0.
      EXPECT_EQ(verified->event, "ev-1");
      EXPECT_EQ(verified->timestamp_ms, kNow);
    }
  }
}

// Signer and checker share one Source in signed_ok, so the tag matches and a refusal comes from
// the limits: event names of 1 to 128 characters from a small set, bodies up to 65536 bytes,
// well-formed endpoint and connection.
TEST(WebhookSigning, SourceIdentifiersEventNamesAndBodySize) {
  const auto signed_ok = [](Source s, std::string_view event, const std::string& body) {
    return authenticate(s, signed_headers(s, false, kNow, event, body), body, false, kNow)
        .has_value();
  };
  EXPECT_TRUE(signed_ok(source(), std::string(128, 'e'), ""));
  EXPECT_FALSE(signed_ok(source(), std::string(129, 'e'), ""));
  EXPECT_FALSE(signed_ok(source(), "a/b", ""));
  EXPECT_FALSE(signed_ok(source(), "a b", ""));
  EXPECT_TRUE(signed_ok(source(), "A-z.0:9_", ""));
  EXPECT_TRUE(signed_ok(source(), "e", std::string(65536, 'x')));
  EXPECT_FALSE(signed_ok(source(), "e", std::string(65537, 'x')));
  Source other = source();
  other.endpoint = "wh/1";
  EXPECT_FALSE(signed_ok(other, "e", ""));
  other = source();
  other.connection = "";
  EXPECT_FALSE(signed_ok(other, "e", ""));
  // Signed for one endpoint, checked for another.
  const Headers h = signed_headers(source(), false, kNow, "e", "");
  other = source();
  // The headers do not name the endpoint, so they look the same here; only the signed bytes
  // differ, and with them the tag.
  other.endpoint = "wh-other";
  EXPECT_FALSE(authenticate(other, h, "", false, kNow));
}

TEST(WebhookSigning, PreviewRequestAndReply) {
  const Source s = source();
  const Headers h = signed_headers(s, true, kNow, "c0ffee", R"({"challenge":"c0ffee"})");
  EXPECT_TRUE(authenticate(s, h, R"({"challenge":"c0ffee"})", true, kNow));
  // The receiver states which mode it expects, so a properly signed preview does not pass as a
  // delivery.
  EXPECT_FALSE(authenticate(s, h, R"({"challenge":"c0ffee"})", false, kNow));

  const auto reply = preview_reply(s, "c0ffee", "c0ffee");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->endpoint, s.endpoint);
  EXPECT_EQ(reply->connection, s.connection);
  EXPECT_EQ(reply->challenge, "c0ffee");
  EXPECT_EQ(reply->signature.size(), 43U);
  EXPECT_TRUE(verify_preview_reply(s, "c0ffee", "c0ffee", *reply));

  // Every change starts again from the good reply, so no earlier change can be the reason for a
  // later refusal.
  ChallengeReply changed = *reply;
  changed.challenge = "c0ffef";
  EXPECT_FALSE(verify_preview_reply(s, "c0ffee", "c0ffee", changed));
  changed = *reply;
  changed.signature = "v1=" + reply->signature;
  EXPECT_FALSE(verify_preview_reply(s, "c0ffee", "c0ffee", changed));
  changed = *reply;
  changed.endpoint = "wh-other";
  EXPECT_FALSE(verify_preview_reply(s, "c0ffee", "c0ffee", changed));
  Source other_secret = s;
  other_secret.secret = "another secret";
  EXPECT_FALSE(verify_preview_reply(other_secret, "c0ffee", "c0ffee", *reply));
  // The reply is bound to the event it answers.
  EXPECT_FALSE(verify_preview_reply(s, "c0ffef", "c0ffee", *reply));

  // The challenge keeps the limits of an event name: not empty, at most 128 characters, no blank.
  // An empty event is refused with the same text, though its challenge is fine.
  for (const auto& [event, challenge] : std::vector<std::pair<std::string, std::string>>{
           {"e", ""}, {"e", std::string(129, 'c')}, {"e", "a b"}, {"", "c"}}) {
    const auto refused = preview_reply(s, event, challenge);
    ASSERT_FALSE(refused) << challenge;
    EXPECT_EQ(text_of(refused.error()), "malformed: the preview challenge is invalid");
  }
}

TEST(WebhookSigning, ExchangeRecordsAreReadStrictly) {
  namespace json = vok_core::json;
  // A failed write becomes empty text, which shows up as a plain mismatch.
  EXPECT_EQ(json::to_text(Challenge{.challenge = "abc"}).value_or(""), R"({"challenge":"abc"})");
  EXPECT_TRUE(json::from_text<Challenge>(R"( {"challenge":"abc"} )"));
  // An extra member, a missing one, a duplicate, text after the value, an array and a wrong type
  // are each refused; only blanks around the record are let through, as above.
  for (const std::string_view bad :
       {R"({"challenge":"abc","extra":1})", R"({})", R"({"challenge":"a","challenge":"b"})",
        R"({"challenge":"abc"} x)", R"(["abc"])", R"({"challenge":5})"})
    EXPECT_FALSE(json::from_text<Challenge>(bad)) << bad;

  const ChallengeReply reply{
      .endpoint = "e", .connection = "c", .challenge = "x", .signature = "s"};
  EXPECT_EQ(json::to_text(reply).value_or(""),
            R"({"endpoint":"e","connection":"c","challenge":"x","signature":"s"})");
  // Members are written in one fixed order but read in any.
  EXPECT_TRUE(json::from_text<ChallengeReply>(
      R"({"signature":"s","endpoint":"e","connection":"c","challenge":"x"})"));
  for (const std::string_view bad :
       {R"({"endpoint":"e","connection":"c","challenge":"x","signature":"s","fifth":1})",
        R"({"endpoint":"e","connection":"c","challenge":"x"})",
        R"({"endpoint":"e","endpoint":"e","connection":"c","challenge":"x","signature":"s"})",
        R"(["e","c","x","s"])"})
    EXPECT_FALSE(json::from_text<ChallengeReply>(bad)) << bad;
}

TEST(WebhookEventDecoding, OneEventWithTheInputsAsPayload) {
  const Source s = source();
  // The inputs and the members within them are out of order on purpose, to show below that the
  // payload is written anew and not copied from the body.
  const std::string body =
      R"({"inputs":{"zeta":{"kind":"text","value":"z"},"alpha":{"ids":["f1"],"kind":"files"}}})";
  // Through the events interface, as automations read any producer.
  const vok_tools::events::WebhookSource& producer = s;
  const auto events =
      producer.decode(signed_headers(s, false, kNow - 1000, "order-17", body), body);
  ASSERT_TRUE(events) << events.error().message();
  ASSERT_EQ(events->size(), 1U);
  // The event's key is the sender's event name, while account and subject come from the Source's
  // account and automation, not from the request.
  const ExternalEvent& e = events->front();
  EXPECT_EQ(e.source, "webhook");
  EXPECT_EQ(e.account, "acct");
  EXPECT_EQ(e.key, "order-17");
  EXPECT_EQ(e.kind, "webhook");
  EXPECT_EQ(e.label, "Webhook event");
  EXPECT_EQ(e.actor, std::nullopt);
  EXPECT_EQ(e.subject, "auto-1");
  EXPECT_TRUE(e.fields.empty());
  EXPECT_FALSE(e.flag);
  // The sender's time, not the receiver's clock.
  EXPECT_EQ(e.at_ms, kNow - 1000);
  // Inputs are sorted by name, alpha before zeta, and "kind" comes first within each, so bodies
  // that differ only in these orders give the same payload.
  EXPECT_EQ(
      e.payload,
      R"({"inputs":{"alpha":{"kind":"files","ids":["f1"]},"zeta":{"kind":"text","value":"z"}}})");

  const std::string empty = R"({"inputs":{}})";
  const auto none = s.decode(signed_headers(s, false, kNow, "e", empty), empty);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->front().payload, empty);
}

TEST(WebhookEventDecoding, RefusalsAfterAndBeforeTheSignature) {
  const Source s = source();
  for (const std::string body :
       {R"({"inputs":{},"more":1})", R"([])", R"([{},{}])",
        R"( [{"zeta":{"kind":"text","value":"z"}}])", "[{}]", "", R"({"inputs":{}} trailing)",
        R"({"other":{}})", "not json", R"({"inputs":{"a":{"kind":"text"}}})"}) {
    // Each body is signed as it stands, so the signature passes and the refusal comes from reading
    // the inputs.
    const auto refused = s.decode(signed_headers(s, false, kNow, "e", body), body);
    ASSERT_FALSE(refused) << body;
    EXPECT_EQ(refused.error().message(), "malformed: the webhook inputs are invalid") << body;
  }
  const std::string body = R"({"inputs":{}})";
  // The body is one that decode accepts; only the preview mode is wrong, and the text is that of
  // the signature check, not of the inputs.
  const auto as_preview = s.decode(signed_headers(s, true, kNow, "e", body), body);
  ASSERT_FALSE(as_preview);
  EXPECT_EQ(as_preview.error().message(), "not verified: request is not verified");

  for (const std::string& account :
       std::vector<std::string>{"", "   ", std::string(4097, 'a'), "a\x01"}) {
    Source bad = s;
    // The account is not among the signed bytes, so the request still verifies and the limits on
    // the finished event refuse it: empty, only blanks, 4097 characters, a control character.
    bad.account = account;
    const auto refused = bad.decode(signed_headers(bad, false, kNow, "e", body), body);
    ASSERT_FALSE(refused) << account.size();
    EXPECT_EQ(refused.error().message(), "malformed: the webhook event exceeds its limits");
  }
}

}  // namespace
}  // namespace vok_host::webhook
