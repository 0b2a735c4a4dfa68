// The uv road of the Python runtime, driven by a fake `uv` that checks nothing itself but
// logs its argument lists and builds the folder layout uv would; the parts of a launch; and
// the computer's own Python asked ahead.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <latch>
#include <thread>

#include "vok_exec/python.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_exec::python {
namespace {

using vok_os::sync::CancelToken;

// A fake uv and interpreter in `dir`; every call appends its arguments (one line) to
// uv.log or python.log, and uv also records whether it saw a VOK_ variable.
struct FakeUv {
  // Has to stay the first member: the paths and both scripts are made inside it.
  vok_test::TempDir dir;
  std::filesystem::path uv, root;

  // The exit codes are strings because they are pasted into the scripts: `venv_exit` for `uv
  // venv`, `warm_exit` for each call of the interpreter.
  explicit FakeUv(std::string venv_exit = "0", std::string warm_exit = "0") {
    root = dir / "py";
    // Not called from here: the fake uv copies it into the environment as `bin/python`, and from
    // there it logs the warm-ups.
    const auto python = dir.write("fake-python",
                                  "#!/bin/sh\necho \"$*\" >> '" + (dir / "python.log").string() +
                                      "'\nexit " + warm_exit + "\n",
                                  0755);
    // The script finds the environment's folder as its sixth argument, counting from `venv --clear
    // --managed-python --python 3.12 <folder>`. An option added before the folder would shift it,
    // and the script has to follow. A call is logged before it can fail, so failed calls count
    // too. The spaces around the error text are there to be trimmed.
    uv = dir.write("uv",
                   "#!/bin/sh\n"
                   "echo \"$*\" >> '" +
                       (dir / "uv.log").string() +
                       "'\n"
                       "env | grep -q '^VOK_' && echo leaked >> '" +
                       (dir / "uv.log").string() +
                       "'\n"
                       "if [ \"$1\" = venv ]; then\n"
                       "  [ " +
                       venv_exit + " = 0 ] || { echo '  no python 3.12 found  ' >&2; exit " +
                       venv_exit +
                       "; }\n"
                       "  mkdir -p \"$6/bin\" && cp '" +
                       python.string() +
                       "' \"$6/bin/python\"\n"
                       "  printf 'home = /opt/managed/cpython-3.12/bin\\nversion = 3.12\\n' > "
                       "\"$6/pyvenv.cfg\"\n"
                       "fi\n",
                   0755);
  }
  std::string log(std::string_view name) const { return vok_test::read_file(dir / name); }
  // One line per call, and one more for each call that saw a VOK_ variable, so a plain count also
  // notices a leak.
  long lines(std::string_view name) const {
    const auto text = log(name);
    return std::count(text.begin(), text.end(), '\n');
  }
};

TEST(UvPython, FirstReadyRunsTheTwoUvCommandsTheWarmUpsAndWritesTheMarker) {
  vok_test::EnvGuard env;
  // Present in the test's environment while uv runs. The exact comparison of `uv.log` below would
  // fail on a "leaked" line.
  env.set("VOK_SECRETS_KEY", "secret");
  FakeUv fake;
  Python py(fake.root);
  py.set_uv(fake.uv);
  // Making the object and naming uv sets up nothing; the first `ready` does the work.
  EXPECT_FALSE(py.is_ready());
  auto launch = py.ready(CancelToken::never());
  ASSERT_TRUE(launch) << launch.error().message();
  const auto venv = (fake.root / "venv").string();
  EXPECT_EQ(fake.log("uv.log"),
            "venv --clear --managed-python --python 3.12 " + venv + "\n" + "pip install --python " +
                venv +
                "/bin/python pandas==3.0.6 numpy==2.5.3 "
                "matplotlib==3.11.2 openpyxl==3.1.5 xlsxwriter==3.2.9 python-calamine==0.8.2 "
                "duckdb==1.5.6 pyarrow==25.0.1\n");
  const auto py_log = fake.log("python.log");
  EXPECT_TRUE(py_log.starts_with("-c import matplotlib.pyplot\n")) << py_log;
  // Both folders given to DuckDB lie under the runtime's root, so the extension installed here
  // stays with the environment.
  EXPECT_NE(py_log.find("-c import duckdb; c = duckdb.connect(config={'extension_directory': '" +
                        fake.root.string() + "/duckdb-extensions', 'home_directory': '" +
                        fake.root.string() + "'}); c.sql(\"INSTALL excel;\")"),
            std::string::npos)
      << py_log;
  // The marker spells out the Python version, every pinned package and the extensions. Changing a
  // pin changes this text, and an environment with the old text no longer counts as ready.
  EXPECT_EQ(vok_test::read_file(fake.root / "ready"),
            "python 3.12\npandas==3.0.6\nnumpy==2.5.3\nmatplotlib==3.11.2\nopenpyxl==3.1.5\n"
            "xlsxwriter==3.2.9\npython-calamine==0.8.2\nduckdb==1.5.6\npyarrow==25.0.1\n"
            "duckdb extensions excel\n");
  EXPECT_EQ(launch->program, fake.root / "venv/bin/python");
  // For Python, -B writes no bytecode files and -s leaves out the user's own site-packages.
  EXPECT_EQ(launch->args, (std::vector<std::string>{"-B", "-s"}));
  // Read by position, so a variable added before it moves this index.
  EXPECT_EQ(launch->env[3], (std::pair<std::string, std::string>{"VIRTUAL_ENV", venv}));
  // The second folder comes from the `home` line of pyvenv.cfg, `/opt/managed/cpython-3.12/bin`
  // without its `bin`. The base interpreter lives outside the root, so the root alone would not be
  // enough to start Python.
  EXPECT_EQ(launch->readable,
            (std::vector<std::filesystem::path>{fake.root, "/opt/managed/cpython-3.12"}));
  ASSERT_EQ(launch->seeds.size(), 2u);
  EXPECT_EQ(launch->seeds[1].second, ".duckdb/extensions");
  EXPECT_EQ(launch->file, "main.py");

  // Ready now: a second call costs no uv run.
  ASSERT_TRUE(py.ready(CancelToken::never()));
  EXPECT_EQ(fake.lines("uv.log"), 2);
}

TEST(UvPython, AMarkerOfOtherPinsIsRebuiltInFull) {
  FakeUv fake;
  Python py(fake.root);
  py.set_uv(fake.uv);
  ASSERT_TRUE(py.ready(CancelToken::never()));
  auto marker = Python::wanted();
  marker.pop_back();  // without its final line feed it is another marker
  vok_test::write_file(fake.root / "ready", marker);
  EXPECT_FALSE(py.is_ready());
  ASSERT_TRUE(py.ready(CancelToken::never()));
  // Two calls for the first setup and two for the second: both the environment and the packages
  // are made again.
  EXPECT_EQ(fake.lines("uv.log"), 4);
}

TEST(UvPython, WithoutUvAReadyEnvironmentServesAndAMissingOneSaysWhy) {
  FakeUv fake;
  {
    // Lives in a block of its own, so the next object has to find the environment on disk and
    // cannot use anything remembered in this one.
    Python builder(fake.root);
    builder.set_uv(fake.uv);
    ASSERT_TRUE(builder.ready(CancelToken::never()));
  }
  Python ready(fake.root);
  // `nullopt` stands for a computer without uv. A finished environment needs it no more, so
  // nothing is reported as missing.
  ready.set_uv(std::nullopt);
  EXPECT_EQ(ready.available(), std::nullopt);
  EXPECT_TRUE(ready.ready(CancelToken::never()));

  Python missing(fake.dir / "other");
  missing.set_uv(std::nullopt);
  const std::string why =
      "needs uv (https://docs.astral.sh/uv/getting-started/installation/) to set up Python";
  EXPECT_EQ(missing.available(), why);
  auto refused = missing.ready(CancelToken::never());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), why);
  // The refusal comes before anything is created, so no half-made folder is left behind.
  EXPECT_FALSE(std::filesystem::exists(fake.dir / "other"));
}

