// The holding side's set-up Terminals through Host::call: "chat_setup" installs or signs in an
// agent program in a Terminal of the chat placed here (stand-in programs on PATH print what
// they were run with and the Terminal's size), only that chat reaches it through
// "chat_resource", and "chat_forget_resources" closes the chat's set-up Terminals and no other.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "host_fixture.hpp"
#include "vok_interact/held/held.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_host::testing::held_owner_e2e {
namespace {

// Stand-ins of the programs a set-up runs: each prints its name and arguments, the Terminal's
// size ("rows cols"), then echoes what is typed until its input ends.
constexpr std::string_view kStandIn = R"(#!/bin/sh
echo "ran $(basename "$0") $*"
stty size
exec cat
)";
// The install script's download: what it prints is the script bash then runs (its input is
// the download, so it reads the Terminal itself).
constexpr std::string_view kCurl = R"(#!/bin/sh
echo "echo fetched $*; stty size </dev/tty; exec cat </dev/tty"
)";

struct SetupHost {
  vok_test::TempDir bin;
  vok_test::TempDir home;
  vok_test::EnvGuard env;
  std::unique_ptr<HostFixture> fx;

  SetupHost() {
    for (const char* name : {"claude", "codex", "npm"})
      bin.write(name, std::string(kStandIn), 0755);
    bin.write("curl", std::string(kCurl), 0755);
    const char* path = std::getenv("PATH");
    env.set("PATH", (bin.path().string() + ":") + (path ? path : "/usr/bin:/bin"))
        .set("HOME", home.path().string())
        .set("VOK_CLAUDE_BIN", (bin / "claude").string())
        .set("VOK_CODEX_BIN", (bin / "codex").string());
    HostSetup setup;
    setup.options.claude_install = "https://install.example/claude.sh";
    fx = std::make_unique<HostFixture>(std::initializer_list<std::string>{}, std::move(setup));
  }

