// The webhook delivery handler against an orchestrator's webhooks role of the test's own: the
// order of its checks, what each answer is, what it records (and what it leaves unrecorded),
// what it hands to admission and that it starts the run, duplicates included.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "../src/webhook_service.hpp"
#include "refusing_webhooks.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_host/webhook_signing.hpp"

namespace vok_host::webhooks {
namespace {

namespace automation = vok_orchestrate::automation;
using vok_orchestrate::OrchError;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Milliseconds. Requests are signed at this moment throughout; a test that needs a distance in
// time moves Delivery::now, the receiver's clock.
constexpr std::uint64_t kNow = 1'800'000'000'000;
constexpr std::string_view kSecret = "Zm0rCzRtVYNaE4GacC43FQa3WH8mCFPkULXtQUGtYQb";

// The arguments of one admission, copied into owned strings because the views passed in need not
// outlive the call.
struct Admitted {
  std::string endpoint, credential, event;
  std::uint64_t event_ms = 0;
  std::string inputs;
};

// Answers the calls below from memory and keeps what it was given, so a test can check both the
// handler's reply and its side effects. The two switches make an admission or a record fail.
struct FakeWebhooks final : testing::RefusingWebhooks {
  std::vector<automation::WebhookDelivery> log;
  std::vector<Admitted> admitted;
  // While set, an admission ends with this error before anything is added to `admitted` or
  // `calls`.
  std::optional<OrchError> refuse_admission;
  bool log_fails = false;
  // The role's calls and the run's executions, in their order.
  std::vector<std::string> calls;

  vok_orchestrate::Result<automation::WebhookAdmission> admit_webhook_event(
      std::string_view endpoint, std::string_view credential, std::string_view event,
      std::uint64_t event_ms, const automation::Inputs& inputs) override {
    if (refuse_admission) return std::unexpected(*refuse_admission);
    // Looked up before the push below; afterwards the event would find itself and even a first
    // delivery would count as a duplicate. Repeats are pushed too, so `admitted` counts calls, not
    // distinct events.
    const bool duplicate = std::any_of(admitted.begin(), admitted.end(),
                                       [&](const Admitted& a) { return a.event == event; });
    admitted.push_back({std::string(endpoint), std::string(credential), std::string(event),
                        event_ms, vok_core::json::to_text(inputs).value_or("?")});
    calls.push_back("admit " + std::string(event));
    // The ids come from the event's name alone, so a repeat gets the same run: "order-17" gives
    // "ar-order-17" both times.
    automation::Run run;
    run.id = "ar-" + std::string(event);
    run.work = "wk-" + std::string(event);
    run.conversation = "cv-" + std::string(event);
    return automation::WebhookAdmission{.run = std::move(run), .duplicate = duplicate};
  }
  vok_orchestrate::Status record_webhook_delivery(std::string_view,
                                                  automation::WebhookDelivery delivery) override {
    // A failed record leaves neither an entry nor a call behind.
    if (log_fails) return std::unexpected(OrchError::not_allowed("the log is full of sand"));
    // The time is read before the delivery is moved into the log.
    calls.push_back(fmt::format("log {}", delivery.at_ms));
    log.push_back(std::move(delivery));
    return {};
  }
  vok_orchestrate::Result<std::vector<automation::WebhookDelivery>> webhook_deliveries(
      std::string_view) override {
    return log;
  }
};

// Draft and active connection have different ids, so a test can sign for the wrong one: previews
// are signed for the draft, deliveries for the active connection.
automation::WebhookEndpoint endpoint_with_active() {
  automation::WebhookEndpoint e;
  e.id = "wh-" + std::string(64, 'a');
  e.project = "p1";
  e.automation = "a-echo";
  e.account = "local";
  e.draft.id = "hc-draft";
  e.active = automation::WebhookConnection{.id = "hc-active"};
  e.enabled = true;
  return e;
}

// One receiver with its sender. `state` lives as long as the object, so limits on records and
// traffic carry over from one request to the next; a test that needs a fresh start makes a new
// Delivery.
struct Delivery {
  FakeWebhooks role;
  State state;
  std::uint64_t now = kNow;
  std::vector<std::string> executed;
  bool secret_missing = false;
  automation::WebhookEndpoint endpoint = endpoint_with_active();

