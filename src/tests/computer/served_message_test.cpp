// A message draft through the window's host served (window_host.cpp), and the program killed with
// it in the app: the mock model drafts into the test application's chat window ("--chat") by the
// numbers of its look; the store's hazard file says a draft is present; the program is killed
// (SIGKILL) or stopped (SIGTERM), after the draft's turn or while the draft is being typed, and
// started again on the same store; "hello" names the hazard, a send finds nothing staged and
// submits nothing, a type is refused while the hazard stands, and the person's review and
// acknowledgement clear it. The application's own "chat" line is the oracle.
#include <regex>

#include "served_computer.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace vok_desktop_e2e;
using namespace vok_desktop_computer;

constexpr const char* kChat = "drovik_test_app";

std::string chat_field(drovik_test::TestApp& app, const std::string& key) {
  const std::string line = app.answer("chat");
  std::smatch m;
  const std::regex re(" " + key + "=([^=]*?)(?= [a-z]+=|$)");
  return std::regex_search(line, m, re) ? m[1].str() : "<" + line + ">";
}

// Approves every approval until the turn finishes; the turn's events.
std::vector<json> run_turn(EventStream& events, const Served& at, const std::string& text) {
  EXPECT_EQ(rpc(at.base, at.token, "send", {{"text", text}})["ok"], true);
  std::vector<json> seen;
  while (auto e = events.next()) {
    seen.push_back(*e);
    const std::string kind = e->value("kind", "");
    if (kind == "approval") {
      EXPECT_EQ(
          rpc(at.base, at.token, "approve", {{"id", (*e)["id"]}, {"decision", "allow_once"}})["ok"],
          true);
    }
    if (kind == "turn_finished") break;
  }
  return seen;
}

struct EndCase {
  const char* name;
  int signal;
  // Signalled when the page hears the draft's hazard (kept before the first character is
  // typed), not after its turn.
  bool while_typing;
};

class ServedMessage : public testing::TestWithParam<EndCase> {};

