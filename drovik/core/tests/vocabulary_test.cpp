// Geometry, roles, element states, value matching, accessible names and search text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "drovik_core/tree/accname.hpp"
#include "drovik_core/tree/element_state.hpp"
#include "drovik_core/tree/geometry.hpp"
#include "drovik_core/tree/role.hpp"
#include "drovik_core/tree/roles.hpp"
#include "drovik_core/tree/search_text.hpp"
#include "vok_core/json/codec.hpp"

namespace vocabulary_test {

using namespace drovik_core;
namespace json = vok_core::json;

TEST(Geometry, ValidationAndFingerprint) {
  EXPECT_TRUE((Rect{0, 0, 0, 0}).validate());
  EXPECT_EQ((Rect{0, 0, 0, 0}).bounds_hash(), 0u);
  EXPECT_FALSE((Rect{0, 0, -0.001, 1}).validate());
  EXPECT_FALSE((Rect{0, 0, -0.001, 1}).bounds_hash());
  EXPECT_TRUE((Rect{10'000'000, 0, 1, 1}).validate());
  EXPECT_FALSE((Rect{10'000'000.5, 0, 1, 1}).validate());
  EXPECT_FALSE((Rect{std::nan(""), 0, 1, 1}).bounds_hash());
  EXPECT_FALSE((Rect{0, std::numeric_limits<double>::infinity(), 1, 1}).validate());
  const auto e = (Rect{0, 0, 1e8, 1}).validate();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(),
            "Rectangle must contain finite bounded coordinates and non-negative bounded "
            "dimensions");
  const Rect r{100.25, 40, 80, 24};
  EXPECT_EQ(r.bounds_hash(), (Rect{100.254, 40, 80, 24}).bounds_hash());
  EXPECT_NE(r.bounds_hash(), (Rect{100.256, 40, 80, 24}).bounds_hash());
  // Quantised by halves away from zero: 0.125 is 13 and -0.125 is -13, so the two differ
  // from 0.12 and -0.12 (12 and -12).
  EXPECT_NE((Rect{0.125, 0, 0, 0}).bounds_hash(), (Rect{0.12, 0, 0, 0}).bounds_hash());
  EXPECT_EQ((Rect{0.125, 0, 0, 0}).bounds_hash(), (Rect{0.13, 0, 0, 0}).bounds_hash());
  EXPECT_EQ((Rect{-0.125, 0, 0, 0}).bounds_hash(), (Rect{-0.13, 0, 0, 0}).bounds_hash());
  // The fingerprint is fixed across runs: a golden value of its definition.
  EXPECT_EQ((Rect{1, 0, 0, 0}).bounds_hash(), 0x2b9dd300932b7a57ULL);
  EXPECT_EQ(r.bounds_hash(), 0x204fe4ad6799f217ULL);
  EXPECT_TRUE((Point{-10'000'000, 10'000'000}).validate());
  EXPECT_EQ((Point{1e9, 0}).validate().error().message(),
            "Point coordinates must be finite and within platform geometry bounds");
}

TEST(Geometry, JsonFormsReadObjectsAndArrays) {
  EXPECT_EQ(*json::to_text(Rect{1, 2, 3, 4}), R"({"x":1.0,"y":2.0,"width":3.0,"height":4.0})");
  EXPECT_EQ(*json::from_text<Rect>("[1,2,3,4]"), (Rect{1, 2, 3, 4}));
  EXPECT_EQ(*json::from_text<Rect>(R"({"x":1,"y":2,"width":3,"height":4,"z":9})"),
            (Rect{1, 2, 3, 4}));
  EXPECT_EQ(json::from_text<Rect>(R"({"x":1,"y":2,"width":3})").error().message(),
            "missing field `height`");
  EXPECT_EQ(*json::from_text<Point>("[5,6]"), (Point{5, 6}));
}

