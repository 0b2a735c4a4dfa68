// A resource reference read back from the form its writer gives.
#include "vok_core/resource.hpp"

#include <gtest/gtest.h>

#include "vok_core/json/codec.hpp"

namespace vok_core::resource {
namespace {

TEST(ResourceRef, ReadsWhatItWrites) {
  ResourceRef ref;
  ref.location = {"rt", "proj", "sess"};
  ref.kind = ResourceKind::Terminal;
  ref.id = "term-1";
  for (const auto& authority :
       {ResourceAuthority{}, ResourceAuthority{ResourceAuthority::Scope::Project, "route-1"}}) {
    ref.authority = authority;
    const auto text = json::to_text(ref);
    ASSERT_TRUE(text);
    const auto back = json::from_text<ResourceRef>(*text);
    ASSERT_TRUE(back) << *text << ": " << back.error().message();
    EXPECT_EQ(*back, ref);
  }
}

TEST(ResourceRef, RefusesWhatIsNotAReference) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"location":{"runtime":"","project":"","session":""},"kind":"terminal"})",
       "missing field `id`"},
      {R"({"location":{"runtime":"","project":""},"kind":"file","id":"x"})",
       "missing field `session`"},
      {R"({"location":{"runtime":"","project":"","session":""},"kind":"disk","id":"x"})",
       "unknown variant `disk`, expected one of `terminal`, `file`, `process`, `artifact`, "
       "`invocation`, `browser`, `picture`, `extension`, `project`"},
      {R"({"location":{"runtime":"","project":"","session":""},"kind":"file","id":"x",)"
       R"("authority":{"scope":"global"}})",
       "unknown variant `global`, expected `chat` or `project`"},
      {R"("terminal")", "invalid type: string \"terminal\", expected struct ResourceRef"},
  };
  for (const auto& c : cases) {
    const auto r = json::from_text<ResourceRef>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace vok_core::resource
