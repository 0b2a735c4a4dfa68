// A person's edit cut short by the program's end, through the real program: each round sends
// one edit and kills the program a moment later (SIGKILL and SIGTERM in turn, at moments from
// before the call is read to after its answer), starts it again and sends the same edit. The
// repeat always answers the edit's receipt, published once: the design's revisions count the
// rounds and hold every page.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "point_publication_fixture.hpp"
#include "serve_process.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vok_desktop_e2e::Program;
using vok_desktop_e2e::rpc;
using vok_desktop_e2e::served;

// A design call on the program's shown project: the whole answer.
json design(const vok_desktop_e2e::Served& at, const json& location, const std::string& name,
            const json& params) {
  return rpc(
      at.base, at.token, "resource",
      {{"ref", {{"location", location}, {"kind", "extension"}, {"id", name}}},
       {"operation", {{"kind", "extension"}, {"input", {{"name", name}, {"params", params}}}}}});
}

json edit(int round) {
  const std::string page = "page-" + std::to_string(round);
  return {{"command_id", "edit-" + std::to_string(round)},
          {"document_id", "d1"},
          {"base_revision", round},
          {"operations",
           {{{"kind", "set_page"},
             {"id", page},
             {"page", {{"name", page}, {"screen_ids", json::array()}}}}}}};
}

TEST(ServedDesignKill, AnEditCutShortIsPublishedOnceWhenRepeated) {
  vok_test::TempDir dir;
  const fs::path store = dir / "store";
  {
    const std::string p = design_point_publication::make_point_project(store);
    design_point_publication::Opened o(store, p);
    auto project = **o.store->projects().get(p);
    project.name = "Personal";
    ASSERT_TRUE(o.store->projects().put(project));
  }
  const std::vector<std::string> args{"--serve", "127.0.0.1:0", "--store", store.string()};
  constexpr int kRounds = 8;
  const int delays_ms[kRounds] = {0, 1, 3, 6, 10, 20, 40, 80};
  for (int round = 0; round < kRounds; ++round) {
    {
      Program program(dir, args, {"VOK_STOP_GRACE_SECS=1"});
      const auto at = served(program.out_line());
      ASSERT_TRUE(at) << "round " << round;
      const json location = rpc(at->base, at->token, "summary")["result"]["location"];
      std::thread call([&] { (void)design(*at, location, "reduzuv.design_command", edit(round)); });
      std::this_thread::sleep_for(std::chrono::milliseconds(delays_ms[round]));
      program.signal(round % 2 == 0 ? SIGKILL : SIGTERM);
      program.wait();
      call.join();
    }
    Program program(dir, args);
    const auto at = served(program.out_line());
    ASSERT_TRUE(at) << "round " << round;
    const json location = rpc(at->base, at->token, "summary")["result"]["location"];
    const json repeated = design(*at, location, "reduzuv.design_command", edit(round));
    ASSERT_EQ(repeated.value("ok", false), true) << "round " << round << ": " << repeated.dump();
    EXPECT_EQ(repeated["result"]["receipt"]["command_id"], "edit-" + std::to_string(round));
    EXPECT_EQ(repeated["result"]["receipt"]["revision"], round + 1) << "round " << round;
    EXPECT_EQ(repeated["result"]["document"]["page_ids"].size(),
              static_cast<std::size_t>(round + 1));
    program.signal(SIGTERM);
    program.wait();
  }
}

}  // namespace
