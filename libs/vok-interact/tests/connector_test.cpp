// The approvers in front of a session's own: the capability connector (a capability that needs
// an account is connected through the browser sign-in after the person agreed) and the
// installer (a missing tool is installed after the person saw its whole command), each with a
// recording approver behind it; and connecting and disconnecting as the page does it.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "../../vok-connect/tests/connect_fixtures.hpp"
#include "../../vok-sdk/tests/sdk_fixtures.hpp"
#include "vok_connect/connections/connections.hpp"
#include "vok_core/json/value.hpp"
#include "vok_interact/capabilities/capabilities.hpp"
#include "vok_interact/capabilities/connector.hpp"
#include "vok_interact/installs/installer.hpp"
#include "vok_interact/interaction/app.hpp"
#include "vok_interact/interaction/callbacks.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_interact/interaction/orchestrator.hpp"
#include "vok_interact/interaction/session_approver.hpp"
#include "vok_orchestrate/automation/webhook.hpp"
#include "vok_orchestrate/roles/absent.hpp"
#include "vok_os/log.hpp"
#include "vok_proc/processes.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_test/fake_server.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_interact {
namespace {

namespace fake = vok_test::fake;
using vok_core::json::Value;
using vok_os::sync::CancelToken;
using vok_runtime::approval::ApprovalDecision;
using vok_runtime::approval::ApprovalRequest;

// The approver behind: records what it is asked and answers in turn.
class Recorder final : public vok_runtime::approval::Approver {
 public:
  // The answers are used up front to back, one for each question, so a test lists them in the
  // order it expects to be asked.
  explicit Recorder(std::vector<ApprovalDecision> answers) : answers_(std::move(answers)) {}
  // With no answers left it denies, so a question the test did not plan for shows up as a refusal.
  // It never returns an empty decision itself, so a `nullopt` seen through a wrapper was made by
  // the wrapper.
  std::optional<ApprovalDecision> decide(const ApprovalRequest& r, const CancelToken&) override {
    // Needed because `decide` can run on another thread than the test's, as in the test that stops
    // a waiting sign-in.
    std::lock_guard lock(m_);
    asked_.push_back(r);
    if (answers_.empty()) return ApprovalDecision::Deny;
    auto d = answers_.front();
    answers_.erase(answers_.begin());
    return d;
  }
  // Hands out a copy made under the lock, so a caller can index it freely, but a later question
  // does not appear in a copy taken earlier.
  std::vector<ApprovalRequest> asked() {
    std::lock_guard lock(m_);
    return asked_;
  }

 private:
  std::mutex m_;
  std::vector<ApprovalDecision> answers_;
  std::vector<ApprovalRequest> asked_;
};

// The summary, preview and grant class are fixed placeholders. A test can therefore tell a
// question that was reworded on its way to the approver behind from one passed on as it came.
ApprovalRequest request(std::string action, Value input) {
  ApprovalRequest r;
  r.action = std::move(action);
  r.summary = "acquire a new capability";
  r.input = std::move(input);
  r.preview = "acquire_capability(…)";
  r.grant_class = "acquire_capability:x";
  return r;
}

// Builds what the token address answers once a code is exchanged. `who` travels inside the id
// token and later shows up as the account's name, and `scope` is what the provider says it
// granted. The doubled braces are how fmt writes a single literal brace.
std::string reply_for(std::string_view who, std::string_view scope) {
  return fake::whole(
      200, "application/json",
      fmt::format(R"({{"access_token":"at","refresh_token":"rt","scope":"{}","id_token":"{}"}})",
                  scope, connect_test::id_token(fmt::format(R"({{"email":"{}"}})", who))));
}

// The built-in catalog, its Google provider signing in at a fake provider.
struct Google {
  // Members are destroyed in reverse order, so `connections`, declared last, goes first, while the
  // directory, the fake server and the secrets are still there.
  vok_test::TempDir store;
  fake::Server provider;
  std::shared_ptr<connect_test::MemorySecrets> secrets =
      std::make_shared<connect_test::MemorySecrets>();
  std::optional<vok_connect::connections::Connections> connections;

