// The host's JSON views: the manifest from the page description, the bounded artifact view,
// the held-working row and the listing orders.
#include <gtest/gtest.h>

#include "host_fixture.hpp"
#include "vok_host/views.hpp"
#include "vok_store/store.hpp"

namespace vok_host::testing {
namespace {

using vok_os::sync::CancelToken;

TEST(HostViews, TheManifestTakesTheAccentAndLogoOfThePage) {
  {
    HostFixture f({step("Noted.")});
    EXPECT_EQ(f.host->manifest("Vok"),
              Json::parse(R"({"name":"Vok","short_name":"Vok","start_url":"/","scope":"/",
                "display":"standalone","theme_color":"#ffffff","background_color":"#ffffff",
                "icons":[]})"));
  }
  HostSetup setup;
  setup.ui.accent = "#c0ffee";
  setup.ui.theme = Theme::dark;
  setup.ui.logo = "ext/logo.svg";
  HostFixture f({step("Noted.")}, std::move(setup));
  const Json m = f.host->manifest("Studio");
  EXPECT_EQ(m["theme_color"], "#c0ffee");
  EXPECT_EQ(m["background_color"], "#ffffff");
  EXPECT_EQ(m["icons"], Json::parse(R"([{"src":"ext/logo.svg","sizes":"any"}])"));
}

class ArtifactView : public ::testing::Test {
 protected:
  std::string put(std::string_view name, const std::string& bytes) {
    const auto& store = *f.host->engine()->store();
    auto id = store.blobs().put(bytes);
    EXPECT_TRUE(id);
    auto artifact = vok_core::Artifact::create(*id, vok_core::artifact::ArtifactKind::Fixed::Text,
                                               std::string(name), bytes.size(),
                                               vok_core::artifact::Ingested{std::string(name)});
    EXPECT_TRUE(store.projects().put_artifact(project(), artifact));
    return id->str();
  }
  std::string project() { return f.host->project()->id.str(); }
  std::string view(std::string_view reference, Json params) {
    auto r = f.host->artifact_in(project(), reference, params);
    if (!r) return r.error().chain();
    Json out = *r;
    out.erase("artifact");
    return out.dump();
  }

  HostFixture f{{step("Noted.")}};
};

TEST_F(ArtifactView, AnswersTheSliceAskedForWithinItsBounds) {
  const std::string id = put("notes.txt", "hello world");
  put("bytes.bin", std::string("\xff\x00\x41", 3));
  struct Case {
    std::string reference;
    Json params;
    std::string answer;
  };
  for (
      const auto& [reference, params, answer] : std::vector<Case>{
          {"notes.txt", Json::object(),
           R"({"offset":0,"length":11,"total":11,"text":"hello world","hex":null})"},
          {id.substr(0, 10),
           {{"offset", 6}, {"length", 3}},
           R"({"offset":6,"length":3,"total":11,"text":"wor","hex":null})"},
          {id, {{"offset", 50}}, R"({"offset":11,"length":0,"total":11,"text":"","hex":null})"},
          {"notes.txt",
           {{"offset", -4}, {"length", "2"}, {"hex", true}},
           R"({"offset":0,"length":11,"total":11,"text":"hello world","hex":"68656c6c6f20776f726c64"})"},
          {"notes.txt",
           {{"length", 0}, {"hex", true}},
           R"({"offset":0,"length":0,"total":11,"text":"","hex":""})"},
          {"bytes.bin", Json::object(),
           R"({"offset":0,"length":3,"total":3,"text":null,"hex":"ff0041"})"},
          {"missing.txt", Json::object(), "artifact not found"},
      })
    EXPECT_EQ(view(reference, params), answer) << reference << " " << params.dump();
  auto whole = f.host->artifact_in(project(), "notes.txt", Json::object());
  ASSERT_TRUE(whole);
  EXPECT_EQ((*whole)["artifact"]["id"], id);
  EXPECT_EQ((*whole)["artifact"]["name"], "notes.txt");
}

TEST_F(ArtifactView, ReadsAtMostOneMebibyteAndAQuarterByDefault) {
  put("big.txt", std::string(1'200'000, 'a'));
  auto most = f.host->artifact_in(project(), "big.txt", Json{{"length", 5'000'000}});
  ASSERT_TRUE(most);
  EXPECT_EQ((*most)["length"], 1'048'576U);
  EXPECT_EQ((*most)["total"], 1'200'000U);
  auto plain = f.host->artifact_in(project(), "big.txt", Json::object());
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)["length"], 262'144U);
  auto tail = f.host->artifact_in(project(), "big.txt", Json{{"offset", 1'199'990}});
  ASSERT_TRUE(tail);
  EXPECT_EQ((*tail)["text"], std::string(10, 'a'));
}

TEST(HostViews, AChatNoLongerHeldHasNoWorkingRow) {
  HostFixture f({step("Noted.")});
  EXPECT_FALSE(f.host->held_working_row("not-held", "hi"));
}

TEST(HostViews, ListingsPutTheNewestFirstAndKeepTiesInOrder) {
  std::vector<Json> groups{{{"n", 1}, {"updated_ms", 5}}, {{"n", 2}},
                           {{"n", 3}, {"updated_ms", 9}}, {{"n", 4}, {"updated_ms", -1}},
                           {{"n", 5}, {"updated_ms", 5}}, {{"n", 6}, {"updated_ms", "9"}}};
  views::newest_by_updated_ms(groups);
  std::vector<int> order;
  for (const auto& g : groups) order.push_back(g["n"]);
  EXPECT_EQ(order, (std::vector<int>{3, 1, 5, 2, 4, 6}));

  std::vector<Json> chats{{{"n", 1}, {"updated_at", "2026-01-02T00:00:00Z"}},
                          {{"n", 2}, {"updated_at", 7}},
                          {{"n", 3}, {"updated_at", "2026-03-01T00:00:00Z"}},
                          {{"n", 4}},
                          {{"n", 5}, {"updated_at", "2026-01-02T00:00:00Z"}}};
  views::newest_by_updated_at(chats);
  order.clear();
  for (const auto& c : chats) order.push_back(c["n"]);
  EXPECT_EQ(order, (std::vector<int>{3, 1, 5, 2, 4}));
}

}  // namespace
}  // namespace vok_host::testing
