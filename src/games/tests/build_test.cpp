// The checks of a games.build request, from a table at their bounds: each refusal comes before
// the build permit is taken (the table runs while another build holds it), and a request at
// its bounds passes them, to meet the engine that is not prepared here.
#include "vok_games/build.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "vok_core/json/value.hpp"
#include "vok_games/games.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

using Value = nlohmann::ordered_json;
const auto kNever = vok_os::sync::CancelToken::never();

// The smallest request that passes the checks. Each case starts from a fresh copy and changes one
// thing, so a refusal can only come from that change.
Value request() {
  return {{"name", "maze"}, {"files", {{"project.godot", ""}}}};
}

TEST(GamesBuildChecks, AtTheirBounds) {
  vok_test::TempDir tmp;
  std::filesystem::create_directories(tmp.path() / "project");
  auto games = vok_games::Games::create(tmp.path() / "store", nullptr);
  std::filesystem::create_directories(games->root());  // as the start does
  // Folds success and failure into one string, so both tables compare plain text.
  auto build = [&](const Value& input) {
    auto out = vok_games::build(*games, input, tmp.path() / "project", kNever);
    return out ? std::string("built") : out.error().message();
  };
  struct Case {
    Value input;
    std::string message;
  };
  std::vector<Case> refused;
  std::vector<Value> passing;

  Value big = request();
  // 262144 bytes is 256 KiB, the largest single source that passes; one byte more is refused.
  big["files"]["big.gd"] = std::string(262144, '#');
  passing.push_back(big);
  big["files"]["big.gd"] = std::string(262145, '#');
  refused.push_back({big, "Duplicate or oversized source: big.gd"});

  Value many = request();
  // The loop starts at 1 because project.godot already counts: 1 + 127 makes 128 files, and
  // s128.gd is the 129th.
  for (int i = 1; i < 128; ++i) many["files"]["s" + std::to_string(i) + ".gd"] = "";
  passing.push_back(many);
  many["files"]["s128.gd"] = "";
  refused.push_back({many, "Provide project.godot and at most 128 source files and 32 assets"});

  Value assets = request();
  for (int i = 0; i < 32; ++i) assets["assets"]["art/a" + std::to_string(i) + ".png"] = "art/a.png";
  passing.push_back(assets);
  assets["assets"]["art/a32.png"] = "art/a.png";
  refused.push_back({assets, "Provide project.godot and at most 128 source files and 32 assets"});

  Value total = request();
  // 8 * 262144 is exactly 2 MiB, as project.godot is empty. One byte there breaks the total while
  // each file stays within its own bound.
  for (int i = 0; i < 8; ++i)
    total["files"]["p" + std::to_string(i) + ".gd"] = std::string(262144, '#');
  passing.push_back(total);
  total["files"]["project.godot"] = "x";
  refused.push_back({total, "Game source exceeds 2 MiB"});

  for (const char* name : {"main.gd.txt", "Main.GD", "data.cfg", "sub/project.godot"}) {
    Value odd = request();
    odd["files"][name] = "";
    refused.push_back({odd, std::string("Unsupported source file: ") + name});
  }
  for (const char* name : {"art/hero.JPG", "art/hero.jpeg"}) {
    Value odd = request();
    odd["assets"][name] = "hero.jpg";
    refused.push_back({odd, std::string("Unsupported game asset: ") + name});
  }
  Value twice = request();
  // Sources and assets share one set of paths, so a name allowed in either is refused when it
  // stands in both.
  twice["files"]["art/hero.svg"] = "<svg/>";
  twice["assets"]["art/hero.svg"] = "hero.png";
  refused.push_back({twice, "Duplicate or oversized source: art/hero.svg"});
  Value none = request();
  none["files"].erase("project.godot");
  // Keeps the file list from being empty, so the refusal is about project.godot itself.
  none["files"]["main.gd"] = "";
  refused.push_back({none, "Provide project.godot and at most 128 source files and 32 assets"});
  Value extra = request();
  extra["engine"] = "4";
  refused.push_back({extra, "unknown field `engine`"});

  {
    // Held to the end of this block. A check that ran only after the permit was taken would not
    // give its own message here.
    auto held = games->permit().try_lock();
    ASSERT_TRUE(held);
    for (const auto& c : refused)
      EXPECT_TRUE(build(c.input).starts_with(c.message)) << c.message << ": " << build(c.input);
  }
  // Runs after the permit is released. The engine's message shows that the request got through the
  // checks.
  for (const auto& input : passing)
    EXPECT_EQ(build(input), "Godot is not prepared. Request games.prepare first");
}

}  // namespace