  // With `client` false the client id is left empty, which makes a provider that is in the catalog
  // but has no way to sign in.
  explicit Google(bool client = true) {
    auto catalog = vok_connect::catalog::Catalog::builtin();
    // Relies on Google being the first provider of the built-in catalog. If that order changes,
    // the edits below land on another provider and the tests here would sign in at the wrong
    // addresses.
    auto& oauth = catalog.providers[0].oauth;
    oauth.auth_url = provider.base("/auth");
    oauth.token_url = provider.base("/token");
    oauth.revoke_url = provider.base("/revoke");
    // Both variable names are dropped so that the client comes from the line below and not from
    // the environment of the machine that runs the tests.
    oauth.client_id_env.reset();
    oauth.client_secret_env.reset();
    oauth.client_id = client ? "cid" : "";
    // Opened only after the catalog has been pointed at the fake server. It is an optional because
    // it cannot be built before these edits are made.
    connections = vok_connect::connections::Connections::open(store.path(), catalog, secrets);
  }
  // The person's browser: comes back to the sign-in with a code and the right state.
  capabilities::BrowserOpener browser(std::vector<std::string>* opened = nullptr) {
    // Keeps the raw pointer `opened`, so the vector has to outlive each use of the returned
    // opener. A null pointer means the addresses are not recorded.
    return [opened](std::string_view url) {
      if (opened) opened->emplace_back(url);
      // The port and the state are read from the sign-in address itself. The state has to come
      // back unchanged, as that is how OAuth ties a returning browser to the sign-in that sent it
      // out.
      const auto back = connect_test::return_of(std::string(url));
      // The visit gets its own thread so that the opener returns to the caller, which then waits
      // for this very visit. `back` is captured by value because the detached thread can outlive
      // the call.
      std::thread([back] {
        connect_test::browse(back.port, fmt::format("/?code=c&state={}", back.state));
      }).detach();
      return true;
    };
  }
};

// Walks one need through three decisions: refused, agreed to and signed in, then already
// connected. The recorder has answers for the first two only.
TEST(Connector, AConnectableNeedIsAskedInWordsAndConnectedAfterTheSignIn) {
  Google g;
  auto inner = std::make_shared<Recorder>(
      std::vector{ApprovalDecision::Deny, ApprovalDecision::AllowSession});
  std::vector<std::string> opened;
  capabilities::Connector connector(inner, *g.connections, g.browser(&opened));
  const auto need = request("acquire_capability", Value{{"need", "send an email"}});
  EXPECT_EQ(connector.decide(need, CancelToken::never()), ApprovalDecision::Deny);
  ASSERT_EQ(inner->asked().size(), 1u);
  // The question is reworded from the placeholder summary and preview into what the person is
  // about to do, while the grant class stays that of the request.
  EXPECT_EQ(
      inner->asked()[0].summary,
      "Connect Google so VOK can send email from your account. You sign in on Google's own page.");
  EXPECT_EQ(inner->asked()[0].preview, "Connect Mail");
  EXPECT_EQ(inner->asked()[0].grant_class, need.grant_class);
  EXPECT_TRUE(opened.empty()) << "\"Not now\" opens nothing";

  // The reply has to be queued before `decide`, which returns only after the sign-in has finished
  // and the account is stored. The person's AllowSession comes back as AllowOnce.
  g.provider.reply(reply_for("p@x.org", "openid email https://www.googleapis.com/auth/gmail.send"));
  EXPECT_EQ(connector.decide(need, CancelToken::never()), ApprovalDecision::AllowOnce)
      << "never a grant that lasts";
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].starts_with(g.provider.base("/auth?response_type=code")));
  ASSERT_EQ(g.connections->accounts().size(), 1u);
  // Connected now: allowed at once, nobody asked.
  EXPECT_EQ(connector.decide(need, CancelToken::never()), ApprovalDecision::AllowOnce);
  // Still two, the refusal and the agreement. A third question would have found the recorder
  // without answers and been denied, so the AllowOnce above can only come from the connector.
  EXPECT_EQ(inner->asked().size(), 2u);
}

