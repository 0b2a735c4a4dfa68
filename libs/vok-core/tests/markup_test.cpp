// Text put into HTML or XML: each place's characters, and nothing else, become references.
#include <gtest/gtest.h>

#include <string>

#include "vok_core/text/markup.hpp"

namespace vok_core::text {
namespace {

TEST(Markup, EachPlaceEscapesItsCharactersAndKeepsTheRest) {
  using P = MarkupPlace;
  const std::string controls = std::string("a\x01") + '\0' + "b\x1f\x7f\tc\nd\re";
  const struct {
    P place;
    std::string text;
    std::string want;
  } cases[] = {
      {P::content, "a<b&c>d \"q\" 'r'", "a&lt;b&amp;c&gt;d \"q\" 'r'"},
      {P::quoted_attribute, "a<b&c>d \"q\" 'r'", "a&lt;b&amp;c&gt;d &quot;q&quot; 'r'"},
      {P::any_attribute, "a<b&c>d \"q\" 'r'", "a&lt;b&amp;c&gt;d &quot;q&quot; &#39;r&#39;"},
      {P::xml, "a<b&c>d \"q\" 'r'", "a&lt;b&amp;c&gt;d &quot;q&quot; 'r'"},
      // A reference already written is text like any other: its "&" is escaped again.
      {P::content, "&lt;", "&amp;lt;"},
      {P::xml, "&#39;", "&amp;#39;"},
      // Only XML leaves out the control characters it cannot hold.
      {P::content, controls, controls},
      {P::any_attribute, controls, controls},
      {P::xml, controls, "ab\x7f\tc\nd\re"},
      // UTF-8 passes through whole.
      {P::xml, "caf\xc3\xa9 \xe2\x80\xba \xf0\x9f\x99\x82",
       "caf\xc3\xa9 \xe2\x80\xba \xf0\x9f\x99\x82"},
      {P::content, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(escaped(c.text, c.place), c.want);
    std::string out = "kept:";
    append_escaped(out, c.text, c.place);
    EXPECT_EQ(out, "kept:" + c.want);
  }
}

}  // namespace
}  // namespace vok_core::text
