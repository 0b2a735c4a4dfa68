// The game tool with the real Godot 3 (Debian's godot3-server) in the real sandbox: the engine
// proved and installed, a small project built into a revision (the script check and the pack
// export; the game is not started), a second build beside it, a script error that fails the
// build and leaves no candidate, a scene that fails only as it runs published all the same, playing
// a revision without a web build answering why; and the ranged download against a loopback server.
// One installation serves the build cases.
#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vok_cad/process/sandbox.hpp"
#include "vok_connect/secrets/secrets.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/json/value.hpp"
#include "vok_games/build.hpp"
#include "vok_games/games.hpp"
#include "vok_games/tools.hpp"
#include "vok_test/fake_server.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Value = nlohmann::ordered_json;
const auto kNever = vok_os::sync::CancelToken::never();

Value game(const std::string& script) {
  return {
      {"name", "maze"},
      {"files",
       {{"project.godot",
         "config_version=4\n\n[application]\n\nconfig/name=\"Maze\"\nrun/main_scene=\"res://"
         "main.tscn\"\n"},
        {"main.tscn",
         "[gd_scene load_steps=2 format=2]\n\n[ext_resource path=\"res://main.gd\" type=\"Script\" "
         "id=1]\n\n[node name=\"Main\" type=\"Node2D\"]\nscript = ExtResource( 1 )\n"},
        {"main.gd", "extends Node2D\n\nfunc _ready():\n\tprint(\"maze started\")\n"},
        {"util/score.gd", script}}}};
}

// Pins the installed program: its size and SHA-256, read a MiB at a time through OpenSSL.
// Its 65 MB through the project's own digest cost over a second and a half of the suite's
// set-up under the sanitizers; the project's digest has its own cases.
bool pin_installed(vok_games::Pins& pins) {
  std::ifstream in(fs::canonical(pins.program), std::ios::binary);
  if (!in) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return false;
  std::string chunk(std::size_t{1} << 20, '\0');
  std::uint64_t size = 0;
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
    const auto n = static_cast<std::size_t>(in.gcount());
    size += n;
    if (EVP_DigestUpdate(ctx.get(), chunk.data(), n) != 1) return false;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return false;
  pins.size = size;
  pins.sha256 = vok_core::hash::to_hex(digest, std::size_t{length});
  return true;
}

class GamesE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::error_code ec;
    if (!fs::exists("/usr/bin/godot3-server", ec) || !vok_cad::process::bubblewrap()) return;
    tmp_ = new vok_test::TempDir();
    fs::create_directories(tmp_->path() / "project");
    vok_games::Pins pins;
    if (!pin_installed(pins)) {
      error_ = new std::string("the installed program could not be read to pin it");
      return;
    }
    games_ = new std::shared_ptr<vok_games::Games>(
        vok_games::Games::create(tmp_->path(), nullptr, pins));
    std::filesystem::create_directories((*games_)->root());  // as the start does
    vok_games::GameTools tools(*games_);
    const NoBlobs blobs;
    vok_tools::RunCtx ctx(blobs);
    auto prepared = tools.run("games.prepare", Value::object(), ctx, kNever);
    if (prepared)
      first_ = new Value(*prepared->output);
    else
      error_ = new std::string(prepared.error().message());
  }
  static void TearDownTestSuite() {
    delete games_;
    delete first_;
    delete error_;
    delete tmp_;
  }
  void SetUp() override {
    if (!tmp_) GTEST_SKIP() << "needs godot3-server (scripts/setup) and a working bubblewrap";
    ASSERT_FALSE(error_) << *error_;
  }
  fs::path project() const { return tmp_->path() / "project"; }

  struct NoBlobs final : vok_tools::BlobResolver {
    std::optional<std::filesystem::path> path(std::string_view) const override { return {}; }
    vok_tools::Result<std::string> read(std::string_view id) const override {
      return std::unexpected(vok_tools::AdapterError::ArtifactNotFound{std::string(id)});
    }
  };

  static inline vok_test::TempDir* tmp_ = nullptr;
  static inline std::shared_ptr<vok_games::Games>* games_ = nullptr;
  static inline Value* first_ = nullptr;
  static inline std::string* error_ = nullptr;
};

TEST_F(GamesE2e, BuildsRevisionsOfTheSourcesAndTheirPack) {
  ASSERT_TRUE(first_);
  EXPECT_EQ(*first_, (Value{{"ready", true}, {"version", "3.2.3"}, {"changed", true}}));
  auto out = vok_games::build(**games_, game("extends Node\n\nvar best = 0\n"), project(), kNever);
  ASSERT_TRUE(out) << out.error().message();
  const Value& reply = *out->output;
  const std::string revision = reply["revision"];
  ASSERT_TRUE(revision.starts_with("games/maze/"));
  EXPECT_EQ(revision.size(), std::string("games/maze/").size() + 48);
  const fs::path folder = project() / revision;
  EXPECT_GT(fs::file_size(folder / "build" / "game.pck"), 0u);
  EXPECT_TRUE(fs::exists(folder / "source" / "util" / "score.gd"));
  EXPECT_TRUE(fs::exists(folder / "source" / "export_presets.cfg"));
  EXPECT_TRUE(vok_test::read_file(folder / "GODOT-COPYRIGHT.txt").starts_with("Format: "));
  const auto manifest =
      vok_games::decode_manifest(vok_test::read_file(folder / "maze.vok-game.json"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->revision, revision);
  EXPECT_EQ(reply["files"], (Value{"main.gd", "main.tscn", "project.godot", "util/score.gd"}));
  EXPECT_EQ(reply["artifact"],
            vok_core::hash::blake3_hex(vok_test::read_file(folder / "maze.vok-game.json")));

  auto second =
      vok_games::build(**games_, game("extends Node\n\nvar best = 1\n"), project(), kNever);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE((*second->output)["revision"], reply["revision"]);
  EXPECT_TRUE(fs::exists(folder / "build" / "game.pck"));

  // Playing needs a web build, which this computer cannot make.
  auto played = vok_games::play(**games_, project(), "p", revision);
  ASSERT_FALSE(played);
  EXPECT_TRUE(played.error().message().starts_with("This game has no web build"))
      << played.error().message();
  EXPECT_EQ(vok_games::play(**games_, project(), "p", "games/maze/abc").error().message(),
            "Choose a game revision made by VOK");
}

TEST_F(GamesE2e, AScriptErrorFailsTheBuildAndKeepsTheGame) {
  std::size_t before = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(project() / "games" / "maze", ec)) (void)e, ++before;
  auto out = vok_games::build(
      **games_, game("extends Node\n\nfunc f():\n\treturn undefined_thing\n"), project(), kNever);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message().starts_with(
      "Game build failed (exit 0). Earlier revisions are unchanged.\n"))
      << out.error().message();
  EXPECT_NE(out.error().message().find("undefined_thing"), std::string::npos);
  std::size_t after = 0;
  for (const auto& e : fs::directory_iterator(project() / "games" / "maze", ec)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("pending-"));
    ++after;
  }
  EXPECT_EQ(after, before);
}

