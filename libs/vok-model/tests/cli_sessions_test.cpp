// Vendor sessions of the command-line models over the fake programs, their discard with
// the programs' session files, the session back end for a spec, and the Provider face.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/codex_catalogs.hpp"
#include "fake_cli.hpp"
#include "fake_key_source.hpp"
#include "vok_core/ids.hpp"
#include "vok_core/json/value.hpp"
#include "vok_model/cli/claude_model.hpp"
#include "vok_model/cli/cli_model.hpp"
#include "vok_model/cli/protocol.hpp"

namespace vok_model {
namespace {

using cli::Cli;
using cli::CliModel;
using Json = nlohmann::ordered_json;

const std::vector<ToolDef> kCliSessionsTools = {
    ToolDef{"files.read", "Reads a file.", Json::parse(R"({"type":"object"})")}};

// Collects the user messages in the order they were sent. The log also holds command lines that
// are not JSON; parsing with exceptions off turns those into a value that is no object, so they
// are skipped.
std::vector<std::string> cli_sessions_sent(const test::FakeCli& fake) {
  std::vector<std::string> out;
  for (const auto& line : fake.log()) {
    auto v = Json::parse(line, nullptr, false);
    if (v.is_object() && v.value("type", "") == "user")
      out.push_back(v["message"]["content"].get<std::string>());
  }
  return out;
}

// Installs a single account, replacing the list, and gives it a folder inside dir, so dir must
// outlive what is made from the account. The id joins the provider and a UUID with "~".
accounts::ModelAccount cli_sessions_account(testing::InstalledSource& source,
                                            const vok_test::TempDir& dir,
                                            const std::string& provider) {
  accounts::ModelAccount account;
  account.id = provider + "~6f1c2b9e-3d4a-4c5b-9e8f-0a1b2c3d4e5f";
  account.provider = provider;
  account.name = "Work";
  account.revision = 1;
  std::filesystem::create_directories(dir / provider);
  // Keeps the source locked until the function returns, so the account and its folder appear
  // together.
  auto lock = source.fake->edit();
  source.fake->accounts = {account};
  source.fake->folders[account.id] = dir / provider;
  return account;
}

TEST(CliSessions, OpenResumeAndDiscardAClaudeSession) {
  test::FakeCli fake;
  // Moves Claude's settings folder into the temporary one, so the session file looked up and
  // deleted below is not the user's own.
  fake.set("CLAUDE_CONFIG_DIR", (fake.dir() / "claude-home").string());
  auto model = cli::ClaudeModel::make("sonnet");
  const std::vector<Message> history = {Message::user("first")};
  auto opened =
      model->open("Be brief.", kCliSessionsTools, history, vok_os::sync::CancelToken::never());
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->vendor.size(), 36u);  // the id asked for, which the program kept
  EXPECT_TRUE(opened->completion.text.starts_with("turn 1 of "));

  session::Delta delta;
  // Only the new message goes into the delta. The tools are the same and no names list is set, so
  // no host update is expected.
  delta.messages = {Message::user("second")};
  delta.tools = kCliSessionsTools;
  const std::vector<ToolDef> base_tools = kCliSessionsTools;
  session::Base base{"Be brief.", base_tools};
  auto resumed = model->resume(opened->vendor, base, delta, vok_os::sync::CancelToken::never());
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_TRUE(resumed->text.starts_with("turn 2 of "));  // the parked process answered
  const auto sent = cli_sessions_sent(fake);
  ASSERT_EQ(sent.size(), 2u);
  // The first turn carries the whole history as a transcript and the second only the delta, so
  // nothing is sent twice.
  EXPECT_EQ(sent[0], cli::render_transcript(history));
  EXPECT_EQ(sent[1], cli::render_delta_for(Cli::Claude, delta));
  // The instructions say the conversation continues.
  bool continuing = false;  // (the logged command line spans lines: its system prompt has some)
  for (const auto& line : fake.log())
    continuing = continuing || line.starts_with("This conversation continues over several");
  EXPECT_TRUE(continuing);

