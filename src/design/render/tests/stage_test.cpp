/*
 * Exercises the staging step of PNG rendering from the outside: which sizes check_dimensions
 * accepts, what stage writes to a slot and puts in the request, and which plans and renderer roots
 * it refuses. The staging tests begin with the plan from small_plan, alter it where a case needs
 * that, and pass it with a root folder and a cancel flag. Each works under a fresh temporary
 * directory. Error texts are compared in full except where further detail follows a colon, so
 * rewording a message breaks its case.
 */
#include "vok_design_render/stage/stage.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <functional>

#include "vok_core/hash.hpp"
#include "vok_core/json/value.hpp"
#include "vok_design_export/fonts/font_catalog.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_design_render {
namespace {

namespace fs = std::filesystem;

// Returned by value, so each test alters its own copy. The page's file name carries the screen_id,
// so the two have to change together for a plan to stay valid.
vok_design_export::PngRenderPlan small_plan() {
  vok_design_export::PngRenderPlan plan;
  plan.document_id = "doc";
  plan.screen_id = "s1";
  plan.width = 10;
  plan.height = 10;
  plan.scale = 1;
  plan.files["screen-s1.html"] = "<!doctype html><html><head></head><body></body></html>";
  plan.files["manifest.json"] = "{}";
  plan.files["assets/OFL-inter.txt"] = "licence";
  return plan;
}

TEST(Stage, Dimensions) {
  struct Case {
    std::uint32_t w, h, s;
    std::string error;  // "" when accepted
  };
  // The limits apply after scaling: 2049 at scale 2 is 4098 pixels and refused, while 4096 at
  // scale 1 passes. The odd-size limit is not one of area: 1365 at scale 3 gives 4095x30 and is
  // refused, yet the far larger 2047x2047 passes. 1364 at scale 3 gives 4092x30, which is even and
  // accepted.
  const std::vector<Case> cases = {
      {4096, 10, 1, ""},
      {2049, 10, 2, "PNG dimensions exceed limits"},
      {2049, 2048, 1, "Odd-sized PNG exceeds the portable render limit"},
      {2047, 2047, 1, ""},
      {0, 10, 1, "PNG dimensions exceed limits"},
      {10, 10, 4, "PNG dimensions exceed limits"},
      {4096, 4096, 1, ""},
      {1365, 10, 3, "Odd-sized PNG exceeds the portable render limit"},
      {1364, 10, 3, ""},
  };
  for (const Case& c : cases) {
    auto got = check_dimensions(c.w, c.h, c.s);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.w << "x" << c.h << "@" << c.s;
    } else {
      // An assertion rather than an expectation, because the next line may read the error only if
      // there is one.
      ASSERT_FALSE(got) << c.w << "x" << c.h << "@" << c.s;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(Stage, WritesTheSlotAndTheRequest) {
  vok_test::TempDir dir;
  const fs::path root = dir / "r";
  mkdir(root.c_str(), 0700);
  auto plan = small_plan();
  const std::string png = "\x89PNG fake";
  const std::string digest = vok_core::hash::sha256_hex(png);
  // The asset's name has to be the SHA-256 of its bytes; the "changed" case below shows the
  // refusal when they differ.
  plan.files["assets/" + digest + ".png"] = png;
  plan.files["assets/inter.woff2"] = std::string(vok_design_export::default_font().woff2);
  plan.required_fonts = {{"Inter", 400}};
  std::atomic<bool> cancel{false};
  auto staged = stage(plan, root, cancel);
  ASSERT_TRUE(staged) << staged.error().message();
  const fs::path slot = staged->slot.slot_path();
  EXPECT_TRUE(fs::exists(slot / "screen-s1.html"));
  EXPECT_TRUE(fs::exists(slot / "assets" / (digest + ".png")));
  EXPECT_TRUE(fs::exists(slot / "assets" / "inter.woff2"));
  // The manifest is part of the plan but is not copied into the slot.
  EXPECT_FALSE(fs::exists(slot / "manifest.json"));
  EXPECT_EQ(fs::status(slot / "renderer").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  // Parsed as ordered_json because plain nlohmann::json sorts its keys, which would hide the order
  // checked below.
  auto request = nlohmann::ordered_json::parse(staged->body);
  std::vector<std::string> keys;
  for (auto it = request.begin(); it != request.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"root", "cache", "screen", "assets", "requiredFonts",
                                            "width", "height", "scale"}));
  EXPECT_EQ(request["root"], slot.string());
  EXPECT_EQ(request["screen"]["path"], "screen-s1.html");
  // Two assets, although the plan has three files under assets/: the licence text is not listed.
  // The image comes first, as a hexadecimal digit sorts before the "i" of inter.
  ASSERT_EQ(request["assets"].size(), 2u);
  EXPECT_EQ(request["assets"][0]["path"], "assets/" + digest + ".png");
  EXPECT_EQ(request["assets"][0]["mediaType"], "image/png");
  EXPECT_EQ(request["assets"][1]["path"], "assets/inter.woff2");
  EXPECT_EQ(request["requiredFonts"].dump(), "[{\"family\":\"Inter\",\"weight\":400}]");
  EXPECT_EQ(staged->pixel_width, 10u);
}

TEST(Stage, RefusesBadPlans) {
  struct Case {
    const char* name;
    std::function<void(vok_design_export::PngRenderPlan&)> change;
    std::string error;
  };
  // Each case spoils one thing in a fresh plan. The two identity cases leave the page under its
  // old name and still expect the identity message, so the id must be checked before the page is
  // looked up.
  const std::vector<Case> cases = {
      {"long id", [](auto& p) { p.screen_id = std::string(129, 'a'); }, "Invalid screen identity"},
      {"dot id", [](auto& p) { p.screen_id = "a.b"; }, "Invalid screen identity"},
      {"no screen", [](auto& p) { p.files.erase("screen-s1.html"); }, "Render screen is missing"},
      {"outside assets", [](auto& p) { p.files["x.png"] = "x"; }, "Invalid renderer asset path"},
      {"nested", [](auto& p) { p.files["assets/sub/x.png"] = "x"; }, "Invalid renderer asset"},
      {"jpeg",
       [](auto& p) { p.files["assets/" + vok_core::hash::sha256_hex("x") + ".jpeg"] = "x"; },
       "Unsupported renderer asset"},
      {"capitals",
       [](auto& p) { p.files["assets/" + vok_core::hash::sha256_hex("x") + ".PNG"] = "x"; },
       "Unsupported renderer asset"},
      {"changed",
       [](auto& p) { p.files["assets/" + vok_core::hash::sha256_hex("x") + ".png"] = "y"; },
       "Renderer asset identity changed"},
      {"no file name", [](auto& p) { p.files["assets/"] = "x"; }, "Invalid renderer asset"},
      // Refused once every file was written: the slot folder goes with the refusal.
      {"family not UTF-8",
       [](auto& p) {
         p.required_fonts = {{"font-\xff", 400}};
       },
       "Cannot encode renderer request: "},
      {"request too large",
       [](auto& p) {
         // The family name alone fills the whole allowance, so the JSON around it is certain to
         // push the body over the limit.
         p.required_fonts = {{std::string(kMaxRequestBody, 'a'), 400}};
       },
       "Renderer request exceeds limits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vok_test::TempDir dir;
    const fs::path root = dir / "r";
    mkdir(root.c_str(), 0700);
    auto plan = small_plan();
    c.change(plan);
    std::atomic<bool> cancel{false};
    auto staged = stage(plan, root, cancel);
    ASSERT_FALSE(staged);
    // An expected text ending in a colon and a space is only a prefix; the detail after it is not
    // pinned down.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(staged.error().message().starts_with(c.error)) << staged.error().message();
    } else {
      EXPECT_EQ(staged.error().message(), c.error);
    }
    // A failure after the slot was taken leaves no slot folder.
    EXPECT_FALSE(fs::exists(root / "design-render-slots" / "slot-0"));
  }
  vok_test::TempDir dir;
  // Set before the call, so the refusal does not depend on timing.
  std::atomic<bool> cancel{true};
  auto staged = stage(small_plan(), dir.path(), cancel);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().message(), "PNG staging was cancelled");
}

TEST(Stage, RefusesARendererRootThatIsALinkOrOpenToOthers) {
  vok_test::TempDir dir;
  const fs::path root = dir / "r";
  ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  // The link leads to a root with private permissions, so the refusal comes from the link itself
  // and not from what it points to.
  ASSERT_EQ(symlink(root.c_str(), (dir / "link").c_str()), 0);
  std::atomic<bool> cancel{false};
  auto linked = stage(small_plan(), dir / "link", cancel);
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().message().starts_with("Cannot open renderer storage: "))
      << linked.error().message();
  // Group access is enough for a refusal, even with nothing granted to others.
  ASSERT_EQ(chmod(root.c_str(), 0750), 0);
  auto open = stage(small_plan(), root, cancel);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message(), "Renderer directory is not private");
  // Neither touched a slot file.
  EXPECT_FALSE(fs::exists(root / "design-render-slots"));
}

}  // namespace
}  // namespace vok_design_render
