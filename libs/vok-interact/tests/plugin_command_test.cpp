// /plugin and /skills through a window's Interaction: a plug-in added only once the person
// allows the card that shows its command, restarted and removed, the fixed refusals; the
// skill listing and the package commands' refusals.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "../../vok-sdk/tests/sdk_fixtures.hpp"
#include "mcp_fixture.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_interact/command/command.hpp"
#include "vok_interact/interaction/app.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_os/sync/thread_name.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/plugins/plugins.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_turn/approval/channel.hpp"

namespace vok_interact::interaction {
namespace {

namespace json = vok_core::json;
using vok_runtime::approval::ApprovalDecision;
using vok_turn::approval::ChannelApprover;
using vok_turn::approval::PendingApproval;

// The person at the page: answers each card with the next decision, keeping its preview.
class CommandCardAnswers {
 public:
  explicit CommandCardAnswers(vok_turn::approval::ApprovalReceiver rx) : rx_(std::move(rx)) {
    thread_ = std::jthread([this] {
      while (auto pending = rx_.recv(stop_)) {
        ApprovalDecision d;
        {
          std::lock_guard lock(mutex_);
          previews_.push_back(pending->request.preview);
          d = decisions_.empty() ? ApprovalDecision::Deny : decisions_.front();
          if (!decisions_.empty()) decisions_.erase(decisions_.begin());
        }
        std::move(*pending).answer(d);
      }
    });
  }
  ~CommandCardAnswers() { stop_.cancel(); }
  void next(ApprovalDecision d) {
    std::lock_guard lock(mutex_);
    decisions_.push_back(d);
  }
  std::vector<std::string> previews() {
    std::lock_guard lock(mutex_);
    return previews_;
  }