  auto file = model->claude_session_file(opened->vendor);
  ASSERT_TRUE(file);
  auto work = cli::work_dir();
  ASSERT_TRUE(work);
  std::string name = work->string();
  // Claude's project folder is named after the working folder, with each character that is not a
  // letter or digit turned into a dash: "/tmp/a_b" becomes "-tmp-a-b".
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  EXPECT_EQ(*file, fake.dir() / "claude-home/projects" / name / (opened->vendor + ".jsonl"));
  std::filesystem::create_directories(file->parent_path());
  // The test writes the session file itself, so that discard has something to remove.
  vok_test::write_file(*file, "{}");
  model->discard(opened->vendor, vok_os::sync::CancelToken::never());
  EXPECT_FALSE(std::filesystem::exists(*file));
  // Discarding also ends the parked process of that session; removing the file alone would leave
  // it running.
  EXPECT_EQ(model->idle()->live().size(), 0u);
  model->discard(opened->vendor, vok_os::sync::CancelToken::never());  // twice: nothing happens
}

TEST(CliSessions, AReplyThatGaveUpIsCorrectedOnceInTheSameSession) {
  test::FakeCli fake;
  // Makes the fake answer as an agent that gave up because a direct call to a host tool failed,
  // which is what the correction is for.
  fake.mode("host_tool");
  auto model = make_model(Cli::Claude, "sonnet");
  const std::vector<Message> history = {Message::user("read it")};
  auto opened = model->open("", kCliSessionsTools, history, vok_os::sync::CancelToken::never());
  ASSERT_TRUE(opened) << opened.error().message();
  const auto sent = cli_sessions_sent(fake);
  // A single open sent two messages: the transcript, then the correction. The caller sees only one
  // completion.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], cli::correction_prompt());
  EXPECT_EQ(opened->completion.usage, (Usage{6, 4, true, 0, 0}));
  std::size_t starts = 0;
  // Each start logs one line beginning with "argv", and the comparison adds 1 or 0.
  for (const auto& line : fake.log()) starts += line.starts_with("argv");
  EXPECT_EQ(starts, 1u);  // the correction went to the same process

  test::FakeCli no_tools;
  no_tools.mode("host_tool");
  auto plain =
      make_model(Cli::Claude, "sonnet")->open("", {}, history, vok_os::sync::CancelToken::never());
  ASSERT_TRUE(plain);
  // Opened without tools, the same answer is accepted as it is: asking the agent to call tools it
  // does not have would be pointless.
  EXPECT_EQ(cli_sessions_sent(no_tools).size(), 1u);

  // A resume whose names list is empty has no host tools: no correction either.
  session::Delta delta;
  delta.messages = {Message::user("more")};
  delta.tool_names = std::vector<std::string>{};
  const std::vector<ToolDef> base_tools = kCliSessionsTools;
  auto resumed = model->resume(opened->vendor, session::Base{"", base_tools}, delta,
                               vok_os::sync::CancelToken::never());
  ASSERT_TRUE(resumed);
  // Two messages from the open and one from this resume. A correction would have made it four.
  EXPECT_EQ(cli_sessions_sent(fake).size(), 3u);
  // Ends the process still parked after the resume, since this test discards no session.
  model->idle()->stop();
}

TEST(CliSessions, CodexSessionsAndTheirRolloutFiles) {
  test::FakeCli fake;
  // Points Codex at a temporary home, so the rollout search below never reaches real sessions.
  fake.set("CODEX_HOME", (fake.dir() / "codex-home").string());
  auto model = make_model(Cli::Codex, "default");
  auto opened = model->open("", {}, std::vector<Message>{Message::user("hi")},
                            vok_os::sync::CancelToken::never());
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->vendor, "thread-1");  // the server's thread id
  // Discarding a thread the held server does not serve leaves it; its own thread stops it.
  model->discard("thread-9", vok_os::sync::CancelToken::never());
  // Taking the server out is the way to see that it is still held. It has to be put back, or the
  // next discard would have no server to stop.
  auto held = model->idle()->take_app();
  ASSERT_TRUE(held);
  model->idle()->put_app(std::move(*held));
  model->discard("thread-1", vok_os::sync::CancelToken::never());
  EXPECT_FALSE(model->idle()->take_app());