TEST_P(ServedMessage, AnEndedProgramKeepsTheDraftsHazardAndNeverSendsIt) {
  const EndCase& c = GetParam();
  auto app = drovik_test::TestApp::launch({"--chat"}, 1);
  vok_test::TempDir dir;
  make_home(dir);
  std::uint64_t conversation = 0, composer = 0;
  const auto probe = probe_look(dir / "probe", kChat);
  ASSERT_TRUE(probe) << probe.error();
  for (const auto& e : probe->elements) {
    if (e.name == "Ada" && conversation == 0) conversation = e.ref;
    if (e.name == "Message" && e.role == "text field") composer = e.ref;
  }
  ASSERT_GT(conversation, 0u);
  ASSERT_GT(composer, 0u);

  const std::string text = "see you at noon";
  const json draft = {{"name", "computer.draft"},
                      {"arguments",
                       {{"app", kChat},
                        {"recipient", "Ada"},
                        {"text", text},
                        {"conversation_ref", conversation},
                        {"conversation_name", "Ada"},
                        {"composer_ref", composer},
                        {"composer_name", "Message"}}}};
  const json send = {{"name", "computer.send"},
                     {"arguments", {{"app", kChat}, {"recipient", "Ada"}, {"text", text}}}};
  const json type = {
      {"name", "computer.type"},
      {"arguments", {{"app", kChat}, {"ref", composer}, {"name", "Message"}, {"text", "more"}}}};
  const json look = {{"name", "computer.look"}, {"arguments", {{"app", kChat}}}};
  const json script = json::array({
      json{{"when", {{"words", {"draft it"}}}}, {"tool_calls", json::array({draft})}},
      json{{"when", {{"words", {"send it"}}}}, {"tool_calls", json::array({send})}},
      json{{"when", {{"words", {"type more"}}}}, {"tool_calls", json::array({look, type})}},
      json{{"when", {{"after_tool", true}}}, {"content", "Done."}},
      json{{"content", "Done."}},
  });
  const fs::path store = dir / "store";
  std::vector<std::string> env = desktop_env();
  env.push_back("VOK_MOCK_SCRIPT=" + dir.write("message.json", script.dump()).string());
  env.push_back("VOK_MOCK_DELAY_MS=5");
  const std::vector<std::string> args = {"--serve", "127.0.0.1:0", "--store", store.string()};

  {
    Program program(dir, args, env, std::nullopt, kWindowHost);
    const std::string line = program.out_line();
    const auto at = served(line);
    ASSERT_TRUE(at) << line << " / " << program.err_line();
    EventStream events(at->port, at->token);
    ASSERT_TRUE(events.ready()) << events.status_line();
    ASSERT_EQ(rpc(at->base, at->token, "capability_turn", {{"id", "computer"}, {"on", true}})["ok"],
              true);
    if (!c.while_typing) {
      const auto seen = run_turn(events, *at, "Draft it");
      EXPECT_TRUE(errors_of(seen, "computer.draft").empty())
          << errors_of(seen, "computer.draft").front();
      EXPECT_EQ(chat_field(*app, "composer"), text);
      const std::string hazard = vok_test::read_file(store / "computer-hazard.json");
      EXPECT_NE(hazard.find(R"("kind":"draft_present")"), std::string::npos) << hazard;
      bool told = false;
      for (const json& e : seen)
        if (e.value("kind", "") == "computer_hazard" && e["hazard"].is_object())
          told = e["hazard"]["kind"] == "draft_present";
      EXPECT_TRUE(told) << "no computer_hazard event named the draft";
    } else {
      ASSERT_EQ(rpc(at->base, at->token, "send", {{"text", "Draft it"}})["ok"], true);
      bool drafting = false;
      while (auto e = events.next()) {
        const std::string kind = e->value("kind", "");
        if (kind == "approval") {
          EXPECT_EQ(rpc(at->base, at->token, "approve",
                        {{"id", (*e)["id"]}, {"decision", "allow_once"}})["ok"],
                    true);
        }
        drafting = kind == "computer_hazard" && (*e)["hazard"].is_object();
        if (drafting) break;
        ASSERT_NE(kind, "turn_finished") << "the draft's turn ended unheard";
      }
      ASSERT_TRUE(drafting);
      // The hazard the page heard is on disk.
      const std::string hazard = vok_test::read_file(store / "computer-hazard.json");
      EXPECT_NE(hazard.find(R"("kind":"draft_present")"), std::string::npos) << hazard;
    }
    program.signal(c.signal);
    if (c.signal == SIGTERM) {
      EXPECT_EQ(program.err_line(), kGraceLine);
      EXPECT_EQ(program.wait(), 0);
    } else {
      EXPECT_EQ(program.wait(), -1);
    }
  }
  Program again(dir, args, env, std::nullopt, kWindowHost);
  const std::string line = again.out_line();
  const auto at = served(line);
  ASSERT_TRUE(at) << line << " / " << again.err_line();
  EventStream events(at->port, at->token);
  ASSERT_TRUE(events.ready()) << events.status_line();
  EXPECT_EQ(rpc(at->base, at->token, "computer_context")["result"]["on"], true);
  const json hello = rpc(at->base, at->token, "hello")["result"];
  ASSERT_TRUE(hello["computer_hazard"].is_object()) << hello["computer_hazard"].dump();
  EXPECT_EQ(hello["computer_hazard"]["kind"], "draft_present");
  // What the composer holds, read once the program is up again (a write the ended program had
  // already sent has landed by then): all of the draft, or (ended while typing) a beginning
  // of it; nothing was sent.
  const std::string held = chat_field(*app, "composer");
  EXPECT_TRUE(text.starts_with(held)) << held;
  EXPECT_EQ(chat_field(*app, "sent"), "0");

  // Nothing staged survives: the send submits nothing. A draft the ended program had not seen
  // through is offered to the person again ("Do it again") in the next turn; done again, it is
  // refused while the hazard stands, and the send comes in a turn after it.
  std::vector<std::string> send_errors;
  for (int turn = 0; turn < 2 && send_errors.empty(); ++turn) {
    const auto sent = run_turn(events, *at, "Send it");
    for (const json& redone : results_of(sent, "computer.draft"))
      EXPECT_NE(redone.value("error", json(""))
                    .get<std::string>()
                    .find("a draft may still be present in"),
                std::string::npos)
          << redone.dump();
    send_errors = errors_of(sent, "computer.send");
    EXPECT_EQ(chat_field(*app, "composer"), held);
  }
  ASSERT_EQ(send_errors.size(), 1u);
  EXPECT_NE(send_errors.front().find("draft the message first"), std::string::npos)
      << send_errors.front();
  EXPECT_EQ(chat_field(*app, "sent"), "0");
  EXPECT_EQ(chat_field(*app, "composer"), held);

  // Other acting actions are refused while the hazard stands.
  const auto typed = run_turn(events, *at, "Type more");
  const auto type_errors = errors_of(typed, "computer.type");
  ASSERT_EQ(type_errors.size(), 1u);
  EXPECT_NE(type_errors.front().find("a draft may still be present in"), std::string::npos)
      << type_errors.front();
  EXPECT_EQ(chat_field(*app, "composer"), held);

  // The person reviews and acknowledges: the block is gone.
  const json review = rpc(at->base, at->token, "computer_review");
  ASSERT_EQ(review["ok"], true) << review.dump();
  EXPECT_EQ(rpc(at->base, at->token, "computer_acknowledge",
                {{"accepted_unverified", false}, {"token", review["result"]["token"]}})["ok"],
            false);
  const json acknowledged =
      rpc(at->base, at->token, "computer_acknowledge",
          {{"accepted_unverified", true}, {"token", review["result"]["token"]}});
  ASSERT_EQ(acknowledged["ok"], true) << acknowledged.dump();
  EXPECT_EQ(acknowledged["result"]["status"], "acknowledged");
  EXPECT_EQ(acknowledged["result"]["verified"], false);
  EXPECT_TRUE(rpc(at->base, at->token, "hello")["result"]["computer_hazard"].is_null());
  EXPECT_EQ(chat_field(*app, "sent"), "0");

  again.signal(SIGTERM);
  EXPECT_EQ(again.err_line(), kGraceLine);
  EXPECT_EQ(again.wait(), 0);
}