  // The callbacks capture `this` and read `now` and `secret_missing` when they are called, so a
  // test may change them between requests. The ports must not outlive this object.
  DeliveryPorts ports() {
    return DeliveryPorts{
        .webhooks = role,
        .execute = [this](std::string_view run) -> Status {
          executed.emplace_back(run);
          role.calls.push_back("execute " + std::string(run));
          return {};
        },
        .secret = [this](std::string_view) -> Result<std::string> {
          if (secret_missing) return fail("the webhook credential needs setup recovery");
          return std::string(kSecret);
        },
        .clock = [this]() -> vok_core::Expected<std::uint64_t, std::string> { return now; },
        .state = state};
  }
  // The sender's side of the shared secret: the same kSecret is what the secret port hands to the
  // handler, so a refusal in these tests comes from what a test altered and not from differing
  // secrets.
  webhook::Source source(std::string connection) const {
    return webhook::Source({.endpoint = endpoint.id,
                            .connection = std::move(connection),
                            .secret = std::string(kSecret),
                            .account = {},
                            .automation = {},
                            .now_ms = 0});
  }
  // A request signed for `connection` in the mode `preview`, as a sender's header list.
  Pairs signed_request(std::string connection, bool preview, std::string_view event,
                       std::string_view body) const {
    Pairs out{{"Content-Type", "application/json"}};
    // The first six characters of each name give way to "X-Vok-", so the rest keeps its lower
    // case, as in "X-Vok-mode". Tests that look for a header compare with exactly that spelling,
    // while the handler has to match names whatever their case.
    for (const auto& [name, value] :
         webhook::signed_headers(source(std::move(connection)), preview, kNow, event, body))
      out.emplace_back("X-Vok-" + name.substr(6), value);
    return out;
  }
  // Folds reply and failure into one string. "failure: " marks an error returned by the handler
  // itself, as opposed to a reply with an error status.
  std::string answer(const Pairs& headers, std::string_view body) {
    auto reply = handle_delivery(ports(), endpoint, headers, body);
    if (!reply) return "failure: " + reply.error().chain();
    return reply->status + " " + reply->body;
  }
};

// A missing mode, a wrong connection and a bad signature get this same answer, so a sender does
// not learn which check refused it.
constexpr std::string_view kNotVerified = R"(401 Unauthorized {"error":"Request not verified"})";

TEST(WebhookDelivery, RefusalsBeforeTheSignatureLeaveNoRecord) {
  Delivery d;
  const std::string body = R"({"inputs":{}})";
  const Pairs good = d.signed_request("hc-active", false, "ev-1", body);
  struct Case {
    std::string name;
    Pairs headers;
  };
  // A second mode header is refused whatever the spelling of its name, so there is never a choice
  // between two values.
  Pairs twice = good;
  twice.emplace_back("x-vok-mode", "deliver");
  Pairs other_case = good;
  other_case.emplace_back("X-VOK-MODE", "deliver");
  // Names are matched without regard to case, but the mode's value is not: "Deliver" is no mode.
  Pairs capital = good;
  for (auto& [n, v] : capital)
    if (n == "X-Vok-mode") v = "Deliver";
  Pairs preview_word = good;
  for (auto& [n, v] : preview_word)
    if (n == "X-Vok-mode") v = "Preview";
  Pairs no_mode;
  for (const auto& h : good)
    if (h.first != "X-Vok-mode") no_mode.push_back(h);
  const std::vector<Case> cases = {
      {"X-Vok-Mode sent twice", twice},
      {"x-vok-mode and X-VOK-MODE", other_case},
      {"Deliver", capital},
      {"Preview", preview_word},
      {"no mode", no_mode},
      {"a delivery signed for the draft", d.signed_request("hc-draft", false, "ev-1", body)},
      {"a preview signed for the active connection",
       d.signed_request("hc-active", true, "ev-1", R"({"challenge":"c"})")},
  };
  // The cases share one Delivery, so the empty lists checked at the end speak for each of them.
  for (const Case& c : cases) EXPECT_EQ(d.answer(c.headers, body), kNotVerified) << c.name;
  // Without an active connection no delivery reaches the signature check.
  d.endpoint.active.reset();
  // This request passed for a proper one while the connection was active; only the endpoint has
  // changed.
  EXPECT_EQ(d.answer(good, body), kNotVerified);
  EXPECT_TRUE(d.role.log.empty());
  EXPECT_TRUE(d.role.admitted.empty());
  EXPECT_TRUE(d.executed.empty());
}

TEST(WebhookDelivery, TenBadSignaturesInASecondLeaveOneRecord) {
  Delivery d;
  const std::string body = R"({"inputs":{}})";
  Pairs forged = d.signed_request("hc-active", false, "ev-1", body);
  // Swapping in A or B changes the character whatever it was, while the signature keeps its
  // length, so the comparison and not the format refuses it.
  for (auto& [n, v] : forged)
    if (n == "X-Vok-signature") v[5] = v[5] == 'A' ? 'B' : 'A';
  for (int i = 0; i < 10; ++i) {
    // The attempts fall at 0, 99, 198 and so on up to 891 ms, within one second of the first. Each
    // is answered, but only the first is recorded, so a flood of bad requests cannot fill the log.
    d.now = kNow + static_cast<std::uint64_t>(i) * 99;
    EXPECT_EQ(d.answer(forged, body), kNotVerified) << i;
  }
  ASSERT_EQ(d.role.log.size(), 1U);
  EXPECT_EQ(d.role.log[0].state, automation::DeliveryState::rejected);
  EXPECT_EQ(d.role.log[0].reason, "Request not verified");
  EXPECT_EQ(d.role.log[0].at_ms, kNow);
  // Exactly 1000 ms after the recorded attempt the next one is recorded again.
  d.now = kNow + 1000;
  EXPECT_EQ(d.answer(forged, body), kNotVerified);
  EXPECT_EQ(d.role.log.size(), 2U);
  // Outside the clock window the signature itself is refused the same way.
  d.now = kNow + 300001 + 2000;
  EXPECT_EQ(d.answer(d.signed_request("hc-active", false, "ev-1", body), body), kNotVerified);
  EXPECT_EQ(d.role.log.size(), 3U);
  EXPECT_TRUE(d.role.admitted.empty());
}

TEST(WebhookDelivery, APreviewIsAnsweredWithItsSignedReply) {
  Delivery d;
  const std::string body = R"({"challenge":"c0ffee"})";
  // The handler is called directly because the reply's body has to be parsed, which the joined
  // text of `answer` would not allow.
  auto reply = handle_delivery(d.ports(), d.endpoint,
                               d.signed_request("hc-draft", true, "ev-p", body), body);
  ASSERT_TRUE(reply) << reply.error().chain();
  EXPECT_EQ(reply->status, "200 OK");
  auto read = vok_core::json::from_text<webhook::ChallengeReply>(reply->body);
  ASSERT_TRUE(read) << reply->body;
  EXPECT_EQ(read->endpoint, d.endpoint.id);
  EXPECT_EQ(read->challenge, "c0ffee");
  // Checked with the sender's own function: the reply must be signed for the draft connection,
  // this event and this challenge.
  EXPECT_TRUE(webhook::verify_preview_reply(d.source("hc-draft"), "ev-p", "c0ffee", *read));
  ASSERT_EQ(d.role.log.size(), 1U);
  EXPECT_EQ(d.role.log[0].state, automation::DeliveryState::preview);
  // A preview refuses nothing and starts nothing, so its entry has neither a reason nor a run.
  EXPECT_EQ(d.role.log[0].reason, std::nullopt);
  EXPECT_EQ(d.role.log[0].run, std::nullopt);

  // The signature covers the extra key and is right; the body is refused because a preview may
  // hold nothing but its challenge.
  const std::string extra = R"({"challenge":"abc","extra":1})";
  EXPECT_EQ(d.answer(d.signed_request("hc-draft", true, "ev-p", extra), extra),
            R"(400 Bad Request {"error":"Invalid preview"})");
  // A challenge the reply cannot carry is the handler's failure (answered 503).
  const std::string spaced = R"({"challenge":"a b"})";
  EXPECT_EQ(d.answer(d.signed_request("hc-draft", true, "ev-p", spaced), spaced),
            "failure: malformed: the preview challenge is invalid");
  // Still the one entry of the first preview: neither the refused body nor the failed reply was
  // recorded.
  EXPECT_EQ(d.role.log.size(), 1U);
}

TEST(WebhookDelivery, TheSameEventTwiceIsOneRunStartedTwice) {
  Delivery d;
  const std::string body = R"({"inputs":{"topic":{"kind":"text","value":"rain"}}})";
  // The very same signed request is sent twice. The signature check lets the repeat pass, and
  // admission recognises it by its event.
  const Pairs request = d.signed_request("hc-active", false, "order-17", body);
  EXPECT_EQ(
      d.answer(request, body),
      R"(202 Accepted {"run":"ar-order-17","work":"wk-order-17","conversation":"cv-order-17","duplicate":false})");
  EXPECT_EQ(
      d.answer(request, body),
      R"(202 Accepted {"run":"ar-order-17","work":"wk-order-17","conversation":"cv-order-17","duplicate":true})");
  ASSERT_EQ(d.role.admitted.size(), 2U);
  const Admitted& a = d.role.admitted[0];
  EXPECT_EQ(a.endpoint, d.endpoint.id);
  EXPECT_EQ(a.credential, "hc-active");
  EXPECT_EQ(a.event, "order-17");
  EXPECT_EQ(a.event_ms, kNow);
  // Admission gets the object under "inputs", without the wrapper around it.
  EXPECT_EQ(a.inputs, R"({"topic":{"kind":"text","value":"rain"}})");
  ASSERT_EQ(d.role.log.size(), 2U);
  EXPECT_EQ(d.role.log[0].state, automation::DeliveryState::admitted);
  EXPECT_EQ(d.role.log[1].state, automation::DeliveryState::duplicate);
  EXPECT_EQ(d.role.log[1].run, "ar-order-17");
  // The run is executed for the duplicate as well, so a sender's repeat can start a run whose
  // first start was lost. Whatever executes runs must therefore accept the same id more than once.
  EXPECT_EQ(d.executed, (std::vector<std::string>{"ar-order-17", "ar-order-17"}));
}

TEST(WebhookDelivery, RefusedBodiesAndAdmissions) {
  struct Case {
    std::string name;
    std::string body;
    std::optional<OrchError> refusal;
    std::string answer;
  };
  const std::string inputs = R"({"inputs":{}})";
  // The first two cases set no refusal, so the body alone must stop them before admission. The
  // next two refusals are the same kind of error and differ only in their text, which decides
  // between 429 and 409; rewording the pending-run message could change the status a sender sees.
  const std::vector<Case> cases = {
      {"another key", R"({"inputs":{},"x":1})", std::nullopt,
       R"(400 Bad Request {"error":"Invalid input body"})"},
      {"not JSON", "inputs", std::nullopt, R"(400 Bad Request {"error":"Invalid input body"})"},
      {"the automation's limit", inputs,
       OrchError::not_allowed("the webhook pending-run limit was reached"),
       R"(429 Too Many Requests {"error":"Admission limit reached"})"},
      {"not admitted", inputs, OrchError::not_allowed("the webhook is not armed"),
       R"(409 Conflict {"error":"The event was not admitted"})"},
      {"admission failed", inputs, OrchError(vok_store::StoreError::memory("disk gone")),
       R"(503 Service Unavailable {"error":"The event was not admitted"})"},
  };
  for (const Case& c : cases) {
    // A new Delivery for each case, so the log starts empty and no traffic from an earlier case
    // counts.
    Delivery d;
    d.role.refuse_admission = c.refusal;
    EXPECT_EQ(d.answer(d.signed_request("hc-active", false, "e", c.body), c.body), c.answer)
        << c.name;
    ASSERT_EQ(d.role.log.size(), 1U) << c.name;
    EXPECT_EQ(d.role.log[0].state, automation::DeliveryState::rejected);
    // Cuts the message out of the expected body: 9 characters for the opening "error":" and 2 for
    // the closing quote and brace. The log thus holds the words the sender got, not the inner
    // cause such as "disk gone".
    const std::string error_text = c.answer.substr(c.answer.find("\"error\":\"") + 9);
    EXPECT_EQ(d.role.log[0].reason, error_text.substr(0, error_text.size() - 2)) << c.name;
    EXPECT_TRUE(d.executed.empty());
  }
}

// A refusal of the traffic limit tells the sender to try again soon; one of the automation's
// admission limit (an hourly budget) does not.
TEST(WebhookDelivery, OnlyTheTrafficLimitIsToldToTryAgain) {
  const std::string body = R"({"inputs":{}})";
  // Both halves of this test end in a 429, so the status cannot tell them apart; `traffic_limited`
  // does.
  Delivery limited;
  limited.role.refuse_admission =
      OrchError::not_allowed("the webhook pending-run limit was reached");
  const auto admission =
      handle_delivery(limited.ports(), limited.endpoint,
                      limited.signed_request("hc-active", false, "e", body), body);
  ASSERT_TRUE(admission) << admission.error().chain();
  EXPECT_EQ(admission->status, "429 Too Many Requests");
  EXPECT_FALSE(admission->traffic_limited);

  Delivery flood;
  std::optional<vok_server::WebhookReply> refused;
  // The clock stands still and each event is new, so neither passing time nor duplicates play a
  // part. The limit has to be reached within 64 requests, and the loop stops at the first refusal.
  for (int i = 0; i < 64 && !refused; ++i) {
    auto reply = handle_delivery(
        flood.ports(), flood.endpoint,
        flood.signed_request("hc-active", false, "e-" + std::to_string(i), body), body);
    ASSERT_TRUE(reply) << reply.error().chain();
    if (reply->status == "429 Too Many Requests") refused.emplace(std::move(*reply));
  }
  ASSERT_TRUE(refused);
  // The traffic limit's one answer, as the server gives it before the signature.
  EXPECT_EQ(refused->body, R"({"error":"webhook traffic limit reached","retry_after_secs":1})");
  EXPECT_TRUE(refused->traffic_limited);
}

TEST(WebhookDelivery, FailuresOfItsPartsAreTheHandlersOwn) {
  Delivery missing;
  // Without the secret no signature can be checked, so the request is neither verified nor
  // refused: the handler returns an error in place of a reply.
  missing.secret_missing = true;
  const std::string body = R"({"inputs":{}})";
  EXPECT_EQ(missing.answer(missing.signed_request("hc-active", false, "e", body), body),
            "failure: the webhook credential needs setup recovery");
  // Here the admission has already succeeded when the record fails. The sender sees a failure, and
  // a repeat of the event would be admitted as a duplicate and start the run then.
  Delivery broken_log;
  broken_log.role.log_fails = true;
  EXPECT_EQ(broken_log.answer(broken_log.signed_request("hc-active", false, "e", body), body),
            "failure: the log is full of sand");
  // Admitted but its record failed: the run is not started.
  EXPECT_TRUE(broken_log.executed.empty());
}

// The delivery is logged once its admission has returned, at the receiver's own clock (when
// it handled the request), and the run is executed after its entry, before the answer.
TEST(WebhookDelivery, TheEntryFollowsTheAdmissionAtTheReceiversClockAndTheRunThenStarts) {
  const std::string body = R"({"inputs":{}})";
  Delivery d;
  // 250 ms after the signing time, so that the entry's time shows which of the two clocks it was
  // taken from.
  d.now = kNow + 250;
  for (const int n : {1, 2}) {
    auto reply =
        handle_delivery(d.ports(), d.endpoint,
                        d.signed_request("hc-active", false, "e-" + std::to_string(n), body), body);
    ASSERT_TRUE(reply) << reply.error().chain();
    EXPECT_EQ(reply->status, "202 Accepted");
  }
  const std::string at = std::to_string(kNow + 250);
  // Two deliveries show that the order holds within each one: e-2 is admitted only after the run
  // of e-1 was executed. Executing before logging could start a run that has no entry if the
  // record then failed.
  EXPECT_EQ(d.role.calls, (std::vector<std::string>{"admit e-1", "log " + at, "execute ar-e-1",
                                                    "admit e-2", "log " + at, "execute ar-e-2"}));
  ASSERT_EQ(d.role.log.size(), 2U);
  EXPECT_EQ(d.role.log[0].state, automation::DeliveryState::admitted);
  EXPECT_EQ(d.role.log[0].run, "ar-e-1");
}

}  // namespace
}  // namespace vok_host::webhooks
