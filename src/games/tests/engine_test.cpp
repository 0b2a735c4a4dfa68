// The engine's installation with its download against a loopback server (a small stand-in as
// the pinned bytes): a store that does not exist is not ready, an interrupted installation is
// removed first, a ready engine is not fetched again, a changed one is not ready and is
// replaced by the next setup, and removal of nothing answers removed.
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vok_core/hash.hpp"
#include "vok_core/json/value.hpp"
#include "vok_games/games.hpp"
#include "vok_test/fake_server.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Value = nlohmann::ordered_json;

TEST(GodotEngine, InstallReadyAgainAndReplaced) {
  const std::string program = "#!/bin/sh\necho 'Godot Engine v3.2.3.stable'\n";
  vok_test::TempDir tmp;
  vok_test::write_file(tmp / "copyright",
                       "Format: https://www.debian.org/doc/packaging-manuals/\n");
  vok_test::fake::Server server;
  vok_games::Pins pins;
  pins.size = program.size();
  pins.sha256 = vok_core::hash::sha256_hex(program);
  pins.copyright = tmp / "copyright";
  pins.download = server.base("/Godot_v3.2.3-stable_linux_server.64");
  auto games = vok_games::Games::create(tmp.path() / "store", nullptr, pins);
  const fs::path root = tmp.path() / "store" / "games-v1";
  fs::create_directories(root);  // as the start does
  EXPECT_EQ(vok_games::engine::ready(*games), false);
  EXPECT_EQ(*vok_games::engine::remove(*games), (Value{{"removed", true}}));

  fs::create_directories(root / "godot-setup-x1y2z3" / "godot-3.2.3");
  const auto ok =
      fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                  program.size(), program);
  server.reply(ok);
  auto first = vok_games::engine::prepare(*games, vok_os::sync::CancelToken::never());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, (Value{{"ready", true}, {"version", "3.2.3"}, {"changed", true}}));
  EXPECT_FALSE(fs::exists(root / "godot-setup-x1y2z3"));
  EXPECT_EQ(vok_test::read_file(root / "godot-3.2.3" / "godot"), program);
  EXPECT_EQ(vok_test::read_file(root / "godot-3.2.3" / "LICENSE.txt"),
            std::string(vok_games::engine::license()));
  EXPECT_TRUE(vok_test::read_file(root / "godot-3.2.3" / "COPYRIGHT.txt").starts_with("Format: "));
  EXPECT_EQ(server.requests().size(), 1u);

  EXPECT_EQ(*vok_games::engine::prepare(*games, vok_os::sync::CancelToken::never()),
            (Value{{"ready", true}, {"changed", false}}));
  EXPECT_EQ(server.requests().size(), 1u);

  vok_test::write_file(root / "godot-3.2.3" / "godot", program + "# changed\n");
  EXPECT_EQ(vok_games::engine::ready(*games), false);
  server.reply(ok);
  auto again = vok_games::engine::prepare(*games, vok_os::sync::CancelToken::never());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)["changed"], true);
  EXPECT_EQ(vok_test::read_file(root / "godot-3.2.3" / "godot"), program);
  EXPECT_EQ(vok_games::engine::ready(*games), true);

  EXPECT_EQ(*vok_games::engine::remove(*games), (Value{{"removed", true}}));
  EXPECT_EQ(vok_games::engine::ready(*games), false);
  EXPECT_FALSE(fs::exists(root / "godot-3.2.3"));
}

}  // namespace
