// The native relay's delivery pass against a loopback stand-in of the relay written for this
// test (POST /v1/mobile-push/deliveries/<registration> with the capability as the bearer,
// answering receipts the test chooses), on a real store folder and token file.
#include <httplib.h>

#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "vok_connect/secrets/secrets.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/json/value.hpp"
#include "vok_host/native_push_service.hpp"
#include "vok_server/serve/route_helpers.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"
#include "vok_test/serving.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

namespace np = vok_host::native_push;
using vok_os::sync::CancelToken;

// Unix seconds. The service's clock runs in milliseconds, hence the factor of 1000 wherever the
// two meet.
constexpr std::uint64_t kPassStart = 1'900'000'000;
// The receipt id has to be a UUID: an answer with another id is recorded as unknown, as the bad
// receipts below show.
const std::string kReceiptId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Keeps the secrets in a map that is public, so a test can see that a capability is gone after its
// phone signs out.
class KeptSecrets final : public vok_connect::secrets::Secrets {
 public:
  vok_connect::ConnectResult<std::optional<std::string>> get(std::string_view key) override {
    const auto it = items.find(std::string(key));
    // A missing key is a success holding an empty optional, not an error.
    if (it == items.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  }
  vok_connect::ConnectResult<void> set(std::string_view key, std::string_view value) override {
    items[std::string(key)] = std::string(value);
    return {};
  }
  vok_connect::ConnectResult<void> remove(std::string_view key) override {
    // Erasing an absent key changes nothing and still succeeds.
    items.erase(std::string(key));
    return {};
  }
  std::map<std::string, std::string> items;
};

struct Delivered {
  std::string path;
  std::string authorization;
  std::string body;
};

// Queued answers are handed out in order, one per request, and an empty queue means accepted. The
// handler runs on the server's threads, so lock_ guards both the queue and seen. Tests index seen
// directly, but only after look has returned.
class RelayStandIn {
 public:
  RelayStandIn() {
    server_.Post(R"(/v1/mobile-push/deliveries/.+)",
                 [this](const httplib::Request& req, httplib::Response& res) {
                   std::lock_guard lock(lock_);
                   seen.push_back({req.path, req.get_header_value("Authorization"), req.body});
                   // The answer when the test queued none: a well-formed receipt that ends the
                   // delivery as accepted.
                   std::pair<int, std::string> answer{
                       200, R"({"receiptId":")" + kReceiptId + R"(","state":"accepted"})"};
                   if (!answers_.empty()) {
                     answer = answers_.front();
                     answers_.pop_front();
                   }
                   res.status = answer.first;
                   res.set_content(answer.second, "application/json");
                 });
    // Binding comes before the thread starts, so port_ is set and origin() is right as soon as the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Started in the body and not in an initializer: lock_ and answers_ are declared after thread_
    // and would not exist yet.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~RelayStandIn() {
    // The stop must come first: listen_after_bind returns only when the server stops, so joining
    // before it would wait forever.
    vok_test::stop_serving(server_);
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Queue the answer before the pass that should receive it, since look sends within the call.
  void answer(int status, std::string body) {
    std::lock_guard lock(lock_);
    answers_.emplace_back(status, std::move(body));
  }
  std::size_t count() {
    std::lock_guard lock(lock_);
    return seen.size();
  }
  std::vector<Delivered> seen;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  std::deque<std::pair<int, std::string>> answers_;
};

// A paired phone with one registration. The member order matters: store and tokens need the
// folder, and destruction runs backwards, so push goes before the relay and the folder goes last.
struct Pass {
  vok_test::TempDir dir;
  std::shared_ptr<vok_store::Store> store =
      std::make_shared<vok_store::Store>(vok_test::open_store(dir.path()));
  std::shared_ptr<KeptSecrets> secrets = std::make_shared<KeptSecrets>();
  RelayStandIn relay;
  // The service reads this through a lambda, so a test moves time by adding to it.
  std::uint64_t now_ms = kPassStart * 1000;
  vok_server::access::Tokens tokens = vok_server::access::Tokens::in_store(dir.path());
  std::string device;
  // Optional because its configuration needs the relay's port, which is known only once the relay
  // has been built; the constructor body fills it.
  std::optional<np::NativePush> push;
  const std::string reg = "0f8fad5b-d9cb-469f-a165-000000000001";
  // 43 characters is a length register_phone accepts; the registration tests show 42 refused.
  const std::string cap = std::string(43, 'k');