// The build never starts the game: a main scene whose script fails only as it runs (a node it
// looks for is missing) is published, as its sources and pack are sound.
TEST_F(GamesE2e, ASceneThatFailsOnlyAsItRunsIsPublished) {
  Value fails = game("extends Node\n");
  fails["name"] = "stumbles";
  fails["files"]["main.gd"] = "extends Node2D\n\nfunc _ready():\n\tget_node(\"Missing\").show()\n";
  auto out = vok_games::build(**games_, fails, project(), kNever);
  ASSERT_TRUE(out) << out.error().message();
  const std::string revision = (*out->output)["revision"];
  EXPECT_GT(fs::file_size(project() / revision / "build" / "game.pck"), 0u);
}

// Godot is the only program of its sandbox: a game whose autoloaded `tool` script starts
// another program as soon as Godot loads the project in a pass fails its build.
TEST_F(GamesE2e, AGameThatStartsAProcessFailsItsBuild) {
  Value starts = game("extends Node\n");
  starts["name"] = "spawner";
  starts["files"]["project.godot"] = starts["files"]["project.godot"].get<std::string>() +
                                     "\n[autoload]\n\nSpawner=\"*res://spawner.gd\"\n";
  starts["files"]["spawner.gd"] =
      "tool\nextends Node\n\nfunc _init():\n\tOS.execute(\"/bin/true\", [], true)\n";
  auto out = vok_games::build(**games_, starts, project(), kNever);
  ASSERT_FALSE(out) << (*out->output).dump();
  EXPECT_TRUE(out.error().message().starts_with("Game build failed (exit "))
      << out.error().message();
  EXPECT_NE(out.error().message().find("ERROR: execute: "), std::string::npos)
      << out.error().message();
  EXPECT_FALSE(fs::exists(project() / "games" / "spawner" / "build"));
}

TEST_F(GamesE2e, RequestChecksComeFirst) {
  Value bad = game("");
  bad["files"].erase("project.godot");
  EXPECT_EQ(vok_games::build(**games_, bad, project(), kNever).error().message(),
            "Provide project.godot and at most 128 source files and 32 assets");
  Value named = game("");
  named["files"]["Main.GD"] = "x";
  EXPECT_EQ(vok_games::build(**games_, named, project(), kNever).error().message(),
            "Unsupported source file: Main.GD");
  Value asset = game("");
  asset["assets"] = {{"art/hero.JPG", "hero.jpg"}};
  EXPECT_EQ(vok_games::build(**games_, asset, project(), kNever).error().message(),
            "Unsupported game asset: art/hero.JPG");
  EXPECT_EQ(vok_games::build(**games_, game(""), std::nullopt, kNever).error().message(),
            "Select a project folder first");
}

// The ranged download of the engine's bytes against a loopback server.
TEST(GodotDownload, RangesSizesAndDigests) {
  const std::string bytes = "0123456789abcdef";
  const std::string digest = vok_core::hash::sha256_hex(bytes.substr(4, 8));
  auto answer = [](int status, const std::string& body) {
    return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
                       body.size(), body);
  };
  struct Case {
    std::string response;
    std::uint64_t offset;
    std::string message;
  };
  const Case cases[] = {
      {answer(206, bytes.substr(4, 8)), 4, ""},
      {answer(200, bytes), 4, "Godot download did not return the pinned content. Retry setup"},
      {answer(206, bytes.substr(4, 9)), 4, "Godot download exceeded its size"},
      {answer(206, bytes.substr(4, 7)), 4, "Godot download failed integrity verification"},
      {answer(206, "0123x567"), 4, "Godot download failed integrity verification"},
  };
  for (const auto& c : cases) {
    vok_test::fake::Server server;
    server.reply(c.response);
    auto got = vok_games::engine::packed(server.base("/Godot_v3.2.3-stable_linux_server.64"),
                                         c.offset, 8, digest, kNever);
    if (c.message.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, bytes.substr(4, 8));
      ASSERT_EQ(server.requests().size(), 1u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.message);
    }
  }
  // The whole file at offset 0 may come as a plain 200.
  vok_test::fake::Server server;
  server.reply(answer(200, bytes));
  auto whole = vok_games::engine::packed(server.base("/all"), 0, bytes.size(),
                                         vok_core::hash::sha256_hex(bytes), kNever);
  ASSERT_TRUE(whole) << whole.error().message();
}

}  // namespace