// A session's chain opens the sign-in with the application's own opener when it has one.
TEST(Connector, ASessionsChainOpensTheSignInWithTheApplicationsOpener) {
  Google g;
  vok_test::TempDir root;
  // The session gets a copy of the connections object through its features, and the chain built
  // from this `vok` takes its connections from there.
  auto vok = VOK_MUST(
      vok_sdk::Vok::builder()
          .store_root(root.path())
          .provider(std::make_shared<vok_sdk::testing::Recorded>("[]"))
          .features(
              {.connections = {.on = true,
                               .given = std::make_shared<vok_connect::connections::Connections>(
                                   *g.connections)}})
          .build());
  auto inner = std::make_shared<Recorder>(std::vector{ApprovalDecision::AllowOnce});
  std::vector<std::string> opened;
  const auto browser = g.browser();
  // Captures `opened` and `browser` by reference, so both are declared before the chain that calls
  // it. The address is recorded here and not by `g.browser()`, which proves that this opener was
  // the one used.
  auto opener = std::make_shared<const interaction::UrlOpener>([&](std::string_view url) {
    opened.emplace_back(url);
    browser(url);
  });
  const auto chain = interaction::session_approver(vok, inner, opener);
  g.provider.reply(reply_for("p@x.org", "openid email https://www.googleapis.com/auth/gmail.send"));
  // The recorder holds a single AllowOnce, spent on the question about connecting. If the chain
  // put a second question to the person, the answer would be Deny.
  EXPECT_EQ(chain->decide(request("acquire_capability", Value{{"need", "send an email"}}),
                          CancelToken::never()),
            ApprovalDecision::AllowOnce);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].starts_with(g.provider.base("/auth?response_type=code")));
}

// The orchestrators of a window's application ask through the same chain as its conversation:
// an agent's task that needs an account is connected through the sign-in, as a chat's turn is.
TEST(Connector, AnOrchestratorsGateAsksThroughTheWindowsChain) {
  // Stands in for the real factory only to get hold of the approval gate that the application
  // hands to its orchestrators.
  class Capture final : public interaction::OrchestratorFactory {
   public:
    vok_orchestrate::Result<interaction::SharedOrchestrator> make(
        const vok_sdk::Vok&, const vok_core::Project& project,
        std::shared_ptr<vok_runtime::approval::ApprovalGate> given) override {
      // Kept so that the test can ask through it as an agent's task would. The orchestrator
      // returned next is an absent one, so no work of its own gets in the way.
      gate = std::move(given);
      return std::make_shared<vok_orchestrate::AbsentOrchestrator>(project.id.str());
    }
    vok_orchestrate::Result<std::vector<std::string>> projects_with_work(
        const vok_store::Store&) override {
      return std::vector<std::string>{};
    }
    vok_orchestrate::Result<std::optional<vok_orchestrate::automation::WebhookEndpoint>>
    webhook_route(const vok_store::Store&, std::string_view) override {
      return std::nullopt;
    }
    std::shared_ptr<vok_runtime::approval::ApprovalGate> gate;
  };
  vok_sdk::testing::CleanEnv clean;
  Google g;
  vok_test::TempDir root;
  auto factory = std::make_shared<Capture>();
  interaction::App app("VOK");
  app.vok = VOK_MUST(
      vok_sdk::Vok::builder()
          .store_root(root.path())
          .provider(std::make_shared<vok_sdk::testing::Recorded>("[]"))
          .features(
              {.connections = {.on = true,
                               .given = std::make_shared<vok_connect::connections::Connections>(
                                   *g.connections)}})
          .build());
  std::vector<std::string> opened;
  const auto browser = g.browser();
  // Set before the application is moved into `open`. The lambda refers to locals declared above
  // `opened_app`, so they are still alive when the opened application is destroyed.
  app.opener = std::make_shared<const interaction::UrlOpener>([&](std::string_view url) {
    opened.emplace_back(url);
    browser(url);
  });
  auto inner = std::make_shared<Recorder>(std::vector{ApprovalDecision::AllowOnce});
  auto opened_app =
      VOK_MUST(interaction::App::open(std::move(app).with_orchestrate(factory), {}, inner));
  // Opening the application is what calls `make` and fills the gate. Without this check the next
  // use would dereference a null pointer.
  ASSERT_TRUE(factory->gate);
  g.provider.reply(reply_for("p@x.org", "openid email https://www.googleapis.com/auth/gmail.send"));
  // Asks through the gate and not through an approver, which covers the whole path from an
  // orchestrator's task to the sign-in.
  EXPECT_EQ(factory->gate->check(request("acquire_capability", Value{{"need", "send an email"}}),
                                 CancelToken::never()),
            ApprovalDecision::AllowOnce);
  ASSERT_EQ(opened.size(), 1u) << "the task's need went to the sign-in, not straight to the person";
  EXPECT_TRUE(opened[0].starts_with(g.provider.base("/auth?response_type=code")));
}

