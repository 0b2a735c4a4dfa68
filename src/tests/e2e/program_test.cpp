// The program itself: vok-desktop started as a process, its standard streams and exit status
// for help, the version, refusals, the remembered model, the secret store of --tokens and the
// desktop's secrets as items of a Secret Service.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <regex>
#include <sstream>

#include "serve_process.hpp"
#include "vok_connect/secrets/file_secrets.hpp"
#include "vok_connect/secrets/keychain.hpp"
#include "vok_desktop/cli/token_command.hpp"
#include "vok_test/child_process.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string quoted(const std::string& word) {
  std::string q = "'";
  for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs vok-desktop with `args` and the environment assignments `env`, TERM set (so the login
// shell's PATH is not imported) and HOME in a temporary folder.
Outcome run(const vok_test::TempDir& dir, const std::vector<std::string>& args,
            const std::vector<std::string>& env = {}) {
  std::string line = "env -u VOK_REDUZUV_HOME -u VOK_SECRETS_KEY TERM=dumb HOME=" +
                     quoted((dir / "home").string());
  for (const auto& e : env) line += " " + quoted(e);
  line += " " + quoted(vok_test::beside_test("vok-desktop").string());
  for (const auto& a : args) line += " " + quoted(a);
  line += " >" + quoted((dir / "out").string()) + " 2>" + quoted((dir / "err").string());
  const int raw = std::system(line.c_str());
  Outcome o;
  o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  o.out = vok_test::read_file(dir / "out");
  o.err = vok_test::read_file(dir / "err");
  // A refusal the test expects still fails it when the program's sanitizers complained.
  if (const auto report = vok_desktop_e2e::sanitizer_report(o.err))
    ADD_FAILURE() << "vok-desktop's standard error holds a sanitizer's report:\n" << *report;
  return o;
}

// `err` without the log's lines (a time stamp, then the level).
std::string without_log_lines(const std::string& err) {
  static const std::regex kLogLine(R"(\d{4}-\d\d-\d\dT[^ ]+Z +[A-Z]+ .*)");
  std::string kept;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);)
    if (!std::regex_match(line, kLogLine)) kept += line + "\n";
  return kept;
}

TEST(Program, HelpAndVersion) {
  vok_test::TempDir dir;
  const Outcome help = run(dir, {"--help", "--frobnicate"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out,
            "usage: vok-desktop [--serve [addr | unix:/path] [--tokens]] [--model spec] "
            "[--project name] [--store dir] [--resume]\n"
            "       vok-desktop --connect URL [--token T] | --local\n"
            "       vok-desktop token create NAME | token list | token revoke NAME | token link "
            "NAME [MINUTES] | token pair [NAME] | token pair-mobile [NAME]\n");
  EXPECT_EQ(help.err, "");
  const Outcome version = run(dir, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "vok-desktop 0.21.0\n");
}

TEST(Program, RefusalsAreOneLineAndStatusOne) {
  vok_test::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{"--frobnicate", "--help"}, "vok-desktop: unknown argument `--frobnicate`\n"},
           {{"--store"}, "vok-desktop: --store needs a value\n"},
           {{"--model", "gpt"}, "vok-desktop: a model is `provider:model`, got `gpt`\n"},
       }) {
    const Outcome o = run(dir, c.args);
    EXPECT_EQ(o.status, 1) << c.err;
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
  EXPECT_FALSE(fs::exists(dir / "home/.vok-desktop/reduzuv.json"));
}

// A server checks the model it is given before anything touches the secret store: a wrong one
// ends the start with nothing made in an empty store folder, the sealed secrets' key and lock
// included, with saved tokens or without.
TEST(Program, AWrongModelStopsAServerBeforeItsSecretsAreOpened) {
  vok_test::TempDir dir;
  for (const bool tokens : {false, true}) {
    const fs::path store = dir / (tokens ? "with-tokens" : "plain");
    fs::create_directories(store);
    std::vector<std::string> args{"--serve", "--model", "gpt", "--store", store.string()};
    if (tokens) args.emplace_back("--tokens");
    const Outcome o = run(dir, args);
    EXPECT_EQ(o.status, 1) << tokens;
    EXPECT_EQ(o.err, "vok-desktop: a model is `provider:model`, got `gpt`\n");
    EXPECT_EQ(o.out, "");
    std::vector<std::string> made;
    for (const auto& entry : fs::directory_iterator(store))
      made.push_back(entry.path().filename().string());
    EXPECT_EQ(made, std::vector<std::string>{}) << tokens;
  }
}