  const std::string id = "0199A2B3-C4D5-4E6F-8A9B-0C1D2E3F4A5B";
  const auto sessions = fake.dir() / "codex-home/sessions";
  struct File {
    std::string path;
    bool removed;
  };
  // A match is named "rollout-", anything or nothing, then "-", the id and ".jsonl", which is why
  // "rollout--" counts. It may lie in the sessions folder itself or up to three folders below;
  // other endings and other ids stay.
  const std::vector<File> files = {
      {"rollout-2026-" + id + ".jsonl", true},       {"a/b/c/rollout-x-" + id + ".jsonl", true},
      {"a/b/c/d/rollout-x-" + id + ".jsonl", false},  // four levels down
      {"rollout--" + id + ".jsonl", true},           {"rollout-" + id + ".json", false},
      {"rollout-2026-other.jsonl", false},
  };
  for (const auto& f : files) {
    std::filesystem::create_directories((sessions / f.path).parent_path());
    vok_test::write_file(sessions / f.path, "{}");
  }
  // Ids that are too short or hold path parts are refused before anything is removed. A short one
  // could match files of other sessions, and one with "../" could lead out of the folder.
  for (const std::string& refused :
       std::vector<std::string>{"abc", "1234567", "../" + id, id + "/x"})
    model->discard(refused, vok_os::sync::CancelToken::never());
  for (const auto& f : files) EXPECT_TRUE(std::filesystem::exists(sessions / f.path)) << f.path;
  model->discard(id, vok_os::sync::CancelToken::never());
  // The whole table is checked after a single discard: one id can have several files, and each
  // match goes while the others stay.
  for (const auto& f : files)
    EXPECT_EQ(std::filesystem::exists(sessions / f.path), !f.removed) << f.path;
}

TEST(CliSessions, BackEndsForASpec) {
  test::FakeCli fake;
  // Names are matched exactly, including capitals, for the provider as well as the effort. A spec
  // that does not fit gives a null pointer, so callers must test the result.
  EXPECT_EQ(cli::session_backend("Claude", "sonnet"), nullptr);
  EXPECT_EQ(cli::session_backend("gemini", "x"), nullptr);
  EXPECT_EQ(cli::session_backend("codex", "m@High"), nullptr);
  auto claude = cli::session_backend("claude", "opus@max");
  ASSERT_NE(claude, nullptr);
  // The label puts a space between program and model, the model id a colon; both keep the effort.
  EXPECT_EQ(claude->label(), "claude opus@max");
  EXPECT_EQ(claude->model(), "claude:opus@max");
  // Without an account of its own the back end goes by the program's name, with revision 0. A
  // bound one below reports the account's id and its revision.
  EXPECT_EQ(claude->account(), "claude");
  EXPECT_EQ(claude->account_revision(), 0u);
  EXPECT_EQ(claude->context_window(), 200000u);

  vok_test::TempDir dir;
  testing::InstalledSource source;
  const auto account = cli_sessions_account(source, dir, "codex");
  auto bound = cli::session_backend(account.id, "default");
  ASSERT_NE(bound, nullptr);
  EXPECT_EQ(bound->account(), account.id);
  EXPECT_EQ(bound->account_revision(), 1u);
  EXPECT_EQ(bound->context_window(), 272000u);
  EXPECT_FALSE(bound->host_controls_tools());
  // The id is well formed, but no account in the source has it. There is no falling back to the
  // program's own login.
  EXPECT_EQ(cli::session_backend("codex~00000000-0000-4000-8000-000000000000", "default"), nullptr);
}

