// The install catalog's lookups and reading rules, and the person's shell: the capture of its
// login environment, program lookup and the program of a command line.
#include <gtest/gtest.h>

#include "vok_proc/install_catalog.hpp"
#include "vok_proc/shell.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_proc {
namespace {

using install::Catalog;

// Gives the tool's id, or `-` when the lookup finds none, so that a miss can stand in the table of
// cases like any other answer.
std::string id_for_program(std::string_view program) {
  const auto* t = Catalog::builtin().for_program(program);
  return t ? t->id : "-";
}
std::string id_for_need(std::string_view need) {
  const auto* t = Catalog::builtin().for_need(need);
  return t ? t->id : "-";
}

// Pins the built-in rows by number, order and id, so adding or moving a tool means changing this
// test too.
TEST(InstallCatalog, TheBuiltInRowsAndTheirLookups) {
  const auto& tools = Catalog::builtin().tools;
  ASSERT_EQ(tools.size(), 7u);
  std::vector<std::string> ids;
  for (const auto& t : tools) {
    ids.push_back(t.id);
    EXPECT_FALSE(t.install.empty()) << t.id;
    for (const auto& w : t.install) {
      // Stricter than the parser, which accepts a way without `needs`: each built-in way has to
      // name the program it depends on.
      EXPECT_TRUE(w.needs.has_value()) << t.id;
      EXPECT_EQ(w.run.find("curl"), std::string::npos)
          << "no downloaded script is piped to a shell";
    }
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"node", "pnpm", "yarn", "bun", "deno", "uv", "rust"}));
  struct Case {
    std::string_view text, by_program, by_need;
  };
  // A lookup by program takes the last part of a path and minds case, so `Node` misses. A lookup
  // by need ignores case and finds a name inside a sentence. In the last row `npm` leads to node,
  // which comes before yarn both in the text and in the catalog.
  for (const Case& c : std::vector<Case>{{"npx", "node", "node"},
                                         {"/usr/local/bin/npx", "node", "node"},
                                         {"Node", "-", "node"},
                                         {"Node.js", "-", "node"},
                                         {"cargo", "rust", "rust"},
                                         {"Rust", "-", "rust"},
                                         {"python", "-", "-"},
                                         {"uvx", "uv", "uv"},
                                         {"", "-", "-"},
                                         {"bin/", "-", "-"},
                                         {" ;;, ", "-", "-"},
                                         {"please install Node.js for me", "-", "node"},
                                         {"i need npm and yarn", "-", "node"}}) {
    EXPECT_EQ(id_for_program(c.text), c.by_program) << c.text;
    EXPECT_EQ(id_for_need(c.text), c.by_need) << c.text;
  }
}

// A tool may be an array, read by position, or an object, read by name. An unknown key such as
// `extra` is ignored, while a repeated or missing field is an error.
TEST(InstallCatalog, ReadsToolsStrictly) {
  auto ok = Catalog::parse(R"([["demo", "Demo", "a demo", ["demo"], [[null, "make demo"]]],
                               {"id": "x", "label": "X", "says": "", "programs": [], "install": [],
                                "extra": 1}])");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->tools[0].install[0].run, "make demo");
  // The null in first place means the way needs no program.
  EXPECT_EQ(ok->tools[0].install[0].needs, std::nullopt);
  // This object lacks `label` as well, so the case also fixes that the repeated field is the one
  // reported.
  EXPECT_EQ(Catalog::parse(R"([{"id": "a", "id": "b"}])").error().message(),
            "duplicate field `id`");
  EXPECT_EQ(Catalog::parse(R"([{"id": "a"}])").error().message(), "missing field `label`");
  EXPECT_NE(Catalog::parse(R"([["a", "b"]])").error().message().find("struct Tool with 5 elements"),
            std::string::npos);
}

TEST(InstallCatalog, HomeIsSlashWithoutHOME) {
  vok_test::EnvGuard env;
  env.unset("HOME");
  EXPECT_EQ(install::home(), "/");
  env.set("HOME", "");  // an empty HOME names no folder
  EXPECT_EQ(install::home(), "/");
  env.set("HOME", "/home/ada");
  EXPECT_EQ(install::home(), "/home/ada");
}

TEST(PersonShell, ParsesTheEnvironmentAfterTheMarker) {
  using shell::Env;
  // The banner holds the marker's text followed by other words. Only a marker alone on its line
  // counts, so reading must not start here.
  const std::string banner = "Welcome\x1b[32m!\x1b[0m\n__VOK_ENV__ not yet\n";
  using namespace std::string_literals;
  // The `s` suffix keeps the zero bytes; as a plain C string the text would end after `A=1`. The
  // shell's own variables, the entry with an empty name and the one without `=` are left out, and
  // `B=x=y` splits at its first `=`.
  const std::string env =
      "A=1\0PATH=/bin:/usr/bin\0_=x\0PWD=/\0SHLVL=2\0OLDPWD=/t\0=v\0junk\0B=x=y\0"s;
  EXPECT_EQ(shell::parse_env(banner + "\n__VOK_ENV__\n" + env),
            (Env{{"A", "1"}, {"PATH", "/bin:/usr/bin"}, {"B", "x=y"}}));
  EXPECT_EQ(shell::parse_env("A=1\0PATH=/bin\0"s), std::nullopt);      // no marker
  EXPECT_EQ(shell::parse_env("\n__VOK_ENV__\nA=1\0"s), std::nullopt);  // no PATH
}