// The lasting answers AllowSession and AllowAlways come back as given. Only a need that the
// connector handles itself is cut down to AllowOnce.
TEST(Connector, OtherRequestsPassUnchanged) {
  Google g;
  auto inner = std::make_shared<Recorder>(
      std::vector{ApprovalDecision::AllowSession, ApprovalDecision::AllowAlways});
  capabilities::Connector connector(inner, *g.connections, g.browser());
  const auto computer = request("acquire_capability", Value{{"need", "the computer"}});
  EXPECT_EQ(connector.decide(computer, CancelToken::never()), ApprovalDecision::AllowSession);
  // The input mentions mail, but the action is not a request for a capability, so it must not turn
  // into a sign-in.
  const auto write = request("files.write", Value{{"path", "mail.txt"}});
  EXPECT_EQ(connector.decide(write, CancelToken::never()), ApprovalDecision::AllowAlways);
  ASSERT_EQ(inner->asked().size(), 2u);
  // Compares whole requests, so a changed summary, preview or grant class would fail here too.
  EXPECT_EQ(inner->asked()[0], computer);
  EXPECT_EQ(inner->asked()[1], write);
}

TEST(Connector, ASignInThatCannotStartOrFinishDenies) {
  // One capture serves both halves of the test: the first half logs event 0 and the second event
  // 1, which is why the loop below waits for two events.
  vok_os::log::Capture capture;
  Google without(false);
  auto inner = std::make_shared<Recorder>(std::vector{ApprovalDecision::AllowOnce});
  capabilities::Connector none(inner, *without.connections, without.browser());
  // The approver behind would say AllowOnce, yet the result is Deny: an agreement is worth nothing
  // when no account can be connected. The reason goes to the log, since a decision carries no
  // text.
  EXPECT_EQ(
      none.decide(request("acquire_capability", Value{{"need", "mail"}}), CancelToken::never()),
      ApprovalDecision::Deny);
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].message,
            "Mail not connected: this build of VOK has no sign-in for Google");

  // The browser cannot be opened: the address is in the log and the wait ends at its limit
  // (here the turn's token, which a stopped turn fires).
  Google g;
  auto yes = std::make_shared<Recorder>(std::vector{ApprovalDecision::AllowOnce});
  // An opener that returns false reports that no page was opened. The sign-in is not given up for
  // that, because the person can still open the logged address by hand.
  capabilities::Connector connector(yes, *g.connections, [](std::string_view) { return false; });
  CancelToken stop;
  // Runs on another thread because `decide` blocks until the sign-in ends. The test waits for the
  // logged address first, so the cancel surely hits a sign-in that is already waiting.
  auto decided = std::async(std::launch::async, [&] {
    return connector.decide(request("acquire_capability", Value{{"need", "calendar"}}), stop);
  });
  while (capture.events().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(capture.events()[1].message.starts_with("open this page to connect Calendar: " +
                                                      g.provider.base("/auth?")));
  stop.cancel();
  // A stopped turn gives no decision at all, which is not the same as Deny. `get` also waits for
  // the thread, which uses locals of this test by reference.
  EXPECT_EQ(decided.get(), std::nullopt);
}

