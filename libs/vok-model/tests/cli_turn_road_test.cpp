// The road of every command-line model call over the fake programs: stateless runs with
// their one repair round, turns by session mode, pictures, searches and account leases.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_cli.hpp"
#include "fake_key_source.hpp"
#include "vok_core/json/value.hpp"
#include "vok_model/build_provider.hpp"
#include "vok_model/cli/cli_model.hpp"
#include "vok_model/cli/codex_model.hpp"
#include "vok_model/provider_settings.hpp"
#include "vok_os/log.hpp"

namespace vok_model {
namespace {

using cli::Cli;
using cli::CliModel;

// Each program start leaves one log line beginning with "argv", beside the "stdin" lines that hold
// its input. The comparison adds 1 or 0, so lines of input do not count as starts.
std::size_t cli_turn_road_starts(const test::FakeCli& fake) {
  std::size_t n = 0;
  for (const auto& line : fake.log()) n += line.starts_with("argv");
  return n;
}

// Whether this list is passed decides the repair round: with it the "host_tool" answer is asked
// again, with an empty list it is taken as it is.
const std::vector<ToolDef> kCliTurnRoadTools = {
    ToolDef{"files.read", "Reads a file.", nlohmann::ordered_json::parse(R"({"type":"object"})")}};

// Runs the same messages twice in "host_tool" mode, first with tools and then without. Only the
// run with tools may start the program a second time, and then the reminder text must appear in
// the log.
TEST(CliTurnRoad, AModelThatGaveUpIsAskedOnceMore) {
  test::FakeCli fake;
  fake.mode("host_tool");
  auto model = make_model(Cli::Claude, "sonnet");
  const std::vector<Message> messages = {Message::user("read a.txt")};
  auto repaired = run_stateless(*model, "Be brief.", messages, kCliTurnRoadTools, nullptr);
  ASSERT_TRUE(repaired) << repaired.error().message();
  EXPECT_EQ(cli_turn_road_starts(fake), 2u);
  // The fields are prompt, completion, measured, cached and cache-write tokens. Two calls of 3
  // prompt and 2 completion tokens each, for example, add up to the 6 and 4 expected here;
  // reporting only the last call would lose the first one's cost.
  EXPECT_EQ(repaired->usage, (Usage{6, 4, true, 0, 0}));  // both calls counted
  bool asked_again = false;
  for (const auto& line : fake.log())
    asked_again = asked_again || line.find("Your last answer gave up") != std::string::npos;
  EXPECT_TRUE(asked_again);

  // The model was made before this second fake, yet its run lands in this log. The program is
  // therefore looked up at each run and not fixed when the model is made.
  test::FakeCli plain;
  plain.mode("host_tool");
  auto once = run_stateless(*model, "", messages, {}, nullptr);
  ASSERT_TRUE(once) << once.error().message();
  EXPECT_EQ(cli_turn_road_starts(plain), 1u);
}

TEST(CliTurnRoad, CodexOneShotTurns) {
  test::FakeCli fake;
  fake.mode("tool_call");
  auto model = make_model(Cli::Codex, "gpt-5");
  std::vector<std::string> shown;
  // The view is copied into a string, so the comparison after the run does not depend on how long
  // the program's text stays in memory.
  const OnText on_text = [&](std::string_view t) { shown.emplace_back(t); };
  auto done = run_stateless(*model, "Be brief.", std::vector<Message>{Message::user("go")},
                            kCliTurnRoadTools, &on_text);
  ASSERT_TRUE(done) << done.error().message();
  // Stops the test when the count is wrong, since the next line indexes the list.
  ASSERT_EQ(done->tool_calls.size(), 1u);
  EXPECT_EQ(done->tool_calls[0].name, "files.read");
  EXPECT_EQ(shown, (std::vector<std::string>{"reading"}));  // the whole text, once
  // The first log entry is the start of the program. The spaces on both sides make the flag match
  // as a whole argument and not as part of a longer one.
  EXPECT_NE(fake.log()[0].find(" --ephemeral "), std::string::npos);
  // The prompt is the instructions, a blank line and the transcript.
  bool framed = false;
  for (const auto& line : fake.log())
    framed = framed || (line.starts_with("stdin You are the model behind a host application"));
  EXPECT_TRUE(framed);
}

// Calls exec directly, first to start a session and then to resume it by the id the first turn
// returned. The second turn depends on the first having succeeded, hence the assertion between
// them.
TEST(CliTurnRoad, SessionTurnsAfterTheAppServerWasGivenUp) {
  test::FakeCli fake;
  auto model = cli::CodexModel::make("gpt-5");
  model->app_unavailable.store(true);
  vok_os::log::Capture capture;
  // Holds events to warn and above, except those of vok_model::cli, which pass from info. The
  // filter outlives the model and the capture, so it is set back once the events have been read.
  vok_os::log::set_filter(*vok_os::log::Filter::parse("warn,vok_model::cli=info"));
  cli::Input input{"new text", {Picture::from_bytes("image/png", "x")}};
  auto turn = model->exec(cli::StartSession{"s"}, input, "instructions", {}, nullptr);
  ASSERT_TRUE(turn) << turn.error().message();
  EXPECT_EQ(turn->session_id, "codex-thread-1");
  const auto argv = fake.log()[0];
  EXPECT_TRUE(argv.starts_with("argv exec --json --skip-git-repo-check --ignore-rules")) << argv;
  bool noted = false;
  for (const auto& e : capture.events())
    noted = noted || e.message == "codex exec takes no pictures; sending the text only";
  EXPECT_TRUE(noted);
  vok_os::log::set_filter(vok_os::log::Filter());

  // A resumed session gets only the new text. The whole stdin line must equal it, so putting
  // "instructions" in front again would fail the search below.
  auto resumed = model->exec(cli::ResumeSession{"codex-thread-1"}, {"only this", {}},
                             "instructions", {}, nullptr);
  ASSERT_TRUE(resumed) << resumed.error().message();
  const auto log = fake.log();
  EXPECT_NE(std::find(log.begin(), log.end(), "stdin only this"), log.end());
}

// Both programs must give the same hits in the same order. A limit of 5 leaves the two hits as
// they are, and a limit of 1 keeps one.
TEST(CliTurnRoad, Searches) {
  for (Cli kind : {Cli::Claude, Cli::Codex}) {
    test::FakeCli fake;
    auto model = make_model(kind, "m");
    auto hits = search_web(*model, "vok", 5);
    ASSERT_TRUE(hits) << hits.error().message();
    EXPECT_EQ(*hits, (std::vector<WebHit>{{"A", "https://a.example/", "first"},
                                          {"B", "http://b.example/", "second"}}));
    auto one = search_web(*model, "vok", 1);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->size(), 1u);
    bool asked = false;
    for (const auto& line : fake.log()) asked = asked || line == "stdin Search the web for: vok";
    EXPECT_TRUE(asked);
    // A search that finds nothing is a success with an empty list, not an error.
    fake.mode("no_results");
    auto none = search_web(*model, "vok", 5);
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_TRUE(none->empty());
  }
}

TEST(CliTurnRoad, TurnsOfAnAccountHoldItsLease) {
  test::FakeCli fake;
  vok_test::TempDir dir;
  testing::InstalledSource source;
  accounts::ModelAccount account;
  account.id = "claude~6f1c2b9e-3d4a-4c5b-9e8f-0a1b2c3d4e5f";
  account.provider = "claude";
  account.name = "Work";
  account.revision = 1;
  std::filesystem::create_directories(dir / "claude");
  {
    // The lock is held while the accounts and folders change together, and the block ends it
    // before a model is made from the account.
    auto lock = source.fake->edit();
    source.fake->accounts = {account};
    source.fake->folders[account.id] = dir / "claude";
  }
  auto model = model_for_account(Cli::Claude, "sonnet", account);
  ASSERT_TRUE(model) << model.error().message();
  std::size_t during = 0;
  // Samples the lease count while the turn is still running. The variable starts at 0, so the 1
  // expected below also proves that the callback ran; the count must be back at 0 once the turn
  // returns.
  const OnText on_text = [&](std::string_view) { during = accounts::active(account.id); };
  auto turn = run_stateless(**model, "", std::vector<Message>{Message::user("hi")}, {}, &on_text);
  ASSERT_TRUE(turn) << turn.error().message();
  EXPECT_EQ(during, 1u);
  EXPECT_EQ(accounts::active(account.id), 0u);

  // The account changed since: its turns are refused before anything starts.
  {
    auto lock = source.fake->edit();
    // The model keeps the account as it was at revision 1. With the store now at 2 the two no
    // longer match, and the lease is refused.
    source.fake->accounts[0].revision = 2;
  }
  // Taken just before the refused turn, so an equal count afterwards means that no program was
  // started for it.
  const auto before = cli_turn_road_starts(fake);
  auto refused = run_stateless(**model, "", std::vector<Message>{Message::user("hi")}, {}, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "claude error: This account is unavailable. Choose an account or reconnect it in "
            "Models.");
  EXPECT_EQ(cli_turn_road_starts(fake), before);
}

// Construction by name, as the facade asks for VOK_PROVIDER=claude or codex.
TEST(CliTurnRoad, ProvidersBuiltByName) {
  test::FakeCli fake;
  fake.mode("tool_call");
  for (const char* name : {"claude", "codex"}) {
    // No model name is given here, and construction must still succeed for both names.
    auto provider = create_provider(name, std::nullopt, ProviderSettings::from_env());
    ASSERT_TRUE(provider) << name << ": " << provider.error().message();
    auto done = (*provider)->complete("Be brief.", std::vector<Message>{Message::user("read")},
                                      kCliTurnRoadTools, vok_os::sync::CancelToken::never());
    ASSERT_TRUE(done) << name << ": " << done.error().message();
    ASSERT_EQ(done->tool_calls.size(), 1u) << name;
    // The id begins with the provider's name, giving "claude_0_0" and "codex_0_0".
    EXPECT_EQ(done->tool_calls[0].id, std::string(name) + "_0_0");
    EXPECT_EQ(done->tool_calls[0].arguments, nlohmann::ordered_json::parse(R"({"path":"a.txt"})"));
  }
  // The part after "@" is read as the effort. A value that is not available fails at construction,
  // before any call, and the message repeats it as written.
  auto refused = create_provider("codex", "gpt-5@High", ProviderSettings::from_env());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("codex error: effort `High` is unavailable"));
}

}  // namespace
}  // namespace vok_model
