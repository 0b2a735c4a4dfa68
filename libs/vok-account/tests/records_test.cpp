// The account's records, its errors and the service description, apart from the network.
#include <gtest/gtest.h>

#include "vok_account/account.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"

namespace {

using namespace vok_account;
namespace json = vok_core::json;

TEST(Profile, ReadWithDefaultsAndWrittenInFull) {
  // The fields come in another order than they are written, with an unknown `extra` that is
  // ignored. `image` and `entitlements` are absent and take their defaults.
  const auto p = read_profile(R"({"email":"a@x","id":"u1","name":"Ada","extra":true})");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->id, "u1");
  EXPECT_EQ(p->image, std::nullopt);
  EXPECT_TRUE(p->entitlements.empty());
  // Writing spells the defaults out, as null and an empty array, in a fixed order, so the text can
  // be compared whole.
  EXPECT_EQ(*json::to_text(*p),
            R"({"id":"u1","email":"a@x","name":"Ada","image":null,"entitlements":[]})");
  using Category = vok_core::json::Error::Category;
  // Text that is JSON but does not fit a profile is Category::data; text that breaks off is
  // Category::syntax. A repeated field is an error, not a case of the last one winning.
  const struct {
    std::string text;
    std::string error;
    Category category;
  } bad[] = {
      {R"({"email":"a@x","name":"Ada"})", "missing field `id`", Category::data},
      {R"({"id":"u","id":"v","email":"a@x","name":"Ada"})", "duplicate field `id`", Category::data},
      {R"("u1")", "struct Profile", Category::data},
      {R"({"id":1,"email":"a@x","name":"Ada"})", "invalid type", Category::data},
      {R"({"id":"u1",)", "", Category::syntax}};
  for (const auto& c : bad) {
    const auto read = read_profile(c.text);
    ASSERT_FALSE(read) << c.text;
    // Searched for and not compared whole, as the message may say more. The syntax case has an
    // empty text, which find() locates in any message, so there only the category is tested.
    EXPECT_NE(read.error().message().find(c.error), std::string::npos)
        << c.text << ": " << read.error().message();
    EXPECT_EQ(read.error().category(), c.category) << c.text;
  }
}

TEST(Status, SignedInCarriesTheProfileOnly) {
  EXPECT_EQ(status_json(Status{}).dump(), R"({"state":"signed_out"})");
  // The state is not set anywhere here: a status that has a profile is signed in, and the empty
  // one above is signed out.
  const Status in{.profile = Profile{.id = "u1",
                                     .email = "a@x",
                                     .name = "Ada",
                                     .image = "https://img",
                                     .entitlements = {"cloud"}}};
  EXPECT_EQ(status_json(in).dump(),
            R"({"state":"signed_in","profile":{"id":"u1","email":"a@x","name":"Ada",)"
            R"("image":"https://img","entitlements":["cloud"]}})");
}

TEST(Saved, CompactAndUnreadableCountsAsNone) {
  const Saved s{.refresh_token = "rt", .profile = {.id = "u1", .email = "a@x", .name = "Ada"}};
  // The exact text matters because this is the stored form, and a later start has to read it back.
  const std::string text = saved_text(s);
  EXPECT_EQ(text, R"({"refresh_token":"rt","profile":{"id":"u1","email":"a@x","name":"Ada",)"
                  R"("image":null,"entitlements":[]}})");
  EXPECT_EQ(read_saved(text), s);
  // Unreadable text gives nullopt and no error, so a damaged record looks the same as having none.
  // A record without its profile is not accepted in part.
  for (const std::string_view bad : {"", "not json", R"({"refresh_token":"rt"})", "[]"})
    EXPECT_EQ(read_saved(bad), std::nullopt) << bad;
}

TEST(AccountError, TextsAndTheConnectionsErrorsMapping) {
  using CE = vok_connect::ConnectError;
  // `text` is what message() shows the user, `debug` the short form with the kind. The rows with
  // `CE` convert errors of the connection: a refusal becomes "Not signed in." and a cancellation
  // loses its own text, while a kind with no match here, such as NotSetUp, becomes a service error
  // that keeps its text.
  const struct {
    AccountError error;
    std::string text;
    std::string debug;
  } cases[] = {
      {AccountError::not_signed_in(), "Not signed in.", "NotSignedIn"},
      {AccountError::unreachable(),
       "VOK's account service could not be reached. Check the connection and try again.",
       "Unreachable"},
      {AccountError::cancelled(), "The sign-in was not finished.", "Cancelled"},
      {AccountError::service("odd"), "odd", "Service(odd)"},
      {AccountError::secrets("locked"), "The system keychain refused: locked", "Secrets(locked)"},
      {AccountError(CE::Cancelled{"x"}), "The sign-in was not finished.", "Cancelled"},
      {AccountError(CE::Refused{"VOK refused the sign-in (400 Bad Request): invalid_grant"}),
       "Not signed in.", "NotSignedIn"},
      {AccountError(CE::secrets("no key")), "The system keychain refused: no key",
       "Secrets(no key)"},
      {AccountError(CE(vok_os::IoError::from_errno(ECONNREFUSED))),
       "VOK's account service could not be reached. Check the connection and try again.",
       "Unreachable"},
      {AccountError(CE::NotSetUp{"no client for VOK"}), "no client for VOK",
       "Service(no client for VOK)"},
      {AccountError(CE::Unknown{"cap"}), "unknown capability `cap`",
       "Service(unknown capability `cap`)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(Service, EnvironmentOrDefaultsWithoutTrailingSlashes) {
  using Vars = vok_os::env::Vars;
  // With no variables set, both addresses fall back to the defaults.
  const auto plain = Service::vok("vok-desktop", Vars::of({}));
  EXPECT_EQ(plain.account_url, kDefaultAccountUrl);
  EXPECT_EQ(plain.audience, kDefaultAudience);
  EXPECT_EQ(plain.client_id, "vok-desktop");
  const auto given = Service::vok(
      "vok-desktop",
      Vars::of({{"VOK_ACCOUNT_URL", "http://127.0.0.1:9000//"}, {"VOK_API_AUDIENCE", "   "}}));
  EXPECT_EQ(given.account_url, "http://127.0.0.1:9000");
  EXPECT_EQ(given.audience, kDefaultAudience);
}

}  // namespace