TEST(Roles, TokensParseTrimAndFoldAsciiOnly) {
  for (std::size_t i = 0; i < kRoleCount; ++i) {
    const Role r = static_cast<Role>(i);
    EXPECT_EQ(role_from_token(role_as_str(r)), r) << role_as_str(r);
    EXPECT_TRUE(role_is_canonical(role_as_str(r)));
  }
  EXPECT_EQ(static_cast<int>(Role::tabpanel), 69);
  EXPECT_EQ(static_cast<int>(Role::table), 70);
  EXPECT_EQ(role_as_str(Role::switch_), "switch");
  EXPECT_EQ(role_from_token(" Button\n"), Role::button);
  EXPECT_EQ(role_from_token("TEXTFIELD"), Role::textfield);
  EXPECT_EQ(role_from_token("WebArea"), Role::webarea);
  EXPECT_EQ(role_from_token("\u00a0tab\u00a0"), Role::tab);
  EXPECT_EQ(role_from_token("t\u0130b"), Role::unknown);
  for (const char* text : {"", "   ", "gridcell", "text field", "text-field", "buttons"}) {
    EXPECT_EQ(role_from_token(text), Role::unknown) << text;
    EXPECT_FALSE(role_is_canonical(text)) << text;
  }
  for (const char* text : {"unknown", "Unknown", " UNKNOWN "}) {
    EXPECT_EQ(role_from_token(text), Role::unknown);
    EXPECT_TRUE(role_is_canonical(text));
  }
}

TEST(Roles, QueriesAndClasses) {
  EXPECT_EQ(roles::normalize_role_query("  TextBox "), "textfield");
  EXPECT_EQ(roles::normalize_role_query("Unknown"), "unknown");
  EXPECT_EQ(roles::normalize_role_query("widget"), "unknown");
  EXPECT_TRUE(roles::is_valid_role_query("img"));
  EXPECT_TRUE(roles::is_valid_role_query("Button"));
  for (const char* q : {"unknown", "", "widget", "AXButton"})
    EXPECT_FALSE(roles::is_valid_role_query(q));
  EXPECT_TRUE(roles::is_expandable_role("treeitem"));
  EXPECT_TRUE(roles::is_toggleable_role("Switch"));
  EXPECT_TRUE(roles::is_interactive_role("cell"));
  EXPECT_FALSE(roles::is_interactive_role("statictext"));
}

TEST(ElementState, JsonAndVisibility) {
  ElementState s{"button", {}, std::nullopt, true, std::nullopt, std::nullopt};
  EXPECT_EQ(*json::to_text(s), R"({"role":"button","enabled":true})");
  EXPECT_FALSE(s.visible_without_bounds());
  s.offscreen = true;
  s.hidden = false;
  EXPECT_FALSE(s.visible_without_bounds());
  s.offscreen = false;
  EXPECT_EQ(s.visible_without_bounds(), true);
  s.hidden.reset();
  s.states = {"hidden"};
  EXPECT_EQ(s.visible_without_bounds(), false);
  EXPECT_FALSE(has_state({}, "checked"));
  EXPECT_FALSE(has_state({"Checked"}, "checked"));
}

