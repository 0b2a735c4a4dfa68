// Reading plug-in definitions (add lines and the three JSON forms), the plug-in report, and the
// approval every add asks: its card shows the whole command, a declined or unanswered card
// adds nothing, and a caller that cannot ask adds nothing.
#include <gtest/gtest.h>

#include <mutex>

#include "mcp_fixture.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_interact/plugins/plugins.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/plugins/plugins.hpp"
#include "vok_store/store.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_turn/report/report.hpp"

namespace vok_interact::plugins {
namespace {

namespace json = vok_core::json;
using vok_runtime::approval::ApprovalDecision;
using vok_runtime::approval::ApprovalRequest;

// Checks each stage of adding a plug-in by itself, then the whole path on a real engine.
// `parse_many` turns text into specs, `add_request` turns a spec into the approval card, `report`
// words a list of statuses, and `add_text` runs from the text to a started server. For the adding
// tests, `plugins_asking_with` wraps a `PluginsAnswering` in a gate, so a test picks the answer
// beforehand and afterwards counts the requests in `asked`. Engine, folder and approver are local
// to a test, so no plug-in carries over to the next one.
struct PluginsLineCase {
  std::string text;
  std::string name;
  // May be empty: a quoted empty word still counts as a word, so `fs "" x` has the command "" and
  // the argument `x`.
  std::string command;
  std::vector<std::string> args;
  // Compared as a map, so the order typed does not matter; for a key given twice the later value
  // stands, as `K=1 K=2` gives `2`.
  std::map<std::string, std::string> env;
};

TEST(PluginsParse, ReadsAddLines) {
  // Environment words end at the first word without a key before its `=`: `-x=1` and `=a` become
  // the command, and `A=b` after `cmd` is an argument. A value runs from the first `=`, so
  // `B_2=x=y` keeps `x=y`. Double quotes group, even inside a word, while single quotes are plain
  // text. The bytes E3 80 80 are U+3000, a wide space that separates words; that literal is split
  // because the `c` of `cmd` would otherwise be read as part of the hex escape.
  const std::vector<PluginsLineCase> cases = {
      {"fs KEY=a B_2=x=y npx -y server --port=1",
       "fs",
       "npx",
       {"-y", "server", "--port=1"},
       {{"B_2", "x=y"}, {"KEY", "a"}}},
      {R"(fs "my tool" 'a b')", "fs", "my tool", {"'a", "b'"}, {}},
      {R"(fs cmd "")", "fs", "cmd", {""}, {}},
      {R"(fs "" x)", "fs", "", {"x"}, {}},
      {"fs -x=1 cmd", "fs", "-x=1", {"cmd"}, {}},
      {"fs =a cmd", "fs", "=a", {"cmd"}, {}},
      {"fs K=1 K=2 cmd A=b", "fs", "cmd", {"A=b"}, {{"K", "2"}}},
      {"fs\xE3\x80\x80"
       "cmd\tx  y",
       "fs",
       "cmd",
       {"x", "y"},
       {}},
      {R"(fs a"b c"d)", "fs", "ab cd", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto specs = parse_many(c.text);
    // Stops the test on a failed parse, since the lines below dereference the result and take its
    // first element.
    ASSERT_TRUE(specs) << specs.error().message();
    ASSERT_EQ(specs->size(), 1u);
    const auto& s = specs->front();
    EXPECT_EQ(s.name, c.name);
    EXPECT_EQ(s.command, c.command);
    EXPECT_EQ(s.args, c.args);
    EXPECT_EQ(s.env, c.env);
  }
}

TEST(PluginsParse, RefusesWithTheFixedTexts) {
  // In `fs A=1 B=2` both later words are taken as environment, which leaves no command. One remote
  // entry refuses the whole text although `a` beside it is a good local server. The byte FF cannot
  // occur in UTF-8.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "usage: /plugin add <name> [KEY=VALUE…] <command> [args…]"},
      {" \t ", "usage: /plugin add <name> [KEY=VALUE…] <command> [args…]"},
      {"fs", "a plugin needs a command to start its server"},
      {"fs A=1 B=2", "a plugin needs a command to start its server"},
      {R"(fs "cmd)", "a quote is not closed"},
      {"{", "not valid JSON: "},
      {R"({"mcpServers":{"a":{"command":"x"},"b":{"url":"https://x"}}})",
       "`b` is a remote server (url); VOK starts local servers only"},
      {R"({"mcpServers":[],"other":1})",
       "no servers in that JSON (expected `mcpServers`, `plugins` or one entry)"},
      {"fs \xFF cmd", "the plug-in text is not valid UTF-8"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto specs = parse_many(text);
    ASSERT_FALSE(specs);
    // Compares the beginning, so the `not valid JSON: ` row leaves the parser's own detail after
    // the colon open.
    EXPECT_TRUE(specs.error().message().starts_with(message)) << specs.error().message();
  }
  // The JSON reader's own words for an entry that does not read.
  auto text_entry = parse_many(R"({"plugins":[{"name":"a","command":"x"},"b"]})");
  // One unreadable entry fails the whole list; the good entry `a` before it is not returned alone.
  ASSERT_FALSE(text_entry);
  EXPECT_NE(text_entry.error().message().find("invalid type"), std::string::npos)
      << text_entry.error().message();
  auto null_member = parse_many(R"({"mcpServers":{"a":null}})");
  ASSERT_FALSE(null_member);
  // A null entry is neither skipped nor read as an empty spec: it fails, and the text mentions
  // `command`.
  EXPECT_NE(null_member.error().message().find("command"), std::string::npos);
}

TEST(PluginsParse, ReadsTheJsonForms) {
  // The space before the brace must not turn the text into an add line. `b` stands before `a` to
  // show that the entries are not sorted, and carries a `name` of its own to show that the key
  // wins over it.
  auto servers = parse_many(
      R"( {"mcpServers":{"b":{"name":"other","command":"x","args":["1"]},"a":{"command":"y",)"
      R"("env":{"T":"v"}}}})");
  ASSERT_TRUE(servers) << servers.error().message();
  ASSERT_EQ(servers->size(), 2u);
  EXPECT_EQ((*servers)[0].name, "b");  // the member's key, in document order
  EXPECT_EQ((*servers)[0].args, std::vector<std::string>{"1"});
  EXPECT_EQ((*servers)[1].name, "a");
  EXPECT_EQ((*servers)[1].env.at("T"), "v");

  auto listed = parse_many(R"({"plugins":[{"name":"p","command":"c"}]})");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->front().name, "p");

  // An object with no wrapper is read as one entry. Its `name` is a number, which gives an empty
  // name instead of failing the parse.
  auto single = parse_many(R"({"command":"c","name":7})");
  ASSERT_TRUE(single);
  EXPECT_EQ(single->front().name, "");  // the registry refuses the empty name later
  EXPECT_EQ(single->front().command, "c");

  // An empty object is a successful read of no servers, unlike the empty array refused above, so
  // callers must cope with an empty list.
  auto empty = parse_many(R"({"mcpServers":{}})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Without `error` the status has no reason at all, which lets the report test cover a stopped
// plug-in both with and without one.
PluginStatus plugins_status(std::string name, bool running, std::vector<std::string> tools,
                            std::optional<std::string> error = std::nullopt) {
  PluginStatus s;
  s.name = std::move(name);
  s.running = running;
  s.tools = std::move(tools);
  s.error = std::move(error);
  return s;
}

TEST(PluginsReport, WordsEachPluginAndWhatToType) {
  EXPECT_EQ(*json::to_text(report({})),
            R"({"blocks":[{"type":"text","text":"No plugins. Add an MCP server with /plugin add )"
            R"(<name> <command> [args…]; its tools become <name>.<tool>.","tone":"muted"}]})");
  // Covers one, several and no tools, for the singular and plural wording. `down` has a tool and
  // an error together, to show which of the two the last cell takes.
  const std::vector<PluginStatus> listed = {
      plugins_status("one", true, {"t"}), plugins_status("three", true, {"a", "b", "c"}),
      plugins_status("none", true, {}), plugins_status("down", false, {"x"}, "the server stopped"),
      plugins_status("quiet", false, {})};
  const auto r = report(listed);
  // Guards the indexing below: block 0 has to be the table and block 1 the closing hint.
  ASSERT_EQ(r.blocks.size(), 2u);
  const auto& table = std::get<vok_turn::report::blocks::TableBlock>(r.blocks[0].kind).table;
  ASSERT_EQ(table.rows.size(), 5u);
  // Each row gives the text and tone of cell 0, then the text of cell 2. A stopped plug-in shows
  // its error in place of its tools, so `x` is missing from the row of `down`, and `quiet` has an
  // empty cell.
  const std::vector<std::tuple<std::string, vok_turn::report::Tone, std::string>> expected = {
      {"running", vok_turn::report::Tone::Success, "1 tool: t"},
      {"running", vok_turn::report::Tone::Success, "3 tools: a, b, c"},
      {"running", vok_turn::report::Tone::Success, "0 tools: "},
      {"stopped", vok_turn::report::Tone::Error, "the server stopped"},
      {"stopped", vok_turn::report::Tone::Error, ""},
  };
  // Rows keep the order of the statuses passed in, so one index serves the table, `expected` and
  // `listed`.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(table.rows[i].cells[0].text, std::get<0>(expected[i]));
    EXPECT_EQ(table.rows[i].cells[0].tone, std::get<1>(expected[i]));
    EXPECT_EQ(table.rows[i].cells[1].text, listed[i].name);
    EXPECT_EQ(table.rows[i].cells[2].text, std::get<2>(expected[i]));
    EXPECT_EQ(table.rows[i].cells[2].tone, vok_turn::report::Tone::Muted);
  }
  EXPECT_EQ(std::get<vok_turn::report::blocks::Text>(r.blocks[1].kind).text,
            "Changes apply from the next turn. /plugin add, /plugin remove <name>, /plugin "
            "restart <name>.");
}