 private:
  vok_turn::approval::ApprovalReceiver rx_;
  vok_os::sync::CancelToken stop_;
  std::mutex mutex_;
  std::vector<ApprovalDecision> decisions_;
  std::vector<std::string> previews_;
  std::jthread thread_;
};

std::string command_shown(const command::Reply& reply) {
  return *json::to_text(reply.report);
}

// The mock model with nothing to say: these tests run no turn.
void command_quiet_model(vok_sdk::testing::CleanEnv& clean, const std::filesystem::path& root) {
  const auto script = root / "script.json";
  std::ofstream(script) << vok_sdk::testing::script({});
  clean.env.set("VOK_PROVIDER", "mock")
      .set("VOK_MOCK_DELAY_MS", "0")
      .set("VOK_MOCK_SCRIPT", script.string());
}

App command_app_on(const std::filesystem::path& root) {
  App app("VOK");
  app.builder = vok_sdk::Vok::builder().store_root(root).critic(false);
  return app;
}

TEST(PluginCommand, AddsOnlyWhatThePersonAllowedAndManagesIt) {
  vok_sdk::testing::CleanEnv clean;
  const auto server = vok_test::mcp_fixture_server();
  ASSERT_TRUE(server);
  vok_test::TempDir root;
  command_quiet_model(clean, root.path());
  auto [approver, rx] = ChannelApprover::channel();
  CommandCardAnswers person(std::move(rx));
  auto opened = VOK_MUST(App::open(command_app_on(root.path()), Start{}, approver));
  Interaction& ix = opened.interaction;

  EXPECT_NE(command_shown(ix.execute("/plugin")).find("No plugins."), std::string::npos);

  person.next(ApprovalDecision::Deny);
  const auto denied = command_shown(ix.execute("/plugin add fx TOKEN=s3cret " + server->string()));
  EXPECT_NE(denied.find("the plug-in `fx` was not added: the approval was declined"),
            std::string::npos)
      << denied;
  ASSERT_EQ(person.previews().size(), 1u);
  EXPECT_NE(person.previews()[0].find("TOKEN=… " + server->string()), std::string::npos)
      << person.previews()[0];
  EXPECT_EQ(person.previews()[0].find("s3cret"), std::string::npos);
  EXPECT_TRUE(ix.vok().engine()->plugins()->list().empty());

  person.next(ApprovalDecision::AllowOnce);
  const auto added = command_shown(ix.execute("/plugin add fx " + server->string()));
  const auto tools = ix.vok().engine()->plugins()->list().at(0).tools.size();
  EXPECT_NE(added.find(
                fmt::format("Added fx ({} tools). Agents may use them from the next turn.", tools)),
            std::string::npos)
      << added;
  EXPECT_NE(added.find(R"("text":"running","tone":"success")"), std::string::npos) << added;

  EXPECT_NE(command_shown(ix.execute("/plugin restart fx")).find("Restarted fx."),
            std::string::npos);
  EXPECT_NE(command_shown(ix.execute("/plugin remove nope")).find("no plugin named `nope`"),
            std::string::npos);
  const auto removed = command_shown(ix.execute("/plugin  remove fx"));
  EXPECT_NE(removed.find("Removed fx."), std::string::npos) << removed;
  EXPECT_NE(removed.find("No plugins."), std::string::npos);

  for (const std::string line :
       {"/plugin remove", "/plugin restart", "/plugin bogus", "/plugin remove\tfx"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(command_shown(ix.execute(line))
                  .find("usage: /plugin [add <name> [KEY=VALUE…] <command> [args…] | remove "
                        "<name> | restart <name>]"),
              std::string::npos);
  }
  EXPECT_NE(command_shown(ix.execute("/plugin add")).find("usage: /plugin add <name>"),
            std::string::npos);
  EXPECT_NE(command_shown(ix.execute("/plugin add {\"mcpServers\":{}}")).find("Nothing to add"),
            std::string::npos);
  EXPECT_EQ(person.previews().size(), 2u);
}

// The calling thread's nice value, which a program started from it takes.
int thread_nice() {
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
}

// The registry's work (starting a server, stopping one, writing plugins.json) runs on threads
// of its own that the command waits for, not on the thread of the command: servers started
// by /plugin add and /plugin restart from a thread that yields to the foreground (its nice
// value raised, which a started program takes from the thread that starts it) run at the
// nice value of the program's other threads.
TEST(PluginCommand, StartsAndRestartsServersOffTheCommandsThread) {
  vok_sdk::testing::CleanEnv clean;
  const auto server = vok_test::mcp_fixture_server();
  ASSERT_TRUE(server);
  vok_test::TempDir root;
  command_quiet_model(clean, root.path());
  // The server, after noting the nice value it was started with.
  const auto wrapper = root.path() / "noting-server";
  std::ofstream(wrapper) << "#!/bin/sh\nnice >> \"$NICE_LOG\"\nexec '" << server->string()
                         << "' \"$@\"\n";
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  const auto log = root.path() / "nice.log";
  auto [approver, rx] = ChannelApprover::channel();
  CommandCardAnswers person(std::move(rx));
  auto opened = VOK_MUST(App::open(command_app_on(root.path()), Start{}, approver));
  Interaction& ix = opened.interaction;
  const int base = thread_nice();
  const auto add_line = [&](std::string_view name) {
    return fmt::format("/plugin add {} NICE_LOG={} {}", name, log.string(), wrapper.string());
  };

  person.next(ApprovalDecision::AllowOnce);
  const auto first = command_shown(ix.execute(add_line("first")));
  ASSERT_NE(first.find("Added first ("), std::string::npos) << first;

  bool yielded = false;
  std::vector<std::string> shown;
  std::jthread([&] {
    yielded = vok_os::sync::yield_to_foreground() && thread_nice() > base;
    if (!yielded) return;
    person.next(ApprovalDecision::AllowOnce);
    shown.push_back(command_shown(ix.execute(add_line("second"))));
    shown.push_back(command_shown(ix.execute("/plugin restart first")));
  }).join();
  if (!yielded) GTEST_SKIP() << "this thread's nice value cannot be raised";
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_NE(shown[0].find("Added second ("), std::string::npos) << shown[0];
  EXPECT_NE(shown[1].find("Restarted first."), std::string::npos) << shown[1];

  std::ifstream noted(log);
  std::vector<int> started;
  for (int nice = 0; noted >> nice;) started.push_back(nice);
  // The first add, the second add and the restart.
  EXPECT_EQ(started, std::vector<int>(3, base));
}

TEST(SkillsCommand, ListsSkillsAndRefusesWhatIsNotReviewed) {
  vok_sdk::testing::CleanEnv clean;
  vok_test::TempDir root;
  command_quiet_model(clean, root.path());
  auto opened =
      VOK_MUST(App::open(command_app_on(root.path()), Start{}, ChannelApprover::channel().first));
  Interaction& ix = opened.interaction;
  const auto listing = command_shown(ix.execute("/skills  "));
  EXPECT_NE(listing.find("No skills. A skill is a folder"), std::string::npos) << listing;
  // Both listings are their reports alone: no data attached (the page reads the records from
  // the host's "skills" and "skill_packages").
  EXPECT_EQ(listing.find(R"("data")"), std::string::npos) << listing;
  const auto available = command_shown(ix.execute("/skills available"));
  EXPECT_NE(available.find(R"("rows":[])"), std::string::npos) << available;
  EXPECT_EQ(available.find(R"("data")"), std::string::npos) << available;
  EXPECT_NE(command_shown(ix.execute("/skills install vok.reports"))
                .find("No reviewed skill package named vok.reports"),
            std::string::npos);
  for (const std::string line :
       {"/skills available x", "/skills install", "/skills install a b", "/skills Install a"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(command_shown(ix.execute(line))
                  .find("Use /skills, /skills available, /skills install <package> or /skills "
                        "remove <package>"),
              std::string::npos);
  }
}

TEST(ConnectCommand, ListsTheCapabilitiesAndConnectsNoAccountHere) {
  vok_sdk::testing::CleanEnv clean;
  const auto server = vok_test::mcp_fixture_server();
  ASSERT_TRUE(server);
  vok_test::TempDir root;
  command_quiet_model(clean, root.path());
  std::ofstream(root.path() / "plugins.json")
      << R"({"plugins":[{"name":"fx","command":")" << server->string() << R"("}]})";
  auto opened =
      VOK_MUST(App::open(command_app_on(root.path()), Start{}, ChannelApprover::channel().first));
  Interaction& ix = opened.interaction;
  for (const std::string line : {"/connect", "/connect   "}) {
    const auto listing = command_shown(ix.execute(line));
    // The plug-in the person added is one of what the agents can use.
    EXPECT_NE(listing.find(R"({"text":"fx"},{"text":")"), std::string::npos) << listing;
    EXPECT_NE(listing.find("tools from a server you added"), std::string::npos) << listing;
  }
  for (const std::string line : {"/connect mail", "/connect COMPUTER", "/disconnect computer"})
    EXPECT_NE(command_shown(ix.execute(line)).find("this app connects no accounts"),
              std::string::npos)
        << line;
  EXPECT_NE(command_shown(ix.execute("/disconnect  ")).find("usage: /disconnect <capability>"),
            std::string::npos);
}

}  // namespace
}  // namespace vok_interact::interaction