TEST(Program, AGivenModelIsRememberedInTheStoreFolder) {
  vok_test::TempDir dir;
  const Outcome o = run(dir, {"--model", " openai:gpt-5 ", "--serve", "0.0.0.0:0"});
  // The serve address is refused after the model was saved.
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("vok-desktop: 0.0.0.0:0: without --tokens"), std::string::npos) << o.err;
  EXPECT_EQ(vok_test::read_file(dir / "home/.vok-desktop/reduzuv.json"),
            "{\n  \"model\": \"openai:gpt-5\",\n  \"project\": null\n}");
  // VOK_REDUZUV_HOME, then --store, name the folder.
  run(dir, {"--model", "a:b", "--serve", "0.0.0.0:0"},
      {"VOK_REDUZUV_HOME=" + (dir / "env-store").string()});
  EXPECT_TRUE(fs::exists(dir / "env-store/reduzuv.json"));
  run(dir, {"--model", "a:b", "--serve", "0.0.0.0:0", "--store", (dir / "given").string()},
      {"VOK_REDUZUV_HOME=" + (dir / "env-store2").string()});
  EXPECT_TRUE(fs::exists(dir / "given/reduzuv.json"));
  EXPECT_FALSE(fs::exists(dir / "env-store2"));
}

TEST(Program, TokensOpenTheEncryptedSecretsOfTheStore) {
  vok_test::TempDir dir;
  const fs::path store = dir / "store";
  // (a relative socket path ends the start after the secret store was opened)
  run(dir, {"--serve", "unix:relative", "--tokens", "--store", store.string()});
  struct stat st {};
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Opened: its lock is there, and the key file made at the open, owner-only.
  EXPECT_TRUE(fs::exists(store / "secrets.lock"));
  ASSERT_EQ(::stat((store / "secrets.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A bad key in the environment stops the start with the store's message.
  const Outcome bad =
      run(dir, {"--serve", "unix:relative", "--tokens", "--store", (dir / "other").string()},
          {"VOK_SECRETS_KEY=short"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err,
            "vok-desktop: secret store: VOK_SECRETS_KEY must be 32 bytes in base64 (openssl rand "
            "-base64 32)\n");
}

// Run inside the session the test below makes; on its own it does nothing. Where a Secret
// Service answers, the program keeps the saved secrets as its items: the sealed file of an
// earlier run moves into them at the start, while a server with --tokens keeps its sealed file.
TEST(Program, InsideASessionWithASecretService) {
  if (!std::getenv("VOK_PROGRAM_SECRET_SERVICE_TEST")) return;  // only inside that session
  namespace secrets = vok_connect::secrets;
  vok_test::TempDir dir;
  for (const std::string name : {"desk", "tokens"}) {
    auto file = secrets::FileSecrets::in_store(dir / name, std::nullopt, secrets::KeyHome::desktop);
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE((*file)->set("api-key:" + name, "sk-" + name));
  }
  // (a relative socket path ends the start after the secret store was opened)
  run(dir, {"--serve", "unix:relative", "--store", (dir / "desk").string()});
  EXPECT_FALSE(fs::exists(dir / "desk/secrets.enc"));
  const auto keychain = secrets::Keychain::open();
  auto moved = keychain->get("api-key:desk");
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, "sk-desk");
  run(dir, {"--serve", "unix:relative", "--tokens", "--store", (dir / "tokens").string()});
  EXPECT_TRUE(fs::exists(dir / "tokens/secrets.enc"));
  auto kept = keychain->get("api-key:tokens");
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(*kept, std::nullopt);
}

TEST(Program, KeepsTheSavedSecretsInARealSecretService) {
  vok_test::TempDir dir;
  fs::create_directories(dir / "keyring");
  const std::string script =
      "echo -n test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || "
      "exit 1; "
      // The daemon's starter returns before the service owns its name on the bus: wait for it.
      "n=0; until dbus-send --session --print-reply --dest=org.freedesktop.DBus "
      "/org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner "
      "string:org.freedesktop.secrets 2>/dev/null | grep -q true; do "
      "n=$((n+1)); [ $n -ge 200 ] && break; sleep 0.05; done; "
      "exec \"$0\" --gtest_filter=Program.InsideASessionWithASecretService";
  const std::string home = quoted((dir / "keyring").string());
  const std::string command =
      "env -u VOK_SECRETS_KEY HOME=" + home + " XDG_DATA_HOME=" + home +
      " XDG_RUNTIME_DIR=" + home + " VOK_PROGRAM_SECRET_SERVICE_TEST=1 dbus-run-session -- sh -c " +
      quoted(script) + " " + quoted(fs::read_symlink("/proc/self/exe").string()) + " > " +
      quoted((dir / "said").string()) + " 2>&1";
  const int status = std::system(command.c_str());
  const std::string said = vok_test::read_file(dir / "said");
  ASSERT_TRUE(WIFEXITED(status)) << said;
  EXPECT_EQ(WEXITSTATUS(status), 0) << said;
  EXPECT_NE(said.find("[  PASSED  ] 1 test"), std::string::npos) << said;
}

// The window lives in its own program: vok-desktop hands the window over to it (the same
// arguments, the same store), and without a display the window program says so.
TEST(Program, TheWindowStartsInItsOwnProgram) {
  if (!fs::exists(vok_test::beside_test("vok-desktop-window")))
    GTEST_SKIP() << "this build has no window";
  vok_test::TempDir dir;
  const std::string script = dir.write("script.json", "[]").string();
  const Outcome o =
      run(dir, {"--store", (dir / "store").string()},
          {"VOK_PROVIDER=mock", "VOK_MOCK_SCRIPT=" + script, "DISPLAY=", "WAYLAND_DISPLAY="});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "error: the desktop window needs a display\n");
  EXPECT_TRUE(fs::exists(dir / "store/vok.log"));  // opened by the window program
}

// The window onto another computer's runtime: a given address is checked and remembered with
// its token, the window opens on it with nothing of this computer's runtime started (here
// without a display, which the window says), the next start opens it again, and --local
// forgets it.
TEST(Program, TheWindowOpensOnAnotherRuntimeAndLocalForgetsIt) {
  if (!fs::exists(vok_test::beside_test("vok-desktop-window")))
    GTEST_SKIP() << "this build has no window";
  vok_test::TempDir dir;
  const std::string store = (dir / "store").string();
  const std::vector<std::string> no_display{"DISPLAY=", "WAYLAND_DISPLAY="};
  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{"--connect", "ftp://desk", "--store", store},
            "vok-desktop: `ftp://desk` is not an address (https://\u2026)\n"},
           {{"--connect", "https://", "--store", store},
            "vok-desktop: `https:` is not an address (https://\u2026)\n"},
           {{"--connect", "https://desk.example", "--store", store},
            "vok-desktop: --connect needs --token (or VOK_TOKEN): create one on the runtime with "
            "`vok-desktop token create NAME`\n"},
       }) {
    const Outcome o = run(dir, c.args, no_display);
    EXPECT_EQ(o.status, 1) << c.err;
    EXPECT_EQ(o.err, c.err);
  }
  EXPECT_FALSE(fs::exists(dir / "store/connection.json"));

  // Nothing answers at this address: the window would show the page that says so.
  const std::string opens =
      "vok-desktop: the window opens on http://127.0.0.1:9 (`--local` for this computer's "
      "runtime)\nerror: the desktop window needs a display\n";
  const Outcome given =
      run(dir, {"--connect", "http://127.0.0.1:9///", "--token", "vok_t", "--store", store},
          no_display);
  EXPECT_EQ(given.status, 1);
  EXPECT_EQ(given.err, opens);
  EXPECT_EQ(vok_test::read_file(dir / "store/connection.json"), R"({"url":"http://127.0.0.1:9"})");
  EXPECT_FALSE(fs::exists(dir / "store/vok.log"));  // no runtime of this computer
  EXPECT_EQ(run(dir, {"--store", store}, no_display).err, opens);
  // The token is the remembered one for the same address.
  EXPECT_EQ(run(dir, {"--connect", "http://127.0.0.1:9", "--store", store}, no_display).err, opens);

  const std::string script = dir.write("script.json", "[]").string();
  std::vector<std::string> local_env = no_display;
  local_env.push_back("VOK_PROVIDER=mock");
  local_env.push_back("VOK_MOCK_SCRIPT=" + script);
  const Outcome local =
      run(dir, {"--local", "--connect", "https://x", "--store", store}, local_env);
  EXPECT_EQ(local.err, "error: the desktop window needs a display\n");
  EXPECT_FALSE(fs::exists(dir / "store/connection.json"));
  EXPECT_TRUE(fs::exists(dir / "store/vok.log"));  // this computer's runtime opened
}

