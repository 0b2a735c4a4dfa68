// A project Terminal of the served program (`vok-desktop --serve`, over "/rpc"): a job its
// shell started with `nohup` outlives the program killed outright (nothing of the program ran
// at its end), and the next start of the program on the same store ends it.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

#include "serve_process.hpp"

namespace terminal_left_test {

namespace fs = std::filesystem;
using nlohmann::json;
using vok_desktop_e2e::Program;
using vok_desktop_e2e::rpc;
using vok_desktop_e2e::served;
using vok_desktop_e2e::Served;

// Gone: no such process, or one that has ended and waits to be reaped.
bool ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return true;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  rest >> state;
  return state == "Z" || state == "X";
}

bool ended_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ended(pid)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

struct Serving {
  Serving(const vok_test::TempDir& dir, const fs::path& store)
      : program(dir, {"--serve", "127.0.0.1:0", "--store", store.string()}, {"SHELL=/bin/bash"}) {
    const std::string line = program.out_line();
    auto found = served(line);
    EXPECT_TRUE(found) << line << " / " << program.err_line();
    if (found) at = *found;
  }
  json call(const std::string& method, const json& params = json::object()) const {
    return rpc(at.base, at.token, method, params);
  }
  Program program;
  Served at;
};

TEST(ServedTerminals, AJobLeftByAKilledProgramEndsAtItsNextStart) {
  if (!fs::exists("/bin/bash")) GTEST_SKIP() << "no bash on this computer";
  vok_test::TempDir dir;
  const fs::path store = dir / "store";
  pid_t job = 0;
  {
    Serving first(dir, store);
    ASSERT_NE(first.at.port, 0);
    const json project = first.call("summary")["result"]["project"];
    // A project Terminal opens in the folder the person chose for the project.
    fs::create_directories(dir / "work");
    first.call("project_folder", {{"id", project["id"]}, {"path", (dir / "work").string()}});
    const json opened =
        first.call("project_terminal_open", {{"project", project["id"]}, {"cols", 80}})["result"];
    ASSERT_TRUE(opened.contains("ref")) << opened.dump();
    const json& ref = opened["ref"];
    const auto operation = [&](const std::string& kind, const json& input) {
      return first.call("resource",
                        {{"ref", ref}, {"operation", {{"kind", kind}, {"input", input}}}});
    };
    const json wrote =
        operation("terminal_write",
                  {{"data", "nohup sleep 300 >/dev/null 2>&1 & echo job:$!:\n"}, {"sequence", 1}});
    ASSERT_EQ(wrote.value("ok", false), true) << wrote.dump();
    // The job's id, from the Terminal's output.
    std::string output;
    std::smatch m;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::regex_search(output, m, std::regex(R"(job:(\d+):)"))) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << output;
      const json read = operation("terminal_read",
                                  {{"generation", opened.value("generation", "")}, {"after", 0}});
      output = read["result"].value("data", "");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    job = std::stoi(m[1].str());
    first.program.signal(SIGKILL);
    first.program.wait();
  }
  // The job outlives the killed program (its shell went with the terminal's hang-up).
  ASSERT_FALSE(ended_within(job, std::chrono::milliseconds(300))) << "the job ended with the kill";

  Serving again(dir, store);
  ASSERT_NE(again.at.port, 0);
  const bool gone = ended_within(job, std::chrono::seconds(10));
  if (!gone) ::kill(job, SIGKILL);
  EXPECT_TRUE(gone) << "the job a Terminal left outlived the next start";
}

}  // namespace terminal_left_test