// A safety state the program refuses is said in "hello" and by "computer_check", not taken
// for no hazard: the page warns, and agents cannot use the computer until it is put right.
// The computer was on when the program stopped; the file changed before the next start.
TEST(ServedMessageSafety, HelloSaysWhyTheSafetyStateIsRefused) {
  struct Refused {
    const char* text;
    fs::perms mode;
    const char* error;
  };
  const fs::perms owner = fs::perms::owner_read | fs::perms::owner_write;
  const Refused cases[] = {
      {R"({"version":1,"hazard":null})", owner | fs::perms::group_read | fs::perms::others_read,
       "Computer safety state has unsafe file permissions"},
      {R"({"version":2,"hazard":null})", owner,
       "Computer safety state is version 2; this VOK reads version 1"},
      {"{", owner, "Computer safety state is unreadable"},
      {R"({"version":1,"hazard":{"kind":"draft_present","app":"gedit","window_identifier":"w",)"
       R"("conversation_identifier":"c","composer_identifier":"m","recipient_mac":"r",)"
       R"("effect_id":null}})",
       owner, "Computer safety state is unreadable"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.text);
    vok_test::TempDir dir;
    make_home(dir);
    const fs::path store = dir / "store";
    const std::vector<std::string> args = {"--serve", "127.0.0.1:0", "--store", store.string()};
    {
      Program program(dir, args, desktop_env(), std::nullopt, kWindowHost);
      const auto at = served(program.out_line());
      ASSERT_TRUE(at) << program.err_line();
      ASSERT_EQ(
          rpc(at->base, at->token, "capability_turn", {{"id", "computer"}, {"on", true}})["ok"],
          true);
      EXPECT_TRUE(rpc(at->base, at->token, "hello")["result"]["computer_hazard"].is_null());
      program.signal(SIGTERM);
      EXPECT_EQ(program.err_line(), kGraceLine);
      EXPECT_EQ(program.wait(), 0);
    }
    // The file as another program, or a damaged disk, left it.
    const fs::path file = store / "computer-hazard.json";
    ASSERT_TRUE(fs::exists(file));
    vok_test::write_file(file, c.text);
    fs::permissions(file, c.mode);
    Program program(dir, args, desktop_env(), std::nullopt, kWindowHost);
    const auto at = served(program.out_line());
    ASSERT_TRUE(at) << program.err_line();
    EXPECT_EQ(rpc(at->base, at->token, "computer_context")["result"]["on"], true);
    const json hello = rpc(at->base, at->token, "hello")["result"];
    EXPECT_EQ(hello["computer_hazard"], json({{"error", c.error}}))
        << hello["computer_hazard"].dump();
    const json check = rpc(at->base, at->token, "computer_check");
    EXPECT_EQ(check["ok"], false) << check.dump();
    program.signal(SIGTERM);
    EXPECT_EQ(program.err_line(), kGraceLine);
    EXPECT_EQ(program.wait(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, ServedMessage,
                         testing::Values(EndCase{"KilledAfterTheDraft", SIGKILL, false},
                                         EndCase{"KilledWhileTyping", SIGKILL, true},
                                         EndCase{"StoppedAfterTheDraft", SIGTERM, false},
                                         EndCase{"StoppedWhileTyping", SIGTERM, true}),
                         [](const testing::TestParamInfo<EndCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