TEST(PluginsAsk, TheCardShowsTheWholeCommandAndNoSecret) {
  PluginSpec spec = PluginSpec::create("fs", "npx");
  spec.args = {"-y",
               "a b",
               "say \"hi\"",
               "line\nbreak",
               "",
               "txt.\xE2\x80\xAE"
               "exe",
               "caf\xC3\xA9"};
  // The card names the variable and puts `…` for its value, so the person sees that `TOKEN` is set
  // but not to what.
  spec.env = {{"TOKEN", "s3cret"}};
  const auto request = add_request(spec, "p1");
  EXPECT_EQ(request.action, "plugin_add");
  EXPECT_EQ(request.grant_class, "plugin_add");
  EXPECT_TRUE(request.ask_each_time);  // never remembered as a grant
  EXPECT_EQ(request.risk, vok_core::RiskTier::Mutate);
  EXPECT_EQ(request.project, "p1");
  EXPECT_EQ(request.preview,
            "Add the plug-in fs. Its server starts now and whenever VOK starts, not contained: "
            "it runs as you.\n    TOKEN=… npx -y \"a b\" \"say \\\"hi\\\"\" \"line\\nbreak\" \"\" "
            "\"txt.\\u202eexe\" caf\xC3\xA9");
  // Searches the whole serialised request, since the value could also slip out through a field
  // other than the preview.
  const std::string written = *json::to_text(request);
  EXPECT_EQ(written.find("s3cret"), std::string::npos) << written;
}