  Pass() {
    push.emplace(
        store, secrets,
        np::Config{.origin = relay.origin(), .route = "route-1", .until = kPassStart + 86'400},
        [this] { return now_ms; }, vok_net::http::Client());
    // The phone is paired for real, by a code redeemed for a session, because each pass is given
    // the tokens and drops registrations of phones that have signed out.
    const std::string code = *tokens.external_client_pair_code(
        "QR code", std::chrono::seconds(600), std::chrono::seconds(86'400), std::nullopt);
    const auto session = *tokens.redeem_as_scope(
        code, "Phone", vok_server::access::CredentialScope::external_client, "127.0.0.1");
    // The device id comes from the session's token and is the owner under which the registration
    // is filed.
    device = vok_server::serve::client_device_id(session->token);
    EXPECT_TRUE(push->register_phone(device, std::string("route-1"),
                                     {reg, "route-1", "2030-03-18T12:00:00Z", cap}));
    // Leaves room between the registration and the first pass. A notice stamped now_ms - 500 is
    // then still 500 ms newer than the registration; without this step it would count as raised
    // before it and not be sent.
    now_ms += 1'000;
  }
  // The value is true when something is left for a later pass and false when nothing is. Tests
  // that write ASSERT_TRUE(p.look(...)) without the star check only that the pass did not fail.
  vok_host::Result<bool> look(const std::vector<np::OpenNotice>& notices,
                              std::uint64_t wait_ms = 0) {
    return push->look(notices, tokens, wait_ms, CancelToken::never());
  }
  np::Delivery delivery_for(const std::string& notice) {
    // The record's id is derived from registration, device and notice, so a later pass over the
    // same notice finds the same record. The record must already exist, as the result is
    // dereferenced unchecked.
    const auto id = np::digest({"delivery", reg, device, notice});
    auto value = store->records().get(np::kDeliveryKind, id).value();
    return vok_core::json::from_value<np::Delivery>(*value).value();
  }
};

TEST(NativePushDelivery, OneDeliveryPerNoticeHandedOverOnce) {
  Pass p;
  // Two notices share chat c1. The third has a source without the chat: prefix and so belongs to
  // no chat.
  const std::vector<np::OpenNotice> notices{{"q1", "chat:c1", p.now_ms - 500, true},
                                            {"n2", "chat:c1", p.now_ms - 500, false},
                                            {"n3", "other", p.now_ms - 500, false}};
  // False, as all three were accepted and nothing waits.
  ASSERT_EQ(*p.look(notices), false);
  ASSERT_EQ(p.relay.count(), 3U);
  EXPECT_EQ(p.relay.seen[0].path, "/v1/mobile-push/deliveries/" + p.reg);
  EXPECT_EQ(p.relay.seen[0].authorization, "Bearer " + p.cap);
  const auto first = vok_core::json::parse(p.relay.seen[0].body).value();
  // The request id is the digest that also names the stored record, and the attention id is
  // derived from it in turn.
  const std::string request_id = np::digest({"delivery", p.reg, p.device, "q1"});
  // Compared as exact text, so the order of the members counts too. The expiry is one hour from
  // the pass's clock, not from the notice: the clock stands at kPassStart + 1, which gives
  // 1900003601.
  EXPECT_EQ(p.relay.seen[0].body,
            R"({"requestId":")" + request_id + R"(","attentionId":")" +
                np::digest({"attention", request_id}) + R"(","collapseId":")" +
                np::digest({"collapse", p.reg, "c1"}) + R"(","expiry":)" +
                std::to_string(kPassStart + 1 + 3'600) + R"(,"kind":"needs_attention"})");
  // Same chat, same collapse id; no chat, its own id.
  const auto second = vok_core::json::parse(p.relay.seen[1].body).value();
  const auto third = vok_core::json::parse(p.relay.seen[2].body).value();
  EXPECT_EQ(first["collapseId"], second["collapseId"]);
  EXPECT_EQ(third["collapseId"], np::digest({"collapse", p.reg, "n3"}));
  // The notice's last field chooses the kind: true gives needs_attention, as for q1, and false
  // gives completed.
  EXPECT_EQ(third["kind"], "completed");
  EXPECT_EQ(p.delivery_for("q1").state, "accepted");
  EXPECT_EQ(p.delivery_for("q1").attempts, 1U);
  // Later passes see the same notices and send nothing more.
  ASSERT_TRUE(p.look(notices));
  // Two minutes is longer than the 60 s wait of a retry, so a delivery wrongly left open would be
  // sent in the next pass.
  p.now_ms += 120'000;
  ASSERT_TRUE(p.look(notices));
  EXPECT_EQ(p.relay.count(), 3U);
  // The capability appears in no record.
  for (const auto* kind : {np::kDeliveryKind.data(), np::kRegistrationKind.data()}) {
    const auto listed = p.store->records().list(kind, "");
    ASSERT_TRUE(listed);
    for (const auto& v : *listed) EXPECT_EQ(v.dump().find(p.cap), std::string::npos);
  }
}

TEST(NativePushDelivery, WaitsForegroundAndAge) {
  Pass p;
  // Raised before the phone registered, or older than an hour: never.
  ASSERT_EQ(*p.look({{"early", "", kPassStart * 1000 - 1, false}}), false);
  // That notice was one millisecond older than the registration's own time. The false above says
  // it is not kept for later either.
  EXPECT_EQ(p.relay.count(), 0U);
  // Younger than the wait: later.
  const std::vector<np::OpenNotice> fresh{{"n1", "", p.now_ms, false}};
  // The notice is now 59 s old against a wait of 60 s, so it is held back and the pass reports
  // more to do.
  p.now_ms += 59'000;
  EXPECT_EQ(*p.look(fresh, 60'000), true);
  EXPECT_EQ(p.relay.count(), 0U);
  // In the foreground: later too.
  ASSERT_TRUE(p.push->present(p.device, {p.reg, true}));
  // The age is now exactly 60 s, which is enough, so only the foreground mark holds the notice
  // back.
  p.now_ms += 1'000;
  EXPECT_EQ(*p.look(fresh, 60'000), true);
  EXPECT_EQ(p.relay.count(), 0U);
  ASSERT_TRUE(p.push->present(p.device, {p.reg, false}));
  // The notice was kept, not dropped: clearing the mark lets the same one go out, with no time
  // added.
  EXPECT_EQ(*p.look(fresh, 60'000), false);
  EXPECT_EQ(p.relay.count(), 1U);
}

TEST(NativePushDelivery, TheRelaysRetriesAndBadReceipts) {
  Pass p;
  const std::vector<np::OpenNotice> one{{"n1", "", p.now_ms, false}};
  p.relay.answer(200, R"({"receiptId":")" + kReceiptId + R"(","state":"retry"})");
  // True because the retry is still to come.
  EXPECT_EQ(*p.look(one), true);
  EXPECT_EQ(p.delivery_for("n1").state, "retry");
  EXPECT_EQ(*p.look(one), true);  // not before 60 s
  // No answer was queued for the second pass, so a request sent too early would have been accepted
  // and counted here.
  EXPECT_EQ(p.relay.count(), 1U);
  // Exactly 60 s after the first try the second is due.
  p.now_ms += 60'000;
  p.relay.answer(200, R"({"receiptId":")" + kReceiptId + R"(","state":"retry"})");
  ASSERT_TRUE(p.look(one));
  p.now_ms += 60'000;
  p.relay.answer(200, R"({"receiptId":")" + kReceiptId + R"(","state":"retry"})");
  EXPECT_EQ(*p.look(one), false);  // the third retry is not honoured
  EXPECT_EQ(p.relay.count(), 3U);
  EXPECT_EQ(p.delivery_for("n1").state, "unknown");
  EXPECT_EQ(p.delivery_for("n1").attempts, 3U);
  // Answers that are no receipt leave "unknown", never sent again.
  const struct {
    // A 202 with sending is a valid receipt and keeps its state. In the other rows one thing is
    // wrong: the id, the state's word, a body of more than 4,100 bytes, or the status. The 500
    // carries the same receipt that a 200 would have had accepted.
    int status;
    std::string body;
    std::string state;
  } answers[] = {
      {202, R"({"receiptId":")" + kReceiptId + R"(","state":"sending"})", "sending"},
      {200, R"({"receiptId":"not-a-uuid","state":"accepted"})", "unknown"},
      {200, R"({"receiptId":")" + kReceiptId + R"(","state":"delivered"})", "unknown"},
      {200,
       R"({"receiptId":")" + kReceiptId + R"(","state":"accepted","pad":")" +
           std::string(4'100, 'x') + "\"}",
       "unknown"},
      {301, "", "unknown"},
      {500, R"({"receiptId":")" + kReceiptId + R"(","state":"accepted"})", "unknown"},
  };
  int n = 0;
  for (const auto& a : answers) {
    // A fresh notice id per row gives each row its own delivery record, so the final state of one
    // does not stop the next from being sent.
    const std::string id = "a" + std::to_string(++n);
    p.relay.answer(a.status, a.body);
    ASSERT_TRUE(p.look({{id, "", p.now_ms, false}}));
    EXPECT_EQ(p.delivery_for(id).state, a.state) << a.status << " " << a.body.substr(0, 60);
  }
}

TEST(NativePushDelivery, SignedOutPhonesAndCompletions) {
  Pass p;
  // The arguments are the chat, the turn and whether it needs attention. The same chat and turn
  // give one record, and a completion without a turn gets its own, hence two.
  ASSERT_TRUE(p.push->completed("c9", 4, true));
  ASSERT_TRUE(p.push->completed("c9", 4, true));  // the same turn once
  ASSERT_TRUE(p.push->completed("c9", std::nullopt, false));
  EXPECT_EQ(p.store->records().list(np::kCompletionKind, "")->size(), 2U);
  ASSERT_TRUE(p.look({}));
  // No notices were passed in, so both requests come from the stored completions.
  EXPECT_EQ(p.relay.count(), 2U);
  // The phone signs out: the next pass removes its registration and capability.
  ASSERT_TRUE(p.tokens.revoke_scope(vok_server::access::CredentialScope::external_client));
  // The notice is new and would be sent if the registration still stood, so the unchanged count
  // shows that the sign-out is handled before sending.
  ASSERT_TRUE(p.look({{"later", "", p.now_ms, false}}));
  EXPECT_EQ(p.relay.count(), 2U);
  // The star opens the result; what must be empty is the optional inside it.
  EXPECT_FALSE(*p.push->registration(p.reg));
  EXPECT_TRUE(p.secrets->items.empty());
  // Without registrations a completion is not kept.
  ASSERT_TRUE(p.push->completed("c10", 1, true));
  // Still the two from before: they stay in the store, and the third completion added none.
  EXPECT_EQ(p.store->records().list(np::kCompletionKind, "")->size(), 2U);
}

}  // namespace

namespace {

TEST(NativePushDelivery, ATappedNotificationResolvesToItsOwnDelivery) {
  Pass p;
  ASSERT_TRUE(p.look({{"q1", "chat:c1", p.now_ms, true}}));
  // Read from the stored delivery, whose body is what the relay was sent, so this is the id a
  // notification carries.
  const std::string attention = p.delivery_for("q1").body.attention_id;
  const auto found = p.push->resolve(p.device, attention);
  ASSERT_TRUE(found) << found.error().message();
  // Two layers: the outer one says the lookup worked, the inner one that a delivery was found. A
  // malformed id fails the outer, an unknown one leaves only the inner empty.
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->notice_id, "q1");
  // The chat: prefix of the notice's source is cut off before the id is stored.
  EXPECT_EQ((*found)->chat_id, "c1");
  // Another phone, or a well-formed id nobody carries: nothing.
  EXPECT_FALSE(*p.push->resolve("another-device", attention));
  EXPECT_FALSE(*p.push->resolve(p.device, std::string(64, 'a')));
  // 64 characters long like a real id, so it is refused for its dot and not for its length.
  const std::string dotted = std::string(63, 'a') + ".";
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), dotted})
    EXPECT_EQ(p.push->resolve(p.device, bad).error().message(), "invalid notification locator");
  // Once the registration is gone its notifications resolve to nothing.
  ASSERT_TRUE(p.push->remove(p.device, p.reg));
  EXPECT_FALSE(*p.push->resolve(p.device, attention));
}

}  // namespace
