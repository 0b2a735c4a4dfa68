// This computer's hosted-model key against the loopback stand-in: kept while the cloud lists
// it, made again when it does not, refused when the reply holds no key, and given up with the
// device token at sign-out.
#include <gtest/gtest.h>

#include "cloud_fixture.hpp"
#include "vok_model/endpoints/endpoint.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_cloud::testing {
namespace {

const CancelToken kKeysNever = CancelToken::never();

// An empty result means that no endpoint named "vok" is registered at all.
std::optional<std::string> offered_key() {
  const auto offered = vok_model::endpoints::endpoint("vok");
  if (!offered) return std::nullopt;
  return offered->key;
}

TEST(CloudKeys, ASavedKeyIsKeptWhileListedElseReplaced) {
  const std::string saved = R"({"id":"k1","key":"sk-old"})";
  const std::string made = R"({"id":"k2","key":"sk-new"})";
  // Only an entry of the "keys" array with the saved id as its text counts as listed, wherever it
  // stands and whatever other fields it has. An object in place of the array, a numeric id, an id
  // beside the list or no list at all leads to a new key. With nothing saved the list is not even
  // asked for.
  const struct {
    const char* listing;  // the reply to GET /v1/keys; null: nothing was saved
    bool saved_before;
    std::vector<std::string> calls;
    std::string item;  // the saved item afterwards
    std::string offered;
  } cases[] = {
      {R"({"keys":[{"id":"k0"},{"id":"k1","name":"Desk"}]})",
       true,
       {"GET /v1/keys"},
       saved,
       "sk-old"},
      {R"({"keys":[{"id":"k0"}]})", true, {"GET /v1/keys", "POST /v1/keys"}, made, "sk-new"},
      {R"({"keys":{"id":"k1"}})", true, {"GET /v1/keys", "POST /v1/keys"}, made, "sk-new"},
      {R"({"keys":[]})", true, {"GET /v1/keys", "POST /v1/keys"}, made, "sk-new"},
      {R"({"keys":[{"id":1}],"id":"k1"})", true, {"GET /v1/keys", "POST /v1/keys"}, made, "sk-new"},
      {R"({})", true, {"GET /v1/keys", "POST /v1/keys"}, made, "sk-new"},
      {nullptr, false, {"POST /v1/keys"}, made, "sk-new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listing ? c.listing : "nothing saved");
    CloudStandIn standin;
    vok_test::TempDir dir;
    auto secrets = std::make_shared<MemorySecrets>();
    if (c.saved_before) {
      ASSERT_TRUE(secrets->set(kKeyItem, saved));
    }
    if (c.listing) standin.set_reply("GET /v1/keys", c.listing);
    // Set for the kept key too: were a new one made there, the calls, the item and the offer would
    // all differ.
    standin.set_reply("POST /v1/keys", made);
    auto cloud = cloud_on(standin, secrets, dir.path());
    ASSERT_TRUE(cloud->keys().connect(kKeysNever));
    EXPECT_EQ(standin.calls(), c.calls);
    EXPECT_EQ(secrets->items()[std::string(kKeyItem)], c.item);
    EXPECT_EQ(offered_key(), c.offered);
    for (const auto& s : standin.seen()) {
      EXPECT_EQ(s.authorization, "Bearer acct-token");
      if (s.method == "POST") {
        // The new key is filed under the computer's name; the listing request has no body to
        // check.
        EXPECT_EQ(s.body, R"({"name":"Desk"})");
      }
    }
    // Clears the shared registry for the next case, and its true result shows that an endpoint was
    // registered.
    EXPECT_TRUE(vok_model::endpoints::unregister_endpoint("vok"));
  }
}

TEST(CloudKeys, FailuresOfferNothingAndKeepTheSavedItem) {
  const std::string kept = R"({"id":"k1","key":"sk-old"})";
  // A reply without a text id and a text key counts as no key, even with status 200. An error
  // reply's own message is passed on, and one that is not JSON is reported by its status. An empty
  // error text means that only the failure is checked, not its wording.
  const struct {
    std::string method_path;
    Canned answer;
    std::string error;
  } cases[] = {
      {"POST /v1/keys", {200, R"({"id":7,"key":"sk-new"})"}, std::string(kNoKey)},
      {"POST /v1/keys", {200, R"({"id":"k2"})"}, std::string(kNoKey)},
      {"POST /v1/keys", {200, R"(["id","key"])"}, std::string(kNoKey)},
      {"POST /v1/keys", {200, "not json"}, ""},
      {"POST /v1/keys",
       {403, R"({"error":{"code":"no_plan","message":"Add credit first."}})"},
       "Add credit first."},
      {"GET /v1/keys", {500, "<html/>"}, "VOK Cloud answered 500. Try again in a moment."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method_path + " " + c.answer.body);
    CloudStandIn standin;
    vok_test::TempDir dir;
    auto secrets = std::make_shared<MemorySecrets>();
    ASSERT_TRUE(secrets->set(kKeyItem, kept));
    // The empty list makes the saved key count as gone, so connect() goes on to the POST that most
    // cases let fail.
    standin.set_reply("GET /v1/keys", R"({"keys":[]})");
    // A queued answer is used ahead of the standing reply, which is how the last case turns the
    // listing itself into a 500.
    standin.queue(c.method_path, c.answer);
    auto cloud = cloud_on(standin, secrets, dir.path());
    const auto connected = cloud->keys().connect(kKeysNever);
    ASSERT_FALSE(connected);
    if (!c.error.empty()) {
      EXPECT_EQ(connected.error().message(), c.error);
    }
    // The old item is replaced only once a new key is in hand, so a failed attempt loses nothing,
    // yet the old key is not offered either.
    EXPECT_EQ(secrets->items()[std::string(kKeyItem)], kept);
    EXPECT_EQ(offered_key(), std::nullopt);
  }
}

TEST(CloudKeys, WithoutAComputerNameTheKeyIsThisComputers) {
  CloudStandIn standin;
  vok_test::TempDir dir;
  auto secrets = std::make_shared<MemorySecrets>();
  standin.set_reply("POST /v1/keys", R"({"id":"k2","key":"sk-new"})");
  auto cloud = cloud_on(standin, secrets, dir.path(), true, {}, std::nullopt);
  ASSERT_TRUE(cloud->keys().connect(kKeysNever));
  // With nothing saved there is one request, the POST; the size is asserted before its body is
  // read by index.
  ASSERT_EQ(standin.seen().size(), 1U);
  EXPECT_EQ(standin.seen()[0].body, R"({"name":"This computer"})");
  EXPECT_TRUE(vok_model::endpoints::unregister_endpoint("vok"));
}

TEST(CloudKeys, SignedOutAsksNothingAndSavesNothing) {
  CloudStandIn standin;
  vok_test::TempDir dir;
  auto secrets = std::make_shared<MemorySecrets>();
  // The false argument makes the account signed out: connect() must fail before it sends a request
  // or writes an item.
  auto cloud = cloud_on(standin, secrets, dir.path(), false);
  const auto connected = cloud->keys().connect(kKeysNever);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().message(), kNotSignedIn);
  EXPECT_TRUE(connected.error().is_not_signed_in());
  EXPECT_TRUE(standin.seen().empty());
  EXPECT_TRUE(secrets->items().empty());
}

TEST(CloudKeys, DisconnectRevokesTheDeviceAndTheKeyThenForgetsBoth) {
  CloudStandIn standin;
  vok_test::TempDir dir;
  auto secrets = std::make_shared<MemorySecrets>();
  // The space and the slash in the id test the escaping: they must arrive as %20 and %2F, or the
  // slash would split the path.
  ASSERT_TRUE(secrets->set(kKeyItem, R"({"id":"k 1/x","key":"sk-old"})"));
  ASSERT_TRUE(secrets->set(kRuntimeItem, device_text(Device{"Desk 0a1b2c", "rt"})));
  ASSERT_TRUE(secrets->set("other", "kept"));
  auto cloud = cloud_on(standin, secrets, dir.path());
  // Offers the saved key without asking the cloud, as the call list below holds nothing but the
  // two deletions.
  cloud->keys().restore();
  ASSERT_EQ(offered_key(), "sk-old");
  cloud->keys().disconnect(kKeysNever);
  // The key's id goes into its path as one escaped segment.
  EXPECT_EQ(standin.calls(), (std::vector<std::string>{"DELETE /v1/runtime/tokens/Desk%200a1b2c",
                                                       "DELETE /v1/keys/k%201%2Fx"}));
  // Only the key and device items are removed; an item that belongs to something else stays.
  EXPECT_EQ(secrets->items(), (std::map<std::string, std::string>{{"other", "kept"}}));
  EXPECT_EQ(offered_key(), std::nullopt);

  // Refused revocations do not stop the sign-out: the items go all the same.
  ASSERT_TRUE(secrets->set(kKeyItem, R"({"id":"k1","key":"sk-old"})"));
  ASSERT_TRUE(secrets->set(kRuntimeItem, device_text(Device{"Desk 0a1b2c", "rt"})));
  standin.queue("DELETE /v1/keys/k1", {500, ""});
  standin.queue("DELETE /v1/runtime/tokens/Desk%200a1b2c", {500, ""});
  // Clears the recorded requests, so that the count below covers the second disconnection only.
  standin.forget();
  cloud->keys().disconnect(kKeysNever);
  // Both deletions are tried even though each is answered with 500: one failure does not skip the
  // other.
  EXPECT_EQ(standin.calls().size(), 2U);
  EXPECT_EQ(secrets->items(), (std::map<std::string, std::string>{{"other", "kept"}}));

  // Nothing saved: nothing asked of the cloud.
  standin.forget();
  // Both items went in the previous round, so there is no id left to revoke; a repeated sign-out
  // is harmless.
  cloud->keys().disconnect(kKeysNever);
  EXPECT_TRUE(standin.seen().empty());
}

}  // namespace
}  // namespace vok_cloud::testing
