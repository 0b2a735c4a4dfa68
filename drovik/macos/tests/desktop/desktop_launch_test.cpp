// Launching on a real X11 session: the request's checks, a program that ends before it shows
// a window, several running instances a reusing launch cannot choose between, the one
// running instance a reusing launch attaches to without starting another, a desktop entry
// that runs its program through env, and the environment a launched application gets.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "drovik_macos/process/process_identity.hpp"
#include "drovik_macos/system/desktop_ops.hpp"
#include "support.hpp"
#include "vok_os/process/command.hpp"

namespace desktop_launch_test {

using namespace drovik_test;
using drovik_core::DeliveryDisposition;
using drovik_core::ErrorCode;

drovik_core::PlatformObject& platform() {
  return Desktop::get().platform();
}

// PATH with the folder in front for the life of the value, as a person's shell would find a
// program installed there.
class PathWith {
 public:
  explicit PathWith(const std::filesystem::path& folder) {
    const char* now = std::getenv("PATH");
    old_ = now ? now : "";
    ::setenv("PATH", (folder.string() + ":" + old_).c_str(), 1);
  }
  ~PathWith() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

std::filesystem::path executable_of(pid_t pid) {
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe");
}

TEST(Launch, RequestsThatCannotBeExactAreRefusedBeforeAnythingStarts) {
  drovik_core::LaunchOptions many;
  many.arguments.assign(257, "x");
  struct Case {
    std::string what;
    std::string name;
    drovik_core::LaunchOptions options;
    std::string_view message;
  };
  const Case cases[] = {
      {"a path",
       "/bin/true",
       {},
       "Invalid app identifier: use a bare app name or bundle identifier"},
      {"an empty name", "", {}, "Invalid app identifier: use a bare app name or bundle identifier"},
      {"a tab",
       "gtk3\twidget",
       {},
       "Invalid app identifier: use a bare app name or bundle identifier"},
      {"257 arguments", "true", many,
       "Launch argument or environment entry count exceeds the supported limit"},
  };
  for (const Case& c : cases) {
    auto r = platform().launch_app(c.name, c.options, deadline_ms(10'000));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code(), ErrorCode::invalid_args) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
    EXPECT_EQ(r.error().delivery(), DeliveryDisposition::not_delivered) << c.what;
  }
}

// A name that is no installed application's (no desktop entry, no program on the path)
// launches nothing.
TEST(Launch, AnApplicationThatIsNotInstalledIsNotFound) {
  auto r = platform().launch_app("drovik-no-such-application", {}, deadline_ms(10'000));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::app_not_found);
  EXPECT_EQ(r.error().message(), "NSWorkspace failed to launch the requested application");
  EXPECT_EQ(r.error().platform_detail(), "Application bundle was not found");
  EXPECT_EQ(r.error().suggestion(), "Verify the app name or bundle identifier and retry");
  EXPECT_EQ(r.error().delivery(), DeliveryDisposition::not_delivered);
}

TEST(Launch, AProgramThatEndsBeforeItShowsAWindowSaysSo) {
  drovik_core::LaunchOptions options;
  options.reuse = false;
  options.timeout_ms = 20'000;
  const auto started = std::chrono::steady_clock::now();
  auto r = platform().launch_app("true", options, deadline_ms(25'000));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::app_unresponsive);
  EXPECT_EQ(r.error().message(), "Launched application exited before it presented a window");
  EXPECT_EQ(r.error().suggestion(), "Check the application's own launch requirements, then retry.");
  EXPECT_EQ((*r.error().details())["complete"], false);
  EXPECT_EQ(r.error().delivery(), DeliveryDisposition::delivered_unverified);
  // Told when it ended, not when the budget ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
}

TEST(Launch, AReusingLaunchWithTwoRunningInstancesIsAmbiguous) {
  auto first = TestApp::launch({"--rows", "20"});
  auto second = TestApp::launch({"--rows", "20"});
  const std::filesystem::path program = executable_of(first->pid());
  const PathWith path(program.parent_path());
  drovik_core::LaunchOptions options;
  options.reuse = true;
  options.activate = false;
  auto r = platform().launch_app(program.filename().string(), options, deadline_ms(15'000));
  ASSERT_FALSE(r) << "launched pid " << r->app.pid;
  EXPECT_EQ(r.error().code(), ErrorCode::ambiguous_target);
  EXPECT_EQ(r.error().message(), "More than one application instance matches the launch target");
  std::set<std::int64_t> pids;
  for (const auto& p : (*r.error().details())["candidate_pids"]) pids.insert(p.get<std::int64_t>());
  EXPECT_EQ(pids, (std::set<std::int64_t>{first->pid(), second->pid()}));
  EXPECT_EQ(r.error().delivery(), DeliveryDisposition::not_delivered);
}

TEST(Launch, AReusingLaunchAttachesToTheOneRunningInstanceAndItsWindow) {
  drovik_core::LaunchOptions fresh;
  fresh.reuse = false;
  fresh.timeout_ms = 20'000;
  auto launched = platform().launch_app("gtk3-widget-factory", fresh, deadline_ms(25'000));
  ASSERT_TRUE(launched) << launched.error().message();
  ASSERT_TRUE(launched->window);
  drovik_core::LaunchOptions reuse;
  reuse.activate = false;
  auto attached = platform().launch_app("gtk3-widget-factory", reuse, deadline_ms(15'000));
  ASSERT_TRUE(attached) << attached.error().message();
  EXPECT_EQ(attached->app.pid, launched->app.pid);
  EXPECT_EQ(attached->app.process_instance, launched->app.process_instance);
  ASSERT_TRUE(attached->window);
  EXPECT_EQ(attached->window->id, launched->window->id);
  EXPECT_EQ(attached->window->process_instance, launched->app.process_instance);
  auto closed = platform().close_app(launched->app, true, deadline_ms(10'000));
  ASSERT_TRUE(closed) << closed.error().message();
}

// A launched program that ships a browser engine beside it (here the Chromium Embedded
// Framework's library) is told apart in the result from one that does not.
TEST(Launch, TheResultSaysWhetherTheProgramShipsABrowserEngine) {
  for (const bool engine : {true, false}) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() /
        ("drovik-launch-renderer-" + std::to_string(::getpid()) + (engine ? "-cef" : "-plain"));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file("/bin/sleep", dir / "drovik-renderer-sleep");
    if (engine) std::ofstream(dir / "libcef.so").put('\0');
    const PathWith path(dir);
    drovik_core::LaunchOptions options;
    options.arguments = {"30"};
    options.reuse = false;
    options.activate = false;
    options.timeout_ms = 300;
    auto r = platform().launch_app("drovik-renderer-sleep", options, deadline_ms(10'000));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->window);
    EXPECT_EQ(r->renderer, engine);
    auto closed = platform().close_app(r->app, true, deadline_ms(10'000));
    EXPECT_TRUE(closed) << closed.error().message();
    std::filesystem::remove_all(dir);
  }
}

// A launched application gets the session's environment and the request's own variables,
// never this application's settings, secrets and provider keys.
TEST(Launch, TheApplicationGetsTheSessionsEnvironmentWithoutTheAppsSecrets) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("drovik-launch-environment-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::filesystem::path written = dir / "environment";
  {
    // The program writes what it was given, one variable a line, and ends.
    std::ofstream script(dir / "drovik-environment-writer");
    script << "#!/bin/sh\nexec /usr/bin/env > \"$1\"\n";
  }
  std::filesystem::permissions(dir / "drovik-environment-writer",
                               std::filesystem::perms::owner_all);
  const std::pair<const char*, const char*> planted[] = {
      {"VOK_SECRETS_KEY", "planted-secrets-key"},
      {"VOK_SERVER_TOKEN", "planted-server-token"},
      {"DROVIK_TEST_API_KEY", "planted-provider-key"},
      {"DROVIK_LAUNCH_SESSION", "the-session-value"},
  };
  for (const auto& [name, value] : planted) ::setenv(name, value, 1);
  const PathWith path(dir);
  drovik_core::LaunchOptions options;
  options.arguments = {written.string()};
  options.environment = {{"DROVIK_LAUNCH_EXTRA", "the-request-value"}};
  options.reuse = false;
  options.activate = false;
  options.timeout_ms = 20'000;
  auto r = platform().launch_app("drovik-environment-writer", options, deadline_ms(25'000));
  for (const auto& [name, value] : planted) ::unsetenv(name);
  // It ended before it showed a window, having written its environment.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Launched application exited before it presented a window");
  std::ifstream in(written);
  std::set<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.insert(line);
  EXPECT_TRUE(lines.contains("DROVIK_LAUNCH_SESSION=the-session-value"));
  EXPECT_TRUE(lines.contains("DROVIK_LAUNCH_EXTRA=the-request-value"));
  EXPECT_TRUE(lines.contains(std::string("PATH=") + std::getenv("PATH")));
  for (const std::string& line : lines) {
    const std::string name = line.substr(0, line.find('='));
    EXPECT_FALSE(name.starts_with("VOK_")) << line;
    EXPECT_FALSE(name.ends_with("_API_KEY")) << line;
    EXPECT_EQ(line.find("planted-"), std::string::npos) << line;
  }
  std::filesystem::remove_all(dir);
}

// A read of the launched program's window that timed out or met another instance is
// remembered while the wait goes on: the answer when the budget ends, unless a later read
// found no window; with no wait asked, the one read's failure is the answer.
TEST(Launch, AWindowReadThatFailedLastIsTheAnswerWhenTheBudgetEnds) {
  using Read = drovik_core::Result<std::optional<drovik_core::WindowInfo>>;
  // The programs launched, ended by their pids at the end.
  std::set<pid_t> launched;
  // Every read fails as given, or only the first (the later ones answered as read).
  const auto failing = [&](ErrorCode code, std::string message, bool first_only) {
    return [&launched, code, message, first_only, reads = 0](pid_t pid, Read read) mutable {
      launched.insert(pid);
      if (first_only && ++reads > 1) return read;
      return Read(std::unexpected(drovik_core::AdapterError(code, message)));
    };
  };
  const std::string elapsed =
      "CoreGraphics window inventory deadline elapsed before any capture attempt";
  const std::string changed = "Application process instance changed while waiting for its window";
  struct Case {
    std::string what;
    std::uint32_t timeout_ms;
    drovik_macos::desktop_ops::LaunchWindowRead reads;
    std::optional<ErrorCode> code;  // none: launched without a window
    std::string message;
  };
  const Case cases[] = {
      {"every read timed out", 300, failing(ErrorCode::timeout, elapsed, false), ErrorCode::timeout,
       elapsed},
      {"every read met another instance", 300, failing(ErrorCode::app_unresponsive, changed, false),
       ErrorCode::app_unresponsive, changed},
      {"the one read timed out", 0, failing(ErrorCode::timeout, elapsed, false), ErrorCode::timeout,
       elapsed},
      {"a timed-out read, then no window", 300, failing(ErrorCode::timeout, elapsed, true),
       std::nullopt, ""},
  };
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("drovik-launch-reads-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file("/bin/sleep", dir / "drovik-windowless-sleep");
  const PathWith path(dir);
  for (const Case& c : cases) {
    drovik_macos::desktop_ops::set_launch_window_reads_for_testing(c.reads);
    drovik_core::LaunchOptions options;
    options.arguments = {"30"};
    options.reuse = false;
    options.activate = false;
    options.timeout_ms = c.timeout_ms;
    auto r = platform().launch_app("drovik-windowless-sleep", options, deadline_ms(10'000));
    drovik_macos::desktop_ops::set_launch_window_reads_for_testing({});
    if (c.code) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().code(), *c.code) << c.what;
      EXPECT_EQ(r.error().message(), c.message) << c.what;
      EXPECT_EQ(r.error().delivery(), DeliveryDisposition::delivered_unverified) << c.what;
    } else {
      ASSERT_TRUE(r) << c.what << ": " << r.error().message();
      EXPECT_FALSE(r->window) << c.what;
    }
  }
  EXPECT_EQ(launched.size(), std::size(cases));
  for (const pid_t pid : launched) ::kill(pid, SIGKILL);
  std::filesystem::remove_all(dir);
}

// A desktop entry whose Exec sets a variable through env names the program env runs: a
// launch asked to activate raises the launched window over the one in front (here another
// application's, opened and made the active one once the launched window showed), and a
// reusing launch then attaches to that instance instead of starting another.
TEST(Launch, AnEntryRunThroughEnvIsNamedByItsProgramAndActivatedWhenAsked) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("drovik-launch-env-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "applications");
  {
    std::ofstream entry(dir / "applications" / "drovik-env-app.desktop");
    entry << "[Desktop Entry]\nType=Application\nName=Drovik Env App\nExec=env -u "
             "DROVIK_UNSET DROVIK_ENV_ENTRY=1 gtk3-widget-factory\n";
  }
  const char* was = std::getenv("XDG_DATA_HOME");
  const std::string saved = was ? was : "";
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  // Once the launched window shows, another application's windows open over it and one of
  // them is made the active one.
  std::unique_ptr<TestApp> front;
  bool raised_other = false;
  drovik_macos::desktop_ops::set_launch_window_reads_for_testing(
      [&](pid_t, drovik_core::Result<std::optional<drovik_core::WindowInfo>> read) {
        if (read && *read && !raised_other) {
          raised_other = true;
          front = TestApp::launch({"--rows", "20"});
          EXPECT_TRUE(platform().focus_window(front->window("Drovik Form"), deadline_ms(5000)));
        }
        return read;
      });
  drovik_core::LaunchOptions fresh;
  fresh.reuse = false;
  fresh.activate = true;
  fresh.timeout_ms = 20'000;
  auto launched = platform().launch_app("drovik-env-app", fresh, deadline_ms(25'000));
  drovik_macos::desktop_ops::set_launch_window_reads_for_testing({});
  const std::string active = "w-" + run("xdotool getactivewindow");
  front.reset();
  ASSERT_TRUE(launched) << launched.error().message();
  EXPECT_TRUE(raised_other);
  EXPECT_EQ(launched->app.name, "gtk3-widget-factory");
  ASSERT_TRUE(launched->window);
  EXPECT_EQ(active, launched->window->id);
  drovik_core::LaunchOptions reuse;
  reuse.activate = false;
  auto attached = platform().launch_app("drovik-env-app", reuse, deadline_ms(15'000));
  if (was)
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(attached) << attached.error().message();
  EXPECT_EQ(attached->app.pid, launched->app.pid);
  EXPECT_EQ(attached->app.process_instance, launched->app.process_instance);
  if (attached->app.pid != launched->app.pid)
    ::kill(static_cast<pid_t>(attached->app.pid), SIGKILL);
  auto closed = platform().close_app(launched->app, true, deadline_ms(10'000));
  EXPECT_TRUE(closed) << closed.error().message();
  std::filesystem::remove_all(dir);
}

}  // namespace desktop_launch_test

namespace desktop_launch_test {

// A program with no X window: no window manager can be asked to close it. Unforced, nothing
// is sent and the refusal says so at once; forced, it is signalled at once; a deadline
// already passed sends nothing.
TEST(Close, AProcessWithoutAWindowIsRefusedOrSignalledAtOnce) {
  const auto sleeper = [] {
    auto child = vok_os::process::std_command("sleep")
                     .arg("60")
                     .streams({.input = vok_os::process::Stdio::null})
                     .kill_on_drop(true)
                     .spawn();
    if (!child) throw std::runtime_error("cannot run sleep");
    return std::move(*child);
  };
  auto child = sleeper();
  const pid_t pid = *child.id();
  const drovik_core::AppInfo app{"sleep", std::nullopt, **drovik_macos::process::token_for_pid(pid),
                                 static_cast<drovik_core::ProcessId>(pid), 0};
  const auto started = std::chrono::steady_clock::now();
  auto refused = platform().close_app(app, false, deadline_ms(5000));
  ASSERT_FALSE(refused);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(refused.error().code(), ErrorCode::action_failed);
  EXPECT_EQ(refused.error().message(),
            "The native termination API did not accept the request for 'sleep'");
  EXPECT_EQ(refused.error().delivery(), DeliveryDisposition::not_delivered);
  EXPECT_FALSE(child.try_wait()->has_value());

  auto late = platform().close_app(app, true, deadline_ms(0));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code(), ErrorCode::timeout);
  EXPECT_EQ(late.error().delivery(), DeliveryDisposition::not_delivered);
  EXPECT_FALSE(child.try_wait()->has_value());

  auto forced = platform().close_app(app, true, deadline_ms(5000));
  ASSERT_TRUE(forced) << forced.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  auto ended = child.wait(vok_os::sync::CancelToken::never());
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->code());  // ended by the signal
}

}  // namespace desktop_launch_test
