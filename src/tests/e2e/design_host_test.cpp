// Design Studio's host calls through the served program's /rpc, as the page makes them (the
// resource operation "extension" on the shown project): the tool switched on, a design made,
// a person's edit published to its receipt, undone and redone, the design opened again after a
// restart of the program; and a paired device refused every one of the owner's design calls.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <string>

#include <nlohmann/json.hpp>

#include "serve_process.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using vok_desktop_e2e::Program;

// The program serving `store` on a free port.
struct Served {
  Program program;
  vok_desktop_e2e::Served at;

  Served(const vok_test::TempDir& dir, const fs::path& store)
      : program(dir, {"--serve", "127.0.0.1:0", "--store", store.string()}) {
    const std::string line = program.out_line();
    auto found = vok_desktop_e2e::served(line);
    EXPECT_TRUE(found) << line << " / " << program.err_line();
    if (found) at = *found;
  }
  ~Served() {
    program.signal(SIGTERM);
    program.wait();
  }

  json call(const std::string& method, const json& params = json::object()) const {
    return vok_desktop_e2e::rpc(at.base, at.token, method, params);
  }
  // One design call on the shown project: its answer {"ok", "result"} or {"ok", "error"}.
  json design(const json& location, const std::string& name, const json& params,
              const std::vector<std::string>& headers = {}) const {
    const json body{{"method", "resource"},
                    {"params",
                     {{"ref", {{"location", location}, {"kind", "extension"}, {"id", name}}},
                      {"operation",
                       {{"kind", "extension"}, {"input", {{"name", name}, {"params", params}}}}}}}};
    std::vector<std::string> sent = headers;
    if (sent.empty()) sent.push_back("x-vok-token: " + at.token);
    const auto reply = vok_desktop_e2e::request("POST", at.base + "/rpc", sent, body.dump());
    return json::parse(reply.body, nullptr, false);
  }
};

// The session cookie of a paired device: a pairing code made with the owner's token, redeemed
// as the browser of another device does.
std::string device_cookie(const vok_desktop_e2e::Served& at) {
  const auto code = vok_desktop_e2e::request("POST", at.base + "/pair",
                                             {"x-vok-token: " + at.token}, "{}");
  const json made = json::parse(code.body, nullptr, false);
  if (!made.is_object() || !made.contains("code")) return {};
  std::string cookie;
  CURL* curl = curl_easy_init();
  const std::string url = at.base + "/session";
  const std::string body = json{{"code", made["code"]}, {"name", "Phone"}}.dump();
  curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
  auto header = +[](char* data, size_t size, size_t n, void* user) {
    std::string line(data, size * n);
    if (line.size() > 11 && strncasecmp(line.c_str(), "set-cookie:", 11) == 0) {
      line = line.substr(11);
      line = line.substr(line.find_first_not_of(' '));
      *static_cast<std::string*>(user) = line.substr(0, line.find(';'));
    }
    return size * n;
  };
  auto ignore = +[](char*, size_t size, size_t n, void*) { return size * n; };
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &cookie);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, ignore);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return cookie;
}

json result_of(const json& answer) {
  EXPECT_EQ(answer.value("ok", false), true) << answer.dump().substr(0, 500);
  return answer.value("result", json());
}

TEST(DesignHostServed, APersonsEditUndoneRedoneAndADeviceRefused) {
  vok_test::TempDir dir;
  const fs::path store = dir / "store";
  json location;
  json redone;
  {
    Served served(dir, store);
    ASSERT_NE(served.at.port, 0);
    location = served.call("summary")["result"]["location"];
    ASSERT_TRUE(location.is_object()) << location.dump();

    EXPECT_EQ(result_of(served.design(location, "reduzuv.design_status", json::object()))["enabled"],
              false);
    const json on = result_of(served.design(location, "reduzuv.design_set_enabled",
                                            {{"enabled", true}, {"action_id", "on-1"}}));
    EXPECT_EQ(on["enabled"], true);
    const json made = result_of(
        served.design(location, "reduzuv.design_create", {{"document_id", "home"}, {"name", "Home"}}));
    EXPECT_EQ(made["document"]["revision"], 0);

    const json edit{{"command_id", "c1"},
                    {"document_id", "home"},
                    {"base_revision", 0},
                    {"operations",
                     {{{"kind", "set_page"}, {"id", "p1"}, {"page", {{"name", "Start"}, {"screen_ids", json::array()}}}}}}};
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
    const std::string cookie = device_cookie(served.at);
    ASSERT_FALSE(cookie.empty());
    for (const auto& [name, params] :
         std::vector<std::pair<std::string, json>>{
             {"reduzuv.design_status", json::object()},
             {"reduzuv.design_list", json::object()},
             {"reduzuv.design_command",
              {{"command_id", "c9"}, {"document_id", "home"}, {"base_revision", 3},
               {"operations", edit["operations"]}}},
             {"reduzuv.design_history",
              {{"command_id", "u9"}, {"document_id", "home"}, {"target_id", "c1"},
               {"base_revision", 3}, {"direction", "undo"}}},
             {"reduzuv.design_set_enabled", {{"enabled", false}, {"action_id", "off-9"}}}}) {
      const json refused = served.design(location, name, params, {"Cookie: " + cookie});
      EXPECT_EQ(refused.value("ok", true), false) << name << " " << refused.dump();
      EXPECT_EQ(refused.value("error", ""), "a paired device may not run this resource operation") << name;
    }
  }
  // After a restart the design is as the last change left it.
  Served again(dir, store);
  ASSERT_NE(again.at.port, 0);
  const json opened =
      result_of(again.design(location, "reduzuv.design_open", {{"document_id", "home"}}));
  EXPECT_EQ(opened["document"], redone["document"]);
  EXPECT_EQ(opened["editable"], true);
  EXPECT_EQ(opened["undo"], "c1");
}

}  // namespace
