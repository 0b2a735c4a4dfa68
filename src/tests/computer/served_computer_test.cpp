// The road of one computer action through the served program: the person switches the
// computer on ("capability_turn"), a chat's model (the mock, scripted) looks at the test
// application's window, clicks its Count button and types into its Name field by the numbers
// of its look, and reads the field back; the page hears who holds the computer ("computer")
// and what it does ("computer_action"); "computer_stop" takes it back; switched off while the
// agent's next step waits for the person, the tool offers that step no more and nothing runs. The
// application's own "state" line is the oracle.
#include <cstdlib>
#include <functional>
#include <regex>

#include "desktop.hpp"
#include "serve_process.hpp"
#include "vok_computer/desktop/reduzuv.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace vok_desktop_e2e;

constexpr const char* kApp = "drovik_test_app";

std::string field(drovik_test::TestApp& app, const std::string& key) {
  const std::string line = app.state();
  std::smatch m;
  const std::regex re(" " + key + "=([^ ]*)");
  return std::regex_search(line, m, re) ? m[1].str() : "<" + line + ">";
}

std::uint64_t ref_of(const vok_computer::Look& look, const std::string& role,
                     const std::string& name) {
  for (const auto& e : look.elements)
    if (e.role == role && e.name == name) return e.ref;
  return 0;
}

// Answers every approval once ("allow_once") until an event of `kind`, first running
// `before_approving` with the approval's number (1, 2, ...); the events seen.
std::vector<json> approving_until(EventStream& events, const Served& at, const std::string& kind,
                                  const std::function<void(int)>& before_approving = {}) {
  std::vector<json> seen;
  int asked = 0;
  while (auto e = events.next()) {
    seen.push_back(*e);
    const std::string k = e->value("kind", "");
    if (k == "approval") {
      if (before_approving) before_approving(++asked);
      EXPECT_EQ(
          rpc(at.base, at.token, "approve", {{"id", (*e)["id"]}, {"decision", "allow_once"}})["ok"],
          true);
    }
    if (k == kind) break;
  }
  return seen;
}

std::string env_entry(const char* name) {
  const char* v = std::getenv(name);
  return std::string(name) + "=" + (v ? v : "");
}