// An approver that answers every request with one decision and keeps what it was asked.
class PluginsAnswering final : public vok_runtime::approval::Approver {
 public:
  // An empty `answer` plays the person who does not respond, which the gate must keep apart from a
  // refusal.
  explicit PluginsAnswering(std::optional<ApprovalDecision> answer) : answer_(answer) {}
  // Answers at once and ignores the cancel token. The request is recorded before the answer is
  // returned, so declined and unanswered requests are counted too.
  std::optional<ApprovalDecision> decide(const ApprovalRequest& request,
                                         const vok_os::sync::CancelToken&) override {
    std::lock_guard lock(mutex_);
    asked.push_back(request);
    return answer_;
  }
  // Read by the tests without the lock, so look at it after the add call has returned.
  std::vector<ApprovalRequest> asked;

 private:
  std::mutex mutex_;
  std::optional<ApprovalDecision> answer_;
};

struct PluginsRegistry {
  // Must stay above `engine`: members are initialised in this order and the engine is opened on
  // this path. Destruction runs in reverse, so the struct lets go of its engine handle before the
  // folder object goes.
  vok_test::TempDir root;
  EngineHandle engine = [this] {
    auto opened = vok_runtime::engine::Engine::open_with(root.path(), {});
    EXPECT_TRUE(opened) << opened.error().message();
    return std::make_shared<const vok_runtime::engine::Engine>(std::move(*opened));
  }();
};

