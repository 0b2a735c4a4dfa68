// The program's own environment (which holds the model keys) stays its own: a project process
// the real program starts reads its parent's /proc entry and gets none of it, although it
// runs as the same user. A test run by root runs the program as an unprivileged user, since
// root may read any process's entries.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "serve_process.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vok_desktop_e2e::EventStream;
using vok_desktop_e2e::Program;
using vok_desktop_e2e::rpc;

constexpr std::string_view kProbe = "probe-3f9a1c-not-for-project-processes";

// Gives `dir` and everything in it to `user`.
void give(const fs::path& dir, uid_t user) {
  (void)::chown(dir.c_str(), user, user);
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    (void)::lchown(entry.path().c_str(), user, user);
}

TEST(ProgramEnvironment, AProjectProcessCannotReadItsParentsEnvironment) {
  vok_test::TempDir dir;
  const fs::path out = dir / "environ.txt";
  const std::string command = "cat /proc/$PPID/environ > '" + out.string() +
                              "' 2>&1; echo \" exit $?\" >> '" + out.string() + "'";
  const json script =
      json::array({json{{"content", ""},
                        {"tool_calls",
                         json::array({json{{"name", "process.start"},
                                           {"arguments", {{"command", command}, {"wait", 5}}}}})}},
                   json{{"content", "Done."}}});
  const fs::path script_file = dir.write("environ-script.json", script.dump());
  fs::create_directories(dir / "home");
  std::optional<uid_t> as_user;
  if (::geteuid() == 0) {
    as_user = 65534;
    give(dir.path(), *as_user);
  }

  Program program(dir, {"--serve", "127.0.0.1:0", "--store", (dir / "store").string()},
                  {"VOK_MOCK_SCRIPT=" + script_file.string(), "SHELL=/bin/sh",
                   "VOK_ENVIRON_PROBE=" + std::string(kProbe)},
                  as_user);
  const std::string line = program.out_line();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=(\w+))")))
      << line << " / " << program.err_line();
  const std::string base = "http://127.0.0.1:" + m[1].str();
  const std::string token = m[2].str();
  EventStream events(std::stoi(m[1].str()), token);
  ASSERT_TRUE(events.ready()) << events.status_line();

  // The project process runs unasked in auto, the mode this test chooses.
  const json summary = rpc(base, token, "summary");
  ASSERT_EQ(summary["ok"], true) << summary.dump();
  ASSERT_EQ(
      rpc(base, token, "execution_mode",
          {{"mode", "auto"}, {"revision", summary["result"]["execution_mode_revision"]}})["ok"],
      true);
  ASSERT_EQ(rpc(base, token, "send", {{"text", "Read what you can"}})["ok"], true);
  const auto finished = events.until("turn_finished");
  ASSERT_TRUE(finished) << "the turn did not finish";

  ASSERT_TRUE(fs::exists(out)) << "the project process did not run: " << finished->back().dump();
  const std::string read = vok_test::read_file(out);
  EXPECT_EQ(read.find(kProbe), std::string::npos) << read;
  EXPECT_EQ(read.find("OPENAI_API_KEY"), std::string::npos) << read;
  EXPECT_NE(read.find(" exit 1"), std::string::npos) << read;
}

}  // namespace
