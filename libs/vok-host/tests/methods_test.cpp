// The method table, the scope every method declares, the prefix routes, the relay's refusal
// and the parameter readers.
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "vok_host/methods.hpp"
#include "vok_host/params.hpp"

namespace vok_host {
namespace {

using Json = nlohmann::ordered_json;
using vok_server::CallerScope;

// The names go through a set, so the figure counts distinct ones. Adding or removing a method
// changes it, and the 102 here must change with it.
TEST(Methods, The102ExactNamesAreDistinct) {
  std::set<std::string_view> names;
  for (const auto& m : methods::exact()) {
    EXPECT_FALSE(m.name.empty());
    // Names with these starts are matched by prefix_of, so the exact table must hold none of them.
    // The last start has no closing underscore because project_resource is itself such a name.
    EXPECT_FALSE(m.name.starts_with("chat_") || m.name.starts_with("copy_") ||
                 m.name.starts_with("project_resource"));
    names.insert(m.name);
  }
  EXPECT_EQ(names.size(), 102U);
}

// The last rows fix the fallback: a name the table does not hold, such as no_such or the miscased
// Send, gets the owner scope, so a misspelt method is not opened to devices.
TEST(Methods, EveryMethodDeclaresItsScope) {
  struct Case {
    std::string_view method;
    CallerScope scope;
  };
  for (const auto& [method, scope] : std::vector<Case>{
           {"hello", CallerScope::device},
           {"send", CallerScope::device},
           {"approve", CallerScope::device},
           {"cancel", CallerScope::device},
           {"dictation_chunk", CallerScope::device},
           {"ext", CallerScope::owner},
           {"resource", CallerScope::owner},
           {"api_key_save", CallerScope::owner},
           {"plugin_add", CallerScope::owner},
           {"project_folder", CallerScope::owner},
           {"device_sign_out", CallerScope::owner},
           {"computer_add", CallerScope::owner},
           {"command", CallerScope::owner},
           {"chat_send", CallerScope::owner},
           {"Send", CallerScope::owner},
           {"no_such", CallerScope::owner},
       })
    EXPECT_EQ(methods::scope_of(method), scope) << method;
}

TEST(Methods, MatchesNamesByteForByte) {
  EXPECT_TRUE(methods::find("send"));
  EXPECT_FALSE(methods::find("Send"));
  // A trailing space is enough to miss, as the lookup does no trimming.
  EXPECT_FALSE(methods::find("hello "));
  // The prefix includes its underscore and needs nothing after it, so chat_ matches while chat
  // does not.
  EXPECT_EQ(methods::prefix_of("chat_"), methods::Prefix::chat);
  EXPECT_EQ(methods::prefix_of("chat"), methods::Prefix::none);
  EXPECT_EQ(methods::prefix_of("copy_state"), methods::Prefix::copy);
  // This prefix has no closing underscore: the bare word matches, and so does anything longer, but
  // one letter less does not.
  EXPECT_EQ(methods::prefix_of("project_resource"), methods::Prefix::project_resource);
  EXPECT_EQ(methods::prefix_of("project_resource_open"), methods::Prefix::project_resource);
  EXPECT_EQ(methods::prefix_of("project_resourc"), methods::Prefix::none);
}

TEST(Methods, TheRelayRefusesWhatItCannotRouteWhileAHeldChatIsShown) {
  // Counts the table's entries that the relay classes as local. A new method of that class must
  // raise the 46 below.
  std::size_t local = 0;
  for (const auto& m : methods::exact())
    if (methods::relay_of(m.name) == methods::Relay::local) ++local;
  EXPECT_EQ(local, 46U);
  EXPECT_EQ(methods::relay_of("open_project"), methods::Relay::leave_first);
  EXPECT_EQ(methods::relay_of("send"), methods::Relay::chat_scoped);
  EXPECT_EQ(methods::relay_of("model_account_add"), methods::Relay::chat_scoped);
  EXPECT_EQ(methods::relay_of("dictation_begin"), methods::Relay::chat_scoped);
  EXPECT_EQ(methods::relay_of("place_bring"), methods::Relay::relay_only);
  EXPECT_EQ(methods::relay_of("execution_mode"), methods::Relay::other);

  // Without a place name no held chat is shown, so even a method of class other, refused just
  // below, passes.
  EXPECT_FALSE(methods::relay_refusal("execution_mode", std::nullopt));
  // The whole text is compared, with the method in backticks and the place taken from the two
  // arguments.
  EXPECT_EQ(methods::relay_refusal("execution_mode", "studio"),
            "`execution_mode` is not routed for resources on studio; nothing ran on this "
            "computer");
  EXPECT_TRUE(methods::relay_refusal("chat_read", "studio"));
  EXPECT_TRUE(methods::relay_refusal("group_messages", "studio"));
  // A shown held chat does not block everything: these two still pass.
  EXPECT_FALSE(methods::relay_refusal("hello", "studio"));
  EXPECT_FALSE(methods::relay_refusal("places", "studio"));
}

TEST(Params, ReadLeniently) {
  // One value for each case the readers must tell apart: numbers below zero, fractional and out of
  // range, and the word true as text beside the real boolean.
  const Json p{{"text", "hi"}, {"num", 5},       {"neg", -3},   {"frac", 7.5},
               {"yes", true},  {"word", "true"}, {"big", 5000}, {"one", 1}};
  EXPECT_EQ(params::text(p, "text"), "hi");
  // A number is not turned into text. A wrong type and a parameter value that is no object both
  // read as empty text.
  EXPECT_EQ(params::text(p, "num"), "");
  EXPECT_EQ(params::text(Json::array({1}), "text"), "");
  EXPECT_EQ(params::count(p, "num"), 5U);
  // Only whole numbers from zero up are counts. A negative or fractional one yields no value and
  // is not rounded.
  EXPECT_FALSE(params::count(p, "neg"));
  EXPECT_FALSE(params::count(p, "frac"));
  // The range is 2 to 1000: 1 is raised to 2 and 5000 lowered to 1000. A value that is no count,
  // such as -3 or 7.5, gives the caller's default instead of the nearest bound.
  EXPECT_EQ(params::clamped(p, "one", 80), 2U);
  EXPECT_EQ(params::clamped(p, "big", 80), 1000U);
  EXPECT_EQ(params::clamped(p, "neg", 80), 80U);
  EXPECT_EQ(params::clamped(p, "frac", 24), 24U);
  EXPECT_TRUE(params::flag(p, "yes", false));
  // Only a JSON boolean counts, so the text "true" yields the fallback, here false. A missing key
  // does the same, with true below.
  EXPECT_FALSE(params::flag(p, "word", false));
  EXPECT_TRUE(params::flag(p, "missing", true));
  // Null stands both for a missing key and for a value that is no object, so the caller need not
  // check the shape first.
  EXPECT_TRUE(params::member(p, "missing").is_null());
  EXPECT_TRUE(params::member(Json("x"), "text").is_null());
}

}  // namespace
}  // namespace vok_host
