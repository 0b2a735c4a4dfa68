// What the computer tests of the window's host served over "/rpc" share: the desktop's variables
// handed to the program, the test application's own state lines as the oracle, element numbers from
// the worker's own look, and a turn driven over "/rpc" with every approval answered.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "desktop.hpp"
#include "serve_process.hpp"
#include "vok_computer/desktop/reduzuv.hpp"
#include "vok_computer/screen.hpp"

namespace vok_desktop_computer {

using json = nlohmann::json;

// The program these tests serve: the host composed as the window composes it, since only the
// window uses the computer (tests/child/window_host.cpp).
inline constexpr std::string_view kWindowHost = "vok_desktop_window_host";

// The served program's home folder (Program's HOME), made as a person's is: the engine keeps
// its state there, the agent cursor's session among it.
inline void make_home(const vok_test::TempDir& dir) {
  std::filesystem::create_directories(dir / "home");
  std::filesystem::permissions(dir / "home", std::filesystem::perms::owner_all);
}

// `key` of an answer or event, null when it has none: an answer the test did not expect fails
// its check instead of ending the test process.
inline json member(const json& value, const std::string& key) {
  if (!value.is_object()) return nullptr;
  const auto at = value.find(key);
  return at == value.end() ? json(nullptr) : *at;
}

// The variables the served program needs to reach the test's desktop.
inline std::vector<std::string> desktop_env() {
  std::vector<std::string> out;
  for (const char* name :
       {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
    const char* v = std::getenv(name);
    out.push_back(std::string(name) + "=" + (v ? v : ""));
  }
  return out;
}

// The test application with its action window ("Drovik Act") in front.
inline std::unique_ptr<drovik_test::TestApp> act_window_in_front() {
  auto app = drovik_test::TestApp::launch({"--act", "--rows", "20"}, 4);
  auto focused = drovik_test::Desktop::get().platform().focus_window(
      app->window("Drovik Act"), drovik_test::deadline_ms(5000));
  EXPECT_TRUE(focused) << focused.error().message();
  return app;
}

// The look the served program's worker will take of `app`, so its element numbers: the same
// worker's look, with its lease in `folder`.
inline vok_computer::Answer<vok_computer::Look> probe_look(const std::filesystem::path& folder,
                                                           const std::string& app) {
  return vok_computer::desktop::Reduzuv::start(folder)->look(app);
}

// One field of the application's "state" line ("clicks", "name", ...).
inline std::string state_field(drovik_test::TestApp& app, const std::string& key) {
  const std::string line = app.state();
  std::smatch m;
  const std::regex re(" " + key + "=([^ ]*)");
  return std::regex_search(line, m, re) ? m[1].str() : "<" + line + ">";
}

// The number of the element of that role and name in a look; 0 when there is none.
inline std::uint64_t ref_of(const vok_computer::Look& look, const std::string& role,
                            const std::string& name) {
  for (const auto& e : look.elements)
    if (e.role == role && e.name == name) return e.ref;
  return 0;
}

// The element of that role and name in a look.
inline const vok_computer::Element* element_of(const vok_computer::Look& look,
                                               const std::string& role, const std::string& name) {
  for (const auto& e : look.elements)
    if (e.role == role && e.name == name) return &e;
  return nullptr;
}

// The person has the chat ask first (a new chat runs without asking), as the page's mode
// control does.
inline void asking_first(const vok_desktop_e2e::Served& at) {
  const json summary = vok_desktop_e2e::rpc(at.base, at.token, "summary");
  ASSERT_EQ(summary["ok"], true) << summary.dump();
  ASSERT_EQ(
      vok_desktop_e2e::rpc(
          at.base, at.token, "execution_mode",
          {{"mode", "manual"}, {"revision", summary["result"]["execution_mode_revision"]}})["ok"],
      true);
}

// Answers every approval once ("allow_once") until an event of `kind`, first running
// `before_approving` with the approval's number (1, 2, ...); the events seen.
inline std::vector<json> approving_until(vok_desktop_e2e::EventStream& events,
                                         const vok_desktop_e2e::Served& at, const std::string& kind,
                                         const std::function<void(int)>& before_approving = {}) {
  std::vector<json> seen;
  int asked = 0;
  while (auto e = events.next()) {
    seen.push_back(*e);
    const std::string k = e->value("kind", "");
    if (k == "approval") {
      if (before_approving) before_approving(++asked);
      EXPECT_EQ(vok_desktop_e2e::rpc(at.base, at.token, "approve",
                                     {{"id", (*e)["id"]}, {"decision", "allow_once"}})["ok"],
                true);
    }
    if (k == kind) break;
  }
  return seen;
}

// The turn's results of `action` (the "tool_result" events), in order.
inline std::vector<json> results_of(const std::vector<json>& seen, const std::string& action) {
  std::vector<json> out;
  for (const json& e : seen) {
    if (e.value("kind", "") != "event") continue;
    const json& ev = e["event"];
    if (ev.value("type", "") == "tool_result" && ev.value("action", "") == action)
      out.push_back(ev);
  }
  return out;
}

// The error texts of the turn's results of `action`, in order.
inline std::vector<std::string> errors_of(const std::vector<json>& seen,
                                          const std::string& action) {
  std::vector<std::string> out;
  for (const json& ev : results_of(seen, action))
    if (ev.contains("error") && ev["error"].is_string())
      out.push_back(ev["error"].get<std::string>());
  return out;
}

}  // namespace vok_desktop_computer