TEST(UvPython, AFailedVenvStopsTheSetupAndAFailedWarmUpDoesNot) {
  FakeUv failing("3");
  Python py(failing.root);
  py.set_uv(failing.uv);
  auto refused = py.ready(CancelToken::never());
  ASSERT_FALSE(refused);
  // The last part is what uv wrote to stderr, with the spaces around it removed.
  EXPECT_EQ(refused.error().message(), "setting up Python failed: no python 3.12 found");
  // One line means that the package install was not tried after the failed first command. With no
  // marker written, the environment does not count as ready.
  EXPECT_EQ(failing.lines("uv.log"), 1);
  EXPECT_FALSE(std::filesystem::exists(failing.root / "ready"));

  // Here uv succeeds, but each call of the environment's interpreter exits with 1. Warm-ups just
  // prepare caches, so the marker is written all the same.
  FakeUv warm("0", "1");
  Python warmed(warm.root);
  warmed.set_uv(warm.uv);
  EXPECT_TRUE(warmed.ready(CancelToken::never()));
  EXPECT_TRUE(warmed.is_ready());
}

TEST(UvPython, AMarkerThatCannotBeWrittenIsRefusedInTheSystemsWords) {
  FakeUv fake;
  // A folder (with a file, so it is not removed) where the marker goes.
  std::filesystem::create_directories(fake.root / "ready");
  vok_test::write_file(fake.root / "ready" / "kept", "x");
  Python py(fake.root);
  py.set_uv(fake.uv);
  auto refused = py.ready(CancelToken::never());
  ASSERT_FALSE(refused);
  // A file cannot take the place of a folder that still has content. The caller gets the system's
  // own message for EISDIR, without the "setting up Python failed" prefix.
  EXPECT_EQ(refused.error().message(), std::generic_category().message(EISDIR));
}