// A codex effort needs the catalog (the program's own login's, or the account's) to advertise
// it for the model: the fake lists gpt-5-codex with low and high, and o-mini with none.
TEST(CliSessions, ACodexBackEndNeedsAnAdvertisedEffort) {
  // Catalogs are remembered for the life of the process. Dropping them first makes this test read
  // the fake's lists and not those an earlier test left behind.
  cli::detail::forget_codex_catalogs();
  test::FakeCli fake;
  vok_test::TempDir dir;
  testing::InstalledSource source;
  const auto account = cli_sessions_account(source, dir, "codex");
  struct Case {
    std::string provider;
    std::string model;
    bool made;
  };
  // Without an effort no advertisement is needed, so plain "o-mini" is made while "o-mini@low" is
  // not. "newer" is in no list, so no effort is accepted for it. An account's back end follows the
  // same rule.
  for (const Case& c :
       {Case{"codex", "gpt-5-codex@high", true}, Case{"codex", "gpt-5-codex@max", false},
        Case{"codex", "o-mini@low", false}, Case{"codex", "newer@low", false},
        Case{"codex", "o-mini", true}, Case{account.id, "gpt-5-codex@low", true},
        Case{account.id, "o-mini@high", false}, Case{account.id, "gpt-5-codex@ultra", false}}) {
    const auto made = cli::session_backend(c.provider, c.model);
    EXPECT_EQ(made != nullptr, c.made) << c.provider << " " << c.model;
    if (made) {
      // The id keeps the provider as it was given, so for an account it begins with the account's
      // id.
      EXPECT_EQ(made->model(), c.provider + ":" + c.model);
    }
  }
}

TEST(CliSessions, TheProviderFace) {
  test::FakeCli fake;
  // An empty model name selects the default, shown as "sonnet" below.
  auto claude = make_provider(Cli::Claude, "");
  ASSERT_TRUE(claude) << claude.error().message();
  EXPECT_EQ((*claude)->describe(), "claude sonnet");
  EXPECT_EQ((*claude)->model_id(), "claude:sonnet");
  EXPECT_TRUE((*claude)->host_controls_tools());
  EXPECT_TRUE((*claude)->caches_system_prompt_whole());
  EXPECT_TRUE((*claude)->reads_pictures());
  EXPECT_FALSE((*claude)->generates_images());
  // Not being able to make images is no error: the call succeeds and holds no picture, so both
  // levels have to be checked.
  auto image = (*claude)->generate_image("a cat", vok_os::sync::CancelToken::never());
  ASSERT_TRUE(image);
  EXPECT_FALSE(*image);
  // A null pointer in a successful result means that this provider can go on serving the
  // conversation.
  auto none = (*claude)->for_conversation("c1");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  auto reply = (*claude)->complete("", std::vector<Message>{Message::user("hi")}, {},
                                   vok_os::sync::CancelToken::never());
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_TRUE(reply->text.starts_with("turn 1 of "));
  // A malformed effort fails here as an error result, where session_backend gives a null pointer.
  EXPECT_FALSE(make_provider(Cli::Codex, "m@High"));

  vok_test::TempDir dir;
  testing::InstalledSource source;
  const auto account = cli_sessions_account(source, dir, "codex");
  auto bound = make_provider(Cli::Codex, "default", account);
  ASSERT_TRUE(bound) << bound.error().message();
  EXPECT_EQ((*bound)->connection_revision(), 1u);
  EXPECT_EQ((*bound)->context_window(), 272000u);
  // The account still has revision 1, the one this provider was made with, so no new provider is
  // needed.
  auto same = (*bound)->for_conversation("c1");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, nullptr);
  {
    // The inner block releases the lock before for_conversation is called, which has to look the
    // account up again.
    auto lock = source.fake->edit();
    source.fake->accounts[0].revision = 2;
  }
  auto fresh = (*bound)->for_conversation("c1");
  ASSERT_TRUE(fresh) << fresh.error().message();
  // A changed revision gives a new provider made from the current account, so the conversation
  // does not go on with outdated sign-in data.
  ASSERT_NE(*fresh, nullptr);
  EXPECT_EQ((*fresh)->connection_revision(), 2u);
  {
    auto lock = source.fake->edit();
    source.fake->accounts.clear();
  }
  // Asked of the first provider again, which still knows the account it was made with. A removed
  // account must be an error, since a null pointer would mean to carry on.
  auto removed = (*bound)->for_conversation("c1");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(),
            "codex error: This account was removed. Choose an account in Models.");
}

}  // namespace
}  // namespace vok_model