// Makes a new gate on every call, while the approver stays shared with the test, which reads
// `asked` from it.
Asking plugins_asking_with(const std::shared_ptr<PluginsAnswering>& approver) {
  return Asking{.gate = std::make_shared<vok_runtime::approval::ApprovalGate>(approver),
                .project = std::nullopt};
}

TEST(PluginsAdd, NothingStartsWithoutTheApproval) {
  const auto server = vok_test::mcp_fixture_server();
  ASSERT_TRUE(server);
  PluginsRegistry r;
  // The path is put in without quotes, so it must hold no space, or the rest of it would be read
  // as arguments.
  const std::string line = "fx " + server->string();

  auto declined = std::make_shared<PluginsAnswering>(ApprovalDecision::Deny);
  auto refused = add_text(r.engine, line, plugins_asking_with(declined));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the plug-in `fx` was not added: the approval was declined");
  // One request shows that the card was really put and that the refusal came from the answer.
  EXPECT_EQ(declined->asked.size(), 1u);

  auto unanswered = add_text(r.engine, line,
                             plugins_asking_with(std::make_shared<PluginsAnswering>(std::nullopt)));
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error().message(),
            "the plug-in `fx` was not added: nobody answered the approval");

  // A default `Asking` has no gate, so the text differs from that of a card nobody answered.
  auto no_one = add_text(r.engine, line, Asking{});
  ASSERT_FALSE(no_one);
  EXPECT_EQ(no_one.error().message(),
            "adding a plug-in needs the person's approval, and this caller cannot ask");
  // Checked after all three refusals, in the running list and on disk, so a trace left by any of
  // them would show here.
  EXPECT_TRUE(list(*r.engine).empty());
  EXPECT_FALSE(std::filesystem::exists(r.root.path() / "plugins.json"));

  // Allowed: added, started and kept; asked again for the next add, never granted for good.
  auto allowing = std::make_shared<PluginsAnswering>(ApprovalDecision::AllowAlways);
  // Both adds share this gate. If `AllowAlways` were remembered, the second add would pass without
  // a card and `asked` would stay at 1.
  const Asking yes = plugins_asking_with(allowing);
  auto added = add_text(r.engine, line, yes);
  ASSERT_TRUE(added) << added.error().message();
  ASSERT_EQ(added->size(), 1u);
  EXPECT_TRUE(added->front().running);
  EXPECT_EQ(list(*r.engine).size(), 1u);
  auto second = add_text(r.engine, "fy " + server->string(), yes);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(allowing->asked.size(), 2u);

  // Takes no `Asking`: a plug-in already added restarts without another approval.
  auto restarted = restart(r.engine, "fx");
  ASSERT_TRUE(restarted) << restarted.error().message();
  EXPECT_TRUE(restarted->running);
  ASSERT_TRUE(remove(r.engine, "fx"));
  ASSERT_TRUE(remove(r.engine, "fy"));
  EXPECT_TRUE(list(*r.engine).empty());
}

TEST(PluginsAdd, AnEngineWithoutRegistryRefusesWithoutAsking) {
  vok_test::TempDir root;
  // `Engine::create` on a bare store gives an engine without a plug-in registry, unlike
  // `open_with` in `PluginsRegistry`.
  const EngineHandle engine =
      std::make_shared<const vok_runtime::engine::Engine>(vok_runtime::engine::Engine::create(
          std::make_shared<vok_store::Store>(vok_test::open_store(root.path())), {}));
  ASSERT_FALSE(engine->plugins());
  auto approver = std::make_shared<PluginsAnswering>(ApprovalDecision::AllowOnce);
  auto added = add(engine, PluginSpec::create("fx", "x"), plugins_asking_with(approver));
  ASSERT_FALSE(added);
  // The approver would have said yes, so an empty `asked` proves that the refusal came before the
  // card.
  EXPECT_TRUE(approver->asked.empty());
  // Without a registry the two listings are simply empty, while the calls that change something
  // return an error.
  EXPECT_TRUE(list(*engine).empty());
  EXPECT_TRUE(marketplace(*engine).empty());
  EXPECT_EQ(remove(engine, "x").error().message(), "this app has no plugins");
  EXPECT_EQ(restart(engine, "x").error().message(), "this app has no plugins");
  EXPECT_EQ(add_marketplace(engine, "x").error().message(), "this app has no plugins");
  EXPECT_EQ(remove_marketplace(engine, "x").error().message(), "this app has no plugins");
}

}  // namespace
}  // namespace vok_interact::plugins
