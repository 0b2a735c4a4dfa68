// The connections catalog: the built-in document, the lookups by name and id, the client
// id and secret from the environment, and which documents read.
#include "vok_connect/catalog/catalog.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "vok_test/env_guard.hpp"

namespace {

using vok_connect::catalog::Catalog;

// Checks the connections catalog from three sides: the content of the built-in document, lookups
// and environment variables on top of it, and small JSON documents that must or must not read. The
// tests share no state and each builds its own catalog. Exact sizes and ordered lists are
// compared, so adding, removing or reordering a built-in provider or capability fails here until
// the expected list is changed too.
TEST(Catalog, TheBuiltInCatalogHasGoogleAndSevenCapabilities) {
  const Catalog c = Catalog::builtin();
  ASSERT_EQ(c.providers.size(), 1u);
  const auto& google = c.providers[0];
  EXPECT_EQ(google.id, "google");
  EXPECT_EQ(google.label, "Google");
  EXPECT_EQ(google.oauth.client_id, "");
  EXPECT_EQ(google.oauth.client_id_env, "VOK_GOOGLE_CLIENT_ID");
  EXPECT_EQ(google.oauth.client_secret, std::nullopt);
  EXPECT_EQ(google.oauth.client_secret_env, "VOK_GOOGLE_CLIENT_SECRET");
  EXPECT_EQ(google.oauth.identity_scopes, (std::vector<std::string>{"openid", "email"}));
  EXPECT_EQ(google.oauth.params.at("access_type"), "offline");
  std::vector<std::string> ids;
  for (const auto& cap : c.capabilities) ids.push_back(cap.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"web", "files", "browser", "computer", "code", "mail",
                                           "calendar"}));
  const auto* mail = c.capability("mail");
  ASSERT_NE(mail, nullptr);
  EXPECT_EQ(mail->provider, "google");
  EXPECT_EQ(mail->service, "google.mail");
  EXPECT_EQ(mail->says, "send email from your account");
  EXPECT_EQ(c.capability("calendar")->says, "see your events and add new ones");
  EXPECT_EQ(c.capability("web")->provider, std::nullopt);
}

// Capability lookup ignores case and outer blanks and accepts the label as well as the id: "RUN
// CODE" matches the label and gives the capability with id "code". A service name such as
// "google.mail" is neither, so it finds nothing, and the same goes for empty text.
TEST(Catalog, CapabilitiesAreFoundByIdOrLabelWhateverTheCaseAndBlanks) {
  const Catalog c = Catalog::builtin();
  struct Case {
    std::string_view name;
    std::optional<std::string_view> found;
  };
  for (const Case& k : std::initializer_list<Case>{{"mail", "mail"},
                                                   {" MAIL ", "mail"},
                                                   {"Mail", "mail"},
                                                   {"Run code", "code"},
                                                   {"RUN CODE", "code"},
                                                   {"google.mail", std::nullopt},
                                                   {"", std::nullopt},
                                                   {"weather", std::nullopt}}) {
    const auto* cap = c.capability(k.name);
    if (!k.found) {
      EXPECT_EQ(cap, nullptr) << k.name;
    } else {
      // ASSERT leaves the test here, because the next line reads through the pointer.
      ASSERT_NE(cap, nullptr) << k.name;
      EXPECT_EQ(cap->id, *k.found) << k.name;
    }
  }
  EXPECT_NE(c.provider("google"), nullptr);
  // Providers are looked up by exact id, so the label "Google" and a leading blank both miss,
  // unlike with capabilities.
  EXPECT_EQ(c.provider("Google"), nullptr);
  EXPECT_EQ(c.provider(" google"), nullptr);
}

TEST(Catalog, TheClientIdComesFromItsVariableWhenThatHoldsText) {
  vok_test::EnvGuard env{"VOK_GOOGLE_CLIENT_ID", "VOK_GOOGLE_CLIENT_SECRET"};
  // Taken before the variables change: the later results differ on this same object, which shows
  // that the environment is read at each call and not when the catalog is built.
  const auto oauth = Catalog::builtin().providers[0].oauth;
  env.unset("VOK_GOOGLE_CLIENT_ID").unset("VOK_GOOGLE_CLIENT_SECRET");
  EXPECT_EQ(oauth.client_id_now(), std::nullopt);
  EXPECT_EQ(oauth.client_secret_now(), std::nullopt);
  env.set("VOK_GOOGLE_CLIENT_ID", "");
  EXPECT_EQ(oauth.client_id_now(), std::nullopt);
  env.set("VOK_GOOGLE_CLIENT_ID", "   ");
  EXPECT_EQ(oauth.client_id_now(), std::nullopt);
  // Blanks only decide whether the variable counts as set; the text itself comes back untrimmed.
  env.set("VOK_GOOGLE_CLIENT_ID", " id-1 ");
  EXPECT_EQ(oauth.client_id_now(), " id-1 ");
  env.set("VOK_GOOGLE_CLIENT_SECRET", "s");
  EXPECT_EQ(oauth.client_secret_now(), "s");

  // With no variable named, the values in the catalog itself are used.
  auto own = oauth;
  own.client_id_env.reset();
  own.client_id = "from-catalog";
  own.client_secret_env.reset();
  own.client_secret = "";
  EXPECT_EQ(own.client_id_now(), "from-catalog");
  EXPECT_EQ(own.client_secret_now(), "") << "a present secret is not judged blank";
}

TEST(Catalog, DocumentsReadOnlyWithTheirRequiredKeys) {
  // Inserted as an argument of fmt::format, so its braces stay single while those of the format
  // string below are doubled.
  constexpr std::string_view kOAuth =
      R"("oauth": {"auth_url": "https://a", "token_url": "https://t"})";
  struct Case {
    std::string text;
    bool reads;
  };
  // Both lists may be absent and unknown keys are ignored. A provider needs both auth_url and
  // token_url, a capability both says and tools. Null is accepted for the optional provider but
  // not for id, and a repeated key or a top-level array is refused.
  const std::vector<Case> cases{
      {"{}", true},
      {R"({"providers": [], "extra": 1})", true},
      {fmt::format(R"({{"providers": [{{"id": "p", "label": "P", {}, "x": 2}}]}})", kOAuth), true},
      {R"({"providers": [{"id": "p", "label": "P", "oauth": {"token_url": "https://t"}}]})", false},
      {R"({"providers": [{"id": "p", "label": "P", "oauth": {"auth_url": "https://a"}}]})", false},
      {R"({"capabilities": [{"id": "c", "label": "C", "tools": []}]})", false},
      {R"({"capabilities": [{"id": "c", "label": "C", "says": "s"}]})", false},
      {R"({"capabilities": [{"id": "c", "label": "C", "says": "s", "tools": [], "provider": null}]})",
       true},
      {R"({"capabilities": [{"id": null, "label": "C", "says": "s", "tools": []}]})", false},
      {R"({"capabilities": [], "capabilities": []})", false},
      {R"([[], []])", false},
  };
  // Only success or failure is compared, not the error; the document is printed to tell which case
  // failed.
  for (const auto& k : cases) EXPECT_EQ(Catalog::from_text(k.text).has_value(), k.reads) << k.text;
}

}  // namespace