// nullopt means that no program can be named from the text: shell syntax, a variable to expand,
// `sudo`, or nothing after the assignments. Leading assignments are skipped and quotes removed,
// but `--flag=1` is no assignment and counts as the program.
TEST(PersonShell, TheProgramOfACommandLine) {
  struct Case {
    std::string_view command;
    std::optional<std::string> program;
  };
  for (const auto& c : std::vector<Case>{{"NODE_ENV=dev PORT=3 npm run dev", "npm"},
                                         {"cd web && npm start", std::nullopt},
                                         {"sudo apt-get install x", std::nullopt},
                                         {"'node' server.js", "node"},
                                         {"--flag=1 run", "--flag=1"},
                                         {"make;", std::nullopt},
                                         {"A=1", std::nullopt},
                                         {"   ", std::nullopt},
                                         {"./gradlew build", "./gradlew"},
                                         {"$HOME/bin/x", std::nullopt}})
    EXPECT_EQ(shell::program_of(c.command), c.program) << c.command;
}

// A bare name is searched on the PATH and must be executable, so `plain` with mode 0644 is not
// found. A name with a slash is taken from the base folder and only has to exist there, as
// `script.sh` with the same mode shows.
TEST(PersonShell, FindsProgramsOnTheEnvironmentsPathOrInTheBaseFolder) {
  vok_test::TempDir dir;
  dir.write("bin/tool", "#!/bin/sh\n", 0755);
  dir.write("bin/plain", "not a program", 0644);
  dir.write("base/script.sh", "", 0644);
  const shell::Env env{{"PATH", "/nonexistent:" + (dir / "bin").string()}};
  EXPECT_EQ(shell::Shell::find("tool", env, "/"), dir / "bin/tool");
  EXPECT_EQ(shell::Shell::find("plain", env, "/"), std::nullopt);
  EXPECT_EQ(shell::Shell::find("tool", {{"HOME", "/"}}, "/"), std::nullopt);  // no PATH
  // The expected path keeps its `.` because paths compare part by part, without being normalised.
  EXPECT_EQ(shell::Shell::find("./script.sh", env, dir / "base"), dir / "base/./script.sh");
  EXPECT_EQ(shell::Shell::find("./none.sh", env, dir / "base"), std::nullopt);
}

// The shell's runs are counted through a file it appends to, since the returned environment alone
// would not show whether it was captured again.
TEST(PersonShell, CapturesTheLoginEnvironmentOnceAndFallsBackWithoutTheAppsSecrets) {
  vok_test::TempDir dir;
  vok_test::EnvGuard env;
  env.set("VOK_SECRETS_KEY", "k").set("OPENAI_API_KEY", "sk").set("PLAIN", "1");
  const auto count = dir / "count";
  // Stands in for a login shell: it prints a banner, puts `/login/bin` first on the PATH as login
  // files might, then runs its fourth argument as the script. The `shift 3` therefore depends on
  // how the capture calls the shell.
  auto fake = dir.write("fake-shell",
                        "#!/bin/sh\necho x >> '" + count.string() +
                            "'\n"
                            "printf 'banner\\033[0m\\n'\nexport PATH=/login/bin:$PATH\nshift 3\n"
                            "exec /bin/sh -c \"$1\"\n",
                        0755);
  shell::Shell person(fake);
  auto captured = person.env();
  auto get = [](const shell::Env& e, std::string_view name) -> std::optional<std::string> {
    for (const auto& [k, v] : e)
      if (k == name) return v;
    return std::nullopt;
  };
  EXPECT_TRUE(get(captured, "PATH").value_or("").starts_with("/login/bin:"));
  EXPECT_EQ(get(captured, "PLAIN"), "1");
  EXPECT_EQ(get(captured, "VOK_SECRETS_KEY"), std::nullopt);
  EXPECT_EQ(get(captured, "OPENAI_API_KEY"), std::nullopt);
  (void)person.env();
  EXPECT_EQ(vok_test::read_file(count), "x\n");  // captured once
  // refresh() and the env() after it add exactly one run together, so the count goes from one line
  // to two.
  person.refresh();
  (void)person.env();
  EXPECT_EQ(vok_test::read_file(count), "x\nx\n");

  // A shell that prints no marker, and one that hangs: the program's own, less its secrets.
  auto silent = dir.write("silent-shell", "#!/bin/sh\necho nothing\n", 0755);
  // With `exec` the sleep takes the shell's place in the same process, so ending that process
  // leaves no sleeping child behind.
  auto hanging = dir.write("hanging-shell", "#!/bin/sh\nexec sleep 30\n", 0755);
  for (auto program : {silent, hanging}) {
    // The 300 millisecond limit is far below the 30 second sleep, so the hanging shell can only
    // get here through the time limit.
    shell::Shell failing(program, std::chrono::milliseconds(300));
    auto fallback = failing.env();
    EXPECT_EQ(get(fallback, "PLAIN"), "1");
    EXPECT_EQ(get(fallback, "VOK_SECRETS_KEY"), std::nullopt);
    EXPECT_EQ(get(fallback, "OPENAI_API_KEY"), std::nullopt);
  }
  // A relative `SHELL` is not used and `/bin/sh` takes its place; an absolute one is kept as it
  // stands. Neither shell is run here.
  env.set("SHELL", "relative/zsh");
  EXPECT_EQ(shell::Shell::person().program(), "/bin/sh");
  env.set("SHELL", "/usr/bin/zsh");
  EXPECT_EQ(shell::Shell::person().program(), "/usr/bin/zsh");
}

}  // namespace
}  // namespace vok_proc
