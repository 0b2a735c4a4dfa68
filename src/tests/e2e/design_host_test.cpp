// Design Studio's host calls through the served program's /rpc, as the page makes them (the
// resource operation "extension" on the shown project): the tool switched on, a design made,
// a person's edit published to its receipt, undone and redone, the design opened again after a
// restart of the program; and a paired device refused every one of the owner's design calls.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "serve_process.hpp"
#include "vok_server/access/tokens.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using vok_desktop_e2e::Program;

// The program serving `store` on a free port with its saved tokens, called with the owner's.
struct Served {
  Program program;
  std::string base;
  std::string token;

  Served(const vok_test::TempDir& dir, const fs::path& store, std::string owner_token)
      : program(dir, {"--serve", "127.0.0.1:0", "--tokens", "--store", store.string()}),
        token(std::move(owner_token)) {
    std::smatch m;
    const std::string line = program.out_line();
    EXPECT_TRUE(std::regex_search(line, m, std::regex(R"(http://127\.0\.0\.1:(\d+))"))) << line;
    if (!m.empty()) base = m[0].str();
  }
  ~Served() {
    program.signal(SIGTERM);
    program.wait();
  }

  json call(const std::string& method, const json& params = json::object()) const {
    return vok_desktop_e2e::rpc(base, token, method, params);
  }
  // One design call on the shown project, as the page makes it: its answer {"ok", "result"}
  // or {"ok", "error"}.
  json design(const json& location, const std::string& name, const json& params,
              const std::string& as = {}) const {
    const json body{{"method", "resource"},
                    {"params",
                     {{"ref", {{"location", location}, {"kind", "extension"}, {"id", name}}},
                      {"operation",
                       {{"kind", "extension"}, {"input", {{"name", name}, {"params", params}}}}}}}};
    const auto reply = vok_desktop_e2e::request(
        "POST", base + "/rpc", {"x-vok-token: " + (as.empty() ? token : as)}, body.dump());
    return json::parse(reply.body, nullptr, false);
  }
};

json result_of(const json& answer) {
  EXPECT_EQ(answer.value("ok", false), true) << answer.dump().substr(0, 500);
  return answer.value("result", json());
}

TEST(DesignHostServed, APersonsEditUndoneRedoneAndADeviceRefused) {
  vok_test::TempDir dir;
  const fs::path store = dir / "store";
  const auto tokens = vok_server::access::Tokens::in_store(store);
  const auto owner = tokens.create("desk");
  ASSERT_TRUE(owner) << owner.error().message();
  json location;
  json redone;
  {
    Served served(dir, store, *owner);
    ASSERT_FALSE(served.base.empty());
    location = served.call("summary")["result"]["location"];
    ASSERT_TRUE(location.is_object()) << location.dump();

    EXPECT_EQ(
        result_of(served.design(location, "reduzuv.design_status", json::object()))["enabled"],
        false);
    const json on = result_of(served.design(location, "reduzuv.design_set_enabled",
                                            {{"enabled", true}, {"action_id", "on-1"}}));
    EXPECT_EQ(on["enabled"], true);
    const json made = result_of(served.design(location, "reduzuv.design_create",
                                              {{"document_id", "home"}, {"name", "Home"}}));
    EXPECT_EQ(made["document"]["revision"], 0);

    const json edit{{"command_id", "c1"},
                    {"document_id", "home"},
                    {"base_revision", 0},
                    {"operations",
                     {{{"kind", "set_page"},
                       {"id", "p1"},
                       {"page", {{"name", "Start"}, {"screen_ids", json::array()}}}}}}};
    const json edited = result_of(served.design(location, "reduzuv.design_command", edit));
    EXPECT_EQ(edited["receipt"]["revision"], 1);
    EXPECT_EQ(edited["receipt"]["command_id"], "c1");
    EXPECT_EQ(edited["document"]["page_ids"], json::array({"p1"}));
    EXPECT_EQ(edited["undo"], "c1");
    // The same command again after a lost answer: the same receipt, one revision.
    EXPECT_EQ(result_of(served.design(location, "reduzuv.design_command", edit))["receipt"],
              edited["receipt"]);

    const json undone = result_of(served.design(location, "reduzuv.design_history",
                                                {{"command_id", "u1"},
                                                 {"document_id", "home"},
                                                 {"target_id", "c1"},
                                                 {"base_revision", 1},
                                                 {"direction", "undo"}}));
    EXPECT_EQ(undone["document"]["page_ids"], json::array());
    EXPECT_EQ(undone["redo"], "c1");
    redone = result_of(served.design(location, "reduzuv.design_history",
                                     {{"command_id", "r1"},
                                      {"document_id", "home"},
                                      {"target_id", "c1"},
                                      {"base_revision", 2},
                                      {"direction", "redo"}}));
    EXPECT_EQ(redone["document"]["page_ids"], json::array({"p1"}));
    EXPECT_EQ(redone["document"]["revision"], 3);

    // A paired device reaches none of the owner's design calls, and changes nothing.
    const auto code =
        tokens.pair_code("desk", std::chrono::minutes(10), std::chrono::hours(1), std::nullopt);
    ASSERT_TRUE(code) << code.error().message();
    const auto phone = tokens.redeem_as(*code, "Phone");
    ASSERT_TRUE(phone && *phone);
    for (const auto& [name, params] : std::vector<std::pair<std::string, json>>{
             {"reduzuv.design_status", json::object()},
             {"reduzuv.design_list", json::object()},
             {"reduzuv.design_command",
              {{"command_id", "c9"},
               {"document_id", "home"},
               {"base_revision", 3},
               {"operations", edit["operations"]}}},
             {"reduzuv.design_history",
              {{"command_id", "u9"},
               {"document_id", "home"},
               {"target_id", "c1"},
               {"base_revision", 3},
               {"direction", "undo"}}},
             {"reduzuv.design_set_enabled", {{"enabled", false}, {"action_id", "off-9"}}}}) {
      const json refused = served.design(location, name, params, (*phone)->token);
      EXPECT_EQ(refused.value("ok", true), false) << name << " " << refused.dump();
      EXPECT_EQ(refused.value("error", ""), "a paired device may not run this resource operation")
          << name;
    }
  }
  // After a restart the design is as the last change left it.
  Served again(dir, store, *owner);
  ASSERT_FALSE(again.base.empty());
  const json opened =
      result_of(again.design(location, "reduzuv.design_open", {{"document_id", "home"}}));
  EXPECT_EQ(opened["document"], redone["document"]);
  EXPECT_EQ(opened["editable"], true);
  EXPECT_EQ(opened["undo"], "c1");
}

}  // namespace