TEST(Capabilities, ConnectAndDisconnectAsThePageDoesThem) {
  Google g;
  capabilities::Parts parts;
  // With no connections set, even a known capability fails. The same "mail" starts a sign-in at
  // the end of the test, once the parts are filled in.
  EXPECT_EQ(capabilities::connect(parts, "mail").error().message(),
            "this app connects no accounts");
  // A copy, but one that shares its accounts with the original: the account gained through `parts`
  // is read back through `g.connections` below.
  parts.connections = std::make_shared<vok_connect::connections::Connections>(*g.connections);
  parts.sign_ins = std::make_shared<vok_connect::connections::SignIns>();
  EXPECT_EQ(capabilities::connect(parts, "web").error().message(), "Web needs no account");
  EXPECT_EQ(capabilities::connect(parts, "weather").error().message(),
            "unknown capability `weather`");
  vok_os::log::Capture capture;
  // Grants the calendar scope alone, so one capability becomes ready while the other entry of the
  // list still has to be connected.
  g.provider.reply(reply_for("p@x.org", "https://www.googleapis.com/auth/calendar.events"));
  // Unlike the connector, this returns the address at once and leaves the sign-in running in
  // `sign_ins`. Opening the page is up to the caller.
  auto url = capabilities::connect(parts, "calendar");
  ASSERT_TRUE(url) << url.error().message();
  // Plays the page's part by visiting the address. The sign-in finishes in the background, so the
  // loop below waits until none is running before the accounts are read.
  g.browser()(*url);
  while (parts.sign_ins->running() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // A background sign-in can report a failure only in the log. The message after `<<` is evaluated
  // only when the check fails, so `events()[0]` is never read from an empty list.
  EXPECT_TRUE(capture.events().empty()) << capture.events()[0].message;
  ASSERT_EQ(g.connections->accounts().size(), 1u);
  EXPECT_EQ(g.connections->accounts()[0].name, "p@x.org");
  EXPECT_EQ(capabilities::connect(parts, "calendar").error().message(),
            "Calendar is already connected");
  const auto listed = capabilities::list_parts_for(parts, std::nullopt);
  ASSERT_EQ(listed.size(), 2u) << "no engine: only the accounts";
  EXPECT_EQ(listed[1].state, "ready");
  EXPECT_EQ(listed[1].account, "p@x.org");
  EXPECT_EQ(listed[0].state, "connect");

  // Queued ahead so that a call to the provider's revoke address gets a 200.
  g.provider.reply(fake::whole(200, "application/json", "{}"));
  auto gone = capabilities::disconnect(parts, "calendar", CancelToken::never());
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_EQ(gone->name, "p@x.org");
  EXPECT_EQ(capabilities::disconnect(parts, "calendar", CancelToken::never()).error().message(),
            "`calendar` is not connected");

  // A sign-in still waiting when the application goes ends, cancelled.
  auto waiting = capabilities::connect(parts, "mail");
  ASSERT_TRUE(waiting);
  // Drops the sign-ins while one is still waiting for a browser that never comes. The next line
  // reads the log without waiting, so the cancelled sign-in has to be over by the time `reset`
  // returns.
  parts.sign_ins.reset();
  EXPECT_EQ(capture.events().back().message, "Mail not connected: the sign-in was cancelled");
}

// An install catalog of one tool, "demo", whose way writes the program into `bin`.
struct Tools {
  // Declared first because `bin` is computed from it and because the directory has to outlast the
  // processes.
  vok_test::TempDir dir;
  std::filesystem::path bin = dir / "bin";
  // An optional, since it needs the shell script that the constructor's body writes first.
  std::optional<vok_proc::Processes> processes;

  // With `works` false the install command is `true`: it succeeds but writes no program, so the
  // tool is still missing afterwards.
  explicit Tools(bool works = true) {
    std::filesystem::create_directories(bin);
    auto shell = dir.write("shell",
                           "#!/bin/sh\nif [ \"$1\" = -i ]; then export PATH=\"" + bin.string() +
                               ":/usr/bin:/bin\"; shift 2; fi\nexec /bin/sh \"$@\"\n",
                           0755);
    const std::string way =
        works ? fmt::format("touch {0}/demo-tool && chmod +x {0}/demo-tool", bin.string()) : "true";
    // `way` is pasted into the JSON text without escaping, so it must hold no double quote or
    // backslash.
    processes = vok_proc::Processes::open_with(
        dir / "processes", vok_proc::shell::Shell(shell),
        VOK_MUST(vok_proc::install::Catalog::parse(fmt::format(
            R"([{{"id":"demo","label":"Demo","says":"make demos","programs":["demo-tool"],"install":[{{"needs":null,"run":"{}"}}]}}])",
            way))));
  }
  std::shared_ptr<vok_proc::install::Installs> installs() {
    // Each call makes a new object over the same `processes`, so two installers in one test work
    // on the same tools.
    return std::make_shared<vok_proc::install::Installs>(*processes);
  }
};

TEST(Installer, AMissingToolIsAskedWithItsWholeCommand) {
  Tools t;
  auto inner = std::make_shared<Recorder>(
      std::vector{ApprovalDecision::AllowSession, ApprovalDecision::Deny});
  installs::Installer installer(inner, t.installs());
  const auto need = request("acquire_capability", Value{{"need", "demo"}});
  // The same need is put to the person again by the next call, which shows that the session answer
  // was not remembered.
  EXPECT_EQ(installer.decide(need, CancelToken::never()), ApprovalDecision::AllowOnce)
      << "a session answer is kept as once";
  EXPECT_EQ(installer.decide(need, CancelToken::never()), ApprovalDecision::Deny);
  // Taken after both decisions, because the copy does not grow with later questions.
  const auto asked = inner->asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].preview, "Install Demo");
  EXPECT_EQ(
      asked[0].summary,
      fmt::format("Install Demo so VOK can make demos. It runs this on your computer, and you "
                  "can watch it in Processes:\n  touch {0}/demo-tool && chmod +x {0}/demo-tool",
                  t.bin.string()));
  // A need the catalog does not know goes on unchanged.
  auto other = std::make_shared<Recorder>(std::vector{ApprovalDecision::AllowAlways});
  installs::Installer passing(other, t.installs());
  // The answer AllowAlways is returned as it is. Only an answer about an install becomes
  // AllowOnce.
  const auto unknown = request("acquire_capability", Value{{"need", "weather"}});
  EXPECT_EQ(passing.decide(unknown, CancelToken::never()), ApprovalDecision::AllowAlways);
  EXPECT_EQ(other->asked().at(0), unknown);
}