// A secret store that cannot be opened (a wrong key in the environment) reads as holding no
// token: a start without options warns of the remembered address and opens this computer's
// runtime, --local forgets the address all the same, and a given connection fails with the
// store's own text where it would save its token, leaving the remembered address.
TEST(Program, WithoutItsSecretStoreTheWindowWarnsOfTheRememberedRuntimeAndLocalForgetsIt) {
  if (!fs::exists(vok_test::beside_test("vok-desktop-window")))
    GTEST_SKIP() << "this build has no window";
  vok_test::TempDir dir;
  const std::string store = (dir / "store").string();
  const std::string script = dir.write("script.json", "[]").string();
  // No Secret Service: the store's sealed file holds the token.
  std::vector<std::string> env{"DISPLAY=", "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=",
                               "VOK_PROVIDER=mock", "VOK_MOCK_SCRIPT=" + script};
  const Outcome given = run(
      dir, {"--connect", "http://127.0.0.1:9", "--token", "secret-token-1", "--store", store}, env);
  ASSERT_EQ(given.err,
            "vok-desktop: the window opens on http://127.0.0.1:9 (`--local` for this computer's "
            "runtime)\nerror: the desktop window needs a display\n");
  env.push_back("VOK_SECRETS_KEY=short");

  const std::string no_display = "error: the desktop window needs a display\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
    bool remembered;  // "connection.json" still there afterwards
    bool local;       // this computer's runtime opened
  };
  const Case cases[] = {
      {{"--connect", "http://127.0.0.1:9", "--token", "secret-token-2", "--store", store},
       "vok-desktop: secret store: VOK_SECRETS_KEY must be 32 bytes in base64 (openssl rand "
       "-base64 32)\n",
       true,
       false},
      {{"--store", store},
       "vok-desktop: the saved connection to http://127.0.0.1:9 has no token saved for that "
       "address here; connect again with --connect http://127.0.0.1:9 --token T\n" +
           no_display,
       true,
       true},
      {{"--local", "--store", store}, no_display, false, true},
  };
  for (const Case& c : cases) {
    fs::remove(dir / "store/vok.log");
    const Outcome o = run(dir, c.args, env);
    EXPECT_EQ(o.status, 1) << c.args[0];
    EXPECT_EQ(without_log_lines(o.err), c.err) << c.args[0];
    EXPECT_EQ(o.err.find("secret-token"), std::string::npos) << o.err;  // no token shown
    EXPECT_EQ(fs::exists(dir / "store/connection.json"), c.remembered) << c.args[0];
    EXPECT_EQ(fs::exists(dir / "store/vok.log"), c.local) << c.args[0];
  }
}

