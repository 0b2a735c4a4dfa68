// The marketplace choices: the nine-number time form, the file, and adding and removing
// choices, including a file that cannot be loaded.
#include "vok_runtime/plugins/marketplace.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "mcp_fixture.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/plugins/plugins.hpp"

namespace vok_runtime::plugins {
namespace {

namespace json = vok_core::json;
using vok_core::time::DateTime;
using vok_test::TempDir;

// Unwraps the parsed time at once, so each caller has to pass a well-formed RFC 3339 literal.
DateTime at(std::string_view rfc3339) {
  return vok_core::time::parse_rfc3339(rfc3339).value();
}

// The nine numbers are year, day of the year, hour, minute, second, nanosecond, then the offset's
// hours, minutes and seconds. 2023-03-01 is day 31 + 28 + 1 = 60, and half a second is 500000000.
// The date and hour stay in local time beside the offset, so midnight at +01:30 is still day 60,
// hour 0. A negative offset carries its sign on each part: -05:45 becomes -5, -45.
TEST(MarketplacePlugin, WritesTheTimeAsNineNumbers) {
  struct Case {
    const char* time;
    const char* json;
  };
  const Case cases[] = {
      {"2024-12-31T23:59:58.5Z", R"({"id":"a","added_at":[2024,366,23,59,58,500000000,0,0,0]})"},
      {"2023-03-01T00:00:00Z", R"({"id":"a","added_at":[2023,60,0,0,0,0,0,0,0]})"},
      {"1969-12-31T23:59:59.000000001Z", R"({"id":"a","added_at":[1969,365,23,59,59,1,0,0,0]})"},
      {"2023-03-01T00:00:00+01:30", R"({"id":"a","added_at":[2023,60,0,0,0,0,1,30,0]})"},
      {"2023-03-01T00:00:00-05:45", R"({"id":"a","added_at":[2023,60,0,0,0,0,-5,-45,0]})"},
  };
  // Each case runs both ways, so a writer and a reader that disagree about a position cannot both
  // pass.
  for (const auto& c : cases) {
    const MarketplacePlugin choice{"a", at(c.time)};
    EXPECT_EQ(json::to_text(choice).value(), c.json) << c.time;
    auto back = json::from_text<MarketplacePlugin>(c.json);
    ASSERT_TRUE(back) << c.json << ": " << back.error().message();
    EXPECT_EQ(*back, choice) << c.json;
  }
}

// Each text breaks one rule: a string for the array, eight numbers, day 366 in a year of 365, day
// 0, hour 24, minute 60, second 60, a full second of nanoseconds, offset hour 26, offset parts of
// mixed sign, a fraction, and no time at all. The values sit just past their limits where a limit
// is tested, so a check that is off by one shows here.
TEST(MarketplacePlugin, ReadsOnlyTheArrayFormWithPartsInRange) {
  const char* refused[] = {
      R"({"id":"a","added_at":"2024-01-01T00:00:00Z"})",
      R"({"id":"a","added_at":[2024,1,0,0,0,0,0,0]})",
      R"({"id":"a","added_at":[2023,366,0,0,0,0,0,0,0]})",
      R"({"id":"a","added_at":[2024,0,0,0,0,0,0,0,0]})",
      R"({"id":"a","added_at":[2024,1,24,0,0,0,0,0,0]})",
      R"({"id":"a","added_at":[2024,1,0,60,0,0,0,0,0]})",
      R"({"id":"a","added_at":[2024,1,0,0,60,0,0,0,0]})",
      R"({"id":"a","added_at":[2024,1,0,0,0,1000000000,0,0,0]})",
      R"({"id":"a","added_at":[2024,1,0,0,0,0,26,0,0]})",
      R"({"id":"a","added_at":[2024,1,0,0,0,0,1,-30,0]})",
      R"({"id":"a","added_at":[2024,1.5,0,0,0,0,0,0,0]})",
      R"({"id":"a"})",
  };
  for (const char* text : refused) EXPECT_FALSE(json::from_text<MarketplacePlugin>(text)) << text;
  EXPECT_EQ(json::from_text<MarketplacePlugin>(R"({"id":"a","added_at":[2024,1,24,0,0,0,0,0,0]})")
                .error()
                .message(),
            "invalid value: integer `24`, expected an hour from 0 to 23");
}

// The time falls on 29 February, day 31 + 29 = 60. The text is compared byte for byte, which fixes
// the two-space indent, one array number to a line and the final newline.
TEST(Marketplace, WritesThePrettyFileOwnerOnly) {
  TempDir root;
  const MarketplaceFile file{1, {{"docs.search", at("2024-02-29T12:30:05Z")}}};
  ASSERT_TRUE(Plugins::write_marketplace(root.path(), file));
  EXPECT_EQ(vok_test::read_file(root.path() / "marketplace.json"),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"plugins\": [\n"
            "    {\n"
            "      \"id\": \"docs.search\",\n"
            "      \"added_at\": [\n"
            "        2024,\n"
            "        60,\n"
            "        12,\n"
            "        30,\n"
            "        5,\n"
            "        0,\n"
            "        0,\n"
            "        0,\n"
            "        0\n"
            "      ]\n"
            "    }\n"
            "  ]\n"
            "}\n");
  struct stat st {};
  ASSERT_EQ(::stat((root.path() / "marketplace.json").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Marketplace, AddsTrimmedChoicesOnceAndRemovesExactIds) {
  TempDir root;
  auto plugins = Plugins::load(root.path());
  EXPECT_TRUE(plugins->marketplace().empty());
  auto first = plugins->add_marketplace("  acme.docs-search \n");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->id, "acme.docs-search");
  // A missing file is created by the first choice.
  auto stored =
      json::from_text<MarketplaceFile>(vok_test::read_file(root.path() / "marketplace.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->schema_version, 1);
  // Comparing with the returned choice also checks that the time in the file is the one the caller
  // was given.
  EXPECT_EQ(stored->plugins, std::vector<MarketplacePlugin>{*first});

  // The second add answers the first choice and writes nothing.
  vok_test::write_file(root.path() / "marketplace.json",
                       vok_test::read_file(root.path() / "marketplace.json") + " ");
  // The space just appended to the file is a marker: a rewrite would drop it, so finding it
  // afterwards shows that a repeated add leaves the file alone.
  auto again = plugins->add_marketplace("acme.docs-search");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_TRUE(vok_test::read_file(root.path() / "marketplace.json").ends_with("}\n "));

  // 120 characters is the longest id accepted; the loop below starts with 121.
  const std::string longest(120, 'x');
  ASSERT_TRUE(plugins->add_marketplace(longest));
  for (const std::string& id :
       std::vector<std::string>{std::string(121, 'x'), "Upper", "a_b", "a/b", "", "   "}) {
    auto r = plugins->add_marketplace(id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().message(), "a marketplace id has invalid characters");
  }
  // Two choices remain, the first one and the longest id; the repeated add and the six refused ids
  // added nothing.
  EXPECT_EQ(plugins->marketplace().size(), 2u);

  // Removal takes the id as it is, without the trimming that adding does, so the leading space
  // makes this another name and appears in the message.
  auto padded = plugins->remove_marketplace(" acme.docs-search");
  ASSERT_FALSE(padded);
  EXPECT_EQ(padded.error().message(), "no marketplace plugin named ` acme.docs-search`");
  ASSERT_TRUE(plugins->remove_marketplace("acme.docs-search"));
  ASSERT_EQ(plugins->marketplace().size(), 1u);
  EXPECT_EQ(plugins->marketplace()[0].id, longest);
  // A fresh registry reads what was written.
  EXPECT_EQ(Plugins::load(root.path())->marketplace(), plugins->marketplace());
}

TEST(Marketplace, AFileThatCannotBeLoadedRefusesChangesAndStaysUntouched) {
  struct Case {
    const char* file;
    const char* problem;
  };
  const Case cases[] = {
      {R"({"schema_version":2,"plugins":[]})", "unsupported schema version 2"},
      {R"({"schema_version":1,"plugins":[{"id":"a","added_at":"2024-01-01T00:00:00Z"}]})",
       "not valid JSON: invalid type: string \"2024-01-01T00:00:00Z\", expected an array of nine "
       "integers"},
      {R"({"plugins":[]})", "not valid JSON: missing field `schema_version`"},
  };
  for (const auto& c : cases) {
    TempDir root;
    vok_test::write_file(root.path() / "marketplace.json", c.file);
    // The capture has to exist before the load, because the problem is logged while the registry
    // is being loaded.
    vok_os::log::Capture capture;
    auto plugins = Plugins::load(root.path());
    ASSERT_EQ(capture.events().size(), 1u) << c.file;
    EXPECT_EQ(capture.events()[0].message, std::string("marketplace.json: ") + c.problem);
    EXPECT_TRUE(plugins->marketplace().empty());
    // `a` is a well-formed id, so the refusal can only come from the failed load. The load itself
    // still gives a usable registry with no choices, and the problem it logged is repeated in each
    // refusal.
    auto add = plugins->add_marketplace("a");
    ASSERT_FALSE(add);
    EXPECT_EQ(add.error().message(),
              std::string("cannot change marketplace choices: ") + c.problem);
    auto remove = plugins->remove_marketplace("a");
    EXPECT_EQ(remove.error().message(),
              std::string("cannot change marketplace choices: ") + c.problem);
    EXPECT_EQ(vok_test::read_file(root.path() / "marketplace.json"), c.file);
  }
}

}  // namespace
}  // namespace vok_runtime::plugins
