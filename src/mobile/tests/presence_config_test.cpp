// The presence's settings apart from the network: the environment's configuration, the API
// origin, the display name, the route id file and the registration body.
#include <gtest/gtest.h>

#include <map>

#include "vok_mobile/presence.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

using namespace vok_mobile;
using Vars = vok_os::env::Vars;

// The refusal for text that parses as a URL but is not a bare HTTPS origin. Text that is no URL
// gets a shorter message, as the "not a url" row shows.
constexpr const char* kExact =
    "VOK_PUBLIC_URL must be an exact HTTPS origin without a path, query or fragment";

TEST(PresenceConfig, PublicOriginAndLoopbackListenFromTheEnvironment) {
  // An accepted origin may carry a port and one closing slash. A path, a query, user information
  // or plain HTTP is refused, and so is a leading blank, since the URL is compared as written and
  // not trimmed.
  const struct {
    Vars::Map env;
    std::string error;  // empty: accepted
    // In an accepted row nullopt means the configuration has no exposure. A refused row never
    // reaches that comparison, so its nullopt expects nothing.
    std::optional<std::string> listen;
  } cases[] = {
      {{}, "", std::nullopt},
      // Blank counts as unset, and the listen address is then not read at all.
      {{{"VOK_PUBLIC_URL", "   "}, {"VOK_MOBILE_LISTEN", "nonsense"}}, "", std::nullopt},
      {{{"VOK_PUBLIC_URL", "https://phone.example.org"}}, "", "127.0.0.1:8421"},
      {{{"VOK_PUBLIC_URL", "https://phone.example.org:8443/"}}, "", "127.0.0.1:8421"},
      {{{"VOK_PUBLIC_URL", "https://phone.example.org/app"}}, kExact, std::nullopt},
      {{{"VOK_PUBLIC_URL", " https://phone.example.org"}}, kExact, std::nullopt},
      {{{"VOK_PUBLIC_URL", "https://phone.example.org/?a=1"}}, kExact, std::nullopt},
      {{{"VOK_PUBLIC_URL", "http://phone.example.org"}}, kExact, std::nullopt},
      {{{"VOK_PUBLIC_URL", "https://me:pw@phone.example.org"}}, kExact, std::nullopt},
      {{{"VOK_PUBLIC_URL", "not a url"}}, "VOK_PUBLIC_URL must be an HTTPS origin", std::nullopt},
      {{{"VOK_PUBLIC_URL", "https://p.example"}, {"VOK_MOBILE_LISTEN", "localhost:8421"}},
       "VOK_MOBILE_LISTEN must be a loopback IP address and port",
       std::nullopt},
      {{{"VOK_PUBLIC_URL", "https://p.example"}, {"VOK_MOBILE_LISTEN", "0.0.0.0:8421"}},
       "VOK_MOBILE_LISTEN must stay on loopback behind the configured HTTPS origin",
       std::nullopt},
      {{{"VOK_PUBLIC_URL", "https://p.example"}, {"VOK_MOBILE_LISTEN", " [::1]:9000 "}},
       "",
       "[::1]:9000"},
      {{{"VOK_PUBLIC_URL", "https://p.example"}, {"VOK_MOBILE_LISTEN", "127.0.0.2:9000"}},
       "",
       "127.0.0.2:9000"},
      {{{"VOK_PUBLIC_URL", "https://p.example"}, {"VOK_MOBILE_LISTEN", "127.0.0.1:99999"}},
       "VOK_MOBILE_LISTEN must be a loopback IP address and port",
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto config = presence_config(Vars::of(c.env), "https://api.vok.example");
    // The label is the value of whichever variable the map yields first. An empty map has no entry
    // to dereference, hence the fixed text.
    const std::string label = c.env.empty() ? std::string("(none)") : c.env.begin()->second;
    if (c.error.empty()) {
      ASSERT_TRUE(config) << label << ": " << config.error().message();
      // The origin passed in has no closing slash, yet href() has one, because the path of a
      // parsed HTTPS URL is at least "/".
      EXPECT_EQ(config->api_url.href(), "https://api.vok.example/");
      EXPECT_EQ(config->exposure.has_value(), c.listen.has_value()) << label;
      // The listen address, unlike the URL, is trimmed: " [::1]:9000 " is reported as
      // "[::1]:9000".
      if (c.listen) {
        EXPECT_EQ(config->exposure->listen, *c.listen) << label;
      }
    } else {
      ASSERT_FALSE(config) << label;
      EXPECT_EQ(config.error().message(), c.error) << label;
    }
  }
}

TEST(ApiOrigin, ExactHttpsOrHttpOnLoopback) {
  constexpr const char* kMust =
      "VOK API audience must be an exact HTTPS origin, or HTTP on loopback for development";
  const struct {
    std::string audience;
    std::string error;
  } cases[] = {{"https://api.vok.example", ""},
               {"https://api.vok.example/", ""},
               {"http://localhost:8080", ""},
               {"http://127.0.0.9:8080", ""},
               {"http://[::1]:8080", ""},
               {"http://api.vok.example", kMust},
               {"https://api.vok.example/v1", kMust},
               {"https://api.vok.example/?x", kMust},
               {"https://u@api.vok.example", kMust},
               {" https://api.vok.example", kMust},
               {"nothing", "VOK API audience is invalid"}};
  for (const auto& c : cases) {
    const auto url = api_origin(c.audience);
    if (c.error.empty()) {
      EXPECT_TRUE(url) << c.audience;
    } else {
      ASSERT_FALSE(url) << c.audience;
      EXPECT_EQ(url.error().message(), c.error) << c.audience;
    }
  }
  // The base's own path is "/", and the joined path starts with a slash and replaces it, so no
  // double slash appears after the host.
  const auto base = *api_origin("https://api.vok.example");
  EXPECT_EQ(vok_net::Url::join(base, "/v1/runtime-routes/abc")->href(),
            "https://api.vok.example/v1/runtime-routes/abc");
}

TEST(DisplayName, BoundedWithoutControlCharacters) {
  EXPECT_EQ(display_name(std::string(100, 'a')), std::string(80, 'a'));
  // Once the control characters are dropped nothing is left, so the name falls back to the same
  // default as a missing one.
  EXPECT_EQ(display_name(std::string("\x01\x02\x7f")), "This computer");
  EXPECT_EQ(display_name(std::nullopt), "This computer");
  // The bytes c2 85 are U+0085, a control character outside ASCII, so dropping only single bytes
  // below 0x20 would leave it in. The outer blanks and the line feed go too, while the inner blank
  // stays.
  EXPECT_EQ(display_name(std::string("  Ada\xc2\x85's Mac \n")), "Ada's Mac");
  // A character above U+FFFF counts twice: 79 letters and one of them do not fit.
  const std::string smile = "\xf0\x9f\x98\x80";
  // 79 + 2 = 81 is over the limit of 80, so the whole character is dropped and not cut in the
  // middle, which would leave invalid UTF-8.
  std::string over(79, 'b');
  over.append(smile);
  EXPECT_EQ(display_name(over), std::string(79, 'b'));
  // 78 + 2 = 80 meets the limit exactly, so the name is kept whole.
  std::string fits(78, 'b');
  fits.append(smile);
  EXPECT_EQ(display_name(fits), fits);
}

TEST(RouteId, KeptLowerCasedOrMadeAnew) {
  vok_test::TempDir dir;
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  dir.write("mobile-route-id", " " + upper + "\n");
  EXPECT_EQ(*settle_route_id(dir.path()), "0f8fad5b-d9cb-469f-a165-70867728950e");
  // Only the answer is lower-cased and trimmed; a file with a valid id is left byte for byte as it
  // was.
  EXPECT_EQ(vok_test::read_file(dir / "mobile-route-id"), " " + upper + "\n");
  // However many blanks stand around it, the id is kept.
  const std::string padded = upper + std::string(5000, ' ');
  dir.write("mobile-route-id", padded);
  EXPECT_EQ(*settle_route_id(dir.path()), "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(vok_test::read_file(dir / "mobile-route-id"), padded);
  // The second id still has 36 characters but its first dash is one place late, so a check of
  // length alone would pass it. The last two put junk after 100 and 5000 blanks: a reader that
  // stopped after a fixed number of bytes could take them for a valid id.
  for (const std::string& bad : std::vector<std::string>{
           upper + "x", "0F8FAD5BD-9CB-469F-A165-70867728950E", "",
           upper + std::string(100, ' ') + "junk", upper + std::string(5000, ' ') + "junk"}) {
    dir.write("mobile-route-id", bad);
    const auto made = settle_route_id(dir.path());
    ASSERT_TRUE(made);
    // The new id replaces the bad text in the file, followed by a line feed that is not part of
    // the returned value.
    EXPECT_EQ(vok_test::read_file(dir / "mobile-route-id"), *made + "\n");
    ASSERT_EQ(made->size(), 36U);
    // In the 8-4-4-4-12 layout, index 14 opens the third group and holds the version, 4 for a
    // random UUID. Index 19 opens the fourth and holds the variant, whose top bits 10 allow just
    // 8, 9, a or b.
    EXPECT_EQ((*made)[14], '4');
    EXPECT_NE(std::string("89ab").find((*made)[19]), std::string::npos);
    // A second call must read back the stored id; making another one each time would change the
    // route at every start.
    EXPECT_EQ(*settle_route_id(dir.path()), *made);
  }
}

TEST(RouteInput, MembersInOrderAndThePinnedPartOnlyWhenPinned) {
  Presence presence(PresenceParts{.store = {}, .route_id = "r", .name = "Desk"});
  const auto open = presence.route_input(Reach{.first = "https://p.example", .pinned = {}});
  // The whole text is compared, so the order of the members and of the capabilities counts, and an
  // addresses or tlsKeySha256 member would fail it.
  EXPECT_EQ(route_json(open),
            R"({"name":"Desk","kind":"mac","origin":"https://p.example","protocol":{"major":1,)"
            R"("minor":11},"capabilities":["account.pair","approvals","chat.create",)"
            R"("chat.create.idempotent","chat.send","chats","home","project.terminal","results",)"
            R"("results.download"]})");
  const auto pinned = presence.route_input(
      Reach{.first = "https://10.0.0.5:8423",
            .pinned = Pinned{.urls = {"https://10.0.0.5:8423"}, .tls_key_sha256 = "K="}});
  const std::string text = route_json(pinned);
  // The prefix is enough here: it shows the two pinned members standing between origin and
  // protocol, and the open case covers the rest.
  EXPECT_TRUE(text.starts_with(
      R"({"name":"Desk","kind":"mac","origin":"https://10.0.0.5:8423","addresses":)"
      R"(["https://10.0.0.5:8423"],"tlsKeySha256":"K=","protocol":)"))
      << text;
}

}  // namespace

namespace {

// A secret store in memory.
class Kept final : public vok_connect::secrets::Secrets {
 public:
  vok_connect::ConnectResult<std::optional<std::string>> get(std::string_view key) override {
    const auto it = items_.find(std::string(key));
    // A missing key is a success holding an empty optional, not an error, so a caller can tell
    // "nothing stored" from a store that failed.
    if (it == items_.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  }
  vok_connect::ConnectResult<void> set(std::string_view key, std::string_view value) override {
    items_[std::string(key)] = std::string(value);
    return {};
  }
  vok_connect::ConnectResult<void> remove(std::string_view key) override {
    // Erasing a key that is not there does nothing, so removing twice also succeeds.
    items_.erase(std::string(key));
    return {};
  }

 private:
  std::map<std::string, std::string> items_;
};

TEST(AccountCredentials, TheProfilesIdAndTheAccountsTokens) {
  // The test keeps its own reference to the store, so it can write a record between making the two
  // accounts, which share it.
  auto kept = std::make_shared<Kept>();
  const auto service =
      vok_account::Service{.account_url = "http://127.0.0.1:1", .audience = "x", .client_id = "c"};
  vok_mobile::AccountCredentials out(vok_account::Account::make(service, kept));
  EXPECT_EQ(out.subject(), std::nullopt);
  EXPECT_EQ(out.access_token(vok_os::sync::CancelToken::never()).error().message(),
            "Not signed in.");
  // The key is "account:" followed by the service's account_url, so the two must be changed
  // together. The subject expected below is the id inside the stored profile.
  ASSERT_TRUE(
      kept->set("account:http://127.0.0.1:1",
                R"({"refresh_token":"rt","profile":{"id":"acct_1","email":"e","name":"n"}})"));
  vok_mobile::AccountCredentials in(vok_account::Account::make(service, kept));
  EXPECT_EQ(in.subject(), "acct_1");
}

}  // namespace