// Refusals of the headless server before anything is served, each one line and status 1.
TEST(Program, ServeRefusals) {
  vok_test::TempDir dir;
  const std::string store = (dir / "store").string();
  const std::string script = dir.write("script.json", "[]").string();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--serve", "0.0.0.0:0", "--store", store},
       "vok-desktop: 0.0.0.0:0: without --tokens the server listens on this computer only (a "
       "127.x.x.x or [::1] address); other computers need saved access tokens (--tokens)\n"},
      {{"--serve", "unix:/tmp/vok-never.sock", "--store", store},
       "vok-desktop: a Unix socket serves with saved access tokens only\n"},
      {{"--serve", "unix:relative.sock", "--tokens", "--store", store},
       "no access tokens in " + store +
           "/access.json yet: create one, or every client is "
           "refused\nvok-desktop: relative.sock: a Unix socket needs an absolute path\n"},
      {{"--serve", "localhost", "--store", store},
       "vok-desktop: localhost: not a socket address\n"},
      {{"--serve", "--model", "openai:gpt-5", "--store", store},
       "vok-desktop: missing credential: OPENAI_API_KEY\n"},
  };
  for (const auto& c : cases) {
    const Outcome o =
        run(dir, c.args, {"VOK_PROVIDER=mock", "VOK_MOCK_SCRIPT=" + script, "OPENAI_API_KEY="});
    EXPECT_EQ(o.status, 1) << c.err;
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
}