TEST(ValueMatches, TableOfCases) {
  struct Case {
    const char* role;
    const char* requested;
    std::optional<std::string> observed;
    bool match;
  };
  const Case cases[] = {
      {"slider", "50", "+50", true},
      {"slider", "-0", "0", true},
      {"slider", "1.0", "1", true},
      {"slider", "0.5", "0.5000004", true},
      {"slider", "0.5", "0.500002", false},
      {"slider", "1e20", "100000000000000000000", false},
      {"slider", "170141183460469231731687303715884105727",
       "170141183460469231731687303715884105727", true},
      {"handle", "+", "+", true},
      {"incrementor", "abc", "abd", false},
      {"textfield", "a\r\nb", "a\nb", true},
      {"textfield", "a\rb", "a\nb", true},
      {"textfield", "50", "50.0", false},
      {"textfield", "", std::nullopt, false},
      {"slider", "5", std::nullopt, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(value_matches(c.role, c.requested, c.observed), c.match)
        << c.role << " " << c.requested;
}

// A text without a carriage return is its own normal form, handed back as it is (no copy);
// one with carriage returns has each CR LF pair and each lone CR made a line feed.
TEST(ValueMatches, NormalTextsAreTheTextsThemselvesUnlessTheyHoldACarriageReturn) {
  struct Case {
    std::string_view text;
    std::string_view normal;
  };
  const Case cases[] = {
      {"", ""},           {"one line", "one line"}, {"a\nb", "a\nb"},
      {"a\r\nb", "a\nb"}, {"a\rb", "a\nb"},         {"a\r\r\nb", "a\n\nb"},
      {"\r", "\n"},       {"a\n\rb", "a\n\nb"},     {"end\r\n", "end\n"},
  };
  for (const Case& c : cases) {
    const auto normal = normalize_text(c.text);
    EXPECT_EQ(std::string_view(normal), c.normal) << c.text;
    if (c.text.find('\r') == std::string_view::npos) {
      EXPECT_EQ(static_cast<const void*>(normal.data()), static_cast<const void*>(c.text.data()))
          << c.text;
    }
  }
}

TEST(AccessibleName, PrecedenceAndCompleteness) {
  using S = NameSourceState;
  const auto field = [](const LocatorField<std::string>& f) -> std::string {
    if (f.has_value()) return "=" + f.value();
    return f.is_absent() ? "absent" : "not_read";
  };
  // The sources by name; a null text is a source without text.
  struct Case {
    const char* label;
    const char* title;
    const char* value;
    const char* child_labels;
    const char* placeholder;
    const char* description;
    NameSourceStates states;
    const char* name;
    const char* resolved_description;
  };
  const auto incomplete = [](NameSourceState NameSourceStates::*member) {
    NameSourceStates s;
    s.*member = S::incomplete;
    return s;
  };
  NameSourceStates value_applicable;
  value_applicable.value = S::not_applicable;
  const Case cases[] = {
      {"Save", nullptr, nullptr, nullptr, nullptr, nullptr, {}, "=Save", "absent"},
      {nullptr, "Save", nullptr, nullptr, nullptr, nullptr, incomplete(&NameSourceStates::label),
       "not_read", "absent"},
      {nullptr, "   ", nullptr, nullptr, nullptr, "Close window", {}, "=Close window", "absent"},
      {nullptr,
       "OK",
       nullptr,
       nullptr,
       nullptr,
       "Confirms the dialog",
       {},
       "=OK",
       "=Confirms the dialog"},
      {nullptr, "OK", nullptr, nullptr, nullptr, nullptr,
       incomplete(&NameSourceStates::description), "=OK", "not_read"},
      {nullptr, "OK", nullptr, nullptr, nullptr, nullptr, {}, "=OK", "absent"},
      {nullptr, nullptr, nullptr, nullptr, nullptr, "Help", incomplete(&NameSourceStates::title),
       "not_read", "not_read"},
      {nullptr, nullptr, "v", nullptr, nullptr, nullptr, value_applicable, "absent", "absent"},
      {nullptr, nullptr, nullptr, "Name Email", nullptr, nullptr, {}, "=Name Email", "absent"},
      {nullptr, nullptr, nullptr, "Name Email", nullptr, nullptr,
       incomplete(&NameSourceStates::child_labels), "not_read", "absent"},
      {nullptr, nullptr, nullptr, nullptr, "Search", nullptr, {}, "=Search", "absent"},
      {nullptr, "  Save ", nullptr, nullptr, nullptr, nullptr, {}, "=  Save ", "absent"},
  };
  const auto text = [](const char* t) { return t ? std::optional<std::string>(t) : std::nullopt; };
  for (const Case& c : cases) {
    NameEvidence e;
    e.label = text(c.label);
    e.title = text(c.title);
    e.value = text(c.value);
    e.child_labels = text(c.child_labels);
    e.placeholder = text(c.placeholder);
    e.description = text(c.description);
    EXPECT_EQ(field(accname::resolve_name(e, c.states)), c.name);
    EXPECT_EQ(field(accname::resolve_description(e, c.states)), c.resolved_description) << c.name;
  }
}

TEST(SearchText, NormalisesWhiteSpaceMarksAndCase) {
  EXPECT_EQ(search_text::normalize("  Hello\u00a0\tWORLD  "), "hello world");
  EXPECT_EQ(search_text::normalize("a\u200fb"), "ab");
  EXPECT_EQ(search_text::normalize("\u00c0B"), "\u00e0b");
  EXPECT_EQ(search_text::normalize("\u0130"), "i\u0307");
  EXPECT_EQ(search_text::normalize(""), "");
  EXPECT_EQ(search_text::normalize("a \u200e b"), "a b");
  EXPECT_EQ(search_text::normalize("x\u200by"), "x\u200by");
}

}  // namespace vocabulary_test
