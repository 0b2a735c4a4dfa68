// The user-interface builder: the page description's JSON form, the registered files and the
// two path checks that stop the program, and the refusal to expose the computer.
#include <gtest/gtest.h>

#include "vok_core/json/codec.hpp"
#include "vok_desktop/ui/asset_options.hpp"
#include "vok_desktop/ui/vok_ui.hpp"
#include "vok_interact/interaction/app.hpp"

namespace {

using vok_desktop::ui::Theme;
using vok_desktop::ui::VokUi;
namespace json = vok_core::json;

// Exercises the page builder from its setters to what the page finally receives. Most tests start
// from a new builder made here, chain calls on its page, and compare the JSON description or the
// registered file tables. The death tests cover input that ends the process instead of returning
// an error. The last test stands apart: it needs no builder and checks the rule on computer use
// when serving with tokens.
VokUi fresh() {
  return VokUi::create(vok_interact::interaction::App("VOK"));
}

// A failed encoding is recorded as a test failure and yields an empty string, so the caller's own
// comparison still runs and fails as well.
std::string info_text(const VokUi& ui) {
  auto text = json::to_text(ui.page().info());
  EXPECT_TRUE(text) << text.error().message();
  return text.value_or("");
}

TEST(VokUi, AFreshBuilderDescribesAnEmptyPage) {
  EXPECT_EQ(info_text(fresh()),
            R"({"accent":null,"theme":"system","logo":null,"welcome":{"title":null,)"
            R"("subtitle":null,"suggestions":[]},"scripts":[],"styles":[]})");
}

TEST(VokUi, SettersFillThePageDescriptionInCallOrder) {
  auto ui = fresh();
  // Accent and logo are set twice on purpose: a single-valued setting keeps its last value, while
  // suggestions and stylesheets add up.
  ui.page()
      .accent("#000")
      .accent("#335eb7")
      .theme(Theme::light)
      .logo("old.svg")
      .logo("logo.svg")
      .welcome("What should we work on?", "")
      .suggestion("Make a checklist", "Make a packing checklist.")
      .suggestion("Second", "Two")
      .extension_script("reduzuv.js")
      .stylesheet("reduzuv.css")
      .stylesheet("product.css")
      .stylesheet("reduzuv.css");
  // Only the logo gains the "ext/" prefix here; scripts and styles keep their plain names. The
  // empty subtitle stays "", unlike the null of an untouched page, and the repeated stylesheet
  // appears at both of its places.
  EXPECT_EQ(info_text(ui),
            R"({"accent":"#335eb7","theme":"light","logo":"ext/logo.svg","welcome":{"title":)"
            R"("What should we work on?","subtitle":"","suggestions":[["Make a checklist",)"
            R"("Make a packing checklist."],["Second","Two"]]},"scripts":["reduzuv.js"],)"
            R"("styles":["reduzuv.css","product.css","reduzuv.css"]})");
  EXPECT_EQ(ui.page().extension_scripts(), std::vector<std::string>{"reduzuv.js"});
  // The JSON form reads back to the same description.
  auto back = json::from_text<vok_desktop::ui::UiInfo>(info_text(ui));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, ui.page().info());
}

TEST(VokUi, FilesAreReferredToAndTheLastRegistrationWins) {
  // Static storage matters because the builder keeps views of these bytes, as the pointer
  // comparisons below show.
  static constexpr std::string_view kFirst = "first";
  static constexpr std::string_view kSecond = "second";
  static constexpr std::string_view kFrame = "<html></html>";
  auto ui = fresh();
  ui.page()
      .asset("app.js", kFirst)
      .asset("app.js", kSecond)
      .asset("file-frame.html", kFirst)
      .frame_asset("file-frame.html", kFrame)
      .frame_asset("viewers/a/frame.html", kFrame)
      .wasm_worker_asset("ifc-worker.js", kFirst);
  // Six calls leave four names: "app.js" and "file-frame.html" were each registered twice.
  ASSERT_EQ(ui.page().assets().size(), 4u);
  EXPECT_EQ(ui.page().assets().at("app.js").data(), kSecond.data());  // not a copy
  EXPECT_EQ(ui.page().assets().at("file-frame.html"), kFrame);
  // These sets hold names with the "ext/" prefix, while the asset table above is looked up without
  // it.
  EXPECT_EQ(ui.page().frame_assets(),
            (std::set<std::string>{"ext/file-frame.html", "ext/viewers/a/frame.html"}));
  EXPECT_EQ(ui.page().wasm_workers(), std::set<std::string>{"ext/ifc-worker.js"});
  // The page assets get the same table, keyed without the "ext/" prefix.
  const auto options = asset_options(ui, {});
  EXPECT_EQ(options.title, "VOK");
  EXPECT_EQ(options.files.at("app.js"), "second");
  EXPECT_EQ(options.files.at("app.js").data(), kSecond.data());  // still not a copy
  EXPECT_EQ(options.frame_assets, ui.page().frame_assets());
}

TEST(VokUiDeathTest, AFramedPageOrWorkerOutsideTheAllowedFormStopsTheProgram) {
  // This style runs the test program anew for each death check, which avoids forking a process
  // that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Covers an empty and an absolute path, empty, "." and ".." parts, a wrong extension, URL
  // characters and a backslash.
  for (const char* path :
       {"", "/abs.html", "a//b.html", "./a.html", "../a.html", "a/../b.html", "page.htm",
        "a#b.html", "a%20.html", "a:b.html", "a?.html", "a\\b.html"}) {
    EXPECT_DEATH((void)fresh().page().frame_asset(path, "x"),
                 "vok-desktop: a frame asset needs a confined relative .html path")
        << path;
  }
  // The first path has the wrong extension, the second climbs out of the folder.
  for (const char* path : {"worker.html", "../worker.js"}) {
    EXPECT_DEATH((void)fresh().page().wasm_worker_asset(path, "x"),
                 "vok-desktop: a WASM worker needs a confined relative .js path")
        << path;
  }
}

TEST(VokUi, TheComputerStaysHereWhenServingWithTokens) {
  struct Case {
    bool computer;
    bool tokens;
    bool refused;
  };
  // The full truth table: either setting alone is accepted, and just the pair of both is refused.
  for (const Case c : {Case{false, false, false}, Case{true, false, false},
                       Case{false, true, false}, Case{true, true, true}}) {
    const auto r = vok_desktop::ui::screen_stays_here(c.computer, c.tokens);
    // A result without a value is the refusal, so its negation is compared with the expected flag.
    EXPECT_EQ(!r, c.refused) << c.computer << c.tokens;
    if (!r) {
      EXPECT_EQ(r.error().message(),
                "this app lets agents use the computer; a runtime other machines connect to "
                "must not (VokBuilder::computer(false) when serving with tokens)");
    }
  }
}

}  // namespace