// The token subcommand works on the store VOK_REDUZUV_HOME names: a token made there is listed
// there and pairing codes come from it. Its words are all its own, so `--store` among them is
// a word it does not know, and before "token" it leaves "token" an unknown argument.
TEST(Program, TheTokenSubcommandTakesItsStoreFromTheEnvironment) {
  vok_test::TempDir dir;
  const std::string store = (dir / "store").string();
  const std::string home = "VOK_REDUZUV_HOME=" + store;
  const Outcome made = run(dir, {"token", "create", "Desk"}, {home});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_TRUE(made.out.starts_with("vok_")) << made.out;
  const Outcome listed = run(dir, {"token", "list"}, {home});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "Desk\n");
  const Outcome paired = run(dir, {"token", "pair", "Laptop"}, {home});
  EXPECT_EQ(paired.status, 0) << paired.err;
  EXPECT_NE(paired.out.find("Enter this code within 10 minutes."), std::string::npos) << paired.out;
  const std::string elsewhere = (dir / "elsewhere").string();
  const std::string origin =
      "vok-desktop: the store folder is " + store + ", from VOK_REDUZUV_HOME\n";
  const Outcome among = run(dir, {"token", "list", "--store", elsewhere}, {home});
  EXPECT_EQ(among.status, 1);
  EXPECT_EQ(among.err,
            "vok-desktop: " + std::string(vok_desktop::cli::kTokenUsage) + "\n" + origin);
  const Outcome before = run(dir, {"--store", elsewhere, "token", "list"}, {home});
  EXPECT_EQ(before.status, 1);
  EXPECT_EQ(before.err, "vok-desktop: unknown argument `token`\n");
  EXPECT_FALSE(fs::exists(elsewhere));

  // Each error says where the store came from when the variable named it, after its own line;
  // one in the home folder's store says nothing more.
  struct Case {
    std::vector<std::string> env;
    std::string err;
  };
  const Case cases[] = {
      {{home}, "vok-desktop: no token named `Nobody`\n" + origin},
      {{}, "vok-desktop: no token named `Nobody`\n"},
  };
  for (const auto& c : cases) {
    const Outcome revoked = run(dir, {"token", "revoke", "Nobody"}, c.env);
    EXPECT_EQ(revoked.status, 1);
    EXPECT_EQ(revoked.err, c.err);
    EXPECT_EQ(revoked.out, "");
  }
  // Its output is the same either way.
  EXPECT_EQ(run(dir, {"token", "list"}, {home}).err, "");
}

// The hosted account pairing is read before anything else: all four settings or none, each
// checked, and only for a server that keeps device tokens (the token command never counts).
TEST(Program, HostedAccountPairingIsCheckedAtStart) {
  vok_test::TempDir dir;
  const std::string store = (dir / "store").string();
  const std::vector<std::string> all = {
      "VOK_ACCOUNT_OWNER_SUBJECT=acct_7f3a",
      "VOK_ACCOUNT_ROUTE_ID=6f1c2d3e-0000-4000-8000-00000000abcd",
      "VOK_ACCOUNT_PAIRING_ISSUER=https://account.vok.test",
      "VOK_ACCOUNT_PAIRING_JWKS_URL=https://account.vok.test/v1/runtime-pairing/jwks"};
  auto with = [&](std::size_t i, std::string replaced) {
    auto env = all;
    env[i] = std::move(replaced);
    return env;
  };
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err;
  };
  const std::string needs = "vok-desktop: hosted account pairing requires --serve ADDR --tokens\n";
  const Case cases[] = {
      {{"--serve", "127.0.0.1:0", "--tokens", "--store", store},
       {"VOK_ACCOUNT_ROUTE_ID=6f1c2d3e-0000-4000-8000-00000000abcd"},
       "vok-desktop: hosted account pairing is incomplete; missing VOK_ACCOUNT_OWNER_SUBJECT, "
       "VOK_ACCOUNT_PAIRING_ISSUER, VOK_ACCOUNT_PAIRING_JWKS_URL\n"},
      {{"--serve", "127.0.0.1:0", "--store", store}, all, needs},
      {{"token", "list"}, all, needs},
      {{"--serve", "127.0.0.1:0", "--tokens", "--store", store},
       with(2, "VOK_ACCOUNT_PAIRING_ISSUER=https://account.vok.test/"),
       "vok-desktop: VOK_ACCOUNT_PAIRING_ISSUER must be an exact HTTPS origin\n"},
      {{"--serve", "127.0.0.1:0", "--tokens", "--store", store},
       with(1, "VOK_ACCOUNT_ROUTE_ID=6F1C2D3E-0000-4000-8000-00000000ABCD"),
       "vok-desktop: VOK_ACCOUNT_ROUTE_ID must be a lowercase UUID\n"},
  };
  for (const auto& c : cases) {
    const Outcome o = run(dir, c.args, c.env);
    EXPECT_EQ(o.status, 1) << c.err;
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
  // Nothing was opened or made for any of them.
  EXPECT_FALSE(fs::exists(store));
}

}  // namespace