TEST(ServedComputer, AChatLooksClicksTypesAndIsTakenBack) {
  auto app = drovik_test::TestApp::launch({"--act", "--rows", "20"}, 4);
  auto& platform = drovik_test::Desktop::get().platform();
  ASSERT_TRUE(platform.focus_window(app->window("Drovik Act"), drovik_test::deadline_ms(5000)));

  // The element numbers the served program's look will give: the same worker's look.
  vok_test::TempDir dir;
  int count = 0, name = 0;
  {
    auto worker = vok_computer::desktop::Reduzuv::start(dir / "probe");
    auto look = worker->look(kApp);
    ASSERT_TRUE(look) << look.error();
    count = static_cast<int>(ref_of(*look, "button", "Count"));
    name = static_cast<int>(ref_of(*look, "text field", "Name"));
  }
  ASSERT_GT(count, 0);
  ASSERT_GT(name, 0);

  // Rules: the first message's words start the tool calls, a tool's result is answered with
  // the summary, and any other call (the turn's own check of its answer) with the summary too.
  const json look = {{"name", "computer.look"}, {"arguments", {{"app", kApp}}}};
  const json click = {{"name", "computer.click"},
                      {"arguments", {{"app", kApp}, {"ref", count}, {"name", "Count"}}}};
  const json type = {
      {"name", "computer.type"},
      {"arguments", {{"app", kApp}, {"ref", name}, {"name", "Name"}, {"text", "served"}}}};
  const std::string done = "Done with the test app.";
  const json script = json::array({
      json{{"when", {{"words", {"use the test app"}}}},
           {"tool_calls", json::array({look, click, type})}},
      json{{"when", {{"words", {"click again"}}}}, {"tool_calls", json::array({look, click})}},
      json{{"when", {{"after_tool", true}}}, {"content", done}},
      json{{"content", done}},
  });
  const fs::path store = dir / "store";
  Program program(dir, {"--serve", "127.0.0.1:0", "--store", store.string()},
                  {"VOK_MOCK_SCRIPT=" + dir.write("computer.json", script.dump()).string(),
                   "VOK_MOCK_DELAY_MS=5", env_entry("DISPLAY"), env_entry("XAUTHORITY"),
                   env_entry("DBUS_SESSION_BUS_ADDRESS"), env_entry("XDG_RUNTIME_DIR")});
  const std::string line = program.out_line();
  const auto at = served(line);
  ASSERT_TRUE(at) << line << " / " << program.err_line();
  EventStream events(at->port, at->token);
  ASSERT_TRUE(events.ready()) << events.status_line();

  // Off until the person turns it on.
  EXPECT_EQ(rpc(at->base, at->token, "computer_context")["result"]["on"], false);
  ASSERT_EQ(rpc(at->base, at->token, "capability_turn", {{"id", "computer"}, {"on", true}})["ok"],
            true);
  const json context = rpc(at->base, at->token, "computer_context");
  EXPECT_EQ(context["result"]["on"], true) << context.dump();
  EXPECT_EQ(context["result"]["permission"], "allowed") << context.dump();

  const int before = std::stoi(field(*app, "clicks"));
  ASSERT_EQ(rpc(at->base, at->token, "send", {{"text", "Use the test app"}})["ok"], true);
  const auto seen = approving_until(events, *at, "turn_finished");
  ASSERT_FALSE(seen.empty());
  if (std::getenv("VOK_COMPUTER_E2E_DUMP"))
    for (const json& e : seen) std::fprintf(stderr, "EVENT %s\n", e.dump().substr(0, 400).c_str());
  const json& finished = seen.back();
  ASSERT_EQ(finished.value("kind", ""), "turn_finished") << "the turn did not finish";
  EXPECT_EQ(finished["ok"], true) << finished.dump();
  EXPECT_EQ(finished["answer"], done);
  EXPECT_EQ(std::stoi(field(*app, "clicks")), before + 1);
  EXPECT_EQ(field(*app, "name"), "served");

  // The page heard the holder and the activity.
  std::optional<json> holder;
  std::vector<std::string> lines;
  for (const json& e : seen) {
    if (e.value("kind", "") == "computer" && !e["user"].is_null()) holder = e["user"];
    if (e.value("kind", "") == "computer_action") lines.push_back(e.value("line", ""));
  }
  ASSERT_TRUE(holder) << "no computer event named the holder";
  EXPECT_TRUE((*holder)["owner"].is_string()) << holder->dump();
  EXPECT_NE(std::ranges::find(lines, std::string("Using ") + kApp), lines.end());
  // "hello" names the holder while one holds it (an agent's tool ends its hold when released).
  const json hello = rpc(at->base, at->token, "hello");
  ASSERT_TRUE(hello["result"].contains("computer")) << hello.dump();
  if (!hello["result"]["computer"].is_null()) {
    EXPECT_EQ(hello["result"]["computer"], *holder);
  }

  // Take back: the page's "computer_stop" answers who held it (none once the agent's tool ended
  // its hold with the turn).
  const json stopped = rpc(at->base, at->token, "computer_stop");
  ASSERT_EQ(stopped["ok"], true) << stopped.dump();
  EXPECT_TRUE(stopped["result"].contains("stopped")) << stopped.dump();

  // The person switches the computer off while the agent's next step waits for them.
  ASSERT_EQ(rpc(at->base, at->token, "send", {{"text", "Click again"}})["ok"], true);
  const auto again = approving_until(events, *at, "turn_finished", [&](int n) {
    if (n == 1) {
      EXPECT_EQ(
          rpc(at->base, at->token, "capability_turn", {{"id", "computer"}, {"on", false}})["ok"],
          true);
    }
  });
  ASSERT_FALSE(again.empty());
  // Off, the agent's tool offers no action any more: the approved step is not run, and the
  // turn ends on it.
  const json& ended = again.back();
  EXPECT_EQ(ended.value("kind", ""), "turn_finished");
  EXPECT_EQ(ended["ok"], false) << ended.dump();
  EXPECT_EQ(ended["error"], "unknown action: computer.look") << ended.dump();
  EXPECT_EQ(std::stoi(field(*app, "clicks")), before + 1);
  EXPECT_EQ(rpc(at->base, at->token, "computer_context")["result"]["on"], false);

  program.signal(SIGTERM);
  EXPECT_EQ(program.err_line(), kGraceLine);
  EXPECT_EQ(program.wait(), 0);
}

}  // namespace