  Host& host() { return *fx->host; }
  std::size_t terminals() { return resources(host()).terminals().size(); }
  // A chat of this computer's project beside the window's.
  std::string chat(std::string id) {
    auto opened = fx->conv().open_new_sibling(id, fx->x().picture().project()->id.str());
    if (!opened) throw std::runtime_error(opened.error().message());
    return id;
  }
  Result<Value> setup(const std::string& session, Json params) {
    params["session"] = session;
    return call_host(host(), "chat_setup", std::move(params));
  }
  Result<Value> op(const std::string& session, const Json& ref, std::string_view kind,
                   Json input = Json::object()) {
    return call_host(host(), "chat_resource",
                     Json{{"session", session},
                          {"ref", ref},
                          {"operation", Json{{"kind", kind}, {"input", std::move(input)}}}});
  }
  // The Terminal's output, read through the chat, once it holds `until` (at most a minute).
  std::string output_until(const std::string& session, const Json& ref, std::string_view until) {
    std::string text;
    for (int i = 0; i < 600 && text.find(until) == std::string::npos; ++i) {
      auto read = op(session, ref, "terminal_read",
                     {{"generation", ref.value("generation", "")}, {"after", 0}});
      if (!read) return "(read failed: " + read.error().message() + ")";
      text = (*read)["data"].get<std::string>();
      if (text.find(until) == std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return text;
  }
};

std::string error_of(const Result<Value>& r) {
  return r ? "(answered " + r->dump() + ")" : r.error().message();
}

TEST(HeldOwner, ASetUpStepIsCheckedInOrderAndRefusedBeforeAnythingOpens) {
  SetupHost t;
  const std::string chat = t.chat("placed-1");
  t.env.set("VOK_CODEX_BIN", (t.bin / "missing-codex").string());
  std::filesystem::remove(t.bin / "codex");
  struct Case {
    std::string session;
    Json params;
    std::string answer;
  };
  for (const auto& c : std::vector<Case>{
           {chat, {{"program", "Claude"}, {"step", "install"}}, "no program `Claude` here"},
           {chat, {{"step", "install"}}, "no program `` here"},
           {chat, {{"program", "claude"}, {"step", "login"}}, "no step `login`"},
           {chat, {{"program", "claude"}, {"step", "Install"}}, "no step `Install`"},
           {chat,
            {{"program", "codex"}, {"step", "sign_in"}},
            "ChatGPT subscription (Codex) is not installed here"},
           // the program and the step pass before the chat is looked for
           {"nope", {{"program", "claude"}, {"step", "sign_in"}}, "there is no chat `nope` here"},
           {"nope", {{"program", "codex"}, {"step", "bad"}}, "no step `bad`"},
       })
    EXPECT_EQ(error_of(t.setup(c.session, c.params)), c.answer) << c.params.dump();
  EXPECT_EQ(t.terminals(), 0U);
}

TEST(HeldOwner, ASetUpTerminalRunsItsStepAndOnlyItsChatReachesIt) {
  SetupHost t;
  const std::string chat = t.chat("placed-2");
  const std::string project = t.fx->x().picture().project()->id.str();
  const std::string home = t.home.path().string();
  struct Case {
    Json params;
    std::string ran;   // what the program was run with
    std::string size;  // "rows cols"
  };
  for (const auto& c : std::vector<Case>{
           {{{"program", "claude"}, {"step", "sign_in"}, {"cols", 5000}, {"rows", 1}},
            "ran claude auth login",
            "2 1000"},
           {{{"program", "codex"}, {"step", "sign_in"}}, "ran codex login --device-auth", "24 80"},
           {{{"program", "claude"}, {"step", "install"}, {"cols", "120"}, {"rows", 0}},
            "fetched --proto =https --tlsv1.2 -fsSL https://install.example/claude.sh",
            "2 80"},
           {{{"program", "codex"}, {"step", "install"}, {"cols", 2}, {"rows", 1000}},
            "ran npm install -g --prefix " + home + "/.local @openai/codex",
            "1000 2"},
       }) {
    SCOPED_TRACE(c.params.dump());
    auto opened = t.setup(chat, c.params);
    ASSERT_TRUE(opened) << opened.error().chain();
    EXPECT_EQ(keys_of(*opened), (std::vector<std::string>{"session", "generation", "cwd", "history",
                                                          "cursor", "ended", "reattached", "ref"}));
    EXPECT_EQ((*opened)["cwd"], home);
    EXPECT_EQ((*opened)["reattached"], false);
    Json ref = (*opened)["ref"];
    EXPECT_EQ(ref, (Json{{"location",
                          {{"runtime", vok_interact::held::runtime_id(*t.fx->x().engine)},
                           {"project", project},
                           {"session", chat}}},
                         {"kind", "terminal"},
                         {"id", (*opened)["session"]}}));
    ref["generation"] = (*opened)["generation"];
    const std::string out = t.output_until(chat, ref, c.size);
    EXPECT_NE(out.find(c.ran), std::string::npos) << out;
    EXPECT_NE(out.find(c.size), std::string::npos) << out;
  }
  EXPECT_EQ(t.terminals(), 4U);

  // The chat types into its Terminal, resizes it and closes it by its id alone.
  auto opened = t.setup(chat, {{"program", "claude"}, {"step", "sign_in"}});
  ASSERT_TRUE(opened) << opened.error().chain();
  Json ref = (*opened)["ref"];
  const std::string id = ref["id"];
  ref["generation"] = (*opened)["generation"];
  ASSERT_TRUE(t.op(chat, ref, "terminal_write", {{"data", "typed-here\n"}}));
  EXPECT_NE(t.output_until(chat, ref, "typed-here").find("typed-here"), std::string::npos);
  EXPECT_TRUE(t.op(chat, ref, "terminal_resize", {{"cols", 100}, {"rows", 30}}));

  // Another chat of the same project does not reach it, by its own reference or by the id.
  const std::string other = t.chat("placed-3");
  Json theirs = ref;
  theirs["location"]["session"] = other;
  EXPECT_EQ(error_of(t.op(other, theirs, "terminal_read", {{"generation", ref["generation"]}})),
            fmt::format("no terminal `{}` in this project", id));
  EXPECT_EQ(error_of(t.op(other, theirs, "terminal_write", {{"data", "x"}})),
            fmt::format("no terminal `{}` in this project", id));
  EXPECT_EQ(error_of(t.op(other, ref, "terminal_read")), "the resource belongs to another chat");

  const std::size_t before = t.terminals();
  ASSERT_TRUE(t.op(chat, ref, "terminal_close"));
  EXPECT_EQ(t.terminals(), before - 1);
  EXPECT_FALSE(resources(t.host()).setup_terminals().owns(id, chat));
  EXPECT_EQ(error_of(t.op(chat, ref, "terminal_read", {{"generation", ref["generation"]}})),
            fmt::format("no terminal `{}` in this project", id));
}

TEST(HeldOwner, ForgettingAChatsResourcesClosesItsSetUpTerminalsAndNoOthers) {
  SetupHost t;
  const std::string chat = t.chat("placed-4");
  const std::string other = t.chat("placed-5");
  std::vector<Json> mine;
  for (int i = 0; i < 2; ++i) {
    auto opened = t.setup(chat, {{"program", "claude"}, {"step", "sign_in"}});
    ASSERT_TRUE(opened) << opened.error().chain();
    mine.push_back((*opened)["ref"]);
  }
  auto kept = t.setup(other, {{"program", "codex"}, {"step", "sign_in"}});
  ASSERT_TRUE(kept) << kept.error().chain();
  // A chat that shares an agent program's set-up leaves it; the Terminal stays.
  auto& table = resources(t.host()).setup_terminals();
  const std::string shared = (*kept)["ref"]["id"];
  table.share(shared, chat);
  ASSERT_TRUE(table.owns(shared, chat));
  ASSERT_EQ(t.terminals(), 3U);

  EXPECT_EQ(answer_of(t.host(), "chat_forget_resources", Json{{"session", chat}}),
            R"({"forgotten":true})");
  EXPECT_EQ(t.terminals(), 1U);
  for (const Json& ref : mine) {
    const std::string id = ref["id"];
    EXPECT_FALSE(table.owns(id, chat));
    EXPECT_EQ(error_of(t.op(chat, ref, "terminal_read")),
              fmt::format("no terminal `{}` in this project", id));
  }
  EXPECT_FALSE(table.owns(shared, chat));
  EXPECT_TRUE(table.owns(shared, other));
  // Again: the same answer, nothing left to close.
  EXPECT_EQ(answer_of(t.host(), "chat_forget_resources", Json{{"session", chat}}),
            R"({"forgotten":true})");
  EXPECT_EQ(t.terminals(), 1U);
  // A chat that holds nothing.
  EXPECT_EQ(answer_of(t.host(), "chat_forget_resources", Json{{"session", "never-here"}}),
            R"({"forgotten":true})");
  EXPECT_EQ(t.terminals(), 1U);
}

}  // namespace
}  // namespace vok_host::testing::held_owner_e2e