TEST(UvPython, TwoFirstCallsAtOnceSetUpOnceAndUvSeesNoAppSecrets) {
  vok_test::EnvGuard env;
  env.set("VOK_SECRETS_KEY", "secret");
  FakeUv fake;
  Python py(fake.root);
  py.set_uv(fake.uv);
  // Holds both threads until the second arrives, so their calls of `ready` start as close together
  // as possible.
  std::latch go(2);
  auto call = [&] {
    go.arrive_and_wait();
    EXPECT_TRUE(py.ready(CancelToken::never()));
  };
  { std::jthread a(call), b(call); }
  // Both threads were joined at the end of the block above, so the log is complete. One setup
  // writes 2 lines; two would write 4.
  const auto log = fake.log("uv.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
  EXPECT_EQ(log.find("leaked"), std::string::npos);
}

TEST(UvPython, SaysAndItsSkill) {
  // The folder does not exist: neither the description nor the skill needs an environment to be
  // set up.
  Python py("/nonexistent");
  EXPECT_EQ(py.says(),
            "Python 3.12 with pandas, numpy, matplotlib, openpyxl, xlsxwriter, python-calamine, "
            "duckdb, pyarrow");
  const auto skills = py.skills();
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0].first, "data-analysis");
  EXPECT_TRUE(
      skills[0].second.starts_with("---\nname: data-analysis\ndescription: Work with "
                                   "spreadsheets"));
  EXPECT_NE(skills[0].second.find("calamine"), std::string::npos);
  EXPECT_NE(skills[0].second.find("DuckDB"), std::string::npos);
}

TEST(DataAnalysisSkill, NamesOnlyWhatTheRuntimeOffers) {
  // With every optional package off, the text may not mention them and has to name `openpyxl` as
  // the engine instead, while all six sections stay.
  const auto text = data_analysis_skill(
      Offers{.xlsxwriter = false, .calamine = false, .duckdb = false, .pyarrow = false});
  EXPECT_EQ(text.find("calamine"), std::string::npos);
  EXPECT_EQ(text.find("DuckDB"), std::string::npos);
  EXPECT_EQ(text.find("xlsxwriter"), std::string::npos);
  EXPECT_NE(text.find("engine=\"openpyxl\""), std::string::npos);
  for (auto section : {"## 1. Look before you compute", "## 2. Use the right tool",
                       "## 3. Join with care", "## 4. Clean without losing anything",
                       "## 5. Check the numbers", "## 6. Hand back something people understand"})
    EXPECT_NE(text.find(section), std::string::npos) << section;
}

TEST(PyvenvHome, TakesTheFirstHomeLine) {
  struct Case {
    std::string cfg;
    std::optional<std::filesystem::path> home;
  };
  // The first case ends its line with a carriage return, which must not become part of the path,
  // and drops the final `bin`. The second has spaces around the key and the value and no `bin`, so
  // the path stays whole; dropping the last part regardless would give `/usr`. `homes` is another
  // key and does not match.
  const std::vector<Case> cases = {
      {"home = /opt/py/bin\r\nversion = 3.12\n", "/opt/py"},
      {"version=1\n home =/usr/local \nhome = /other/bin\n", "/usr/local"},
      {"homes = /x\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(home_of_pyvenv(c.cfg), c.home) << c.cfg;
}

// Asking ahead returns at once, while the interpreter is still answering (it waits for the
// test to open its gate); every later caller waits for that one answer, and the interpreter
// is asked once however many callers there are.
TEST(SystemPythonAskedAhead, OneQuestionAnswersEveryCaller) {
  vok_test::TempDir dir;
  const auto gate = dir / "gate";
  // Opening a named pipe for reading blocks until somebody opens it for writing, so the script
  // stands still at its `read` until the test writes.
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // The script logs the question before it waits, then answers with two lines: the version, then
  // the packages it has.
  const auto interpreter =
      dir.write("python3",
                "#!/bin/sh\necho asked >> '" + (dir / "asked").string() + "'\nread open < '" +
                    gate.string() + "'\necho 3.99\necho pandas numpy\n",
                0755);
  // If this waited for the answer, the test would hang here, because the gate is opened further
  // down. The second call must join the question already asked.
  ask_ahead(interpreter);
  ask_ahead(interpreter);
  { std::ofstream(gate) << "go\n"; }  // the question is under way: let it answer
  // Made after the question was asked, for the same interpreter path, and has to use that answer.
  const SystemPython python(dir / "runtime", interpreter);
  std::vector<std::string> said(4);
  {
    // The threads are joined at the end of this block, before `said` is read. Each writes to its
    // own element, so no lock is needed.
    std::vector<std::jthread> callers;
    for (auto& s : said) callers.emplace_back([&python, &s] { s = python.says(); });
  }
  for (const auto& s : said) EXPECT_EQ(s, "Python 3.99 with pandas, numpy");
  std::ifstream asked(dir / "asked");
  const std::string log((std::istreambuf_iterator<char>(asked)), {});
  // A single line after two calls ahead and four callers: the interpreter was started once.
  EXPECT_EQ(log, "asked\n");
}

}  // namespace
}  // namespace vok_exec::python