TEST(Installer, AStartOfAMissingProgramInstallsItThenAsksAboutTheCommand) {
  Tools t;
  // One answer for the install and one for the command. The result is the second one, kept at
  // AllowSession.
  auto inner = std::make_shared<Recorder>(
      std::vector{ApprovalDecision::AllowOnce, ApprovalDecision::AllowSession});
  installs::Installer installer(inner, t.installs());
  // The first word is what is looked up: `demo-tool` is a program of the entry "demo", and
  // `--fast` is just an argument.
  auto start = request("process.start", Value{{"command", "demo-tool --fast"}});
  start.summary = "start a process";
  EXPECT_EQ(installer.decide(start, CancelToken::never()), ApprovalDecision::AllowSession);
  const auto asked = inner->asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].action, "acquire_capability");
  // The need names the catalog entry, "demo", and not the program that the command asked for.
  EXPECT_EQ(*asked[0].input, (Value{{"need", "demo"}}));
  EXPECT_TRUE(asked[0].ask_each_time);
  EXPECT_EQ(asked[1], start) << "then the command itself, as it came";
  // The file is there as soon as `decide` returns, so the installer waited for the install before
  // it went on to the second question.
  EXPECT_TRUE(std::filesystem::exists(t.bin / "demo-tool"));

  // Installed now: the start goes straight on; a path is never the catalog's.
  auto later = std::make_shared<Recorder>(
      std::vector{ApprovalDecision::AllowOnce, ApprovalDecision::AllowOnce});
  // Works on the same `Tools`, where the program now exists. An install question for either start
  // would use up an answer and raise the count above two.
  installs::Installer again(later, t.installs());
  EXPECT_EQ(again.decide(start, CancelToken::never()), ApprovalDecision::AllowOnce);
  const auto path = request("process.start", Value{{"command", "./demo-tool"}});
  EXPECT_EQ(again.decide(path, CancelToken::never()), ApprovalDecision::AllowOnce);
  EXPECT_EQ(later->asked().size(), 2u);
  EXPECT_EQ(later->asked()[1], path);
}

TEST(Installer, AnInstallThatDidNotHelpAllowsTheStartOnceAndNotNowDeniesIt) {
  Tools t(false);
  // The single AllowOnce goes to the install question, and the Deny is kept for the second start
  // below.
  auto inner =
      std::make_shared<Recorder>(std::vector{ApprovalDecision::AllowOnce, ApprovalDecision::Deny});
  installs::Installer installer(inner, t.installs());
  const auto start = request("process.start", Value{{"command", "demo-tool"}});
  // The install ran but brought no program. The agreement then also covers this start, which is
  // allowed without a question of its own.
  EXPECT_EQ(installer.decide(start, CancelToken::never()), ApprovalDecision::AllowOnce);
  EXPECT_EQ(inner->asked().size(), 1u) << "no second question";
  // The program is still missing, so nothing is remembered from the first try, and a refusal now
  // denies the start itself.
  EXPECT_EQ(installer.decide(start, CancelToken::never()), ApprovalDecision::Deny);
}

}  // namespace
}  // namespace vok_interact
