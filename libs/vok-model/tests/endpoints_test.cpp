// Named endpoints: VOK_ENDPOINTS, the checks, registration, the key variable and key
// lookup, and which names are providers.
#include <gtest/gtest.h>

#include "fake_key_source.hpp"
#include "vok_model/endpoints/endpoint.hpp"
#include "vok_os/log.hpp"
#include "vok_test/env_guard.hpp"

namespace vok_model::endpoints {
namespace {

// Checks which endpoints a process ends up with, and with which address and key. The first test
// feeds whole values of the variable through from_env and compares both the accepted entries and
// the logged errors. The second mixes registered endpoints with environment ones and shows which
// wins, and the third resolves keys and sorts names into providers or not. Registered endpoints
// are not tied to the guard, so the test that adds them also unregisters them.
std::vector<std::string> names(const std::vector<Endpoint>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.name);
  return out;
}

TEST(Endpoints, FromEnvironment) {
  vok_test::EnvGuard env;
  struct Case {
    std::string value;
    std::vector<std::pair<std::string, std::string>> listed;  // name, base
    std::vector<std::string> warnings;                        // error fields, in order
  };
  const Case cases[] = {
      {" my-lab = https://lab.test/v1// ,  , nothing", {{"my-lab", "https://lab.test/v1"}}, {}},
      {"Lab=https://x", {}, {"Lab error: an endpoint name is lowercase letters, digits, - and _"}},
      {"=https://x", {}, {" error: an endpoint name is lowercase letters, digits, - and _"}},
      {"openai=https://x",
       {},
       {"openai error: `openai` is a built-in provider; give the endpoint another name"}},
      {"a=HTTPS://x,b=ftp://x",
       {},
       {"a error: not an http(s) URL: HTTPS://x", "b error: not an http(s) URL: ftp://x"}},
      {"a=https://x/?k=v=w", {{"a", "https://x/?k=v=w"}}, {}},
      {"a=https://one,a=https://two", {{"a", "https://one"}, {"a", "https://two"}}, {}},
      {"l=http://127.0.0.1:9/v1,m=http://localhost:1,n=http://[::1]:2",
       {{"l", "http://127.0.0.1:9/v1"}, {"m", "http://localhost:1"}, {"n", "http://[::1]:2"}},
       {}},
      {"far=http://lab.test/v1",
       {},
       {"far error: plain http:// is only for this computer; use https://: http://lab.test/v1"}},
      // A value that is not UTF-8 holds no entries at all.
      {"bad=https://x/\xff\xfe,ok=https://ok", {}, {}},
  };
  for (const auto& c : cases) {
    env.set("VOK_ENDPOINTS", c.value);
    // Created anew for each case and before from_env runs, so the events compared below belong to
    // this value alone.
    vok_os::log::Capture capture;
    const auto got = from_env();
    std::vector<std::pair<std::string, std::string>> listed;
    for (const auto& e : got) listed.emplace_back(e.name, e.base_url);
    EXPECT_EQ(listed, c.listed) << c.value;
    std::vector<std::string> warnings;
    for (const auto& ev : capture.events()) {
      EXPECT_EQ(ev.message, "VOK_ENDPOINTS: entry skipped");
      for (const auto& [name, value] : ev.fields)
        if (name == "error") warnings.push_back(value);
    }
    EXPECT_EQ(warnings, c.warnings) << c.value;
  }
  // Within the variable the first entry of a name wins.
  env.set("VOK_ENDPOINTS", "dup=https://one,dup=https://two");
  // from_env lists both entries; choosing between them is left to the lookup by name.
  EXPECT_EQ(endpoint("dup")->base_url, "https://one");
}

TEST(Endpoints, RegisteredFirstAndReplaced) {
  vok_test::EnvGuard env;
  env.set("VOK_ENDPOINTS", "b=https://env-b, zz=https://env-z");
  ASSERT_TRUE(register_endpoint(Endpoint::make("ta", "https://a/")));
  ASSERT_TRUE(register_endpoint(Endpoint::make("b", "https://reg-b")));
  ASSERT_TRUE(register_endpoint(Endpoint::make("ta", "https://a2")));
  // b was registered after ta yet comes first, and neither its environment twin nor the second ta
  // adds another entry.
  EXPECT_EQ(names(endpoints()), (std::vector<std::string>{"b", "ta", "zz"}));
  EXPECT_EQ(endpoint("b")->base_url, "https://reg-b");
  EXPECT_EQ(endpoint("ta")->base_url, "https://a2");
  EXPECT_FALSE(register_endpoint(Endpoint::make("mock", "https://m")));
  EXPECT_TRUE(unregister_endpoint("ta"));
  EXPECT_FALSE(unregister_endpoint("ta"));
  EXPECT_TRUE(unregister_endpoint("b"));
  EXPECT_EQ(endpoint("b")->base_url, "https://env-b");
  // zz comes from the variable alone, so there is no registration to remove.
  EXPECT_FALSE(unregister_endpoint("zz"));
}

TEST(Endpoints, KeysAndProviders) {
  vok_test::EnvGuard env;
  testing::InstalledSource source;
  // Cleared first, so that a key in the developer's own shell cannot make has_key() true.
  env.unset("VOK_ENDPOINTS").unset("A_B_C_API_KEY");
  Endpoint e = Endpoint::make("a-b_c", "https://x");
  EXPECT_EQ(e.key_var(), "A_B_C_API_KEY");
  EXPECT_EQ(e.label, "a-b_c");
  EXPECT_FALSE(e.has_key());
  EXPECT_EQ(e.api_key(), std::nullopt);
  // A key of blanks counts as no key.
  e = std::move(e).with_key("  ");
  EXPECT_FALSE(e.has_key());
  // The variable's value comes back with its blanks kept.
  env.set("A_B_C_API_KEY", " k ");
  EXPECT_EQ(e.api_key(), " k ");
  // The endpoint's own key wins although the variable is still set.
  e = std::move(e).with_key("own");
  EXPECT_EQ(e.api_key(), "own");
  EXPECT_EQ(Endpoint::make("vok", "https://v").key_var(), "VOK_API_KEY");

  env.set("VOK_ENDPOINTS", "lab=https://lab");
  // After "~" a UUID is accepted with or without hyphens and in either case; the part before it
  // must not be empty.
  const std::pair<std::string, bool> cases[] = {
      {"claude", true},
      {"lab", true},
      {"claude~3f0c1b9e-1d2c-4a5b-8c7d-0123456789ab", true},
      {"x~3F0C1B9E1D2C4A5B8C7D0123456789AB", true},
      {"Claude", false},
      {"~3f0c1b9e-1d2c-4a5b-8c7d-0123456789ab", false},
      {"x~not-a-uuid", false},
      {"labs", false},
  };
  for (const auto& [name, is] : cases) EXPECT_EQ(is_provider(name), is) << name;
}

}  // namespace
}  // namespace vok_model::endpoints
